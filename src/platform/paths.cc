/*
 * Every location under the install root is built here by joining a fixed name to Root, and the
 * places beside an item the updater replaces come from one rule: a hidden name with a suffix in
 * the item's own directory, or a suffix added to the item's path. Resolve is the one gate from a
 * manifest's relative path to a path under the root, and Reserved lists the top-level names a
 * manifest may not take. The free functions find the home directory, the default root and the
 * Applications folder, refuse symlinked path components, and measure free space on a volume.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/paths.h"
#include "platform/files.h"

namespace velko::platform {

namespace path = core::path;

std::string Paths::VelkoDir() const { return path::Join(Root, "velko"); }
std::string Paths::VelkoJSON() const { return path::Join(Root, "velko.json"); }
std::string Paths::MirevantDir() const { return path::Join(Root, "mirevant"); }
std::string Paths::LogsDir() const { return path::Join(Root, "logs"); }
std::string Paths::PartialDir() const { return path::Join(Root, ".partial"); }
std::string Paths::SlotsDir() const { return path::Join(Root, "slots"); }
std::string Paths::EnginesDir() const { return path::Join(Root, "engines"); }
std::string Paths::ModelsDir() const { return path::Join(Root, "models"); }
std::string Paths::ToolsDir() const { return path::Join(Root, "tools"); }
std::string Paths::RootLock() const { return path::Join(Root, ".velko.lock"); }

namespace {

constexpr std::string_view kConfigTemporaryPrefix = ".velko-";
constexpr std::string_view kConfigTemporarySuffix = ".json";

// "." + the item's name + suffix, beside the item.
std::string hiddenBeside(const std::string& item, std::string_view suffix) {
  // For "/r/mirevant" and ".swap" this gives "/r/.mirevant.swap", following the D/X to D/.X.swap
  // rule the header states.
  return path::Join(path::Dir(item), "." + path::Base(item) + std::string(suffix));
}

}  // namespace

std::string Paths::ConfigTemporary(const std::string& digits) const {
  // The digits are not checked here; IsConfigTemporary is what recognises the names this gives, so
  // a leftover file found later must have a digits-only middle to be matched.
  return path::Join(Root, std::string(kConfigTemporaryPrefix) + digits + std::string(kConfigTemporarySuffix));
}

bool Paths::IsConfigTemporary(std::string_view name) {
  // The prefix and suffix together take 7 + 5 = 12 characters, so ".velko-.json" (exactly 12) is
  // refused: at least one character must lie between them.
  if (name.size() <= kConfigTemporaryPrefix.size() + kConfigTemporarySuffix.size()) return false;
  if (!name.starts_with(kConfigTemporaryPrefix) || !name.ends_with(kConfigTemporarySuffix)) return false;
  const std::string_view digits =
      name.substr(kConfigTemporaryPrefix.size(), name.size() - kConfigTemporaryPrefix.size() - kConfigTemporarySuffix.size());
  // An empty view cannot reach this line, because of the length check; any character outside ASCII
  // 0-9 makes the name a stranger.
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string Paths::AppRecord() const { return path::Join(MirevantDir(), ".installed.json"); }
std::string Paths::AppJournal() const { return JournalOf(MirevantDir()); }
std::string Paths::AppIncoming() const { return StagingOf(MirevantDir()); }
std::string Paths::AppPrevious() const { return PreviousOf(MirevantDir()); }
std::string Paths::AppReplaced() const { return ReplacedOf(MirevantDir()); }
std::string Paths::AppInstallStaging() const { return path::Join(PartialDir(), "mirevant"); }

std::string Paths::LauncherRecord() const { return path::Join(VelkoDir(), ".installed-velko.json"); }
std::string Paths::LauncherJournal() const { return JournalOf(VelkoDir()); }
std::string Paths::LauncherStaging() const { return StagingOf(VelkoDir()); }
std::string Paths::LauncherIncoming(const std::string& bundle) const {
  // Only the bundle's base name is kept, so "/Applications/Velko.app" becomes
  // "<root>/.velko.incoming/Velko.app".
  return path::Join(LauncherStaging(), path::Base(bundle));
}
std::string Paths::LauncherPrevious(const std::string& bundle) const {
  // For the same bundle this gives "<root>/velko/Velko.app.previous": the kept launcher lies
  // inside the root's velko directory, not beside the bundle.
  return PreviousOf(path::Join(VelkoDir(), path::Base(bundle)));
}
std::string Paths::LauncherInstallStaging() const { return path::Join(PartialDir(), "velko"); }
std::string Paths::LauncherInRoot() const { return path::Join(VelkoDir(), kLauncherBundle); }

std::string Paths::Updater() const { return path::Join(VelkoDir(), "updater"); }
std::string Paths::UpdaterRecord() const { return path::Join(VelkoDir(), ".installed-updater.json"); }
std::string Paths::UpdaterJournal() const { return JournalOf(Updater()); }
// Recovery receives them in this order: app, launcher, updater.
std::vector<std::string> Paths::Journals() const { return {AppJournal(), LauncherJournal(), UpdaterJournal()}; }
std::string Paths::UpdaterIncoming() const { return StagingOf(Updater()); }
std::string Paths::UpdaterPrevious() const { return PreviousOf(Updater()); }
std::string Paths::InstallerCopy() const { return path::Join(VelkoDir(), "Velko Installer.app"); }

std::string Paths::RolloutID() const { return path::Join(VelkoDir(), ".rollout-id"); }
std::string Paths::DigestMemory() const { return path::Join(VelkoDir(), ".digests", "sha256.json"); }
std::string Paths::Serials() const { return path::Join(VelkoDir(), ".release-serials.json"); }
std::string Paths::SerialsLock(const std::string& serials) { return serials + ".lock"; }

std::string Paths::PartFile(const std::string& partialDir, const std::string& id) {
  std::string name = id;
  // Each "/" in the id becomes "_", so the part file stays directly in partialDir: "pkg/v1"
  // becomes "pkg_v1.part".
  std::replace(name.begin(), name.end(), '/', '_');
  return path::Join(partialDir, name + ".part");
}
std::string Paths::RangesRecord(const std::string& part) { return part + ".ranges"; }
std::string Paths::Verified(const std::string& part) { return part + ".verified"; }

std::string Paths::TemporaryOf(const std::string& path) { return path + ".incoming"; }

std::string Paths::JournalOf(const std::string& item) { return hiddenBeside(item, ".swap"); }
std::string Paths::StagingOf(const std::string& item) { return hiddenBeside(item, ".incoming"); }
std::string Paths::AsideOf(const std::string& item) { return hiddenBeside(item, ".exchange"); }
std::string Paths::PreviousOf(const std::string& item) { return item + ".previous"; }
std::string Paths::ReplacedOf(const std::string& item) { return item + ".replaced"; }

std::vector<std::string> Paths::Reserved() {
  // Joined to an empty root, each name comes out relative.
  const Paths p{""};
  // AsideOf(MirevantDir) has no method of its own, so it is built here directly; everything under
  // .partial is covered by PartialDir itself.
  return {p.VelkoDir(),    p.MirevantDir(),  p.AppPrevious(),     p.AppReplaced(),     p.AppIncoming(),
          p.AppJournal(),  AsideOf(p.MirevantDir()), p.LauncherStaging(), p.LauncherJournal(), p.RootLock(),
          p.PartialDir(),  p.SlotsDir(),     p.LogsDir(),         p.VelkoJSON()};
}

core::Result<std::string> Paths::Resolve(const std::string& relative) const {
  if (relative.empty()) return core::Failf("platform: empty artifact path");
  if (relative[0] == '/' || relative[0] == '~') {
    return core::Failf("platform: artifact path must be relative: {}", relative);
  }
  // Checked before Clean and Join, since every C call that later receives this path would stop
  // reading at the NUL.
  if (relative.find('\0') != std::string::npos) {
    return core::Failf("platform: artifact path contains a NUL byte");
  }
  std::string clean = path::Clean(relative);
  // The cleaned form is what gets judged, so a path that descends and then climbs back out is
  // refused once it cleans to "..", or to a name starting with "../". A lone "." would name the
  // root itself.
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0) {
    return core::Failf("platform: artifact path escapes the root: {}", relative);
  }
  std::string root = path::Clean(Root);
  std::string joined = path::Join(root, clean);
  // The trailing slash stops a root of "/r/app" from accepting "/r/apps/x"; a root of "/" already
  // ends in one.
  std::string prefix = root == "/" ? root : root + "/";
  // A second guard on the joined result, beyond the checks on the relative part.
  if (joined == root || joined.rfind(prefix, 0) == 0) return joined;
  return core::Failf("platform: artifact path escapes the root: {}", relative);
}

std::string HomeDir() {
  // An unset or empty HOME falls through to the password database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // A buffer too small for the entry makes getpwuid_r fail, and then "" is returned rather than a
  // retry.
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

std::string DefaultRoot(const std::string& home) {
  // For "/Users/u" this gives "/Users/u/Library/Application Support/Velko".
  std::string h = home.empty() ? HomeDir() : home;
  return path::Join(h, "Library", "Application Support", "Velko");
}

core::Error EnsureRoot(const std::string& root) { return MakeDirs(root, 0700); }

std::string ApplicationsDir() {
  // The override is taken even when no home directory can be found.
  if (const char* dir = std::getenv("VELKO_APPLICATIONS_DIR"); dir && *dir) return dir;
  std::string home = HomeDir();
  if (home.empty()) return "";
  return path::Join(home, "Applications");
}

core::Error RejectSymlinkComponents(const std::string& p) {
  auto abs = path::Abs(p);
  if (!abs) return abs.error();
  const std::string& full = *abs;
  // Every prefix from the first element under "/" down to the whole path.
  for (size_t i = 1; i <= full.size(); ++i) {
    if (i != full.size() && full[i] != '/') continue;
    std::string prefix = full.substr(0, i);
    struct stat st;
    if (lstat(prefix.c_str(), &st) != 0) {
      // A missing component passes, so a path not yet created is allowed; a component under a
      // regular file gives ENOTDIR and fails.
      if (errno == ENOENT) continue;
      return core::PathError("lstat", prefix, errno);
    }
    if (S_ISLNK(st.st_mode)) {
      return core::Errorf("refusing symlinked path component: {}", prefix);
    }
  }
  return {};
}

core::Result<int64_t> FreeDiskBytes(const std::string& p) {
  auto abs = path::Abs(p);
  if (!abs) return core::Fail(abs.error());
  std::string at = *abs;
  struct stat st;
  // The walk climbs to the nearest ancestor that exists, and stops when Dir no longer changes the
  // path, so statvfs is always attempted once.
  while (stat(at.c_str(), &st) != 0) {
    std::string parent = path::Dir(at);
    if (parent == at) break;
    at = parent;
  }
  struct statvfs vfs;
  if (statvfs(at.c_str(), &vfs) != 0) return core::Fail(core::PathError("statfs", at, errno));
  int64_t bytes = 0;
  // f_bavail counts the blocks open to an unprivileged user, in units of f_frsize: 1,000,000 ×
  // 4096 gives 4,096,000,000 bytes. A product that overflows is clamped to INT64_MAX.
  if (__builtin_mul_overflow(vfs.f_bavail, vfs.f_frsize, &bytes)) bytes = INT64_MAX;
  return bytes;
}

}  // namespace velko::platform
