// Feeds arbitrary bytes to the velko.json decoder and its validation. A
// document that decodes and validates must encode, decode again to the same
// configuration, and encode to the same bytes.
//
//   build/fuzzers/fuzz/config_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The shared configuration is a small file; 1 MiB is far beyond any.
  if (size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velko::config::Loaded l = velko::config::Decode(bytes);
  if (l.err) return 0;
  auto enc = velko::config::Encode(l.cfg);
  if (!enc) __builtin_trap();
  velko::config::Loaded again = velko::config::Decode(*enc);
  if (again.err) __builtin_trap();
  auto enc2 = velko::config::Encode(again.cfg);
  if (!enc2 || *enc2 != *enc) __builtin_trap();
  return 0;
}
