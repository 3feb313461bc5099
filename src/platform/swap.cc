#include "platform/swap.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "platform/fd.h"

namespace velko::platform {

namespace {

core::Error renameError(const std::string& from, const std::string& to, int errnum) {
  return core::FromErrorCode("rename", from + " " + to, std::error_code(errnum, std::generic_category()));
}

core::Error syncParents(const std::string& a, const std::string& b) {
  const std::string da = core::path::Dir(a), db = core::path::Dir(b);
  if (auto err = SyncDir(da)) return err;
  if (da != db) return SyncDir(db);
  return {};
}

}  // namespace

core::Error Exchange(const std::string& a, const std::string& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) return syncParents(a, b);
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return renameError(a, b, errno);
  // Three renames; b's name is empty only between the first two.
  const std::string aside = core::path::Join(core::path::Dir(b), "." + core::path::Base(b) + ".exchange");
  if (::rename(b.c_str(), aside.c_str()) != 0) return renameError(b, aside, errno);
  if (::rename(a.c_str(), b.c_str()) != 0) {
    const int e = errno;
    (void)::rename(aside.c_str(), b.c_str());
    return renameError(a, b, e);
  }
  if (::rename(aside.c_str(), a.c_str()) != 0) return renameError(aside, a, errno);
  return syncParents(a, b);
}

core::Error Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return renameError(from, to, errno);
  return SyncDir(core::path::Dir(to));
}

}  // namespace velko::platform
