#include "platform/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/fallbacks.h"
#include "test_paths.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

using namespace std::chrono_literals;

RunResult sh(const core::Context& ctx, const std::string& script) {
  ExecRunner runner;
  return runner.Run(ctx, "sh", {"-c", script});
}

// Waits up to `limit` for a process that is not our child to end.
bool processEnds(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecRunner, ExitStatusAndCombinedOutput) {
  struct Case {
    const char* script;
    const char* output;
    const char* err;  // "" for success
  };
  const Case cases[] = {
      {"echo one; echo two >&2; echo three", "one\ntwo\nthree\n", ""},
      {"printf 'engine 1.4.2'; exit 1", "engine 1.4.2", "exit status 1"},
      {"exit 3", "", "exit status 3"},
      {"kill -TERM $$", "", "signal: terminated"},
      {"kill -KILL $$", "", "signal: killed"},
      // Standard input is empty, so a reader sees its end at once.
      {"cat; echo after", "after\n", ""},
      {"printf '%s|%s' \"$0\" \"$1\"", "sh|", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto res = sh(core::Background(), c.script);
    EXPECT_EQ(res.Output, c.output);
    EXPECT_EQ(res.Err.message(), c.err);
  }
}

TEST(ExecRunner, ArgumentsReachTheProgramUnchanged) {
  ExecRunner runner;
  // No shell sits between the caller and the program: metacharacters stay text.
  auto res = runner.Run(core::Background(), "printf", {"%s|", "a b", "$HOME", "*", "; echo x"});
  ASSERT_FALSE(res.Err) << res.Err.message();
  EXPECT_EQ(res.Output, "a b|$HOME|*|; echo x|");
}

TEST(ExecRunner, StartFailures) {
  ExecRunner runner;
  testkit::TempDir dir;
  std::string noExec = dir.Write("tool", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string name;
    std::string err;
  };
  const Case cases[] = {
      {"velko-no-such-program", "exec: \"velko-no-such-program\": executable file not found in $PATH"},
      {dir / "missing", "fork/exec " + dir / "missing" + ": no such file or directory"},
      {noExec, "fork/exec " + noExec + ": permission denied"},
  };
  // Both ways of starting a child report a failed start alike.
  for (const char* force : {"0", "1"}) {
    ScopedEnv forced("VELKO_TEST_FORCE_FALLBACKS", force);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + " forced=" + force);
      auto res = runner.Run(core::Background(), c.name, {});
      EXPECT_EQ(res.Err.message(), c.err);
      EXPECT_EQ(res.Output, "");
    }
  }
}

TEST(ExecRunner, LooksProgramsUpAlongPath) {
  testkit::TempDir dir;
  dir.Write("a/velko-tool", "not executable");
  std::string tool = dir.Write("b/velko-tool", "#!/bin/sh\necho from b\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir / "a" + ":" + dir / "b" + ":" + saved).c_str(), 1);
  auto found = LookPath("velko-tool");
  ExecRunner runner;
  auto res = runner.Run(core::Background(), "velko-tool", {});
  ::setenv("PATH", "relative-dir", 1);
  auto relative = LookPath("velko-tool");
  ::setenv("PATH", saved.c_str(), 1);

  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, tool);
  EXPECT_EQ(res.Output, "from b\n");
  EXPECT_FALSE(res.Err);
  EXPECT_FALSE(relative.has_value());
}

TEST(ExecRunner, CanceledContextNeverStarts) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  testkit::TempDir dir;
  auto res = sh(ctx, "touch " + dir / "ran");
  EXPECT_TRUE(core::Is(res.Err, core::ErrCanceled));
  EXPECT_NE(::access((dir / "ran").c_str(), F_OK), 0);
}

