#include "platform/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"

namespace velko::platform {

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// One directory being emptied by removeAt: its handle, the names it held
// when it was opened, and how far the removal has come.
struct Emptying {
  std::string name;  // its name in its parent
  DIR* d = nullptr;
  std::vector<std::string> names;
  size_t next = 0;
  size_t fullLen = 0;  // length of the directory's own full name
  ~Emptying() {
    if (d != nullptr) ::closedir(d);
  }
};

// Opens the directory name in dfd and reads its entries.
core::Error openEmptying(int dfd, const std::string& name, const std::string& full, Emptying& out) {
  // O_NOFOLLOW: a directory replaced by a link after the check is not entered.
  int sub = ::openat(dfd, name.c_str(), kDirFlags);
  if (sub < 0) return core::PathError("openat", full, errno);
  out.d = ::fdopendir(sub);
  if (out.d == nullptr) {
    int e = errno;
    ::close(sub);
    return core::PathError("fdopendir", full, e);
  }
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(out.d);
    if (e == nullptr) {
      if (errno != 0) return core::PathError("readdirent", full, errno);
      return {};
    }
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.names.emplace_back(n);
  }
}

// Removes the entry name in the directory open at dfd; full names it in
// messages. Like sizeOfDir it walks with a heap stack, not nested calls, and
// it builds each entry's full name in one buffer, so a deep tree costs
// memory in proportion to its depth and never the thread's stack.
core::Error removeAt(int dfd, const std::string& name, std::string full) {
  struct stat st {};
  if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return core::PathError("lstat", full, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dfd, name.c_str(), 0) != 0 && errno != ENOENT) return core::PathError("unlinkat", full, errno);
    return {};
  }
  std::vector<std::unique_ptr<Emptying>> stack;
  stack.push_back(std::make_unique<Emptying>());
  stack.back()->name = name;
  stack.back()->fullLen = full.size();
  if (auto err = openEmptying(dfd, name, full, *stack.back())) return err;
  while (!stack.empty()) {
    Emptying& top = *stack.back();
    if (top.next == top.names.size()) {
      // Emptied: remove the directory itself from its parent.
      const std::string own = std::move(top.name);
      const int parent = stack.size() == 1 ? dfd : ::dirfd(stack[stack.size() - 2]->d);
      full.resize(top.fullLen);
      stack.pop_back();
      if (::unlinkat(parent, own.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        return core::PathError("unlinkat", full, errno);
      }
      continue;
    }
    const std::string& child = top.names[top.next++];
    const int tfd = ::dirfd(top.d);
    full.resize(top.fullLen);
    full += '/';
    full += child;
    if (::fstatat(tfd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return core::PathError("lstat", full, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(tfd, child.c_str(), 0) != 0 && errno != ENOENT) return core::PathError("unlinkat", full, errno);
      continue;
    }
    auto sub = std::make_unique<Emptying>();
    sub->name = child;
    sub->fullLen = full.size();
    if (auto err = openEmptying(tfd, child, full, *sub)) return err;
    stack.push_back(std::move(sub));
  }
  return {};
}

core::Error syncBoth(const std::string& a, const std::string& b) {
  const std::string da = core::path::Dir(a), db = core::path::Dir(b);
  if (auto err = platform::SyncDir(da)) return err;
  if (da != db) return platform::SyncDir(db);
  return {};
}

}  // namespace

core::Error ClearNonRegular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return core::PathError("lstat", path, errno);
  }
  if (S_ISREG(st.st_mode)) return {};
  if (S_ISDIR(st.st_mode)) return RemoveAll(path);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", path, errno);
  return {};
}

core::Error RemoveAll(const std::string& path) {
  const std::string clean = core::path::Clean(path);
  const std::string base = core::path::Base(clean);
  if (base == "." || base == ".." || base == "/") {
    return core::PathError("unlinkat", path, EINVAL);
  }
  const std::string parent = core::path::Dir(clean);
  int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) {
    if (errno == ENOENT) return {};
    return core::PathError("open", parent, errno);
  }
  core::Error err = removeAt(pfd, base, clean);
  ::close(pfd);
  return err;
}

core::Error ReplacePath(const std::string& incoming, const std::string& final) {
  // An exchange by three renames that a kill cut left the old item aside;
  // it was being replaced, so it goes, and no longer stands in the way.
  if (auto err = RemoveAll(Paths::AsideOf(final))) return err;
  struct stat old {}, next {};
  if (::lstat(final.c_str(), &old) != 0) {
    if (errno != ENOENT) return core::PathError("lstat", final, errno);
    if (::rename(incoming.c_str(), final.c_str()) != 0) return RenameError(incoming, final, errno);
    return syncBoth(incoming, final);
  }
  if (::lstat(incoming.c_str(), &next) != 0) return core::PathError("lstat", incoming, errno);
  if (!S_ISDIR(old.st_mode) && !S_ISDIR(next.st_mode)) {
    // A file or link replaces a file or link in one step.
    if (::rename(incoming.c_str(), final.c_str()) != 0) return RenameError(incoming, final, errno);
    return syncBoth(incoming, final);
  }
  // A directory on either side: the two are exchanged in one step, and the
  // old item, now under the incoming name, is removed.
  if (auto err = Exchange(incoming, final)) return err;
  // The new item is in place: that is the outcome. An old tree that will
  // not go stays under the incoming name, where the next placement's
  // clean-up removes it.
  (void)RemoveAll(incoming);
  return {};
}

}  // namespace velko::platform
