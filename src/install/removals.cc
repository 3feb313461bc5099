#include "install/removals.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include "config/store.h"
#include "core/paths.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "platform/tree.h"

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

// True when every entry directly in dir is private to the user, as
// everything this program places is (files 0600 or 0700, unpacked trees in
// a 0700 directory), so that nothing in it came from a person or another
// program. An unreadable directory holds nothing known to be ours.
bool holdsOnlyOurs(const std::string& dir) {
  int dfd = ::open(dir.c_str(), kDirFlags);
  if (dfd < 0) return false;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return false;
  }
  bool ours = true;
  while (ours) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      ours = errno == 0;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ours = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) == 0;
  }
  ::closedir(d);
  return ours;
}

// The temporaries an interrupted save of velko.json leaves beside it, in
// name order.
std::vector<std::string> killedSaves(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (platform::Paths::IsConfigTemporary(e->d_name)) out.push_back(core::path::Join(root, e->d_name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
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

core::Error removeAll(const std::string& path) { return platform::RemoveAll(path); }

std::vector<Removal> Removals(const std::string& root, bool everything) {
  const platform::Paths paths{root};
  // An interrupted update's journals go first: an uninstall stopped
  // part-way leaves no journal naming a build that is already gone, for the
  // next update to "recover".
  std::vector<std::pair<std::string, std::string>> candidates = {
      {"Mirevant journal", paths.AppJournal()},
      {"Velko journal", paths.LauncherJournal()},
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
  // What updates keep and leave: with the apps goes their history (a
  // reinstall starts a new one), and an interrupted update's incoming trees
  // and unsaved configuration (its journals lead the list).
  candidates.emplace_back("incoming Mirevant", paths.AppIncoming());
  candidates.emplace_back("incoming Velko", paths.LauncherStaging());
  candidates.emplace_back("previous Mirevant", paths.AppPrevious());
  candidates.emplace_back("replaced Mirevant", paths.AppReplaced());
  // A build an exchange cut between its three renames set aside.
  candidates.emplace_back("set-aside Mirevant", platform::Paths::AsideOf(paths.MirevantDir()));
  for (auto& save : killedSaves(root)) candidates.emplace_back("velko.json temporary", std::move(save));
  if (everything) {
    candidates.emplace_back("engines", paths.EnginesDir());
    candidates.emplace_back("models", paths.ModelsDir());
    const std::string tools = paths.ToolsDir();
    if (holdsOnlyOurs(tools)) candidates.emplace_back("tools", tools);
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