TEST(ExecRunner, CancellationKillsTheWholeGroup) {
  testkit::TempDir dir;
  std::string fifo = dir / "ready";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = core::WithCancel(core::Background());

  // The child ignores SIGTERM and leaves a grandchild holding the output
  // pipe; only SIGKILL to the group ends both promptly.
  pid_t grandchild = 0;
  int pidfd = -1;
  std::thread canceller([&, cancel = cancel] {
    std::ifstream ready(fifo);  // opens once the script opens it for writing
    ready >> grandchild;
    if (grandchild > 0) pidfd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto res = sh(ctx, "trap '' TERM; echo before; sleep 1000 & echo $! > " + fifo + "; wait");
  auto took = std::chrono::steady_clock::now() - start;
  canceller.join();

  EXPECT_TRUE(core::Is(res.Err, core::ErrCanceled)) << res.Err.message();
  EXPECT_EQ(res.Output, "before\n");
  // Without the group kill the grandchild would hold the pipe for the full
  // five-second drain.
  EXPECT_LT(took, 4s);
  ASSERT_GE(pidfd, 0);
  EXPECT_TRUE(processEnds(pidfd, 3000ms));
  ::close(pidfd);
}

// Reads the pid a script writes into fifo and watches it. Opened in a thread
// of its own since the fifo opens only once the script opens it too.
class WatchedPid {
 public:
  explicit WatchedPid(const std::string& fifo)
      : fifo_(fifo), reader_([this, fifo] {
          std::ifstream in(fifo);
          in >> pid_;
          if (pid_ > 0) {
            fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
            openErr_ = errno;
          }
        }) {}
  ~WatchedPid() {
    if (reader_.joinable()) {
      // A script that never wrote leaves the reader waiting for a writer.
      const int unblock = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      reader_.join();
      if (unblock >= 0) ::close(unblock);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // The pid, once the script has written it.
  pid_t Read() {
    if (reader_.joinable()) reader_.join();
    return pid_;
  }
  // True once the process has ended, or was gone before it could be watched.
  bool Ended(std::chrono::milliseconds limit) {
    Read();
    if (pid_ <= 0) return false;
    if (fd_ < 0) return openErr_ == ESRCH;
    return processEnds(fd_, limit);
  }
  void Kill() const {
    if (fd_ >= 0) ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
  }

 private:
  std::string fifo_;
  pid_t pid_ = 0;
  int fd_ = -1;
  int openErr_ = 0;
  std::thread reader_;
};

// A child that exits leaving background work holding its output: the run
// returns with the whole output at once, and the background work is gone.
TEST(ExecRunner, BackgroundWorkEndsWithTheChild) {
  for (const char* force : {"0", "1"}) {
    SCOPED_TRACE(std::string("VELKO_TEST_FORCE_FALLBACKS=") + force);
    ScopedEnv test("VELKO_TEST", "1");
    ScopedEnv forced("VELKO_TEST_FORCE_FALLBACKS", force);
    testkit::TempDir dir;
    const std::string fifo = dir / "background";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    WatchedPid background(fifo);
    auto res = sh(core::Background(), "sleep 1000 & echo $! > " + fifo + "; echo done; exit 0");
    EXPECT_FALSE(res.Err) << res.Err.message();
    EXPECT_EQ(res.Output, "done\n");
    const bool ended = background.Ended(3000ms);
    if (!ended) background.Kill();
    EXPECT_TRUE(ended) << "the background child outlived the run";
  }
}

// A launch (a browser, an app) starts what is meant to stay: its group is
// left running, and what holds its output does not hold the call.
TEST(ExecRunner, ALaunchLeavesWhatItStarted) {
  ScopedEnv test("VELKO_TEST", "1");
  testkit::TempDir dir;
  const std::string fifo = dir / "started";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WatchedPid started(fifo);
  platform::ExecRunner runner;
  auto res = runner.Launch(core::Background(), "sh",
                           {"-c", "sleep 1000 & echo $! > " + fifo + "; echo started; exit 0"});
  EXPECT_FALSE(res.Err) << res.Err.message();
  EXPECT_EQ(res.Output, "started\n");
  ASSERT_GT(started.Read(), 0);
  EXPECT_FALSE(started.Ended(0ms)) << "the launched program's child was ended with it";
  started.Kill();
}

// A process that left the child's group (a session of its own) and holds
// the output: no group kill reaches it, and the call waits for it only so
// long.
TEST(ExecRunner, AProcessThatLeftTheGroupDoesNotHoldTheCall) {
  testkit::TempDir dir;
  const std::string fifo = dir / "left";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto res = sh(core::Background(), "setsid sh -c 'echo $$ > " + fifo + "; exec sleep 1000' & read pid < " + fifo +
                                        "; echo $pid; exit 0");
  auto took = std::chrono::steady_clock::now() - start;
  pid_t escaped = std::atoi(res.Output.c_str());
  ASSERT_GT(escaped, 0) << res.Output;
  ::kill(escaped, SIGKILL);

  EXPECT_FALSE(res.Err) << res.Err.message();
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
}

// The way out of a process ended by a signal: runs bound to a context the
// signal does not reach end with their groups all the same.
TEST(ExecRunner, EndLiveGroupsEndsEveryRunUnderWay) {
  testkit::TempDir dir;
  const std::string fifo = dir / "background";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WatchedPid background(fifo);
  RunResult res;
  std::thread run([&] { res = sh(core::Background(), "sleep 1000 & echo $! > " + fifo + "; wait"); });
  // The script has written the id once its group is registered.
  ASSERT_GT(background.Read(), 0);
  EndLiveGroups();
  run.join();
  EXPECT_EQ(res.Err.message(), "signal: killed");
  const bool ended = background.Ended(3000ms);
  if (!ended) background.Kill();
  EXPECT_TRUE(ended) << "the run's background child outlived EndLiveGroups";
}

TEST(ExecRunner, ConcurrentRunsKeepTheirOwnOutput) {
  std::string outputs[4];
  std::thread threads[4];
  for (int i = 0; i < 4; i++) {
    threads[i] = std::thread([&outputs, i] {
      outputs[i] = sh(core::Background(), "i=0; while [ $i -lt 200 ]; do echo " + std::to_string(i) +
                                              "; i=$((i+1)); done")
                       .Output;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; i++) {
    std::string want;
    for (int n = 0; n < 200; n++) want += std::to_string(i) + "\n";
    EXPECT_EQ(outputs[i], want) << "run " << i;
  }
}

TEST(Fallbacks, ForcedOnlyInATestRunThatAsks) {
  struct Case {
    const char* test;
    const char* force;
    bool forced;
  } cases[] = {
      {"1", "1", true}, {"1", nullptr, false}, {"1", "0", false}, {"1", "yes", false},
      {nullptr, "1", false}, {"0", "1", false}, {"11", "1", false},
  };
  for (const auto& c : cases) {
    ScopedEnv test("VELKO_TEST", c.test);
    ScopedEnv force("VELKO_TEST_FORCE_FALLBACKS", c.force);
    EXPECT_EQ(ForceFallbacks(), c.forced) << (c.test ? c.test : "unset") << " " << (c.force ? c.force : "unset");
  }
}

// A runner killed from outside while its child runs: the child goes with it
// (a parent-death signal), unless the plain start is forced, which has no
// such tie; the second case shows the test would see a child left behind.
TEST(ExecRunner, AChildEndsWithTheRunThatStartedIt) {
  const std::string driver = std::string(VELKO_BUILD_DIR) + "/tests/platform/run_driver";
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "plain start forced" : "default start");
    testkit::TempDir dir;
    const std::string fifo = dir / "started";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testkit::ChildProcess run({driver, "/bin/sh", "-c", "echo $$ > \"$0\"; exec sleep 1000", fifo},
                              {"VELKO_TEST=1", std::string("VELKO_TEST_FORCE_FALLBACKS=") + (forced ? "1" : "0")},
                              dir / "err");
    ASSERT_TRUE(run.started());
    pid_t child = 0;
    {
      std::ifstream started(fifo);  // opens once the child opens it for writing
      started >> child;
    }
    ASSERT_GT(child, 0);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    ASSERT_GE(pidfd, 0);
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    run.Stop();
    if (forced) {
      EXPECT_FALSE(processEnds(pidfd, 0ms));
      ::kill(child, SIGKILL);
    } else {
      EXPECT_TRUE(processEnds(pidfd, 3000ms));
    }
    ::close(pidfd);
  }
}

TEST(ExecRunner, RunTellingNamesTheChildsGroup) {
  for (const char* force : {"0", "1"}) {
    ScopedEnv forced("VELKO_TEST_FORCE_FALLBACKS", force);
    ExecRunner runner;
    int told = 0;
    // Field 5 of stat is the process group.
    auto res = runner.RunTelling(core::Background(), "sh", {"-c", "cut -d' ' -f5 /proc/$$/stat"},
                                 [&](int group) { told = group; });
    ASSERT_FALSE(res.Err) << res.Err.message();
    EXPECT_EQ(std::to_string(told) + "\n", res.Output) << force;
    EXPECT_NE(told, ::getpgrp());
  }
}

// What a child reads and where its errors go, under both ways of starting
// a child.
TEST(ExecRunner, StandardInputAndSeparateErrors) {
  const std::string big(1 << 20, 'x');  // far more than a pipe holds
  struct Case {
    const char* name;
    const char* script;
    std::string input;
    bool separate;
    std::string output;
    std::string errors;
    const char* err;  // "" for success
  };
  const Case cases[] = {
      {"input reaches the child", "cat; echo end", "line one\nline two\n", false, "line one\nline two\nend\n", "", ""},
      {"input and output both beyond a pipe's size", "cat", big, false, big, "", ""},
      {"a child that takes only the start of the input", "head -c 3", big, false, "xxx", "", ""},
      {"a child that takes none of it", "exit 0", big, false, "", "", ""},
      {"no input is an empty one", "cat; echo after", "", false, "after\n", "", ""},
      {"errors together by default", "echo out; echo err >&2; echo out2", "", false, "out\nerr\nout2\n", "", ""},
      {"errors apart", "echo out; echo err >&2; echo out2", "", true, "out\nout2\n", "err\n", ""},
      {"errors apart from a failing child", "cat >&2; exit 4", "in", true, "", "in", "exit status 4"},
  };
  for (const char* force : {"0", "1"}) {
    ScopedEnv test("VELKO_TEST", "1");
    ScopedEnv forced("VELKO_TEST_FORCE_FALLBACKS", force);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " forced=" + force);
      RunOptions options;
      options.Input = c.input;
      options.SeparateErrors = c.separate;
      auto res = ExecRunner().RunWith(core::Background(), "sh", {"-c", c.script}, options);
      EXPECT_EQ(res.Err.message(), c.err);
      EXPECT_TRUE(res.Output == c.output) << res.Output.size() << " bytes: " << res.Output.substr(0, 64);
      EXPECT_EQ(res.ErrorOutput, c.errors);
    }
  }
}

// Inherited streams are this process's own descriptors 0, 1 and 2, pointed
// at files for the run.
TEST(ExecRunner, InheritedStreamsAreThisProcesssOwn) {
  testkit::TempDir dir;
  const std::string in = dir.Write("in", "typed\n");
  const std::string out = dir / "out", err = dir / "err";
  std::fflush(stdout);
  std::fflush(stderr);
  Fd saved[3] = {Fd(::dup(0)), Fd(::dup(1)), Fd(::dup(2))};
  Fd files[3] = {Fd(::open(in.c_str(), O_RDONLY | O_CLOEXEC)),
                 Fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)),
                 Fd(::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600))};
  for (int fd = 0; fd < 3; ++fd) ASSERT_TRUE(saved[fd] && files[fd]);
  for (int fd = 0; fd < 3; ++fd) ::dup2(files[fd].get(), fd);
  RunOptions options;
  options.Mode = RunOptions::Streams::Inherited;
  auto res = ExecRunner().RunWith(core::Background(), "sh",
                                  {"-c", "read line; echo \"out $line\"; echo \"err $line\" >&2"}, options);
  for (int fd = 0; fd < 3; ++fd) ::dup2(saved[fd].get(), fd);

  EXPECT_FALSE(res.Err) << res.Err.message();
  EXPECT_EQ(res.Output, "") << "nothing is collected";
  EXPECT_EQ(testkit::TempDir::Read(out), "out typed\n");
  EXPECT_EQ(testkit::TempDir::Read(err), "err typed\n");
}

