/*
 * Tests the cancellation context. Background is a root that is never done. WithCancel, WithTimeout
 * and WithDeadline each return a child context together with its cancel function, and the tests
 * check how cancellation, deadlines, Wait, SleepFor and OnCancel callbacks behave across threads
 * and in a forked process. Contexts are copied into threads and lambdas by value, and a cancel
 * through one copy is seen by the others, so copies share one state. Whether a registered callback
 * may still run depends on the lifetime of its CallbackHandle. Timings are checked only against
 * the loose kPrompt bound.
 */
#include "core/context.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace velko::core {
namespace {

using namespace std::chrono_literals;

// Generous bounds: the machine is shared and slow; "at once" means well
// before the hour-long waits the tests would otherwise sit through.
constexpr auto kPrompt = 10s;

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.message(), "context deadline exceeded");
  // Err, Done and Deadline of Background are all testable as false, which is how later tests spot
  // a live context.
  EXPECT_FALSE(Background().Err());
  EXPECT_FALSE(Background().Done());
  EXPECT_FALSE(Background().Deadline());
}

TEST(Context, CancelFromAnotherThreadWakesSleepForAndWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> sleeping;
  // The init-capture copies the cancel function into the thread. Waiting on the promise first
  // means the cancel comes no earlier than the point where the main thread has taken its start
  // time.
  std::thread canceller([&, cancel = cancel] {
    sleeping.get_future().wait();
    cancel();
  });
  auto start = Clock::now();
  sleeping.set_value();
  // SleepFor returns an empty Error when its time runs out and the context's error when the
  // context ends first. The cancel may land before or during the hour-long sleep; either way the
  // sleep must return promptly with ErrCanceled.
  Error err = ctx.SleepFor(1h);
  EXPECT_LT(Clock::now() - start, kPrompt);
  EXPECT_TRUE(Is(err, ErrCanceled));
  // Is searches the cause chain, while same() checks that Wait returns the very sentinel rather
  // than a wrapped copy.
  EXPECT_TRUE(ctx.Wait().same(ErrCanceled));
  canceller.join();

  auto [ctx2, cancel2] = WithCancel(Background());
  // The waiter holds its own copy of ctx2, so the cancel through cancel2 reaches it only if copies
  // share state.
  auto waiter = std::async(std::launch::async, [c = ctx2] { return c.Wait(); });
  cancel2();
  ASSERT_EQ(waiter.wait_for(kPrompt), std::future_status::ready);
  EXPECT_TRUE(waiter.get().same(ErrCanceled));

  // Cancelling twice keeps the first error.
  cancel2();
  EXPECT_TRUE(ctx2.Err().same(ErrCanceled));
}

TEST(Context, SleepForRunsOutWithoutError) {
  auto [ctx, cancel] = WithCancel(Background());
  // Negative and zero durations return at once with no error. Background can also sleep, because
  // nothing ever cancels it.
  EXPECT_FALSE(ctx.SleepFor(1ms));
  EXPECT_FALSE(ctx.SleepFor(-1h));
  EXPECT_FALSE(Background().SleepFor(0s));
  cancel();
}

TEST(Context, DeadlineFiresCallbacksWithNobodyPolling) {
  const auto start = Clock::now();
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  ASSERT_TRUE(ctx.Deadline());
  std::promise<Clock::time_point> fired;
  // The handle must stay alive: a destroyed handle stops its callback from running. Nothing polls
  // ctx, so the 50ms deadline has to be driven by the library itself.
  auto handle = ctx.OnCancel([&] { fired.set_value(Clock::now()); });
  auto f = fired.get_future();
  ASSERT_EQ(f.wait_for(kPrompt), std::future_status::ready) << "the deadline never fired";
  const auto at = f.get();
  // start is taken before WithTimeout, so the callback can never fire less than 50ms after it.
  EXPECT_GE(at - start, 50ms);
  EXPECT_LT(at - start, kPrompt);
  EXPECT_TRUE(ctx.Err().same(ErrDeadlineExceeded));
  cancel();
  EXPECT_TRUE(ctx.Err().same(ErrDeadlineExceeded)) << "cancel after the deadline changes nothing";
}

TEST(Context, DeadlinesFireInTheirOwnOrder) {
  // A later deadline registered first must not hold up an earlier one.
  auto [late, cancelLate] = WithTimeout(Background(), 1h);
  auto [early, cancelEarly] = WithTimeout(Background(), 20ms);
  EXPECT_TRUE(early.Wait().same(ErrDeadlineExceeded));
  // The 1h context is still live after the early one fired. Cancelling it then yields ErrCanceled,
  // not the deadline error.
  EXPECT_FALSE(late.Err());
  cancelLate();
  EXPECT_TRUE(late.Err().same(ErrCanceled));
  cancelEarly();
}

