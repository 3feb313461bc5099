// Orders arbitrary version texts (from the manifest and from velko.json):
// the order must be total, consistent and never crash on any text.
//
//   build/fuzzers/fuzz/versions_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/versions.h"

using velko::manifest::CompareVersions;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Up to three texts separated by NUL bytes.
  std::string_view v[3];
  for (auto& part : v) {
    const size_t nul = all.find('\0');
    part = all.substr(0, nul);
    all = nul == std::string_view::npos ? std::string_view() : all.substr(nul + 1);
  }
  const int ab = CompareVersions(v[0], v[1]);
  const int bc = CompareVersions(v[1], v[2]);
  const int ac = CompareVersions(v[0], v[2]);
  if (ab < -1 || ab > 1) __builtin_trap();
  if (CompareVersions(v[1], v[0]) != -ab) __builtin_trap();
  if (CompareVersions(v[0], v[0]) != 0) __builtin_trap();
  // Transitivity.
  if (ab <= 0 && bc <= 0 && ac > 0) __builtin_trap();
  if (ab >= 0 && bc >= 0 && ac < 0) __builtin_trap();
  return 0;
}
