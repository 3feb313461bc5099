#include "platform/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/format.h"
#include "platform/fallbacks.h"
#include "platform/fd.h"

extern char** environ;

namespace velko::platform {

namespace {

using namespace std::chrono_literals;

// How long a child may outlive the end of its context, and how long its
// output is read after it exits.
constexpr auto kGrace = 5s;

// A child's output is kept up to this size; the rest is read and dropped so
// a program that prints without end cannot exhaust memory.
constexpr size_t kMaxOutput = 64u << 20;

bool isExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

}  // namespace

std::string ExitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return fmt::format("exit status {}", info.si_status);
  std::string name = ::strsignal(info.si_status) ? ::strsignal(info.si_status) : "";
  if (name.empty()) name = fmt::format("signal {}", info.si_status);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string text = "signal: " + name;
  if (info.si_code == CLD_DUMPED) text += " (core dumped)";
  return text;
}

namespace {

// State shared between the caller, the cancel callback and the waiter.
struct Child {
  pid_t pid = -1;
  int wakeWrite = -1;

  std::mutex mu;
  bool reaped = false;     // under mu: the pid may belong to someone else now
  bool byContext = false;  // under mu: the context ended while the child ran

  std::atomic<bool> exited{false};
  siginfo_t info{};  // written before exited is set

  void wake() const {
    char c = 1;
    // The pipe holds far more than the two wake-ups it ever carries.
    [[maybe_unused]] auto n = ::write(wakeWrite, &c, 1);
  }

  // Kills the whole group. A group that is gone already finished.
  void killGroup() {
    std::lock_guard lock(mu);
    if (reaped) return;
    if (!exited.load(std::memory_order_acquire)) byContext = true;
    ::kill(-pid, SIGKILL);
  }

