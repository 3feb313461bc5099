#include "platform/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>

#include "platform/paths.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

using namespace std::chrono_literals;

// A child process that takes a lock with take (which keeps it for good),
// says so on a pipe and then holds it until it is killed.
struct Holder {
  pid_t pid = -1;
  explicit Holder(const std::function<bool()>& take) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      const char ok = take() ? 'y' : 'n';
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

// Keeps a lock until the process ends.
template <typename Lock>
bool keep(core::Result<Lock> lock) {
  if (!lock) return false;
  static Lock kept;
  kept = *std::move(lock);
  return true;
}

TEST(RootLock, ASecondRunWaitsThenNamesTheHolderAndADeadHolderNeverBlocks) {
  testkit::TempDir tmp;
  const std::string root = tmp / "root";
  Holder holder([&] { return keep(RootLock::Acquire(core::Background(), root, std::chrono::milliseconds(0))); });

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

// The same wait for a lock on a file and on a directory: told once, then
// busy in the primitive's words or the caller's; stopped by the context;
// free once the holder is dead.
TEST(FileLock, ASecondHolderWaitsThenIsBusyAndADeadHoldersLockIsFree) {
  using Target = FileLock::Target;
  for (Target target : {Target::File, Target::Directory}) {
    SCOPED_TRACE(target == Target::File ? "file" : "directory");
    testkit::TempDir tmp;
    const std::string path = tmp / "lock";
    if (target == Target::Directory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    }
    Holder holder([&] { return keep(FileLock::TryAcquire(path, target)); });
    // Only a lock file has room for the holder's id.
    const int64_t holderID = target == Target::File ? holder.pid : 0;

    int64_t told = -1;
    int calls = 0;
    LockWait wait;
    wait.Limit = 300ms;
    wait.OnWait = [&](int64_t pid) {
      told = pid;
      ++calls;
    };
    auto busy = FileLock::Acquire(core::Background(), path, wait, target);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(core::Is(busy.error(), ErrLockBusy));
    EXPECT_EQ(busy.error().message(), path + " is held by another run");
    EXPECT_EQ(told, holderID);
    EXPECT_EQ(calls, 1) << "the wait is announced once";

    wait.Busy = [](int64_t pid) { return core::Errorf("busy with {}", pid); };
    wait.Limit = 0ms;
    calls = 0;
    auto worded = FileLock::Acquire(core::Background(), path, wait, target);
    ASSERT_FALSE(worded);
    EXPECT_EQ(worded.error().message(), fmt::format("busy with {}", holderID));
    EXPECT_EQ(calls, 0) << "no wait, nothing to announce";

    auto once = FileLock::TryAcquire(path, target);
    ASSERT_FALSE(once);
    EXPECT_TRUE(core::Is(once.error(), ErrLockBusy));

    // The context's end stops a long wait.
    auto [ctx, cancel] = core::WithCancel(core::Background());
    LockWait forever;
    forever.Limit = std::chrono::hours(1);
    forever.OnWait = [cancel = cancel](int64_t) { cancel(); };
    auto cancelled = FileLock::Acquire(ctx, path, forever, target);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(core::Is(cancelled.error(), core::ErrCanceled)) << cancelled.error().message();

    // A waiter gets the lock as soon as its holder is gone.
    forever.OnWait = [&](int64_t) { holder.Kill(); };
    auto taken = FileLock::Acquire(core::Background(), path, forever, target);
    ASSERT_TRUE(taken) << taken.error().message();
    EXPECT_TRUE(taken->held());
    if (target == Target::File) {
      EXPECT_EQ(testkit::TempDir::Read(path), fmt::format("{}\n", ::getpid()));
    }
  }
}

TEST(FileLock, RefusesWhatIsNotItsTarget) {
  using Target = FileLock::Target;
  testkit::TempDir tmp;
  const std::string dir = tmp / "dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string file = tmp.Write("file", "");
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fileLink = tmp / "file-link";
  ASSERT_EQ(::symlink(file.c_str(), fileLink.c_str()), 0);
  const std::string dirLink = tmp / "dir-link";
  ASSERT_EQ(::symlink(dir.c_str(), dirLink.c_str()), 0);
  struct Case {
    std::string path;
    Target target;
    std::string err;
  };
  const Case cases[] = {
      {dir, Target::File, "open " + dir + ": is a directory"},
      {fifo, Target::File, fifo + " is not a regular file"},
      {fileLink, Target::File, "open " + fileLink + ": too many levels of symbolic links"},
      {file, Target::Directory, "open " + file + ": not a directory"},
      {dirLink, Target::Directory, "open " + dirLink + ": not a directory"},
      {tmp / "missing", Target::Directory, "open " + tmp / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto lock = FileLock::TryAcquire(c.path, c.target);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().message(), c.err);
  }
}

}  // namespace
}  // namespace velko::platform
