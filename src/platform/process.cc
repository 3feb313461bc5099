#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__linux__)
#include <dirent.h>
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "platform/fd.h"

namespace velko::platform {

void DisableCoreDumps() {
  // Both limits at zero: the soft one cannot be raised again.
  const struct rlimit none {0, 0};
  (void)::setrlimit(RLIMIT_CORE, &none);
#if defined(__linux__)
  // Not dumpable also keeps other processes of the same user from reading
  // this one's memory through /proc or attaching a debugger.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
}

namespace {

using namespace std::chrono_literals;

// How long the members of a killed group may take to go.
constexpr auto kEndLimit = 5s;

#if defined(__linux__)
// True when text names dir itself or a path under it.
bool namesDir(std::string_view text, const std::string& dir) {
  for (size_t at = text.find(dir); at != std::string_view::npos; at = text.find(dir, at + 1)) {
    const size_t after = at + dir.size();
    if (after == text.size() || text[after] == '/') return true;
  }
  return false;
}

// A small file of /proc, whole (its size there reads as 0).
std::string readProc(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) break;
  }
  return out;
}

// A running member of group (a zombie runs no more), and whether it works in dir.
struct Member {
  pid_t pid = 0;
  bool inDir = false;
};

std::vector<Member> members(int group, const std::string& dir) {
  std::vector<Member> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string proc = "/proc/" + std::string(name);
    // "pid (comm) state ppid pgrp ...": the name in parentheses may hold
    // anything, so the fields are counted from its last ")".
    const std::string stat = readProc(proc + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    const char state = stat[close + 2];
    if (state == 'Z' || state == 'X' || state == 'x') continue;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 4, "%d %d", &ppid, &pgrp) != 2 || pgrp != group) continue;
    Member m;
    m.pid = static_cast<pid_t>(std::stoi(std::string(name)));
    char cwd[4096];
    const ssize_t n = ::readlink((proc + "/cwd").c_str(), cwd, sizeof cwd);
    if (n > 0 && static_cast<size_t>(n) < sizeof cwd) m.inDir = namesDir(std::string_view(cwd, static_cast<size_t>(n)), dir);
    if (!m.inDir) m.inDir = namesDir(readProc(proc + "/cmdline"), dir);
    out.push_back(m);
  }
  ::closedir(d);
  return out;
}
#endif

}  // namespace

core::Error EndLeftoverGroup(int group, const std::string& dir) {
  if (group <= 1 || group == ::getpgrp()) return {};
  const std::string clean = core::path::Clean(dir);
#if defined(__linux__)
  auto running = members(group, clean);
  bool ours = false;
  for (const Member& m : running) ours = ours || m.inDir;
  if (!ours) return {};
#else
  // No process table to read here: the group is taken as recorded when it
  // still has members.
  (void)clean;
  if (::kill(-group, 0) != 0) return {};
#endif
  if (::kill(-group, SIGKILL) != 0 && errno != ESRCH) {
    return core::Errorf("platform: end process group {}: {}", group, std::strerror(errno));
  }
  const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
  for (;;) {
#if defined(__linux__)
    // Members that are gone or only wait to be reaped write nothing more.
    if (members(group, clean).empty()) return {};
#else
    if (::kill(-group, 0) != 0) return {};
#endif
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Errorf("platform: process group {} did not end", group);
    }
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace velko::platform
