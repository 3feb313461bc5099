#include "install/event.h"

namespace velko::install {

const core::Sentinel ErrStreamClosed("install: the event stream is closed");

core::Error EventStream::Send(const core::Context& ctx, Event ev) {
  // Wakes this sender when ctx ends. Registered before the lock is taken
  // (a finished context runs it at once) and released after it is let go.
  core::CallbackHandle wake = ctx.OnCancel([this] {
    std::lock_guard inner(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || queue_.size() < capacity_ || ctx.Done(); });
  if (closed_) return ErrStreamClosed;
  if (queue_.size() >= capacity_) return ctx.Err();
  queue_.push_back(std::move(ev));
  changed_.notify_all();
  return {};
}

void EventStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

std::optional<Event> EventStream::Receive() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  Event ev = std::move(queue_.front());
  queue_.pop_front();
  changed_.notify_all();
  return ev;
}

}  // namespace velko::install
