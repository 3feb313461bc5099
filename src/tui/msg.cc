/*
 * Builds the standard commands, and decides a background's darkness by HSL lightness; for example,
 * (0.2, 0.2, 0.3) gives 0.25, which is dark.
 */
#include "tui/msg.h"

#include <algorithm>

namespace velko::tui {

bool BackgroundColorMsg::IsDark() const {
  double hi = std::max({r, g, b});
  double lo = std::min({r, g, b});
  return (hi + lo) / 2 < 0.5;
}

Cmd Quit() {
  return [] { return Msg(QuitMsg{}); };
}

Cmd Batch(std::vector<Cmd> cmds) {
  // Empty commands are removed first, so Batch({}) and Batch of only empty commands both yield no
  // command.
  std::erase_if(cmds, [](const Cmd& c) { return !c; });
  if (cmds.empty()) return {};
  if (cmds.size() == 1) return cmds.front();
  return [cmds = std::move(cmds)] { return Msg(BatchMsg{cmds}); };
}

Cmd Tick(std::chrono::steady_clock::duration after, std::function<Msg()> fire) {
  return TickCmd{TimerMsg{after, std::move(fire)}};
}

Cmd RequestBackgroundColor() {
  return [] { return Msg(RequestBackgroundColorMsg{}); };
}

}  // namespace velko::tui
