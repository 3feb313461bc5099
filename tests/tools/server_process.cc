/*
 * Runs a server program as a child and captures its output for a test. Start makes a private
 * temporary directory for the child's standard error log. It then spawns the program with standard
 * input from /dev/null, standard output into a pipe and standard error into that log, reads the
 * pipe until the first newline, and keeps that line as the URL. Stop sends SIGTERM once, reaps the
 * child and caches its status, and the destructor calls Stop before removing the log and its
 * directory. Log rereads the file on every call, so it returns whatever the child has written so
 * far.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>

#include "platform/fd.h"
#include "test_paths.h"

extern char** environ;

namespace velko::testkit {

namespace {

// Long enough for any healthy start on a loaded machine; only a broken
// server makes a test wait this long.
constexpr int kSafetyLimitMs = 60000;

}  // namespace

std::string ReleaseServerBinary() { return VELKO_BUILD_DIR "/tools/release-server"; }
std::string SampleReleaseBinary() { return VELKO_BUILD_DIR "/tools/sample-release"; }

core::Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const std::string& program,
                                                                  const std::vector<std::string>& args) {
  std::unique_ptr<ServerProcess> p(new ServerProcess());
  const char* tmp = std::getenv("TMPDIR");
  // Uses TMPDIR when it is set and non-empty, otherwise /tmp. mkdtemp replaces the XXXXXX in
  // place, so dirTemplate becomes the real directory name.
  std::string dirTemplate = std::string(tmp && *tmp ? tmp : "/tmp") + "/velko-server-XXXXXX";
  if (mkdtemp(dirTemplate.data()) == nullptr) return core::Fail(core::PathError("mkdtemp", dirTemplate, errno));
  p->logDir_ = dirTemplate;
  p->logPath_ = p->logDir_ + "/stderr.log";

  int fds[2];
  // Both ends are close-on-exec so neither leaks into the child; the child's stdout is a dup2
  // copy, which does not inherit that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::SyscallError("pipe", errno));
  platform::Fd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Redirections are applied in the child in this order: stdin from /dev/null, stdout onto the
  // pipe's write end, and stderr truncated into the log with owner-only permissions.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, p->logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int rc = posix_spawn(&p->pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    p->pid_ = -1;
    return core::Fail(core::PathError("spawn", program, rc));
  }
  // The parent must drop its write end, or read would never return 0 when the child exits and a
  // dead server would hang until the deadline.
  writeEnd.reset();

  // The first line: the base URL.
  std::string line;
  // One deadline covers the whole wait; each poll is given only the time still left.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSafetyLimitMs);
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Every early return from here on destroys p, whose destructor stops the child and removes the
    // log.
    if (left.count() <= 0) return core::Failf("{} printed no address in time; log: {}", program, p->Log());
    pollfd pfd{readEnd.get(), POLLIN, 0};
    // A poll interrupted by a signal falls through and the loop tries again.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return core::Fail(core::SyscallError("poll", errno));
    }
    char buf[256];
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    // A read of 0 bytes means end of file: the child closed stdout or exited without completing a
    // line.
    if (n == 0) return core::Failf("{} ended before printing its address; log: {}", program, p->Log());
    if (n < 0 && errno != EINTR && errno != EAGAIN) return core::Fail(core::SyscallError("read", errno));
    if (n > 0) line.append(buf, static_cast<size_t>(n));
  }
  // Only the text before the first newline is kept; any later bytes read in the same chunk are
  // dropped.
  p->url_ = line.substr(0, line.find('\n'));
  return p;
}

ServerProcess::~ServerProcess() {
  Stop();
  if (!logDir_.empty()) {
    ::unlink(logPath_.c_str());
    ::rmdir(logDir_.c_str());
  }
}

int ServerProcess::Stop() {
  // A pid of 0 or less means the child was never spawned or was already reaped, so the cached
  // status is returned: -1 if it never ran.
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  int st = 0;
  // waitpid is retried while a signal interrupts it, so the child is always reaped.
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A signal death maps to 128 plus the signal number; for example, exiting on the SIGTERM sent
  // above (15) gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

std::string ServerProcess::Log() const {
  std::ifstream in(logPath_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace velko::testkit
