#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/paths.h"

namespace velko::platform {

namespace path = core::path;

std::string Paths::VelkoDir() const { return path::Join(Root, "velko"); }
std::string Paths::VelkoJSON() const { return path::Join(Root, "velko.json"); }
std::string Paths::MirevantDir() const { return path::Join(Root, "mirevant"); }
std::string Paths::LogsDir() const { return path::Join(Root, "logs"); }
std::string Paths::PartialDir() const { return path::Join(Root, ".partial"); }
std::string Paths::SlotsDir() const { return path::Join(Root, "slots"); }

core::Result<std::string> Paths::Resolve(const std::string& relative) const {
  if (relative.empty()) return core::Failf("platform: empty artifact path");
  if (relative[0] == '/' || relative[0] == '~') {
    return core::Failf("platform: artifact path must be relative: {}", relative);
  }
  if (relative.find('\0') != std::string::npos) {
    return core::Failf("platform: artifact path contains a NUL byte");
  }
  std::string clean = path::Clean(relative);
  if (clean == "." || clean == ".." || clean.rfind("../", 0) == 0) {
    return core::Failf("platform: artifact path escapes the root: {}", relative);
  }
  std::string root = path::Clean(Root);
  std::string joined = path::Join(root, clean);
  std::string prefix = root == "/" ? root : root + "/";
  if (joined == root || joined.rfind(prefix, 0) == 0) return joined;
  return core::Failf("platform: artifact path escapes the root: {}", relative);
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

std::string DefaultRoot(const std::string& home) {
  std::string h = home.empty() ? HomeDir() : home;
  return path::Join(h, "Library", "Application Support", "Velko");
}

std::string ApplicationsDir() {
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
  while (stat(at.c_str(), &st) != 0) {
    std::string parent = path::Dir(at);
    if (parent == at) break;
    at = parent;
  }
  struct statvfs vfs;
  if (statvfs(at.c_str(), &vfs) != 0) return core::Fail(core::PathError("statfs", at, errno));
  int64_t bytes = 0;
  if (__builtin_mul_overflow(vfs.f_bavail, vfs.f_frsize, &bytes)) bytes = INT64_MAX;
  return bytes;
}

}  // namespace velko::platform