// A process forked while the deadline thread runs (a test that kills its
// work from outside forks itself) has no such thread: its deadlines must
// still fire. An alarm ends a child whose deadline never fires.
TEST(Context, DeadlinesFireInAForkedChild) {
  auto [running, cancelRunning] = WithTimeout(Background(), 1h);
  // Before the fork, one deadline is pending and another has already fired, so the parent's
  // deadline machinery is known to be running when fork copies the process.
  auto [started, cancelStarted] = WithTimeout(Background(), 1ms);
  ASSERT_TRUE(started.Wait().same(ErrDeadlineExceeded));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);
    auto [ctx, cancel] = WithTimeout(Background(), 20ms);
    // _exit leaves without running the child's copy of the test framework's exit handlers. The
    // status is 0 only when Wait returned the deadline error.
    _exit(ctx.Wait().same(ErrDeadlineExceeded) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "the child's deadline never fired" : "the child's deadline gave another error");
  cancelRunning();
  cancelStarted();
}

TEST(Context, ExpiredOrHugeTimeouts) {
  auto [past, c1] = WithTimeout(Background(), -1s);
  // A negative timeout, or a deadline equal to now, is already past: the context is born done with
  // ErrDeadlineExceeded and nothing has to wait.
  EXPECT_TRUE(past.Err().same(ErrDeadlineExceeded));
  auto [zero, c2] = WithDeadline(Background(), Clock::now());
  EXPECT_TRUE(zero.Err().same(ErrDeadlineExceeded));
  // A timeout so large that adding it to the clock would overflow.
  auto [forever, c3] = WithTimeout(Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Err());
  ASSERT_TRUE(forever.Deadline());
  // The stored deadline must still lie after now, so clock plus maximum duration has not wrapped
  // round to a past time.
  EXPECT_GT(*forever.Deadline(), Clock::now());
  EXPECT_FALSE(forever.SleepFor(1ms));
  EXPECT_FALSE(forever.Err());
  c1();
  c2();
  c3();
}

// Tree under test: parent (1h) has the children child and sibling; child has grandchild (asks 2h).
// Only the parent's cancel should reach the grandchild.
TEST(Context, CancellingAParentReachesGrandchildrenWithItsError) {
  auto [parent, cancelParent] = WithTimeout(Background(), 1h);
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrandchild] = WithTimeout(child, 2h);
  auto [sibling, cancelSibling] = WithCancel(parent);
  // child inherits the parent's 1h deadline. The grandchild's 2h is later, so it keeps the
  // inherited time point and both report the same value.
  EXPECT_EQ(grandchild.Deadline(), parent.Deadline()) << "a later deadline than the parent's is not kept";

  std::atomic<int> ran{0};
  auto h = grandchild.OnCancel([&] { ran++; });

  cancelSibling();
  EXPECT_FALSE(parent.Err()) << "a child's cancel does not travel up";
  EXPECT_FALSE(grandchild.Err());

  cancelParent();
  EXPECT_TRUE(child.Err().same(ErrCanceled));
  EXPECT_TRUE(grandchild.Err().same(ErrCanceled));
  // The grandchild's callback has run exactly once by the time cancelParent returns. Both
  // descendants carry the plain ErrCanceled sentinel.
  EXPECT_EQ(ran.load(), 1);
  cancelChild();
  cancelGrandchild();
  EXPECT_EQ(ran.load(), 1) << "a callback runs once";
}

TEST(Context, ChildOfATimedOutParentReportsDeadlineExceeded) {
  auto [parent, cancelParent] = WithTimeout(Background(), 10ms);
  auto [live, cancelLive] = WithCancel(parent);
  auto [liveGrandchild, cancelLiveGrandchild] = WithCancel(live);
  // Wait blocks until the 10ms deadline fires. Descendants made before that must already report
  // the parent's deadline error, not ErrCanceled, once it returns.
  EXPECT_TRUE(parent.Wait().same(ErrDeadlineExceeded));
  EXPECT_TRUE(live.Err().same(ErrDeadlineExceeded));
  EXPECT_TRUE(liveGrandchild.Err().same(ErrDeadlineExceeded));

  auto [late, cancelLate] = WithCancel(parent);
  EXPECT_TRUE(late.Err().same(ErrDeadlineExceeded)) << "a child made after the deadline is born done";
  auto [lateTimeout, cancelLateTimeout] = WithTimeout(parent, 1h);
  // A timeout child of a finished parent takes the parent's error at once, even though its own 1h
  // is far off.
  EXPECT_TRUE(lateTimeout.Err().same(ErrDeadlineExceeded));
  // Every cancel is called on an already finished context, and that must be harmless.
  for (auto& c : {cancelParent, cancelLive, cancelLiveGrandchild, cancelLate, cancelLateTimeout}) c();
}

