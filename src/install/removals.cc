#include "install/removals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string_view>

#include "config/store.h"
#include "core/paths.h"
#include "platform/paths.h"

namespace velko::install {

namespace {

// Byte totals never overflow: a sum past the range stays at the maximum.
int64_t addBytes(int64_t total, int64_t n) {
  int64_t sum = 0;
  if (n < 0) return total;
  if (__builtin_add_overflow(total, n, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Sums the directory open at dfd, which it takes over and closes. The walk
// keeps its open directories on the heap rather than in nested calls: a tree
// can be far deeper than a thread's stack allows (a background thread may
// have only a few hundred KiB), and the sum must not crash on one.
int64_t sizeOfDir(int dfd) {
  std::vector<DIR*> open;
  if (DIR* d = ::fdopendir(dfd)) {
    open.push_back(d);
  } else {
    ::close(dfd);
    return 0;
  }
  int64_t total = 0;
  while (!open.empty()) {
    DIR* d = open.back();
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ::closedir(d);
      open.pop_back();
      continue;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      total = addBytes(total, st.st_size);
      continue;
    }
    int sub = ::openat(::dirfd(d), e->d_name, kDirFlags);
    if (sub < 0) continue;
    if (DIR* sd = ::fdopendir(sub)) {
      open.push_back(sd);
    } else {
      ::close(sub);
    }
  }
  return total;
}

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

}  // namespace

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size > 0 ? st.st_size : 0;
  int dfd = ::open(path.c_str(), kDirFlags);
  if (dfd < 0) return 0;
  return sizeOfDir(dfd);
}

core::Error removeAll(const std::string& path) {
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

std::vector<Removal> Removals(const std::string& root, bool everything) {
  const platform::Paths paths{root};
  std::vector<std::pair<std::string, std::string>> candidates = {
      {"Mirevant", paths.MirevantDir()},
      {"Velko", paths.VelkoDir()},
      {"velko.json", paths.VelkoJSON()},
  };
  // The launcher outside the root is named only by a file that loads and
  // validates; a launcher relative to the root goes with "velko" or stays.
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (!loaded.err && loaded.cfg.Velko && loaded.cfg.Velko->App.starts_with("/")) {
    candidates.emplace_back("Velko.app", loaded.cfg.Velko->App);
  }
  if (everything) {
    candidates.emplace_back("engines", core::path::Join(root, "engines"));
    candidates.emplace_back("models", core::path::Join(root, "models"));
    candidates.emplace_back("saved prompt prefixes", paths.SlotsDir());
    candidates.emplace_back("logs", paths.LogsDir());
    candidates.emplace_back("partial downloads", paths.PartialDir());
  }
  std::vector<Removal> out;
  for (auto& [label, path] : candidates) {
    struct stat st {};
    // A dangling link exists too: it is removed like anything else.
    if (::lstat(path.c_str(), &st) != 0) continue;
    int64_t bytes = sizeOf(path);
    out.push_back(Removal{std::move(label), std::move(path), bytes});
  }
  return out;
}

UninstallResult uninstallWith(const core::Context& ctx, const std::string& root, bool everything, bool dryRun,
                              const RemoveFunc& remove) {
  if (auto err = platform::RejectSymlinkComponents(root)) return {0, err};
  std::vector<Removal> items = Removals(root, everything);
  if (items.empty()) return {0, core::Error("nothing of Mirevant's is installed under " + root)};
  int64_t freed = 0;
  for (const Removal& item : items) {
    if (auto err = ctx.Err()) return {freed, err};
    if (!dryRun) {
      if (auto err = remove(item.Path)) {
        return {freed, core::Wrapf(err, "could not remove {}: {}", item.Path, err)};
      }
    }
    freed = addBytes(freed, item.Bytes);
  }
  return {freed, {}};
}

UninstallResult Uninstall(const core::Context& ctx, const std::string& root, bool everything, bool dryRun) {
  return uninstallWith(ctx, root, everything, dryRun, removeAll);
}

}  // namespace velko::install
