// Terminal input decoding on arbitrary bytes: never crashes, always makes
// progress once the bytes are final, and never consumes more than it has.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tui/input.h"
#include "tui/width.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (bool expired : {false, true}) {
    velko::tui::Decoded d = velko::tui::Decode(bytes, expired);
    if (d.consumed > bytes.size()) std::abort();
    if (expired && d.consumed != bytes.size()) std::abort();
  }
  std::string cut = velko::tui::Cut(bytes, 7);
  if (velko::tui::Width(cut) > 7) std::abort();
  return 0;
}