TEST(Context, OnCancelOfADoneContextRunsInline) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  const auto self = std::this_thread::get_id();
  std::thread::id ranOn;
  bool ran = false;
  // The context is already cancelled, so OnCancel runs the callback synchronously on the calling
  // thread before returning.
  auto h = ctx.OnCancel([&] {
    ran = true;
    ranOn = std::this_thread::get_id();
  });
  EXPECT_TRUE(ran) << "the callback ran before OnCancel returned";
  EXPECT_EQ(ranOn, self);

  // Background is never done: its callbacks never run.
  bool never = false;
  { auto bh = Background().OnCancel([&] { never = true; }); }
  EXPECT_FALSE(never);
}

TEST(Context, HandleDestroyedBeforeCancelNeverRuns) {
  auto [ctx, cancel] = WithCancel(Background());
  bool ran = false;
  bool kept = false;
  {
    // This handle is destroyed at the end of the block, before cancel, so its callback is
    // unregistered and ran stays false.
    auto h = ctx.OnCancel([&] { ran = true; });
  }
  auto keep = ctx.OnCancel([&] { kept = true; });
  // Both handles are alive when cancel runs. The callback still runs, so the registration followed
  // the move.
  auto moved = std::move(keep);
  cancel();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(kept) << "a moved handle keeps its callback";

  // reset() is the same as destroying the handle.
  auto [ctx2, cancel2] = WithCancel(Background());
  bool ran2 = false;
  auto h2 = ctx2.OnCancel([&] { ran2 = true; });
  // A handle's own reset() unregisters just as destruction does.
  h2.reset();
  cancel2();
  EXPECT_FALSE(ran2);
}

// Sequence: the canceller starts the callback, which signals started and blocks until release. A
// destroyer thread then destroys the handle while the callback is blocked. The callback records
// whether destruction had already returned, and the destroyer records whether the callback had
// finished by the time destruction returned. Together the two flags show that destruction waited
// for the running callback.
TEST(Context, DestroyingTheHandleWaitsForARunningCallback) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::condition_variable cv;
  bool started = false, release = false, finished = false;
  // Atomic because the destroyer writes it without holding mu while the callback reads it.
  std::atomic<bool> resetReturned{false};
  bool resetReturnedWhileRunning = false;

  // The CallbackHandle is kept on the heap so another thread can destroy it at a chosen moment:
  // handle.reset() below is the unique_ptr's reset, which runs the handle's destructor.
  auto handle = std::make_unique<CallbackHandle>(ctx.OnCancel([&] {
    std::unique_lock lock(mu);
    started = true;
    cv.notify_all();
    // The predicate guards against spurious wakeups, and waiting releases mu so the main thread
    // can set release.
    cv.wait(lock, [&] { return release; });
    resetReturnedWhileRunning = resetReturned.load();
    finished = true;
  }));

  std::thread canceller([&, cancel = cancel] { cancel(); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  bool finishedWhenResetReturned = false;
  std::promise<void> resetting;
  std::thread destroyer([&] {
    resetting.set_value();
    handle.reset();  // must block until the callback has returned
    resetReturned = true;
    std::lock_guard lock(mu);
    finishedWhenResetReturned = finished;
  });
  // release is set only after the destroyer has signalled that it is about to destroy the handle.
  resetting.get_future().wait();
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  destroyer.join();
  canceller.join();
  EXPECT_FALSE(resetReturnedWhileRunning);
  EXPECT_TRUE(finishedWhenResetReturned);
}

TEST(Context, CallbackMayDropItsOwnHandle) {
  auto [ctx, cancel] = WithCancel(Background());
  // The handle is declared before the assignment so the lambda can capture it by reference. cancel
  // runs the callback on this thread, and the callback then destroys its own registration from
  // inside.
  CallbackHandle handle;
  bool ran = false;
  handle = ctx.OnCancel([&] {
    ran = true;
    handle.reset();  // must not wait for itself
  });
  cancel();
  EXPECT_TRUE(ran);
}

TEST(Context, ManyThreadsCancellingAndRegisteringAtOnce) {
  // 20 rounds give the races more chances to show. In each round, 8 registering threads race one
  // canceller, and every callback must count once: run by cancel if it was registered first, or
  // inline if it was registered after.
  for (int round = 0; round < 20; ++round) {
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    // Pre-sized so each thread assigns only its own slot and the vector never reallocates under
    // them.
    std::vector<CallbackHandle> handles(8);
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&, i, c = ctx] { handles[static_cast<size_t>(i)] = c.OnCancel([&] { ran++; }); });
    }
    std::thread canceller([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    canceller.join();
    EXPECT_EQ(ran.load(), 8) << "every callback runs exactly once, before or after the cancel";
  }
}

}  // namespace
}  // namespace velko::core
