#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testkit/temp_dir.h"

extern char** environ;

namespace velko::platform {
namespace {

TEST(Process, CoreDumpsStayOffForGood) {
  // In a child: the test process itself keeps its settings.
  pid_t pid = ::fork();
  if (pid == 0) {
    DisableCoreDumps();
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_CORE, &lim) != 0 || lim.rlim_cur != 0 || lim.rlim_max != 0) ::_exit(1);
    // The soft limit cannot be raised past the hard one again.
    const struct rlimit more {1 << 20, 1 << 20};
    if (::setrlimit(RLIMIT_CORE, &more) == 0 && ::getuid() != 0) ::_exit(2);
    if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A process group of its own, as a killed run leaves it behind: argv run
// from the working directory cwd. The test stays its parent and reaps it.
struct Leftover {
  pid_t pid = -1;
  Leftover(const std::string& cwd, std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn returns once the child's exec has replaced its memory, but
    // the new command line is set a moment later: a leftover of a killed run
    // is long past that point, so the test waits for it too.
    const std::string cmdline = "/proc/" + std::to_string(pid) + "/cmdline";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(cmdline);
      std::string first;
      if (std::getline(in, first, '\0') && first == args[0]) break;
      std::this_thread::yield();
    }
  }
  // Whether it is still running (a zombie is not).
  bool running() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
  }
  // How it ended: the signal that killed it, or -1.
  int end() {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  ~Leftover() {
    if (pid > 0) {
      ::kill(-pid, SIGKILL);
      end();
    }
  }
};

TEST(Process, ALeftoverGroupWorkingInTheDirectoryIsEnded) {
  testkit::TempDir tmp;
  const std::string dir = tmp / "engines/kokoro/abc";
  tmp.Write("engines/kokoro/abc/file", "x");
  tmp.Write("engines/kokoro/abcd/file", "x");
  struct Case {
    const char* name;
    std::string cwd;
    std::vector<std::string> argv;
    bool ended;
  } cases[] = {
      {"working directory inside", dir, {"/bin/sleep", "1000"}, true},
      {"named on its command line, with a child of its own", tmp.path(),
       {"/bin/sh", "-c", "sleep 1000 & wait", "sh", dir + "/.home"}, true},
      {"another directory whose name begins alike", tmp / "engines/kokoro/abcd", {"/bin/sleep", "1000"}, false},
      {"nothing to do with it", "/", {"/bin/sleep", "1000"}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Leftover group(c.cwd, c.argv);
    ASSERT_GT(group.pid, 0);
    EXPECT_FALSE(EndLeftoverGroup(group.pid, dir));
    if (c.ended) {
      // Ended means at most a zombie is left to reap; a live one would make
      // the wait below hang, and the destructor ends it instead.
      EXPECT_FALSE(group.running()) << "the group was left running";
      if (!group.running()) {
        EXPECT_EQ(group.end(), SIGKILL);
      }
    } else {
      EXPECT_TRUE(group.running());
    }
  }
  // Never this process's own group, nor the ids that mean more than one group.
  for (int g : {0, 1, static_cast<int>(::getpgrp())}) EXPECT_FALSE(EndLeftoverGroup(g, "/")) << g;
  // A group that is gone is no error.
  Leftover gone("/", {"/bin/true"});
  const pid_t was = gone.pid;
  EXPECT_EQ(gone.end(), -1);
  EXPECT_FALSE(EndLeftoverGroup(was, dir));
}

}  // namespace
}  // namespace velko::platform
