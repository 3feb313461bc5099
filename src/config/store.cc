#include "config/store.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/paths.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::config {

namespace {

// A damaged or hostile file must not take more memory than this.
constexpr int64_t kMaxFileBytes = 1 << 20;

core::Error errSymlinked() { return core::Error("config: refusing symlinked velko.json"); }
core::Error errNotRegular() { return core::Error("config: velko.json is not a regular file"); }
core::Error errTooLarge() { return core::Error("config: velko.json exceeds the 1 MiB safety limit"); }

// Reads at most limit + 1 bytes, so that a file that grew after it was
// examined is still caught by the size limit.
core::Result<std::string> readBounded(const std::string& path, int64_t limit) {
  // O_NONBLOCK: a fifo swapped in after the check must not hang the read.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return core::Fail(errSymlinked());
    return core::Fail(core::PathError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(errNotRegular());
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (static_cast<int64_t>(data.size()) > limit) return core::Fail(errTooLarge());
  }
  return data;
}

FileOps& systemOps() {
  static FileOps ops;
  return ops;
}

}  // namespace

int FileOps::CreateExclusive(const std::string& path, mode_t mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}
int FileOps::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
ssize_t FileOps::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileOps::Fsync(int fd) { return platform::FlushFile(fd); }
int FileOps::Close(int fd) { return ::close(fd); }
int FileOps::Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int FileOps::Unlink(const std::string& path) { return ::unlink(path.c_str()); }

Loaded Store::Load() const {
  if (auto err = platform::RejectSymlinkComponents(Path)) return {{}, err};
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return {{}, core::PathError("lstat", Path, errno)};
  if (S_ISLNK(st.st_mode)) return {{}, errSymlinked()};
  if (!S_ISREG(st.st_mode)) return {{}, errNotRegular()};
  if (st.st_size > kMaxFileBytes) return {{}, errTooLarge()};
  auto data = readBounded(Path, kMaxFileBytes);
  if (!data) return {{}, data.error()};
  return Decode(*data);
}

namespace {

// Writes all of data, going on after short writes and interruptions.
core::Error writeAll(FileOps& ops, int fd, const std::string& data, const std::string& name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ops.Write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::PathError("write", name, errno);
    }
    if (n == 0) return core::PathError("write", name, EIO);
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

core::Error Store::Save(const Config& c) const {
  if (auto err = platform::RejectSymlinkComponents(Path)) return err;
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::PathError("lstat", Path, errno);
  } else if (S_ISLNK(st.st_mode)) {
    return errSymlinked();
  }
  auto data = Encode(c);
  if (!data) return data.error();
  const std::string dir = core::path::Dir(Path);
  if (auto err = platform::EnsurePrivateDir(dir)) return err;

  FileOps& ops = Ops ? *Ops : systemOps();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = platform::Paths{dir}.ConfigTemporary(std::to_string(::arc4random()));
    fd = ops.CreateExclusive(tmp, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return core::PathError("open", tmp, errno);

  // From here on the temporary name goes away on every way out but success.
  bool renamed = false;
  struct Cleanup {
    FileOps& ops;
    const std::string& tmp;
    int& fd;
    bool& renamed;
    ~Cleanup() {
      if (fd >= 0) ops.Close(fd);
      if (!renamed) ops.Unlink(tmp);
    }
  } cleanup{ops, tmp, fd, renamed};

  core::Error err;
  if (ops.Fchmod(fd, 0600) != 0) {
    err = core::PathError("chmod", tmp, errno);
  } else if (auto werr = writeAll(ops, fd, *data, tmp)) {
    err = werr;
  } else if (ops.Fsync(fd) != 0) {
    err = core::PathError("sync", tmp, errno);
  }
  int closed = ops.Close(fd);
  int closeErrno = errno;
  fd = -1;  // closed even when close reports an error
  if (err) return err;
  if (closed != 0) return core::PathError("close", tmp, closeErrno);

  if (ops.Rename(tmp, Path) != 0) return core::PathError("rename", tmp + " " + Path, errno);
  renamed = true;

  // Make the rename itself durable; a directory that cannot be opened or
  // flushed does not undo the replacement, which already happened.
  (void)platform::SyncDir(dir);
  return {};
}

Config Store::Adopt(Config n) const {
  Loaded existing = Load();
  if (existing.err) return n;
  const Config& e = existing.cfg;
  if (e.Account.Offline) n.Account = config::Account{true, "", std::nullopt};
  for (const ChatModel& m : n.Models.Catalog) {
    if (m.Path == e.Models.Chat) {
      n.Models.Chat = e.Models.Chat;
      break;
    }
  }
  return n;
}

}  // namespace velko::config
