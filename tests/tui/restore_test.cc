// The terminal is put back on the ways out that skip normal clean-up: a
// crash signal and std::terminate. Each case runs in a child process on a
// pseudo-terminal and dies; the parent reads what it wrote and looks at the
// terminal's mode afterwards.
#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tui/terminal.h"

namespace velko::tui {
namespace {

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Restore, CrashesPutTheTerminalBack) {
  struct Case {
    const char* name;
    void (*die)();
    int signal;
  } cases[] = {
      {"abort", [] { std::abort(); }, SIGABRT},
      {"segv", [] { ::raise(SIGSEGV); }, SIGSEGV},
      {"terminate", [] { std::terminate(); }, SIGABRT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ASSERT_EQ(::tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(master);
      auto t = Terminal::Open(slave, slave);
      if (!t) ::_exit(3);
      termios raw{};
      ::tcgetattr(slave, &raw);
      if (raw.c_lflag & ICANON) ::_exit(4);
      c.die();
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), c.signal);

    ::fcntl(master, F_SETFL, O_NONBLOCK);
    std::string written = drain(master);
    size_t start = written.find(std::string(kStartSequence));
    size_t end = written.find(std::string(kEndSequence));
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    EXPECT_LT(start, end);
    termios after{};
    ASSERT_EQ(::tcgetattr(slave, &after), 0);
    EXPECT_TRUE(after.c_lflag & ICANON);
    EXPECT_TRUE(after.c_lflag & ECHO);
    ::close(master);
    ::close(slave);
  }
}

}  // namespace
}  // namespace velko::tui
