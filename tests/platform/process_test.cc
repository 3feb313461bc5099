#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
}  // namespace velko::platform
