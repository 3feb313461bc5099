// Feeds arbitrary bytes to the manifest decoder and, when a document
// decodes, to every operation that reads a manifest. Anything but a clean
// error or a result is a finding.
//
// Build with clang's libFuzzer, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Isrc -Ibuild/dev/generated fuzz/manifest_fuzz.cc \
//     build/asan/src/manifest/libvelko_manifest.a build/asan/src/core/libvelko_core.a \
//     -lfmt -lcrypto -lutf8proc -o manifest_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/manifest.h"
#include "manifest/versions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client never hands more than 1 MiB to the decoder.
  if (size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velko::manifest::Parsed p = velko::manifest::Parse(bytes);
  const velko::manifest::Manifest& m = p.manifest;
  if (!p.err.ok() && !p.err.message().starts_with("manifest: ")) __builtin_trap();
  (void)m.Validate();
  (void)m.ReleaseError();
  (void)m.MinimumBytes();
  (void)m.Offered(50);
  (void)m.Requires(m.Version);
  (void)m.RequiresVelko(m.Version);
  for (const velko::manifest::Dependency& d : m.Dependencies) {
    (void)d.Executable();
    (void)d.IsChatModel();
    (void)d.IsManagedSpeech();
    (void)velko::manifest::CompareVersions(d.Version, m.Version);
  }
  // Split the input in two and order the halves as version texts.
  (void)velko::manifest::CompareVersions(bytes.substr(0, size / 2), bytes.substr(size / 2));
  return 0;
}
