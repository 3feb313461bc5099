// The spinner widget: a value whose frame advances on a tick.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "tui/msg.h"

namespace velko::tui {

// One tick of one spinner. A tick whose id or tag does not match the
// spinner's is dropped, so that restarting a spinner while an older tick is
// still on its way never makes it spin twice as fast.
struct SpinnerTickMsg {
  int id = 0;
  int tag = 0;
};

class Spinner {
 public:
  Spinner();  // a one-frame spinner that never advances
  Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval);

  // A command whose tick starts (or keeps) this spinner going.
  Cmd Tick() const;
  // Advances on its own tick and returns the command of the next one.
  std::pair<Spinner, Cmd> Update(const Msg& msg) const;
  // The current frame.
  std::string View() const;

  int id() const { return id_; }
  std::chrono::nanoseconds interval() const { return interval_; }

 private:
  std::vector<std::string> frames_;
  std::chrono::nanoseconds interval_{};
  size_t frame_ = 0;
  int id_ = 0;
  int tag_ = 0;
};

}  // namespace velko::tui
