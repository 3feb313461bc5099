// Feeds arbitrary bytes to the serial store's decoder, as they may lie in
// <root>/velko/.release-serials.json after a crash, a disk fault or a hand
// edit. Damage decodes as an empty store or a store without the damaged
// entries; nothing may throw or abort, and no guard can be negative.
//
//   build/fuzzers/fuzz/serial_store_fuzz -max_total_time=60 fuzz/corpus/serial_store_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Load refuses a store larger than 1 MiB before decoding it.
  if (size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const velko::manifest::SerialStore store = velko::manifest::SerialStore::Decode(bytes);
  for (const char* channel : {"latest", "beta", ""}) {
    auto highest = store.Highest(channel);
    if (highest && *highest < 0) __builtin_trap();
  }
  return 0;
}
