#include "platform/self.h"

#include <unistd.h>

#include "core/paths.h"

namespace velko::platform {

namespace {

struct StartDir {
  std::string dir;
  core::Error err;
};

StartDir readStartDir() {
  auto cwd = core::path::Abs(".");
  if (!cwd) return {"", cwd.error()};
  return {*cwd, {}};
}

// Read while the program starts, before anything can change directory.
const StartDir kStartDir = readStartDir();

}  // namespace

core::Result<std::string> absoluteExecutable(const std::string& startedFrom, const std::string& startCwd,
                                             const core::Error& cwdErr) {
  if (startedFrom.empty()) return core::Failf("cannot find executable path");
  if (core::path::IsAbs(startedFrom)) return startedFrom;
  if (cwdErr) return core::Fail(cwdErr);
  std::string_view rel = startedFrom;
  if (rel.starts_with("./")) rel.remove_prefix(2);
  return startCwd + "/" + std::string(rel);
}

core::Result<std::string> ExecutablePath() {
  // The kernel's record of the running program file.
  std::string buf(256, '\0');
  ssize_t n = 0;
  for (;;) {
    n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n <= 0 || static_cast<size_t>(n) < buf.size() || buf.size() >= (1u << 16)) break;
    buf.resize(buf.size() * 2);
  }
  std::string started;
  if (n > 0 && static_cast<size_t>(n) < buf.size()) {
    started.assign(buf.data(), static_cast<size_t>(n));
    // A program file replaced while running (an update) keeps its old name.
    constexpr std::string_view kDeleted = " (deleted)";
    if (started.size() > kDeleted.size() && started.ends_with(kDeleted)) {
      started.resize(started.size() - kDeleted.size());
    }
  }
  return absoluteExecutable(started, kStartDir.dir, kStartDir.err);
}

}  // namespace velko::platform
