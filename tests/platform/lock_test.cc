#include "platform/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

// A child process that takes the root's lock, says so on a pipe and then
// holds it until it is killed.
struct Holder {
  pid_t pid = -1;
  explicit Holder(const std::string& root) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      auto lock = RootLock::Acquire(core::Background(), root, std::chrono::milliseconds(0));
      const char ok = lock ? 'y' : 'n';
      (void)::write(ready[1], &ok, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char got = 0;
    EXPECT_EQ(::read(ready[0], &got, 1), 1);
    EXPECT_EQ(got, 'y');
    ::close(ready[0]);
  }
  void Kill() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  ~Holder() { Kill(); }
};

TEST(RootLock, ASecondRunWaitsThenNamesTheHolderAndADeadHolderNeverBlocks) {
  testkit::TempDir tmp;
  const std::string root = tmp / "root";
  Holder holder(root);

  int64_t told = -1;
  int calls = 0;
  auto busy = RootLock::Acquire(core::Background(), root, std::chrono::milliseconds(300), [&](int64_t pid) {
    told = pid;
    ++calls;
  });
  ASSERT_FALSE(busy);
  EXPECT_TRUE(core::Is(busy.error(), ErrRootBusy));
  EXPECT_EQ(busy.error().message(), fmt::format("another velko-installer is working on {} (pid {})", root, holder.pid));
  EXPECT_EQ(told, holder.pid);
  EXPECT_EQ(calls, 1) << "the wait is announced once";

  // Cancellation ends the wait at once.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  auto cancelled = RootLock::Acquire(ctx, root, std::chrono::hours(1));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled));

  holder.Kill();
  auto taken = RootLock::Acquire(core::Background(), root, std::chrono::milliseconds(0));
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ(testkit::TempDir::Read(Paths{root}.RootLock()), fmt::format("{}\n", ::getpid()));
}

}  // namespace
}  // namespace velko::platform
