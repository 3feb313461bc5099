/*
 * Runs real programs for end-to-end tests in four ways. RunProcess uses pipes on all three
 * standard streams until both outputs end. ChildProcess keeps a program running and reads its
 * output line by line. RunOnTerminal puts a program on a pseudo-terminal and answers its prompts.
 * StartGroupWorkingIn leaves a sleeping group leader in a directory. The first two start their
 * child through spawn, which sets descriptors 0, 1 and 2 and the merged environment; RunProcess,
 * ChildProcess::Stop and RunOnTerminal reap with waitpid retried on EINTR and report through
 * statusOf.
 */
#include "testkit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>

extern char** environ;

namespace velko::testkit {

// Each entry is keyed by the text before its first '='. env's entries are written after the test's
// own, so they win on a shared name. The output is sorted by name: PATH=/bin and HOME=/h with env
// PATH=/x and A=1 give A=1, HOME=/h, PATH=/x.
std::vector<std::string> MergedEnv(const std::vector<std::string>& env) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    all[kv.substr(0, kv.find('='))] = kv;
  }
  for (const std::string& kv : env) all[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [k, kv] : all) out.push_back(kv);
  return out;
}

namespace {

// Points into v's own strings and ends with a null, as exec takes it; v must outlive the array and
// stay unchanged, or the pointers dangle.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

// Gives a shell-style status: SIGTERM (15) gives 143 and SIGKILL (9) gives 137, while any status
// that is neither an exit nor a signal gives -1.
int statusOf(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// Starts argv with the given descriptors as 0, 1 and 2 (-1: /dev/null).
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Close-on-exec keeps this descriptor out of the child except where dup2 places it. Copies made
  // by dup2 lose that flag, so 0, 1 and 2 survive the exec while the callers' close-on-exec pipe
  // ends close.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, in >= 0 ? in : null, 0);
  posix_spawn_file_actions_adddup2(&fa, out >= 0 ? out : null, 1);
  posix_spawn_file_actions_adddup2(&fa, err >= 0 ? err : null, 2);
  std::vector<std::string> args = argv, envs = MergedEnv(env);
  auto av = pointers(args), ev = pointers(envs);
  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no '/', and any error becomes pid -1.
  if (posix_spawnp(&pid, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(null);
  return pid;
}

}  // namespace

// If a pipe cannot be made, the result is a default ProcessResult, with status -1 and empty
// outputs.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& input) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  pid_t pid = spawn(argv, env, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // The parent closed its copies of the child's ends just above; still holding the write ends of
  // out and err would keep the reads below from ever seeing end of file.
  ProcessResult r;
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    r.err = "cannot start " + argv[0];
    return r;
  }
  // Feed the input while draining both outputs, so neither side can block
  // the other.
  size_t written = 0;
  int inFd = in[1];
  // Empty input is closed at once so the child reads end of file. Otherwise the descriptor is made
  // non-blocking, so a write sends only what the pipe takes and the loop goes back to draining
  // outputs.
  if (input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    ::fcntl(inFd, F_SETFL, O_NONBLOCK);
  }
  // With SIGPIPE ignored, writing to a child that quit without reading fails with EPIPE and closes
  // inFd below instead of killing the test process; the setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  bool outOpen = true, errOpen = true;
  char buf[65536];
  while (outOpen || errOpen) {
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {inFd, POLLOUT, 0}};
    if (!outOpen) fds[0].fd = -1;
    if (!errOpen) fds[1].fd = -1;
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An error or hang-up on the input also leads to a write, which then fails and closes the
    // descriptor instead of leaving it to be polled again.
    if (inFd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(inFd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // A read of 0 bytes, or a failure other than EINTR, ends that stream; an interrupted read
      // leaves it open for the next round.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        (i == 0 ? outOpen : errOpen) = false;
      }
    }
  }
  if (inFd >= 0) ::close(inFd);
  ::close(out[0]);
  ::close(err[0]);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  r.status = statusOf(ws);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& errFile) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Standard input is /dev/null. Standard error goes to errFile, truncated and mode 0600, or to
  // /dev/null when that file cannot be opened. If the pipe failed above, pid_ stays -1 and
  // started() is false.
  pid_ = spawn(argv, env, -1, out[1], err);
  ::close(out[1]);
  if (err >= 0) ::close(err);
  out_ = out[0];
}

ChildProcess::~ChildProcess() { Stop(); }

// One 30-second deadline covers the whole call. Text after the first newline stays in buffered_:
// with "ready\nport 80" buffered, the call returns "ready" and keeps "port 80". An empty line, end
// of output and a timeout all return "".
std::string ChildProcess::ReadLine() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (out_ < 0 || left.count() <= 0) return "";
    pollfd p{out_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<size_t>(n));
  }
}

// After the first call pid_ is -1 and out_ is closed, so later calls, the destructor's included,
// just return the saved status_, which is -1 if no child ever started.
int ChildProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // A server that does not end on SIGTERM within a few seconds is killed.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // A pidfd polls readable once the process has ended. The poll waits at most 5000 ms and starts
    // over after EINTR; without a pidfd the child is killed at once.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      if (!(p.revents & POLLIN)) ::kill(pid_, SIGKILL);
      ::close(pidfd);
    } else {
      ::kill(pid_, SIGKILL);
    }
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    status_ = statusOf(ws);
    pid_ = -1;
  }
  if (out_ >= 0) {
    ::close(out_);
    out_ = -1;
  }
  return status_;
}

// forkpty makes the child lead a new session whose controlling terminal and standard streams are
// the pseudo-terminal, which the parent reads through master. execv does no PATH search, and 127
// marks a failed exec.
TerminalResult RunOnTerminal(const std::vector<std::string>& argv, const std::string& prompt,
                             const std::vector<std::string>& answers) {
  TerminalResult r;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> args = argv;
    auto av = pointers(args);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  if (pid < 0) return r;
  size_t answered = 0;
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // One-second polls let the 60-second deadline be checked even while the program writes
    // nothing.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) {  // EIO: the terminal's last user has gone
      closed = true;
      break;
    }
    r.screen.append(buf, static_cast<size_t>(n));
    size_t prompts = 0;
    // Counts every prompt on the screen so far, echoes included. At most one answer goes out per
    // read: two prompts in one read with none answered send answers[0] now and answers[1] only
    // after more output arrives.
    for (size_t at = r.screen.find(prompt); at != std::string::npos; at = r.screen.find(prompt, at + 1)) ++prompts;
    if (prompts > answered && answered < answers.size()) {
      const std::string& answer = answers[answered++];
      // A control character is a key of its own, not a line.
      const std::string line = answer.size() == 1 && static_cast<unsigned char>(answer[0]) < 0x20 ? answer
                                                                                                 : answer + "\n";
      if (::write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
    }
  }
  // A program still holding the terminal at the limit is stopped.
  if (!closed) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ::close(master);
  r.status = statusOf(status);
  return r;
}

// The write end is close-on-exec, so the child's copy closes at its exec or exit and the parent's
// read then returns 0. If fork fails, the read returns at once and -1 comes back.
pid_t StartGroupWorkingIn(const std::string& dir) {
  // The pipe closes on the exec, once the child is in dir.
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(started[1]);
  // setpgid is called in both processes so the group exists before either goes on, whichever runs
  // first.
  if (pid > 0) ::setpgid(pid, pid);
  char c;
  while (::read(started[0], &c, 1) > 0) {
  }
  ::close(started[0]);
  return pid;
}

}  // namespace velko::testkit
