// The owner of a file descriptor, the flush of one file and of one
// directory, and the opening of a pipe. A whole tree is flushed by
// TreeFlush (durable.h); files are replaced through files.h.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"

namespace velko::platform {

// Owns one open descriptor and closes it when it goes. Move-only.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the held descriptor (if any) and takes fd.
  void reset(int fd = -1);
  // Closes now and reports a failure of close(2) as "close <path>: <cause>";
  // the owner is empty afterwards either way.
  core::Error Close(std::string_view path);

 private:
  int fd_ = -1;
};

// Flushes the directory dir to stable storage, so that a rename into it, or
// an entry created or removed in it, survives a crash. A directory that
// cannot be opened or flushed is reported as "sync <dir>: <cause>".
core::Error SyncDir(const std::string& dir);

// Flushes the open file fd, data and metadata, to stable storage: past the
// drive's own cache too, where the system tells the two apart. 0, or -1 with
// errno set, like fsync(2).
int FlushFile(int fd);

// Opens a pipe whose ends carry flags (O_CLOEXEC, O_NONBLOCK, or both) from
// the start; with O_CLOEXEC no child started meanwhile by another thread
// inherits them. 0, or -1 with errno set, like pipe(2).
int OpenPipe(int fds[2], int flags);

}  // namespace velko::platform
