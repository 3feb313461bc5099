#include "platform/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <vector>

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

// Runs fn in a child process, as an unprivileged user when this test runs as
// root (root opens every file), and returns what fn said.
std::string asUser(uid_t user, const std::function<std::string()>& fn) {
  int said[2];
  EXPECT_EQ(::pipe(said), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(said[0]);
    std::string text = "could not become the user";
    if (::geteuid() != 0 || (::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                             ::setresuid(user, user, user) == 0)) {
      text = fn();
    }
    (void)::write(said[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(said[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(said[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

// A lock file left by a run as another user, or made read-only: a file the
// user may read still locks; one it cannot open says whose it is.
TEST(FileLock, AFileItMayOnlyReadLocksAndOneItCannotOpenNamesItsOwner) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  const uid_t user = root ? kNobody : ::geteuid();
  testkit::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    std::string want;  // "" for a lock that is taken and excludes a second one
  };
  const std::string path = tmp / ".velko.lock";
  std::vector<Case> cases = {{"read-only", user, 0400, ""}, {"read-only for everyone", user, 0444, ""}};
  if (root) {
    cases.push_back({"another user's, readable", 0, 0644, ""});
    cases.push_back({"another user's, private", 0, 0600,
                     "open " + path + ": permission denied: " + path +
                         " is owned by uid 0: run as that user or remove it"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    tmp.Write(".velko.lock", "4242\n");
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    }
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string said = asUser(user, [&] {
      auto lock = FileLock::TryAcquire(path);
      if (!lock) return lock.error().message();
      auto second = FileLock::TryAcquire(path);
      if (second || !core::Is(second.error(), ErrLockBusy)) return std::string("a second lock was not refused");
      return std::string();
    });
    EXPECT_EQ(said, c.want);
  }
  if (!root) GTEST_LOG_(INFO) << "not root: another user's lock file cannot be made here";
}

// An uninstall of everything removes the root's lock, and the root, while
// it holds the lock: a run waiting for it takes the lock afresh.
TEST(RootLock, AWaiterWhoseRootWentTakesItAfresh) {
  testkit::TempDir tmp;
  const std::string root = tmp / "root";
  auto first = RootLock::Acquire(core::Background(), root, 0ms);
  ASSERT_TRUE(first) << first.error().message();
  std::promise<void> waiting;
  core::Result<RootLock> second = core::Fail(core::Error("not taken"));
  std::thread waiter([&] {
    bool told = false;
    second = RootLock::Acquire(core::Background(), root, 30s, [&](int64_t) {
      if (!told) waiting.set_value();
      told = true;
    });
  });
  waiting.get_future().wait();
  ASSERT_EQ(::unlink((root + "/.velko.lock").c_str()), 0);
  ASSERT_EQ(::rmdir(root.c_str()), 0);
  *first = RootLock();
  waiter.join();
  ASSERT_TRUE(second) << second.error().message();
  struct stat st {};
  EXPECT_EQ(::lstat((root + "/.velko.lock").c_str(), &st), 0) << "the lock stands on a file at its path again";
}

TEST(RootLock, LeavesTheRootsModeAsItsUserSetIt) {
  struct Case {
    const char* name;
    std::optional<mode_t> before;  // none: the root is missing
    mode_t after;
  };
  const Case cases[] = {{"missing", std::nullopt, 0700}, {"read-only", 0500, 0500}, {"shared", 0755, 0755}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string root = tmp / "root";
    if (c.before) {
      // The lock file is there from an earlier run: a read-only root can
      // still be locked.
      tmp.Write("root/.velko.lock", "");
      ASSERT_EQ(::chmod(root.c_str(), *c.before), 0);
    }
    auto lock = RootLock::Acquire(core::Background(), root, 0ms);
    EXPECT_TRUE(lock) << lock.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    ::chmod(root.c_str(), 0700);
  }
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
