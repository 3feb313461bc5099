// The built program itself, started from a pipe as another program would.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "build_settings.h"
#include "test_paths.h"

namespace {

// The exit status and everything the run wrote, stdout and stderr together.
struct Ran {
  int status;
  std::string output;
};

Ran runBinary(const std::string& args) {
  // Stdin comes from /dev/null and stderr is folded into stdout, so the program sees no terminal
  // and the test reads one stream.
  std::string cmd = std::string(VELKO_BUILD_DIR) + "/src/cli/velko-installer " + args + " </dev/null 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {-1, ""};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // A run ended by a signal reports -1 rather than a status.
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

TEST(Binary, VersionFromAPipe) {
  auto r = runBinary("--version");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output, std::string("velko-installer ") + velko::build::kVersion + " (" + velko::build::kRevision + ")\n");
}

TEST(Binary, NeedsATerminalOutsideABundle) {
  // No flags and no terminal: outside a bundle the program refuses with status 2 and a single
  // line.
  auto r = runBinary("");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.output,
            "velko-installer needs a terminal. Run it in one, or use --check to see what it would do.\n");
}

}  // namespace