  void killDirect() {
    std::lock_guard lock(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
};

// Signals the child starts with at their default action, whatever this
// process does with them.
constexpr int kDefaultSignals[] = {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU};

// Starts program as the leader of a new process group, standard input from
// /dev/null, standard output and standard error into out. Returns 0 or the
// error number of the start.
int spawnPlain(pid_t* pid, const std::string& program, char* const argv[], int out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_adddup2(&actions, out, 2);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const int rc = ::posix_spawn(pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

#if defined(__linux__)
// spawnPlain, with SIGKILL as the child's parent-death signal: the start
// cannot ask for it, so the child is forked and asks before it executes.
// Between fork and exec the child makes only async-signal-safe calls; every
// signal stays blocked there, so no handler of this process runs in it. Like
// the start it replaces, it returns once the program runs or has failed to.
int spawnTied(pid_t* pid, const std::string& program, char* const argv[], int out) {
  int report[2];
  if (OpenPipe(report, O_CLOEXEC) != 0) return errno;
  Fd reportRead(report[0]), reportWrite(report[1]);
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!devNull) return errno;
  const pid_t parent = ::getpid();
  sigset_t all, old, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t child = ::fork();
  if (child == 0) {
    auto fail = [&](int e) {
      [[maybe_unused]] auto n = ::write(reportWrite.get(), &e, sizeof e);
      ::_exit(127);
    };
    if (::setpgid(0, 0) != 0) fail(errno);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the signal was asked for; then it
    // never comes, and the child must not run on alone.
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(devNull.get(), 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) fail(errno);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, environ);
    fail(errno);
  }
  const int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return forkErr;
  reportWrite.reset();
  // The pipe closes on exec; four bytes before that are the start's error.
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return childErr;
  }
  *pid = child;
  return 0;
}
#endif

// Starts the child the best way the system offers.
int spawn(pid_t* pid, const std::string& program, char* const argv[], int out) {
#if defined(__linux__)
  if (!ForceFallbacks()) return spawnTied(pid, program, argv, out);
#endif
  return spawnPlain(pid, program, argv, out);
}

}  // namespace

core::Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "";
  size_t start = 0;
  while (env != nullptr) {
    size_t end = path.find(':', start);
    std::string_view dir =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = fmt::format("{}/{}", dir, name);
    if (isExecutableFile(candidate)) {
      // A program found through a relative PATH entry would depend on the
      // working directory: refuse it rather than run whatever lies there.
      if (candidate[0] != '/') {
        return core::Failf("exec: {}: cannot run executable found relative to current directory",
                           core::Quote(name));
      }
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return core::Failf("exec: {}: executable file not found in $PATH", core::Quote(name));
}

Fd WatchExit(pid_t pid) {
#if defined(__linux__)
  return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  errno = ENOSYS;
  return Fd();
#endif
}

RunResult ExecRunner::Run(const core::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) {
  return RunTelling(ctx, name, args, nullptr);
}

RunResult ExecRunner::RunTelling(const core::Context& ctx, const std::string& name,
                                 const std::vector<std::string>& args, const Started& started) {
  if (auto err = ctx.Err()) return {{}, err};
  if (name.empty()) return {{}, core::Errorf("exec: no command")};

  auto program = LookPath(name);
  if (!program) return {{}, program.error()};

  int out[2];
  if (OpenPipe(out, O_CLOEXEC) != 0) return {{}, core::SyscallError("pipe", errno)};
  Fd outRead(out[0]), outWrite(out[1]);
  int wake[2];
  if (OpenPipe(wake, O_CLOEXEC | O_NONBLOCK) != 0) return {{}, core::SyscallError("pipe", errno)};
  Fd wakeRead(wake[0]), wakeWrite(wake[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Child child;
  child.wakeWrite = wakeWrite.get();
  int rc = spawn(&child.pid, *program, argv.data(), outWrite.get());
  if (rc != 0) return {{}, core::PathError("fork/exec", *program, rc)};
  outWrite.reset();  // only the child (and its children) write now

  // The waiter learns of the exit without reaping, so the group can still be
  // killed by its id until this call has finished with it.
  std::thread waiter;
  try {
    waiter = std::thread([&child] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      child.info = info;
      child.exited.store(true, std::memory_order_release);
      child.wake();
    });
  } catch (const std::exception&) {
    ::kill(-child.pid, SIGKILL);
    int status;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {{}, core::Errorf("exec: could not wait for {}: no thread available", *program)};
  }

  core::CallbackHandle onCancel = ctx.OnCancel([&child] {
    child.killGroup();
    child.wake();
  });
  if (started) started(child.pid);

  std::string output;
  bool eof = false;
  bool directKilled = false;
  std::optional<core::Clock::time_point> canceledAt, exitedAt;
  char buf[64 * 1024];

  for (;;) {
    auto now = core::Clock::now();
    if (!canceledAt && ctx.Done()) canceledAt = now;
    if (!exitedAt && child.exited.load(std::memory_order_acquire)) exitedAt = now;
    if (eof && exitedAt) break;

    std::optional<core::Clock::time_point> until;
    if (exitedAt) {
      if (now >= *exitedAt + kGrace) break;  // a grandchild holds the pipe
      until = *exitedAt + kGrace;
    } else if (canceledAt && !directKilled) {
      if (now >= *canceledAt + kGrace) {
        // The child left its group or cannot be reached through it.
        child.killDirect();
        directKilled = true;
      } else {
        until = *canceledAt + kGrace;
      }
    }

    pollfd fds[2] = {{wakeRead.get(), POLLIN, 0}, {outRead.get(), POLLIN, 0}};
    nfds_t count = eof ? 1 : 2;
    int timeout = -1;
    if (until) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      timeout = static_cast<int>(std::clamp<long long>(ms, 0, 60'000));
    }
    int n = ::poll(fds, count, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot happen with valid descriptors; do not spin
    }
    if (fds[0].revents != 0) {
      while (::read(wakeRead.get(), buf, sizeof buf) > 0) {
      }
    }
    if (!eof && fds[1].revents != 0) {
      ssize_t got = ::read(outRead.get(), buf, sizeof buf);
      if (got > 0) {
        size_t room = kMaxOutput - std::min(kMaxOutput, output.size());
        output.append(buf, std::min(static_cast<size_t>(got), room));
      } else if (got == 0 || errno != EINTR) {
        eof = true;
      }
    }
  }

  // Stop reading: a grandchild still writing now gets SIGPIPE.
  outRead.reset();

  // The child may still be running if the loop gave up on the pipe before
  // noticing the exit; it has exited once the waiter returns.
  waiter.join();
  bool byContext;
  {
    std::lock_guard lock(child.mu);
    child.reaped = true;
    byContext = child.byContext;
  }
  onCancel.reset();
  siginfo_t info = child.info;
  int status;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }

  if (info.si_code == CLD_EXITED && info.si_status == 0) return {std::move(output), {}};
  if (byContext) return {std::move(output), ctx.Err()};
  return {std::move(output), core::Error(ExitText(info))};
}

}  // namespace velko::platform
