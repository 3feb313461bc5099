#include "platform/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fallbacks.h"

namespace velko::platform {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#if defined(__linux__)
// File systems whose syncfs writes back every dirty file and commits all of
// the file system's metadata, with a cache flush, before it returns; overlay
// hands the call to its upper file system. Elsewhere (network and FUSE file
// systems above all) syncfs may promise less than fsync, so the tree is
// walked.
bool syncfsCoversTree(int fd) {
  struct statfs sf {};
  if (::fstatfs(fd, &sf) != 0) return false;
  switch (static_cast<unsigned long>(sf.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
      return true;
    default:
      return false;
  }
}
#endif

// A file's data, and of its metadata what reading the data back needs: where
// the system has the difference, the walk need not wait for the times.
int flushData(int fd) {
#if defined(__linux__)
  return ::fdatasync(fd);
#else
  return FlushFile(fd);
#endif
}

// One directory being flushed by the walk: its handle, its subdirectories
// still to visit, and its full name for messages.
struct Visiting {
  DIR* d = nullptr;
  std::string full;
  std::vector<std::string> subdirs;
  size_t next = 0;
  ~Visiting() {
    if (d != nullptr) ::closedir(d);
  }
};

// Opens the directory name in dfd (dfd -1: name is a whole path), flushes
// every regular file directly in it and lists its subdirectories.
core::Error visit(int dfd, const std::string& name, std::string full, Visiting& out) {
  const int fd = dfd < 0 ? ::open(name.c_str(), kDirFlags) : ::openat(dfd, name.c_str(), kDirFlags);
  if (fd < 0) return core::PathError("sync", full, errno);
  out.full = std::move(full);
  out.d = ::fdopendir(fd);
  if (out.d == nullptr) {
    const int e = errno;
    ::close(fd);
    return core::PathError("sync", out.full, e);
  }
  const int self = ::dirfd(out.d);
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(out.d);
    if (e == nullptr) {
      if (errno != 0) return core::PathError("sync", out.full, errno);
      break;
    }
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st {};
    if (::fstatat(self, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return core::PathError("sync", out.full + "/" + std::string(n), errno);
    }
    if (S_ISDIR(st.st_mode)) {
      out.subdirs.emplace_back(n);
    } else if (S_ISREG(st.st_mode)) {
      // A link is part of its directory; only file data needs its own flush.
      Fd file(::openat(self, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!file || flushData(file.get()) != 0) {
        return core::PathError("sync", out.full + "/" + std::string(n), errno);
      }
    }
  }
  return {};
}

// Flushes every file under root, then each directory once its entries are
// done. Like RemoveAll it keeps its stack on the heap: a tree far deeper
// than a thread's stack is fine.
core::Error walk(const std::string& root) {
  std::vector<std::unique_ptr<Visiting>> stack;
  stack.push_back(std::make_unique<Visiting>());
  if (auto err = visit(-1, root, root, *stack.back())) return err;
  while (!stack.empty()) {
    Visiting& top = *stack.back();
    if (top.next == top.subdirs.size()) {
      if (FlushFile(::dirfd(top.d)) != 0) return core::PathError("sync", top.full, errno);
      stack.pop_back();
      continue;
    }
    const std::string& child = top.subdirs[top.next++];
    auto sub = std::make_unique<Visiting>();
    if (auto err = visit(::dirfd(top.d), child, top.full + "/" + child, *sub)) return err;
    stack.push_back(std::move(sub));
  }
  return {};
}

}  // namespace

void StartWriteBack(int fd, int64_t offset, int64_t len) {
#if defined(__linux__)
  // Errors surface in the flush that follows.
  (void)::sync_file_range(fd, offset, len, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)len;
#endif
}

Fd OpenDirectWrite(int fd) {
#if defined(__linux__)
  // The descriptor's own entry, so the same file is opened again.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return Fd(::open(self.c_str(), O_WRONLY | O_CLOEXEC | O_DIRECT));
#else
  (void)fd;
  return Fd();
#endif
}

Fd OpenDirectRead(int fd) {
#if defined(__linux__)
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  return Fd(::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT));
#else
  (void)fd;
  return Fd();
#endif
}

int Preallocate(int fd, int64_t size) {
#if defined(__linux__)
  if (::fallocate(fd, 0, 0, size) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
#endif
  return ::ftruncate(fd, size) == 0 ? 0 : errno;
}

core::Result<TreeFlush> TreeFlush::Begin(const std::string& root, Mode mode) {
  Fd fd(::open(root.c_str(), kDirFlags));
  if (!fd) return core::Fail(core::PathError("sync", root, errno));
  bool whole = false;
#if defined(__linux__)
  whole = mode == Mode::Auto && !ForceFallbacks() && syncfsCoversTree(fd.get());
#else
  (void)mode;
#endif
  return TreeFlush(root, std::move(fd), whole);
}

core::Error TreeFlush::Finish() {
#if defined(__linux__)
  if (wholeFileSystem_) {
    // The descriptor was opened before the tree was written: syncfs reports
    // any write-back failure on the file system since then.
    if (::syncfs(fd_.get()) == 0) return {};
    if (errno != ENOSYS) return core::PathError("sync", root_, errno);
  }
#endif
  return walk(root_);
}

core::Error SyncTree(const std::string& root) {
  auto flush = TreeFlush::Begin(root);
  if (!flush) return flush.error();
  return flush->Finish();
}

}  // namespace velko::platform
