#include "core/context.h"

#include <pthread.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <queue>
#include <thread>
#include <vector>

namespace velko::core {

const Sentinel ErrCanceled("context canceled");
const Sentinel ErrDeadlineExceeded("context deadline exceeded");

struct CallbackHandle::State {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> fn;
  bool running = false;
  bool removed = false;
  std::thread::id runner;
  std::weak_ptr<Context::State> ctx;
  uint64_t id = 0;
};

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextID = 1;
  std::map<uint64_t, std::shared_ptr<CallbackHandle::State>> callbacks;
  CallbackHandle parentLink;
  std::shared_ptr<State> parent;
};

namespace {

// A point `d` from now that cannot overflow the clock: a duration beyond a
// century is as good as forever, and a negative one means now.
Clock::time_point fromNow(Clock::duration d) {
  constexpr Clock::duration kForever = std::chrono::hours(24 * 365 * 100);
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  if (d > kForever) d = kForever;
  return Clock::now() + d;
}

void runCallback(const std::shared_ptr<CallbackHandle::State>& cb) {
  {
    std::lock_guard lock(cb->mu);
    if (cb->removed) return;
    cb->running = true;
    cb->runner = std::this_thread::get_id();
  }
  cb->fn();
  {
    std::lock_guard lock(cb->mu);
    cb->running = false;
    cb->removed = true;
    cb->fn = nullptr;
  }
  cb->cv.notify_all();
}

void cancelState(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::map<uint64_t, std::shared_ptr<CallbackHandle::State>> callbacks;
  {
    std::lock_guard lock(s->mu);
    if (!s->err.ok()) return;
    s->err = err;
    callbacks.swap(s->callbacks);
  }
  s->cv.notify_all();
  for (auto& [id, cb] : callbacks) runCallback(cb);
  // The parent no longer needs to tell us anything.
  CallbackHandle link;
  {
    std::lock_guard lock(s->mu);
    link = std::move(s->parentLink);
  }
}

// One thread for every deadline in the process. It is never torn down: the
// singleton is leaked on purpose so no static destructor races it at exit.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = [] {
      auto* t = new DeadlineTimer();
      // A process forked while the timer thread runs has no such thread,
      // and may have a copy of the lock taken mid-use: the child would wait
      // on it for ever, and its deadlines would never fire. The lock is
      // held across the fork, and the child gets a thread of its own.
      ::pthread_atfork([] { instance().mu_.lock(); }, [] { instance().mu_.unlock(); },
                       [] { instance().afterFork(); });
      return t;
    }();
    return *timer;
  }

  void add(Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lock(mu_);
      queue_.push(Entry{when, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  // In the child of a fork, whose only thread is the one that forked. No
  // thread is started here: most children exec at once. The next deadline
  // set starts one, which then serves the ones copied from the parent too.
  void afterFork() {
    mu_.unlock();
    new (&cv_) std::condition_variable();
    started_ = false;
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = queue_.top().when;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto state = queue_.top().state.lock();
      queue_.pop();
      if (!state) continue;
      lock.unlock();
      cancelState(state, expired_);
      lock.lock();
    }
  }

  // A copy of the sentinel (same identity) that outlives static
  // destruction, for a deadline that passes while the process exits.
  const Error expired_ = ErrDeadlineExceeded;
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue_;
  bool started_ = false;
};

}  // namespace

CallbackHandle::CallbackHandle(CallbackHandle&& o) noexcept : state_(std::move(o.state_)) {}

CallbackHandle& CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
  }
  return *this;
}

CallbackHandle::~CallbackHandle() { reset(); }

void CallbackHandle::reset() {
  auto cb = std::move(state_);
  if (!cb) return;
  if (auto ctx = cb->ctx.lock()) {
    std::lock_guard lock(ctx->mu);
    ctx->callbacks.erase(cb->id);
  }
  std::unique_lock lock(cb->mu);
  cb->removed = true;
  // Wait for a callback running on another thread; a callback may drop its
  // own handle without waiting for itself.
  if (cb->running && cb->runner != std::this_thread::get_id()) {
    cb->cv.wait(lock, [&] { return !cb->running; });
  }
}

Context::Context() = default;

Context Background() { return Context(); }

Error Context::Err() const {
  if (!state_) return {};
  std::optional<Clock::time_point> deadline;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err.ok()) return state_->err;
    deadline = state_->deadline;
  }
  // An ancestor's cancellation or a passed deadline may not have reached
  // this context yet (callbacks and the timer run on other threads). Settle
  // it here so a context never reads live after its parent has ended.
  Error inherited;
  for (auto p = state_->parent; p && inherited.ok(); p = p->parent) {
    std::lock_guard lock(p->mu);
    inherited = p->err;
  }
  if (inherited.ok() && deadline && Clock::now() >= *deadline) inherited = ErrDeadlineExceeded;
  if (inherited.ok()) return {};
  cancelState(state_, inherited);
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  CallbackHandle handle;
  if (!state_) return handle;  // Background is never cancelled.
  auto cb = std::make_shared<CallbackHandle::State>();
  cb->fn = std::move(fn);
  cb->ctx = state_;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err.ok()) {
      cb->id = state_->nextID++;
      state_->callbacks.emplace(cb->id, cb);
      handle.state_ = cb;
      return handle;
    }
  }
  runCallback(cb);
  return handle;
}

Error Context::SleepFor(Clock::duration d) const {
  const auto until = fromNow(d);
  if (!state_) {
    std::this_thread::sleep_until(until);
    return {};
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait_until(lock, until, [&] { return !state_->err.ok(); });
  return state_->err;
}

Error Context::Wait() const {
  if (!state_) {
    // Background never ends.
    std::mutex m;
    std::unique_lock lock(m);
    std::condition_variable cv;
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return !state_->err.ok(); });
  return state_->err;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = std::make_shared<Context::State>();
  s->deadline = parent.Deadline();
  s->parent = parent.state_;
  std::weak_ptr<Context::State> weak = s;
  auto parentState = parent.state_;
  std::weak_ptr<Context::State> weakParent = parentState;
  // Registered before the handle is stored: if the parent is already done
  // the child is cancelled right here.
  auto link = parent.OnCancel([weak, weakParent] {
    auto child = weak.lock();
    auto p = weakParent.lock();
    if (!child || !p) return;
    Error err;
    {
      std::lock_guard lock(p->mu);
      err = p->err;
    }
    cancelState(child, err);
  });
  {
    std::lock_guard lock(s->mu);
    if (s->err.ok()) s->parentLink = std::move(link);
  }
  CancelFunc cancel = [s] { cancelState(s, ErrCanceled); };
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto parentDeadline = parent.Deadline();
  if (parentDeadline && *parentDeadline <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard lock(ctx.state_->mu);
    ctx.state_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    cancelState(ctx.state_, ErrDeadlineExceeded);
  } else {
    DeadlineTimer::instance().add(deadline, ctx.state_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, fromNow(timeout));
}

}  // namespace velko::core
