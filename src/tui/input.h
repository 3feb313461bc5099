// Terminal input decoding: bytes from the terminal to messages.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "tui/msg.h"

namespace velko::tui {

// The terminal's answer to the primary device attributes query (DA1). It
// follows the answer to the background-colour query, so when it arrives
// without one the terminal will not answer.
struct DeviceAttributesMsg {};

// A DECRQM answer: mode `mode` is in state `value` (0 unknown, 1 set,
// 2 reset, 3 permanently set, 4 permanently reset).
struct ModeReportMsg {
  int mode = 0;
  int value = 0;
};

struct Decoded {
  size_t consumed = 0;
  std::vector<Msg> msgs;
};

// Decodes as many whole events as `bytes` holds. Bytes that may begin a
// longer sequence are left unconsumed unless `expired` is set (no byte has
// arrived for a while): then a lone ESC is the escape key, and an unfinished
// sequence is dropped. Unknown sequences are swallowed whole.
Decoded Decode(std::string_view bytes, bool expired);

}  // namespace velko::tui
