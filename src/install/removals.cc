#include "install/removals.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

#include "config/store.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "platform/tree.h"
#include "update/runtimes.h"

namespace velko::install {

namespace {

// Byte totals never overflow: a sum past the range stays at the maximum.
int64_t addBytes(int64_t total, int64_t n) {
  int64_t sum = 0;
  if (n < 0) return total;
  if (__builtin_add_overflow(total, n, &sum)) return std::numeric_limits<int64_t>::max();
  return sum;
}

// One directory of the sum: its names, and how far the walk has come.
struct summing {
  platform::OpenDir dir;
  std::vector<std::string> names;
  size_t next = 0;
};

// Sums the directory dir. The walk keeps its open directories on the heap
// rather than in nested calls, and goes on by names relative to each: a
// tree can be far deeper than a thread's stack allows (a background thread
// may have only a few hundred KiB) or than a path may be long, and the sum
// must not crash on one. What cannot be read counts nothing.
int64_t sizeOfDir(platform::OpenDir dir) {
  std::vector<summing> open;
  auto names = dir.Names();
  if (!names) return 0;
  open.push_back(summing{std::move(dir), std::move(*names), 0});
  int64_t total = 0;
  while (!open.empty()) {
    summing& top = open.back();
    if (top.next == top.names.size()) {
      open.pop_back();
      continue;
    }
    const std::string& name = top.names[top.next++];
    struct stat st {};
    if (!top.dir.Stat(name, st)) continue;
    if (!S_ISDIR(st.st_mode)) {
      total = addBytes(total, st.st_size);
      continue;
    }
    auto sub = top.dir.Sub(name);
    if (!sub) continue;
    auto subNames = sub->Names();
    if (!subNames) continue;
    open.push_back(summing{std::move(*sub), std::move(*subNames), 0});
  }
  return total;
}

// True when every entry directly in dir is private to the user, as
// everything this program places is (files 0600 or 0700, unpacked trees in
// a 0700 directory), so that nothing in it came from a person or another
// program. An unreadable directory holds nothing known to be ours.
bool holdsOnlyOurs(const std::string& dir) {
  auto d = platform::OpenDir::Open(dir);
  if (!d) return false;
  auto names = d->Names();
  if (!names) return false;
  return std::all_of(names->begin(), names->end(), [&](const std::string& name) {
    struct stat st {};
    return d->Stat(name, st) && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && (st.st_mode & 077) == 0;
  });
}

}  // namespace

int64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (!S_ISDIR(st.st_mode)) return st.st_size > 0 ? st.st_size : 0;
  auto dir = platform::OpenDir::Open(path);
  if (!dir) return 0;
  return sizeOfDir(std::move(*dir));
}

