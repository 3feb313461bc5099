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
  if (::fsync(fd.get()) != 0) return core::PathError("sync", dir, errno);
  return {};
}

}  // namespace velko::platform
