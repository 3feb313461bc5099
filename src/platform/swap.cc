/*
 * Exchanges two installed items while keeping the old one reachable: Exchange uses the system's
 * one-step swap where it has one, otherwise three renames through an aside name beside b, which
 * RecoverExchange can finish or undo after a kill. Once anything has moved, the affected
 * directories are flushed, and a failure from then on is wrapped as ErrMovedNotFlushed so callers
 * never read it as "nothing moved". Rename follows the same rule for a plain rename.
 */
#include "platform/swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/paths.h"
#include "platform/fallbacks.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velko::platform {

const core::Sentinel ErrMovedNotFlushed("moved, but not yet on disk");

namespace {

// Null by default, which makes exchangeStep do nothing; SetExchangeStepHook sets it.
void (*exchangeStepHook)() = nullptr;

void exchangeStep() {
  if (exchangeStepHook) exchangeStepHook();
}

// The flushes after a move: their failure must not read as "nothing moved".
core::Error moved(core::Error err) {
  if (!err) return {};
  return core::Wrapf(ErrMovedNotFlushed, "{} ({})", err, ErrMovedNotFlushed);
}

core::Error syncParents(const std::string& a, const std::string& b) {
  const std::string da = core::path::Dir(a), db = core::path::Dir(b);
  if (auto err = SyncDir(da)) return moved(err);
  if (da != db) return moved(SyncDir(db));
  return {};
}

// On false, errnum holds the reason; EINVAL, ENOSYS and ENOTSUP send Exchange to the three-rename
// path, and ForceFallbacks reports EINVAL to force that path.
bool exchangeInOneStep(const std::string& a, const std::string& b, int& errnum) {
  if (ForceFallbacks()) {
    errnum = EINVAL;
    return false;
  }
#if defined(__linux__)
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  errnum = errno;
#elif defined(__APPLE__)
  if (::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0) return true;
  errnum = errno;
#else
  (void)a;
  (void)b;
  errnum = ENOTSUP;
#endif
  return false;
}

}  // namespace

core::Error Exchange(const std::string& a, const std::string& b) {
  int e = 0;
  if (exchangeInOneStep(a, b, e)) return syncParents(a, b);
  // Any other errno is a real failure of the swap, so no renames are tried.
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return RenameError(a, b, e);
  // Three renames; b's name is empty only between the first two, and
  // RecoverExchange tells each state apart by what is at a, b and the aside.
  const std::string aside = Paths::AsideOf(b);
  // Renaming b onto an existing aside would replace what is there.
  if (Exists(aside)) return core::Errorf("{} is in the way of an exchange", aside);
  if (::rename(b.c_str(), aside.c_str()) != 0) return RenameError(b, aside, errno);
  exchangeStep();
  if (::rename(a.c_str(), b.c_str()) != 0) {
    e = errno;
    // a did not move, so b's item is put back; if that also fails, b's item is still aside and the
    // error counts as moved.
    if (::rename(aside.c_str(), b.c_str()) != 0) return moved(RenameError(a, b, e));
    return RenameError(a, b, e);
  }
  exchangeStep();
  if (::rename(aside.c_str(), a.c_str()) != 0) return moved(RenameError(aside, a, errno));
  exchangeStep();
  return syncParents(a, b);
}

void SetExchangeStepHook(void (*hook)()) { exchangeStepHook = hook; }

core::Error RecoverExchange(const std::string& a, const std::string& b) {
  const std::string aside = Paths::AsideOf(b);
  // No aside: either no exchange was cut or the last rename finished.
  if (!Exists(aside)) return {};
  if (!Exists(b)) {
    if (::rename(aside.c_str(), b.c_str()) != 0) return RenameError(aside, b, errno);
    return SyncDir(core::path::Dir(b));
  }
  if (!Exists(a)) {
    if (::rename(aside.c_str(), a.c_str()) != 0) return RenameError(aside, a, errno);
    return syncParents(a, b);
  }
  return {};
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return RenameError(from, to, errno);
  return moved(SyncDir(core::path::Dir(to)));
}

}  // namespace velko::platform