std::vector<Removal> Removals(const std::string& root, bool everything) {
  const platform::Paths paths{root};
  // An interrupted update's journals go first: an uninstall stopped
  // part-way leaves no journal naming a build that is already gone, for the
  // next update to "recover".
  std::vector<std::pair<std::string, std::string>> candidates = {
      {"Mirevant journal", paths.AppJournal()},
      {"Velko journal", paths.LauncherJournal()},
  };
  // What a journal's write killed before its rename left beside it.
  for (const std::string& journal : {paths.AppJournal(), paths.LauncherJournal()}) {
    for (auto& temporary : platform::TemporariesOf(journal)) {
      candidates.emplace_back("journal temporary", std::move(temporary));
    }
  }
  candidates.emplace_back("Mirevant", paths.MirevantDir());
  candidates.emplace_back("Velko", paths.VelkoDir());
  // The launcher outside the root is named only by a file that loads and
  // validates; a launcher relative to the root goes with "velko" or stays.
  // velko.json itself goes last, so that an uninstall stopped part-way
  // still knows where the launcher is.
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (!loaded.err && loaded.cfg.Velko && loaded.cfg.Velko->App.starts_with("/")) {
    const std::string launcher = core::path::Clean(loaded.cfg.Velko->App);
    candidates.emplace_back("Velko.app", launcher);
    // Where an exchange cut between its three renames set a launcher aside.
    candidates.emplace_back("set-aside Velko.app", platform::Paths::AsideOf(launcher));
  }
  // What updates keep and leave: with the apps goes their history (a
  // reinstall starts a new one), and an interrupted update's incoming trees
  // and unsaved configuration (its journals lead the list).
  candidates.emplace_back("incoming Mirevant", paths.AppIncoming());
  candidates.emplace_back("incoming Velko", paths.LauncherStaging());
  candidates.emplace_back("previous Mirevant", paths.AppPrevious());
  candidates.emplace_back("replaced Mirevant", paths.AppReplaced());
  // A build an exchange cut between its three renames set aside (the
  // updater's aside lies in "velko" and goes with it).
  candidates.emplace_back("set-aside Mirevant", platform::Paths::AsideOf(paths.MirevantDir()));
  // What a save of velko.json killed before its rename left beside it.
  for (auto& save : platform::Temporaries(root, config::kSaveTemporaries)) {
    candidates.emplace_back("velko.json temporary", std::move(save));
  }
  if (everything) {
    candidates.emplace_back("engines", paths.EnginesDir());
    candidates.emplace_back("models", paths.ModelsDir());
    const std::string tools = paths.ToolsDir();
    if (holdsOnlyOurs(tools)) candidates.emplace_back("tools", tools);
    candidates.emplace_back("saved prompt prefixes", paths.SlotsDir());
    candidates.emplace_back("logs", paths.LogsDir());
    candidates.emplace_back("partial downloads", paths.PartialDir());
  } else {
    // The apps' builds an install was unpacking, and downloads that were
    // verified but never used: what a killed run leaves of the apps.
    candidates.emplace_back("staged Mirevant", paths.AppInstallStaging());
    candidates.emplace_back("staged Velko", paths.LauncherInstallStaging());
    if (auto names = platform::ListDir(paths.PartialDir())) {
      for (const std::string& name : *names) {
        // Paths::Verified of a Paths::PartFile.
        if (name.ends_with(".part.verified")) {
          candidates.emplace_back("verified download", core::path::Join(paths.PartialDir(), name));
        }
      }
    }
  }
  candidates.emplace_back("velko.json", paths.VelkoJSON());
  // Everything leaves nothing of this program in the root, its lock
  // included. It goes while held: a run waiting for it finds its file gone
  // and takes the lock afresh.
  if (everything) candidates.emplace_back("root lock", paths.RootLock());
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

namespace {

// After the items: when nothing of this program is left in the root but its
// lock (everything was taken, or the apps were all there was), the lock goes
// too, and the root itself when nothing of the user's keeps it.
core::Error removeWhatIsLeft(const std::string& root) {
  const std::string lock = platform::Paths{root}.RootLock();
  const std::vector<Removal> rest = Removals(root, true);
  if (!rest.empty() && !(rest.size() == 1 && rest[0].Path == lock)) return {};
  if (auto err = platform::RemoveAll(lock)) return err;
  if (::rmdir(root.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT) {
    return core::PathError("remove", root, errno);
  }
  return {};
}

}  // namespace

UninstallResult uninstallWith(const core::Context& ctx, const std::string& root, bool everything, bool dryRun,
                              const RemoveFunc& remove) {
  if (auto err = platform::RejectSymlinkComponents(root)) return {0, err};
  std::vector<Removal> items = Removals(root, everything);
  if (items.empty()) return {0, core::Error("nothing of Mirevant's is installed under " + root)};
  // A killed build's uv could still be writing into a runtime, or put one
  // back after its removal.
  if (everything && !dryRun) {
    if (auto err = update::EndLeftoverBuilds(root)) return {0, err};
  }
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
  if (!dryRun) {
    if (auto err = removeWhatIsLeft(root)) return {freed, core::Wrapf(err, "could not remove {}: {}", root, err)};
  }
  return {freed, {}};
}

UninstallResult Uninstall(const core::Context& ctx, const std::string& root, bool everything, bool dryRun) {
  return uninstallWith(ctx, root, everything, dryRun, platform::RemoveAll);
}

}  // namespace velko::install
