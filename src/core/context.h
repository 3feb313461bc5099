// Contexts: cancellation and deadlines that travel down a call tree.
//
// A context is a cheap shared handle. Cancelling a parent cancels every
// child. A deadline fires on time (a timer thread cancels the context when it
// passes), so cancel callbacks run even if nobody polls. Callbacks must be
// short and must not block: kill a process group, wake a transfer, notify a
// condition variable.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"

namespace velko::core {

extern const Sentinel ErrCanceled;          // "context canceled"
extern const Sentinel ErrDeadlineExceeded;  // "context deadline exceeded"

using Clock = std::chrono::steady_clock;

class Context;
using CancelFunc = std::function<void()>;

// Keeps a cancel callback registered; unregisters it when destroyed. After
// the destructor returns the callback is not running and never will.
class CallbackHandle {
 public:
  CallbackHandle() = default;
  CallbackHandle(CallbackHandle&&) noexcept;
  CallbackHandle& operator=(CallbackHandle&&) noexcept;
  CallbackHandle(const CallbackHandle&) = delete;
  CallbackHandle& operator=(const CallbackHandle&) = delete;
  ~CallbackHandle();
  void reset();

  struct State;

 private:
  friend class Context;
  std::shared_ptr<State> state_;
};

class Context {
 public:
  // Background: never cancelled, no deadline.
  Context();

  // Empty when the context is live; ErrCanceled or ErrDeadlineExceeded once done.
  Error Err() const;
  bool Done() const { return !Err().ok(); }
  std::optional<Clock::time_point> Deadline() const;

  // Runs fn once when the context is done. If it is already done, fn runs
  // at once on this thread before OnCancel returns.
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

  // Blocks until the context is done or the duration passes. Returns the
  // context's error when it ended the wait, empty when the time ran out.
  Error SleepFor(Clock::duration d) const;
  // Blocks until the context is done; returns its error.
  Error Wait() const;

  struct State;

 private:
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, Clock::time_point);
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

}  // namespace velko::core
