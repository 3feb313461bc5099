/*
 * Replaces a file whole and reads small regular files through raw descriptors. WriteFileAtomic
 * fills a sibling named path plus ".incoming", sets its mode, flushes and closes it, renames it
 * over path, then flushes the directory. ReadSmallFile reads up to a byte cap.
 */
#include "update/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "platform/fd.h"
#include "platform/tree.h"

namespace velko::update {

core::Error RemoveTree(const std::string& path) { return platform::RemoveAll(path); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string incoming = path + ".incoming";
  // A leftover from a killed run would make the O_EXCL open below fail.
  if (auto err = RemoveTree(incoming)) return err;
  platform::Fd fd(::open(incoming.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return core::PathError("open", incoming, errno);
  auto fail = [&](core::Error err) {
    // Every later failure closes the descriptor and removes the sibling, and path stays untouched.
    fd.reset();
    ::unlink(incoming.c_str());
    return err;
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::PathError("write", incoming, errno));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open is reduced by the umask; fchmod sets it exactly.
  if (::fchmod(fd.get(), mode) != 0) return fail(core::PathError("chmod", incoming, errno));
  if (platform::FlushFile(fd.get()) != 0) return fail(core::PathError("sync", incoming, errno));
  if (auto err = fd.Close(incoming)) return fail(err);
  // Path keeps its old content until this rename. After it, only the directory flush can fail, and
  // the new file then stays.
  if (::rename(incoming.c_str(), path.c_str()) != 0) {
    return fail(core::FromErrorCode("rename", incoming + " " + path, std::error_code(errno, std::generic_category())));
  }
  return platform::SyncDir(core::path::Dir(path));
}

core::Result<std::string> ReadSmallFile(const std::string& path, size_t limit) {
  // Never blocks: a named pipe or a device opens at once and is refused.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::Fail(core::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  // The check is made on the opened descriptor, not on the name.
  if (!S_ISREG(st.st_mode)) return core::Fail(core::PathError("read", path, EINVAL));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("read", path, errno));
    }
    if (n == 0) break;
    // The size is checked before appending. With limit 10, 8 bytes held and 4 more read, 12
    // exceeds 10 and EFBIG ends the read. A file of exactly limit bytes succeeds.
    if (out.size() + static_cast<size_t>(n) > limit) return core::Fail(core::PathError("read", path, EFBIG));
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace velko::update
