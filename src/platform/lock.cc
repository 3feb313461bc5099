#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velko::platform {

const core::Sentinel ErrLockBusy("the lock is held by another run");
const core::Sentinel ErrRootBusy("another velko-installer is working on the install root");

namespace {

// The holder's process id as it wrote it, or 0.
int64_t holderOf(int fd) {
  char buf[32] = {};
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  int64_t pid = 0;
  const char* end = buf + n;
  while (end > buf && (end[-1] == '\n' || end[-1] == ' ')) --end;
  auto [ptr, ec] = std::from_chars(buf, end, pid);
  if (ec != std::errc() || ptr != end || pid < 0) return 0;
  return pid;
}

// The same file is still at path: a lock taken on a file that was removed
// (an uninstall) or replaced meanwhile guards nothing.
bool stillAt(int fd, const std::string& path) {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Opens the lock's file. A lock needs no more than a descriptor open for
// reading, so a file this user may not write (read-only, or left by a run as
// another user) still serves; writable tells whether the holder's id can be
// written into it.
core::Result<Fd> openLockFile(const std::string& path, bool& writable) {
  writable = true;
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd) return fd;
  const int denied = errno;
  if (denied != EACCES && denied != EPERM && denied != EROFS) return core::Fail(core::PathError("open", path, denied));
  fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd) {
    writable = false;
    return fd;
  }
  // A missing file could not be made: that is the error. Only a file that
  // is there but may not even be read has an owner worth naming.
  const int second = errno;
  const core::Error err = core::PathError("open", path, second == ENOENT ? denied : second);
  struct stat st {};
  if ((second != EACCES && second != EPERM) || ::lstat(path.c_str(), &st) != 0) return core::Fail(err);
  return core::Fail(core::Wrapf(err, "{}: {} is owned by uid {}: run as that user or remove it", err, path,
                                static_cast<unsigned long>(st.st_uid)));
}

}  // namespace

core::Result<FileLock> FileLock::Acquire(const core::Context& ctx, const std::string& path, const LockWait& wait,
                                         Target target) {
  using namespace std::chrono_literals;
  const auto deadline = core::Clock::now() + wait.Limit;
  core::Clock::duration pause = 5ms;
  bool told = false;
  for (;;) {
    bool writable = false;
    Fd fd;
    if (target == Target::File) {
      auto opened = openLockFile(path, writable);
      if (!opened) return core::Fail(opened.error());
      fd = std::move(*opened);
    } else {
      fd.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) return core::Fail(core::PathError("open", path, errno));
    }
    if (target == Target::File) {
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
      if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (!stillAt(fd.get(), path)) continue;
      if (writable) {
        const std::string pid = fmt::format("{}\n", static_cast<long long>(::getpid()));
        if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
          return core::Fail(core::PathError("write", path, errno));
        }
      }
      return FileLock(std::move(fd));
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return core::Fail(core::PathError("lock", path, errno));
    const int64_t holder = target == Target::File ? holderOf(fd.get()) : 0;
    const auto now = core::Clock::now();
    if (now >= deadline) {
      if (wait.Busy) return core::Fail(wait.Busy(holder));
      return core::Fail(core::Wrapf(ErrLockBusy, "{} is held by another run", path));
    }
    if (!told && wait.OnWait) wait.OnWait(holder);
    told = true;
    if (auto err = ctx.SleepFor(std::min<core::Clock::duration>(pause, deadline - now))) return core::Fail(err);
    pause = std::min<core::Clock::duration>(pause * 2, 100ms);
  }
}

core::Result<FileLock> FileLock::TryAcquire(const std::string& path, Target target) {
  return Acquire(core::Background(), path, LockWait{}, target);
}

core::Result<RootLock> RootLock::Acquire(const core::Context& ctx, const std::string& root,
                                         std::chrono::milliseconds wait,
                                         const std::function<void(int64_t pid)>& onWait) {
  LockWait how;
  how.Limit = wait;
  how.OnWait = onWait;
  how.Busy = [&root](int64_t holder) {
    return core::Wrapf(ErrRootBusy, "another velko-installer is working on {} (pid {})", root, holder);
  };
  for (int attempt = 0;; ++attempt) {
    if (auto err = EnsureRoot(root)) return core::Fail(err);
    auto lock = FileLock::Acquire(ctx, Paths{root}.RootLock(), how);
    if (lock) return RootLock(*std::move(lock));
    // The run this one waited for removed the root with its lock (an
    // uninstall of everything): the root is made again and locked afresh.
    struct stat st {};
    if (attempt < 3 && core::IsNotExist(lock.error()) && ::lstat(root.c_str(), &st) != 0 && errno == ENOENT) continue;
    return core::Fail(lock.error());
  }
}

}  // namespace velko::platform
