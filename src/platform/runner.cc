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
#include <termios.h>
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
// What a launched program wrote before it exited is read for this long at
// most: what it started may keep the pipe open for good.
constexpr auto kLaunchGrace = 100ms;

// A child's output is kept up to this size; the rest is read and dropped so
// a program that prints without end cannot exhaust memory.
constexpr size_t kMaxOutput = 64u << 20;

// The process groups of the runs under way, for EndLiveGroups: slots of
// plain atomics, so that a signal's way out may read them without a lock.
// A run that finds no free slot still kills its group when it returns.
constexpr size_t kLiveSlots = 256;
std::atomic<pid_t> liveGroups[kLiveSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free);

size_t registerGroup(pid_t group) {
  for (size_t i = 0; i < kLiveSlots; ++i) {
    pid_t none = 0;
    if (liveGroups[i].compare_exchange_strong(none, group)) return i;
  }
  return kLiveSlots;
}

void unregisterGroup(size_t slot) {
  if (slot < kLiveSlots) liveGroups[slot].store(0);
}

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

// What the child's standard descriptors become.
struct ChildStreams {
  int in = -1;  // -1: /dev/null
  int out = -1;
  int err = -1;
  // A terminal the child runs on; it then ignores the job-control stops.
  int terminal = -1;
  // The child's group takes the terminal's foreground before it executes.
  bool foreground = false;
};

// Starts program as the leader of a new process group with the given
// streams. Returns 0 or the error number of the start. The start cannot make
// the child ignore a signal, so a child on a terminal keeps the job-control
// stops here; the caller lends it the foreground right after the start.
int spawnPlain(pid_t* pid, const std::string& program, char* const argv[], const ChildStreams& s, size_t* slot) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (s.in < 0) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  } else if (s.in != 0) {
    posix_spawn_file_actions_adddup2(&actions, s.in, 0);
  }
  if (s.out != 1) posix_spawn_file_actions_adddup2(&actions, s.out, 1);
  if (s.err != 2) posix_spawn_file_actions_adddup2(&actions, s.err, 2);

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
  if (rc == 0) *slot = registerGroup(*pid);
  return rc;
}

