// Feeds arbitrary header values to the Content-Range reader of resumed
// downloads: an error or a start offset, and a start that reads back the
// same when written in the usual form.
//
//   build/fuzzers/fuzz/content_range_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view h(reinterpret_cast<const char*>(data), size);
  auto start = velko::download::rangeStart(h);
  if (!start) return 0;
  auto again = velko::download::rangeStart("bytes " + std::to_string(*start) + "-9/10");
  if (!again || *again != *start) __builtin_trap();
  return 0;
}
