// Advisory locks between runs: one primitive for every lock this program and
// its tools take (the install root's, the serial store's, a served tree's).
// The system drops a lock when its holder ends, however it ends, so a lock
// left by a dead process never blocks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/fd.h"

namespace velko::platform {

// "<path> is held by another run": a lock another process holds, when the
// caller names no error of its own.
extern const core::Sentinel ErrLockBusy;

// How a caller waits for a lock another process holds. The tries come
// quickly at first and then every 100 ms, so a short holder is followed at
// once and a long one costs little; only the limit is the caller's.
struct LockWait {
  // How long to keep trying; zero tries once.
  std::chrono::milliseconds Limit{0};
  // Told the holder's process id (0 when unknown) once, when the wait begins.
  std::function<void(int64_t holder)> OnWait;
  // The error when the limit passes with the lock still held; without one,
  // ErrLockBusy naming the path.
  std::function<core::Error(int64_t holder)> Busy;
};

// An exclusive advisory lock, held while the value lives. Move-only.
class FileLock {
 public:
  // What the lock stands on.
  enum class Target {
    // A regular file, made (0600) when missing, never through a symbolic
    // link; the holder writes its process id into it for whoever waits. A
    // file this user may only read still serves (without the id); one it
    // cannot open at all fails with "open <path>: permission denied: <path>
    // is owned by uid N: run as that user or remove it".
    File,
    // An existing directory, never through a symbolic link: a lock that
    // adds nothing to what it guards.
    Directory,
  };

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  // Takes the lock on path, waiting as wait says while another process
  // holds it. A lock taken on a file that was removed or replaced meanwhile
  // guards nothing, so the file is opened again. The context's end stops
  // the wait with its error. Errors name the path ("open <path>: ...",
  // "<path> is not a regular file", "lock <path>: ...").
  static core::Result<FileLock> Acquire(const core::Context& ctx, const std::string& path, const LockWait& wait,
                                        Target target = Target::File);
  // Acquire with no wait: ErrLockBusy at once while another process holds it.
  static core::Result<FileLock> TryAcquire(const std::string& path, Target target = Target::File);

  bool held() const { return static_cast<bool>(fd_); }

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// One run at a time per install root: every mode that changes the root holds
// the lock on a file inside it for its whole operation.

// "another velko-installer is working on <root> (pid N)"
extern const core::Sentinel ErrRootBusy;

class RootLock {
 public:
  RootLock() = default;
  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;

  // Takes root's lock, creating the root (EnsureRoot: private when made,
  // an existing root's mode untouched) and the lock file when they are
  // missing. While another process holds it, onWait is told that
  // process's id (0 when it wrote none yet) once, and the lock is tried
  // again until wait has passed: then ErrRootBusy naming the root and the
  // holder. The context's end stops the wait with its error.
  static core::Result<RootLock> Acquire(const core::Context& ctx, const std::string& root,
                                        std::chrono::milliseconds wait,
                                        const std::function<void(int64_t pid)>& onWait = nullptr);

  bool held() const { return lock_.held(); }

 private:
  explicit RootLock(FileLock lock) : lock_(std::move(lock)) {}
  FileLock lock_;
};

// How long a second run waits for the first before it gives up.
inline constexpr std::chrono::seconds kRootLockWait{30};

}  // namespace velko::platform
