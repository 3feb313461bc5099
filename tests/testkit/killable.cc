/*
 * Forks a child that runs body; each sync writes a byte up one pipe and waits for a byte down the
 * other, and the parent answers every byte or kills the child at the kill-th, returning how many
 * it saw.
 */
#include "testkit/killable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

namespace velko::testkit {

int RunKillable(int kill, const std::function<int(const std::function<void()>& sync)>& body) {
  int up[2], down[2];
  EXPECT_EQ(::pipe(up), 0);
  EXPECT_EQ(::pipe(down), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    // Serializes rendezvous made from several child threads, so each written byte is paired with
    // its own reply.
    std::mutex mu;
    const std::function<void()> sync = [&] {
      std::lock_guard lock(mu);
      char c = 'p';
      if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(3);
    };
    ::_exit(body(sync));
  }
  ::close(up[1]);
  ::close(down[0]);
  int seen = 0;
  char c;
  while (::read(up[0], &c, 1) == 1) {
    // seen is at least 1 here, so kill 0 never matches and the loop ends once the child exits;
    // kill 2 answers the first byte and kills on the second, returning 2.
    if (++seen == kill) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::write(down[1], &c, 1) != 1) break;
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(up[0]);
  ::close(down[1]);
  if (kill == 0) {
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  return seen;
}

}  // namespace velko::testkit
