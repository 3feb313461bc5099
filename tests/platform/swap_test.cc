/*
 * Tests the directory exchange in two ways. The first runs a separate driver process under strace,
 * which makes one fsync fail. The second renames directories by hand to leave an exchange half
 * done, then runs RecoverExchange. The first test reads the driver's exit status and message, and
 * the second reads the tree afterwards. Each case uses a fresh temporary directory holding a/which
 * and b/which. Their contents, "new" and "old", show which side ended up where.
 */
#include "platform/swap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/paths.h"
#include "test_paths.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

const std::string kDriver = std::string(VELKO_BUILD_DIR) + "/tests/platform/exchange_driver";

// An exchange whose flush fails after the items moved says so, apart from
// every failure where nothing moved, in one step and by three renames.
TEST(Exchange, AFailingFlushAfterTheMoveIsNotNothingMoved) {
  // Both skip checks concern the tracer. strace must be installed, and it must be able to attach,
  // which some sandboxes forbid.
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  auto probe = testkit::RunProcess({"strace", "-f", "-qq", "-o", "/dev/null", "true"});
  if (probe.status != 0) GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?): " << probe.err;
  // The driver runs once with VELKO_TEST_FORCE_FALLBACKS at 0 and once at 1, so both the one-step
  // exchange and the three-rename way meet the same injected fault.
  for (const char* forced : {"0", "1"}) {
    SCOPED_TRACE(std::string("three renames: ") + forced);
    testkit::TempDir tmp;
    tmp.Write("a/which", "new");
    tmp.Write("b/which", "old");
    // when=1 fails only the first traced fsync, with EIO. The contents checked below show the swap
    // had already happened, so exit status 3 and the message must set this apart from any failure
    // where nothing moved.
    auto r = testkit::RunProcess({"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                  "inject=fsync:error=EIO:when=1", "-E", "ASAN_OPTIONS=detect_leaks=0", "-E",
                                  "VELKO_TEST=1", "-E", std::string("VELKO_TEST_FORCE_FALLBACKS=") + forced, kDriver,
                                  tmp / "a", tmp / "b"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("moved, but not yet on disk"), std::string::npos) << r.err;
    EXPECT_EQ(testkit::TempDir::Read(tmp / "b/which"), "new");
    EXPECT_EQ(testkit::TempDir::Read(tmp / "a/which"), "old");
  }
  // Nothing to exchange with: nothing moved, and it says so.
  testkit::TempDir tmp;
  tmp.Write("a/which", "new");
  // Run without strace: the driver exits with status 1 when b does not exist.
  auto r = testkit::RunProcess({kDriver, tmp / "a", tmp / "missing"});
  EXPECT_EQ(r.status, 1) << r.err;
}

TEST(Exchange, RecoveryFinishesOrUndoesThreeRenamesCutAnywhere) {
  struct Case {
    const char* name;
    bool bAside, aToB;  // what the cut left done
    const char* atA;
    const char* atB;
  } cases[] = {
      {"cut after b went aside", true, false, "new", "old"},
      {"cut after a took b's place", true, true, "old", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string a = tmp / "a", b = tmp / "b";
    tmp.Write("a/which", "new");
    tmp.Write("b/which", "old");
    if (c.bAside) {
      ASSERT_EQ(::rename(b.c_str(), Paths::AsideOf(b).c_str()), 0);
    }
    if (c.aToB) {
      ASSERT_EQ(::rename(a.c_str(), b.c_str()), 0);
    }
    // An error that is false means recovery worked. In the first case it undoes the exchange (a
    // keeps new, b gets old back). In the second it finishes it (b holds new, a gets old). In both
    // cases the aside copy is gone afterwards.
    ASSERT_FALSE(RecoverExchange(a, b));
    EXPECT_EQ(testkit::TempDir::Read(a + "/which"), c.atA);
    EXPECT_EQ(testkit::TempDir::Read(b + "/which"), c.atB);
    EXPECT_NE(::access(Paths::AsideOf(b).c_str(), F_OK), 0);
  }
}

}  // namespace
}  // namespace velko::platform
