/*
 * A spinner is an immutable value: Tick emits a message carrying its id and tag, and Update, on a
 * matching tick, returns a copy one frame on with a new tag and a timed command for the next tick.
 */
#include "tui/spinner.h"

#include <atomic>

namespace velko::tui {

namespace {
// Shared by all spinners, so each constructed spinner gets a distinct id; copies keep the id of
// the spinner they came from.
std::atomic<int> lastSpinnerID{0};
}

Spinner::Spinner() : frames_{" "}, interval_(std::chrono::seconds(1)), id_(++lastSpinnerID) {}

Spinner::Spinner(std::vector<std::string> frames, std::chrono::nanoseconds interval)
    : frames_(std::move(frames)), interval_(interval), id_(++lastSpinnerID) {
  if (frames_.empty()) frames_.push_back(" ");
}

Cmd Spinner::Tick() const {
  SpinnerTickMsg tick{id_, tag_};
  return [tick] { return Msg(tick); };
}

std::pair<Spinner, Cmd> Spinner::Update(const Msg& msg) const {
  const auto* tick = std::any_cast<SpinnerTickMsg>(&msg);
  if (tick == nullptr || tick->id != id_ || tick->tag != tag_) return {*this, {}};
  Spinner next = *this;
  next.frame_ = (frame_ + 1) % frames_.size();
  next.tag_ = tag_ + 1;
  SpinnerTickMsg following{id_, next.tag_};
  return {next, tui::Tick(interval_, [following] { return Msg(following); })};
}

std::string Spinner::View() const { return frames_[frame_]; }

}  // namespace velko::tui
