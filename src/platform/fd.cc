#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velko::platform {

void Fd::reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

core::Error Fd::Close(std::string_view path) {
  int fd = release();
  if (fd < 0) return {};
  // Linux releases the descriptor even when close fails; never retry.
  if (::close(fd) != 0 && errno != EINTR) return core::PathError("close", std::string(path), errno);
  return {};
}

core::Error SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return core::PathError("sync", dir, errno);
  if (FlushFile(fd.get()) != 0) return core::PathError("sync", dir, errno);
  return {};
}

int FlushFile(int fd) {
#if defined(__APPLE__)
  // fsync hands the data to the drive, which may keep it in its cache;
  // F_FULLFSYNC asks the drive to write that out too. File systems without
  // it (network shares, some external volumes) get the plain fsync.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  if (errno != ENOTSUP && errno != EINVAL && errno != ENOTTY) return -1;
#endif
  // On Linux fsync flushes the drive's cache as well.
  return ::fsync(fd);
}

int OpenPipe(int fds[2], int flags) {
#if defined(__linux__)
  return ::pipe2(fds, flags);
#else
  // No pipe2: the flags follow at once. A child spawned by another thread in
  // between inherits the ends unless it is started with every descriptor
  // but its standard ones closed.
  if (::pipe(fds) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (((flags & O_CLOEXEC) != 0 && ::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) ||
        ((flags & O_NONBLOCK) != 0 && ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK) != 0)) {
      const int e = errno;
      ::close(fds[0]);
      ::close(fds[1]);
      errno = e;
      return -1;
    }
  }
  return 0;
#endif
}

}  // namespace velko::platform