// A context that ends while a child that exited 0 still has output coming
// (a process that left the group holds the pipe) cut the output: that is
// the run's error, and the read stops there.
TEST(ExecRunner, ADeadlineThatCutsTheOutputIsTheRunsError) {
  testkit::TempDir dir;
  const std::string fifo = dir / "left";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  // The child exits only once the process has a session of its own.
  auto res = sh(ctx, "echo start; setsid sh -c 'echo $$ > " + fifo + "; exec sleep 1000' & read pid < " + fifo +
                         "; echo $pid; exit 0");
  auto took = std::chrono::steady_clock::now() - start;
  const pid_t escaped = std::atoi(res.Output.substr(res.Output.find('\n') + 1).c_str());
  if (escaped > 0) ::kill(escaped, SIGKILL);
  EXPECT_TRUE(core::Is(res.Err, core::ErrDeadlineExceeded)) << res.Err.message();
  EXPECT_EQ(res.Output, "start\n" + std::to_string(escaped) + "\n");
  EXPECT_LT(took, 4s) << "the read ends at the deadline";
}

// A run on the terminal has the terminal's foreground while the child runs
// (it reads there, and Ctrl+C reaches it rather than the runner), and the
// terminal comes back with its foreground and its settings, however the
// child ended. run_driver says on the terminal how the run went.
TEST(ExecRunner, ARunOnTheTerminalHasItsForegroundAndGivesItBack) {
  const std::string driver = std::string(VELKO_BUILD_DIR) + "/tests/platform/run_driver";
  struct Case {
    const char* name;
    const char* script;  // says "ready" before it reads
    const char* typed;
    std::vector<std::string> want;  // on the screen
  };
  const Case cases[] = {
      {"the child reads in the foreground",
       "echo ready; read line; echo \"got $line\"; set -- $(cut -d' ' -f5,8 /proc/$$/stat); "
       "[ \"$1\" = \"$2\" ] && echo in-front",
       "hello",
       {"got hello", "in-front", "run: ok", "terminal: ours", "echo: on"}},
      {"Ctrl+C ends the child while echo is off", "stty -echo; echo ready; read line", "\x03",
       {"run: signal: interrupt", "terminal: ours", "echo: on"}},
  };
  for (const char* force : {"0", "1"}) {
    ScopedEnv test("VELKO_TEST", "1");
    ScopedEnv forced("VELKO_TEST_FORCE_FALLBACKS", force);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " forced=" + force);
      auto r = testkit::RunOnTerminal({driver, "--on-terminal", "/bin/sh", "-c", c.script}, "ready", {c.typed});
      EXPECT_EQ(r.status, 0) << r.screen;
      for (const std::string& w : c.want) EXPECT_NE(r.screen.find(w), std::string::npos) << w << " in:\n" << r.screen;
    }
  }
}

// The watch turns readable when the child ends, not before, and leaves the
// child to be reaped by its parent.
TEST(WatchExit, ReadableOnceTheChildHasEnded) {
  int gate[2];
  ASSERT_EQ(OpenPipe(gate, O_CLOEXEC), 0);
  Fd gateRead(gate[0]), gateWrite(gate[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    char c;
    ::close(gate[1]);
    _exit(::read(gate[0], &c, 1) == 1 ? 7 : 1);
  }
  gateRead.reset();
  Fd watch = WatchExit(pid);
  if (!watch) {
    const int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "no exit watch: " << strerror(e);
  }
  pollfd p{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the child is still waiting at the gate";

  ASSERT_EQ(::write(gateWrite.get(), "x", 1), 1);
  ASSERT_EQ(::poll(&p, 1, -1), 1);
  EXPECT_NE(p.revents & POLLIN, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, WNOHANG), pid) << "readable means ended";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

}  // namespace
}  // namespace velko::platform