#if defined(__linux__)
// spawnPlain, with SIGKILL as the child's parent-death signal: the start
// cannot ask for it, so the child is forked and asks before it executes.
// Between fork and exec the child makes only async-signal-safe calls; every
// signal stays blocked there, so no handler of this process runs in it (and
// taking the terminal's foreground from the background cannot stop it).
// Like the start it replaces, it returns once the program runs or has
// failed to.
int spawnTied(pid_t* pid, const std::string& program, char* const argv[], const ChildStreams& s, size_t* slot) {
  int report[2];
  if (OpenPipe(report, O_CLOEXEC) != 0) return errno;
  Fd reportRead(report[0]), reportWrite(report[1]);
  // The child runs its program only once its group is registered: a signal
  // that comes while it starts must find the group to end.
  int go[2];
  if (OpenPipe(go, O_CLOEXEC) != 0) return errno;
  Fd goRead(go[0]), goWrite(go[1]);
  Fd devNull;
  if (s.in < 0) {
    devNull.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull) return errno;
  }
  const int in = s.in < 0 ? devNull.get() : s.in;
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
    if (s.foreground) ::tcsetpgrp(s.terminal, ::getpid());
    if ((in != 0 && ::dup2(in, 0) < 0) || (s.out != 1 && ::dup2(s.out, 1) < 0) ||
        (s.err != 2 && ::dup2(s.err, 2) < 0)) {
      fail(errno);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
    if (s.terminal >= 0) {
      struct sigaction ign {};
      ign.sa_handler = SIG_IGN;
      for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) ::sigaction(sig, &ign, nullptr);
    }
    goWrite.reset();
    char c = 0;
    ssize_t got;
    while ((got = ::read(goRead.get(), &c, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) ::_exit(127);  // the parent is gone
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv, environ);
    fail(errno);
  }
  const int forkErr = errno;
  if (child > 0) {
    // Registered before the program can run: a signal's way out that comes
    // while it starts still finds its group (made here too, whichever of
    // the two gets there first).
    ::setpgid(child, child);
    *slot = registerGroup(child);
    const char c = 1;
    while (::write(goWrite.get(), &c, 1) < 0 && errno == EINTR) {
    }
  }
  goWrite.reset();
  goRead.reset();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (child < 0) return forkErr;
  reportWrite.reset();
  // The pipe closes on exec; four bytes before that are the start's error.
  int childErr = 0;
  ssize_t got;
  while ((got = ::read(reportRead.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof childErr)) {
    unregisterGroup(*slot);
    *slot = kLiveSlots;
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
// Registers the child's group (slot) for EndLiveGroups once it runs.
int spawn(pid_t* pid, const std::string& program, char* const argv[], const ChildStreams& s, size_t* slot) {
#if defined(__linux__)
  if (!ForceFallbacks()) return spawnTied(pid, program, argv, s, slot);
#endif
  return spawnPlain(pid, program, argv, s, slot);
}

// Runs fn with SIGTTOU blocked on this thread: a process outside the
// terminal's foreground may then still set its foreground and its settings,
// where it would otherwise be stopped.
template <typename Fn>
void withoutTerminalStops(Fn fn) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  ::pthread_sigmask(SIG_BLOCK, &ttou, &old);
  fn();
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A terminal lent to a child for one run: its foreground goes to the
// child's group, and on the way out the foreground and the settings come
// back as they were, whatever the child left behind.
class TerminalLoan {
 public:
  explicit TerminalLoan(int fd) : fd_(fd) {
    saved_ = ::tcgetattr(fd, &attrs_) == 0;
    // Only the foreground has a foreground to lend; a background job's
    // child stays in the background.
    owned_ = ::tcgetpgrp(fd) == ::getpgrp();
  }
  TerminalLoan(const TerminalLoan&) = delete;
  TerminalLoan& operator=(const TerminalLoan&) = delete;
  ~TerminalLoan() {
    withoutTerminalStops([this] {
      if (owned_) ::tcsetpgrp(fd_, ::getpgrp());
      if (saved_) ::tcsetattr(fd_, TCSANOW, &attrs_);
    });
  }

  bool owned() const { return owned_; }

  // The child may have asked itself before it executed; the plain start
  // cannot, and a child that read before this call was stopped by the
  // terminal: it goes on once the foreground is its own.
  void lendTo(pid_t group) {
    if (!owned_) return;
    withoutTerminalStops([&] { ::tcsetpgrp(fd_, group); });
    ::kill(-group, SIGCONT);
  }

 private:
  int fd_;
  bool saved_ = false;
  bool owned_ = false;
  struct termios attrs_ {};
};

// write() that reports a reader gone as EPIPE instead of letting SIGPIPE end
// this process, whatever its disposition of the signal. The signal a failed
// write raises is aimed at the writing thread, so blocking it here and
// taking it back leaves every other thread's signals alone.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  const ssize_t w = ::write(fd, p, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !wasPending) {
    sigemptyset(&pending);
    ::sigpending(&pending);
    int sig = 0;
    if (sigismember(&pending, SIGPIPE) == 1) ::sigwait(&pipeSet, &sig);
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// One collected stream of the child: read until its end, kept up to
// kMaxOutput, the rest read and dropped so a program that prints without end
// cannot exhaust memory.
struct Collector {
  Fd fd;
  std::string text;

  bool open() const { return static_cast<bool>(fd); }
  void readSome(char* buf, size_t size) {
    const ssize_t got = ::read(fd.get(), buf, size);
    if (got > 0) {
      const size_t room = kMaxOutput - std::min(kMaxOutput, text.size());
      text.append(buf, std::min(static_cast<size_t>(got), room));
    } else if (got == 0 || errno != EINTR) {
      fd.reset();
    }
  }
};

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

void EndLiveGroups() {
  for (auto& slot : liveGroups) {
    const pid_t group = slot.load();
    if (group > 1) ::kill(-group, SIGKILL);
  }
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
  RunOptions options;
  options.Started = started;
  return RunWith(ctx, name, args, options);
}

RunResult ExecRunner::Launch(const core::Context& ctx, const std::string& name,
                             const std::vector<std::string>& args) {
  RunOptions options;
  options.Leaves = true;
  return RunWith(ctx, name, args, options);
}

RunResult ExecRunner::RunWith(const core::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                              const RunOptions& options) {
  if (auto err = ctx.Err()) return {{}, err};
  if (name.empty()) return {{}, core::Errorf("exec: no command")};
  if (options.Mode == RunOptions::Streams::Terminal && options.Terminal < 0) {
    return {{}, core::Errorf("exec: no terminal to run {} on", core::Quote(name))};
  }

  auto program = LookPath(name);
  if (!program) return {{}, program.error()};

  // The child's ends of the pipes are closed here once it runs, so each
  // pipe ends when the child and its own children have let go of it.
  Collector out, errs;
  Fd outWrite, errWrite, inRead, inWrite;
  ChildStreams streams;
  auto openPipe = [](Fd& read, Fd& write) {
    int fds[2];
    if (OpenPipe(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  };
  switch (options.Mode) {
    case RunOptions::Streams::Collected:
      if (!openPipe(out.fd, outWrite)) return {{}, core::SyscallError("pipe", errno)};
      streams.out = streams.err = outWrite.get();
      if (options.SeparateErrors) {
        if (!openPipe(errs.fd, errWrite)) return {{}, core::SyscallError("pipe", errno)};
        streams.err = errWrite.get();
      }
      if (!options.Input.empty()) {
        if (!openPipe(inRead, inWrite)) return {{}, core::SyscallError("pipe", errno)};
        // Only our end waits for nothing: the child reads as from any pipe.
        if (::fcntl(inWrite.get(), F_SETFL, ::fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK) != 0) {
          return {{}, core::SyscallError("fcntl", errno)};
        }
        streams.in = inRead.get();
      }
      break;
    case RunOptions::Streams::Inherited:
      streams.in = 0;
      streams.out = 1;
      streams.err = 2;
      break;
    case RunOptions::Streams::Terminal:
      streams.in = streams.out = streams.err = streams.terminal = options.Terminal;
      break;
  }
  int wake[2];
  if (OpenPipe(wake, O_CLOEXEC | O_NONBLOCK) != 0) return {{}, core::SyscallError("pipe", errno)};
  Fd wakeRead(wake[0]), wakeWrite(wake[1]);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // Gives the terminal back on every way out, after the child is reaped.
  std::optional<TerminalLoan> loan;
  if (streams.terminal >= 0) {
    loan.emplace(streams.terminal);
    streams.foreground = loan->owned();
  }

  Child child;
  child.wakeWrite = wakeWrite.get();
  // Until the child is reaped its id names its group, so the group can be
  // ended from the registry; the slot is given back before the reaping.
  struct Registered {
    size_t slot = kLiveSlots;
    ~Registered() { unregisterGroup(slot); }
  } registered;
  int rc = spawn(&child.pid, *program, argv.data(), streams, &registered.slot);
  if (rc != 0) return {{}, core::PathError("fork/exec", *program, rc)};
  if (options.Leaves) {
    unregisterGroup(registered.slot);
    registered.slot = kLiveSlots;
  }
  // Only the child (and its children) hold these now.
  outWrite.reset();
  errWrite.reset();
  inRead.reset();
  if (loan) loan->lendTo(child.pid);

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
    unregisterGroup(registered.slot);
    registered.slot = kLiveSlots;
    int status;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {{}, core::Errorf("exec: could not wait for {}: no thread available", *program)};
  }

  core::CallbackHandle onCancel = ctx.OnCancel([&child] {
    child.killGroup();
    child.wake();
  });
  if (options.Started) options.Started(child.pid);

  bool directKilled = false;
  size_t written = 0;
  std::optional<core::Clock::time_point> canceledAt, exitedAt;
  char buf[64 * 1024];

  for (;;) {
    auto now = core::Clock::now();
    if (!exitedAt && child.exited.load(std::memory_order_acquire)) {
      exitedAt = now;
      // What the child left running in its group ends with it: background
      // work would otherwise outlive the run and hold the output open. What
      // a launch started is meant to stay, and to keep the pipe if it likes:
      // only what is already written is read.
      if (!options.Leaves) child.killGroup();
      inWrite.reset();
    }
    // The context ended while the run was not over: its output may be cut.
    // Looked at before the end of the output, which the context's kill of
    // the group may itself have caused.
    if (!canceledAt && ctx.Done()) canceledAt = now;
    if (!out.open() && !errs.open() && exitedAt) break;

    std::optional<core::Clock::time_point> until;
    if (exitedAt) {
      // A process that left the group holds the pipe: it is not waited for
      // past the context's end, nor long without one.
      const core::Clock::duration grace = options.Leaves ? kLaunchGrace : kGrace;
      if (canceledAt || now >= *exitedAt + grace) break;
      until = *exitedAt + grace;
    } else if (canceledAt && !directKilled) {
      if (now >= *canceledAt + kGrace) {
        // The child left its group or cannot be reached through it.
        child.killDirect();
        directKilled = true;
      } else {
        until = *canceledAt + kGrace;
      }
    }

    pollfd fds[4];
    nfds_t count = 0;
    int outAt = -1, errAt = -1, inAt = -1;
    fds[count++] = {wakeRead.get(), POLLIN, 0};
    if (out.open()) {
      outAt = static_cast<int>(count);
      fds[count++] = {out.fd.get(), POLLIN, 0};
    }
    if (errs.open()) {
      errAt = static_cast<int>(count);
      fds[count++] = {errs.fd.get(), POLLIN, 0};
    }
    if (inWrite) {
      inAt = static_cast<int>(count);
      fds[count++] = {inWrite.get(), POLLOUT, 0};
    }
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
    if (outAt >= 0 && fds[outAt].revents != 0) out.readSome(buf, sizeof buf);
    if (errAt >= 0 && fds[errAt].revents != 0) errs.readSome(buf, sizeof buf);
    if (inAt >= 0 && fds[inAt].revents != 0) {
      const std::string& input = options.Input;
      const ssize_t w = writeNoSigpipe(inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that stops reading early has had all it wanted.
      if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
  }

  // Stop reading: a grandchild still writing now gets SIGPIPE.
  out.fd.reset();
  errs.fd.reset();
  inWrite.reset();

  // The child may still be running if the loop gave up on the pipe before
  // noticing the exit; it has exited once the waiter returns.
  waiter.join();
  // Whatever way the loop ended, nothing of the group runs on; the group's
  // id is still the unreaped child's, so it reaches no one else.
  if (!options.Leaves) child.killGroup();
  unregisterGroup(registered.slot);
  registered.slot = kLiveSlots;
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

  RunResult result(std::move(out.text), {}, std::move(errs.text));
  if (info.si_code == CLD_EXITED && info.si_status == 0) {
    if (canceledAt) result.Err = ctx.Err();
  } else if (byContext) {
    result.Err = ctx.Err();
  } else {
    result.Err = core::Error(ExitText(info));
  }
  return result;
}

}  // namespace velko::platform
