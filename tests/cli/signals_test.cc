// The console modes' signal handling, in a child process of its own (death
// tests), since it changes the signal mask and dispositions for good.
#include "cli/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/runner.h"

namespace velko::cli {
namespace {

// Sends sig to the whole process, as kill(1) does, and waits for the first
// one to cancel the context. Writes "canceled: <error>" when it has.
void signalTwice(int first, int second) {
  core::Context ctx = CancelOnSignals();
  ::kill(::getpid(), first);
  core::Error err = ctx.Wait();
  std::fprintf(stderr, "canceled: %s\n", err.message().c_str());
  ::kill(::getpid(), second);
  // The second ends the program before this returns; wait for it.
  for (;;) ::pause();
}

TEST(SignalsDeathTest, FirstSignalCancelsTheSecondEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    EXPECT_EXIT(signalTwice(sig, sig), ::testing::KilledBySignal(sig), "canceled: context canceled\n");
  }
  EXPECT_EXIT(signalTwice(SIGTERM, SIGINT), ::testing::KilledBySignal(SIGINT), "canceled: context canceled\n");
}

TEST(SignalsDeathTest, AnIgnoredSignalStaysIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // As under nohup: SIGHUP neither cancels nor counts as the first signal,
  // so the SIGTERM after it cancels and the SIGINT ends the program.
  EXPECT_EXIT(
      {
        ::signal(SIGHUP, SIG_IGN);
        core::Context ctx = CancelOnSignals();
        ::kill(::getpid(), SIGHUP);
        ::kill(::getpid(), SIGTERM);
        ctx.Wait();
        ::kill(::getpid(), SIGINT);
        for (;;) ::pause();
      },
      ::testing::KilledBySignal(SIGINT), "");
}

TEST(SignalsDeathTest, ChildrenOfTheRunnerStartWithTheSignalsUnblocked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)CancelOnSignals();
        // A child that inherited the blocked mask would outlive its SIGTERM.
        auto ran = platform::ExecRunner().Run(core::Background(), "sh", {"-c", "kill -TERM $$; exit 0"});
        std::fprintf(stderr, "child: %s\n", ran.Err.message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "child: signal: terminated\n");
}

TEST(SignalsDeathTest, TheFirstSignalEndsTheGroupsOfRunsOfAnyContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)CancelOnSignals();
        // Bound to a context no signal cancels: only the way out's end of
        // every live group stops it before its background work is done.
        auto ran = platform::ExecRunner().Run(core::Background(), "sh", {"-c", "kill -TERM $PPID; sleep 5 & wait"});
        std::fprintf(stderr, "child: %s\n", ran.Err.message().c_str());
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "child: signal: killed\n");
}

}  // namespace
}  // namespace velko::cli
