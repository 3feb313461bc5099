// Feeds arbitrary bytes to the publishing tool's reading of a release
// description, a maker's file that may be hand-edited, half-saved or not a
// description at all. Anything but a clean error or a release is a finding;
// so is a release whose manifest the encoder writes in a form the
// installer's decoder cannot read back, or a named file that is not one of
// the release's downloads.
//
//   build/fuzzers/fuzz/description_fuzz -max_total_time=60 fuzz/corpus/description_fuzz
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "manifest/manifest.h"
#include "publish/publish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto read = velko::tools::ReadDescription(bytes);
  if (!read) {
    if (!read.error().message().starts_with("release description: ")) __builtin_trap();
    return 0;
  }
  velko::manifest::Manifest& m = read->Manifest;
  std::set<std::string> places;
  velko::manifest::ForEachDownload(m, [&](const std::string& at, velko::manifest::Artifact&) { places.insert(at); });
  for (const auto& [at, file] : read->Files) {
    if (places.count(at) == 0) __builtin_trap();
  }
  velko::manifest::Parsed back = velko::manifest::Parse(velko::manifest::Encode(m));
  if (back.err && back.err.message().starts_with("manifest: json:")) __builtin_trap();
  return 0;
}
