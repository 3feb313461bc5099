#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/paths.h"

namespace velko::platform {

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

// The same file is still at path: a lock taken on a file that an uninstall
// removed meanwhile guards nothing.
bool stillAt(int fd, const std::string& path) {
  struct stat held {}, now {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

}  // namespace

core::Result<RootLock> RootLock::Acquire(const core::Context& ctx, const std::string& root,
                                         std::chrono::milliseconds wait,
                                         const std::function<void(int64_t pid)>& onWait) {
  if (auto err = EnsurePrivateDir(root)) return core::Fail(err);
  const std::string path = Paths{root}.RootLock();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  bool told = false;
  for (;;) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) return core::Fail(core::PathError("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
    if (!S_ISREG(st.st_mode)) return core::Fail(core::Errorf("{} is not a regular file", path));
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      if (!stillAt(fd.get(), path)) continue;
      const std::string pid = fmt::format("{}\n", static_cast<long long>(::getpid()));
      if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
        return core::Fail(core::PathError("write", path, errno));
      }
      return RootLock(std::move(fd));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return core::Fail(core::PathError("lock", path, errno));
    const int64_t holder = holderOf(fd.get());
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Fail(core::Wrapf(ErrRootBusy, "another velko-installer is working on {} (pid {})", root, holder));
    }
    if (!told && onWait) onWait(holder);
    told = true;
    if (auto err = ctx.SleepFor(std::chrono::milliseconds(100))) return core::Fail(err);
  }
}

}  // namespace velko::platform
