// One run at a time per install root: every mode that changes the root holds
// an advisory lock on a file inside it for its whole operation. The system
// drops the lock when its holder ends, however it ends, so a lock left by a
// dead process never blocks.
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

// "another velko-installer is working on <root> (pid N)"
extern const core::Sentinel ErrRootBusy;

class RootLock {
 public:
  RootLock() = default;
  RootLock(RootLock&&) noexcept = default;
  RootLock& operator=(RootLock&&) noexcept = default;

  // Takes root's lock, creating the root (private) and the lock file when
  // they are missing. While another process holds it, onWait is told that
  // process's id (0 when it wrote none yet) once, and the lock is tried
  // again until wait has passed: then ErrRootBusy naming the root and the
  // holder. The context's end stops the wait with its error.
  static core::Result<RootLock> Acquire(const core::Context& ctx, const std::string& root,
                                        std::chrono::milliseconds wait,
                                        const std::function<void(int64_t pid)>& onWait = nullptr);

  bool held() const { return static_cast<bool>(fd_); }

 private:
  explicit RootLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// How long a second run waits for the first before it gives up.
inline constexpr std::chrono::seconds kRootLockWait{30};

}  // namespace velko::platform
