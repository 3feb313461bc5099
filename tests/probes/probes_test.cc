/*
 * Tests the macOS probes against a FakeRunner that answers fixed command lines: the memory and
 * chip-name detector, the lsof-based port owner, the open-based opener and the permissions table.
 * FakeRunner records each command line that ran, so the tests also check which tools were never
 * started. The last test instead puts the scripts in tools/macos first on PATH and runs
 * AppleDetector and SystemOpener with their default runners. It checks that their answers parse
 * and that the opener wrote its target to the file named by VELKO_OPEN_LOG.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "probes/detector.h"
#include "probes/port_owner.h"
#include "probes/opener.h"
#include "testkit/fake_runner.h"
#include "test_paths.h"
#include "testkit/temp_dir.h"

namespace velko::probes {
namespace {

using testkit::FakeRunner;
using ::testing::ElementsAre;

// These command lines are registered with FakeRunner and compared with Lines(), so they must match
// what the detector issues, character for character.
const std::string kMem = "sysctl -n hw.memsize";
const std::string kBrand = "sysctl -n machdep.cpu.brand_string";

TEST(AppleDetector, ReadsMemoryLooselyAndTheChipName) {
  struct Case {
    const char* name;
    std::string memOut;
    core::Error memErr;
    std::string brandOut;
    core::Error brandErr;
    Result want;
    std::string err;
  };
  const core::Error failed("exit status 1");
  // Memory text is read loosely: surrounding space, a leading +, a trailing unit word and any
  // later lines are dropped without scaling, so "16384 MiB" gives 16384. Zero, negative,
  // non-numeric or over-large values, or a failed query, make the whole result unknown with an
  // error. A blank or failed name query only falls back to "Apple Silicon".
  const Case cases[] = {
      {"plain", "17179869184\n", {}, "Apple M2 Pro\n", {}, {"apple", "Apple M2 Pro", 17179869184}, ""},
      {"unit dropped, not applied", "16384 MiB\n", {}, "Apple M1", {}, {"apple", "Apple M1", 16384}, ""},
      {"MB dropped", " 8192MB ", {}, "Apple M1", {}, {"apple", "Apple M1", 8192}, ""},
      {"B dropped", "1024 B\nsecond line", {}, "  Apple M3  \nx", {}, {"apple", "Apple M3", 1024}, ""},
      {"signed", "+4096", {}, "Apple M1", {}, {"apple", "Apple M1", 4096}, ""},
      {"empty name", "4096", {}, " \n", {}, {"apple", "Apple Silicon", 4096}, ""},
      {"name query fails", "4096", {}, "sysctl: unknown oid", failed, {"apple", "Apple Silicon", 4096}, ""},
      {"nothing printed", "", {}, "", {}, {"unknown", "unknown", 0}, "gpu: could not read hw.memsize"},
      {"zero", "0", {}, "", {}, {"unknown", "unknown", 0}, "gpu: could not read hw.memsize"},
      {"negative", "-5", {}, "", {}, {"unknown", "unknown", 0}, "gpu: could not read hw.memsize"},
      {"words", "lots", {}, "", {}, {"unknown", "unknown", 0}, "gpu: could not read hw.memsize"},
      {"too large", "99999999999999999999", {}, "", {}, {"unknown", "unknown", 0}, "gpu: could not read hw.memsize"},
      {"memory query fails", "17179869184", failed, "", {}, {"unknown", "unknown", 0}, "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->On(kMem, c.memOut, c.memErr).On(kBrand, c.brandOut, c.brandErr);
    AppleDetector d(runner);
    auto got = d.Detect(core::Background());
    EXPECT_EQ(got.Result.Vendor, c.want.Vendor);
    EXPECT_EQ(got.Result.Name, c.want.Name);
    EXPECT_EQ(got.Result.TotalMemoryBytes, c.want.TotalMemoryBytes);
    EXPECT_EQ(got.Err.message(), c.err);
    // After a memory failure the detector stops, so only the memory query appears in the runner's
    // log.
    if (c.want.Vendor == "unknown") {
      EXPECT_THAT(runner->Lines(), ElementsAre(kMem)) << "the name is not asked after a memory failure";
    }
  }
}

TEST(DarwinInspector, FirstPositiveProcessIdOwnsThePort) {
  struct Case {
    const char* name;
    std::string out;
    core::Error err;
    int want;
  };
  // The owner is the first positive integer in lsof's output, read across words and lines. Output
  // printed alongside a nonzero exit still counts. No output, or a number too large to be a
  // process id, gives 0 rather than an error.
  const Case cases[] = {
      {"one listener", "4242\n", {}, 4242},
      {"two listeners", "4242\n5151\n", {}, 4242},
      {"noise first", "lsof: warning\n0 -3 77\n", {}, 77},
      {"nothing listens", "", core::Error("exit status 1"), 0},
      {"output with failure still counts", "99\n", core::Error("exit status 1"), 99},
      {"out of range", "99999999999\n", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runner = std::make_shared<FakeRunner>();
    runner->On("lsof -nP -iTCP:8080 -sTCP:LISTEN -t", c.out, c.err);
    DarwinInspector inspector(runner);
    auto pid = inspector.PortOwner(core::Background(), 8080);
    ASSERT_TRUE(pid.has_value()) << pid.error().message();
    EXPECT_EQ(*pid, c.want);
  }
}

TEST(DarwinInspector, InvalidPortsFailBeforeAnyToolRuns) {
  // Ports outside 1 to 65535 are rejected before the runner is used; 65535 itself is accepted just
  // below.
  for (int port : {0, -1, 65536}) {
    SCOPED_TRACE(port);
    auto runner = std::make_shared<FakeRunner>();
    DarwinInspector inspector(runner);
    auto pid = inspector.PortOwner(core::Background(), port);
    ASSERT_FALSE(pid.has_value());
    EXPECT_EQ(pid.error().message(), "runtime: invalid port");
    EXPECT_TRUE(runner->Lines().empty());
  }
  auto runner = std::make_shared<FakeRunner>();
  runner->On("lsof -nP -iTCP:65535 -sTCP:LISTEN -t", "1\n");
  EXPECT_EQ(DarwinInspector(runner).PortOwner(core::Background(), 65535).value_or(-1), 1);
}

TEST(SystemOpener, OpensOneTargetAndReportsTheToolsOutput) {
  auto runner = std::make_shared<FakeRunner>();
  const std::string pane = "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";
  // The settings-pane URL opens with no output. /nowhere fails, and its output is appended after
  // the exit status.
  runner->On("open " + pane, "").On("open /nowhere", "  The file /nowhere does not exist.\n",
                                    core::Error("exit status 1"));
  SystemOpener opener(runner);

  EXPECT_FALSE(opener.Open(core::Background(), pane));
  auto err = opener.Open(core::Background(), "/nowhere");
  // The tool's output is kept exactly as written.
  EXPECT_EQ(err.message(), "permissions: open /nowhere: exit status 1:   The file /nowhere does not exist.\n");
  // An empty target and one starting with '-' are refused before anything runs. So only two calls
  // reach the runner, and the second passes the path as its only argument, with no option in front
  // of it.
  EXPECT_EQ(opener.Open(core::Background(), "").message(), "permissions: nothing to open");
  EXPECT_EQ(opener.Open(core::Background(), "-a Terminal").message(),
            "permissions: cannot open \"-a Terminal\": it would be read as an option");

  ASSERT_EQ(runner->Calls().size(), 2u);
  EXPECT_THAT(runner->Calls()[1].Args, ElementsAre("/nowhere"));
}

TEST(Permissions, TableInOrderAndExactLookup) {
  // The table has exactly two entries in a fixed order. Find is case-sensitive, and the empty key
  // finds nothing.
  const auto& all = All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ID, "microphone");
  EXPECT_EQ(all[0].Name, "Microphone");
  EXPECT_EQ(all[1].ID, "automation");
  EXPECT_EQ(all[1].Name, "Automation (Apple Events)");
  EXPECT_EQ(all[1].URL, "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation");

  auto mic = Find("microphone");
  ASSERT_TRUE(mic.has_value());
  EXPECT_EQ(mic->URL, all[0].URL);
  EXPECT_FALSE(Find("Microphone").has_value());
  EXPECT_FALSE(Find("").has_value());
}

}  // namespace
}  // namespace velko::probes

namespace velko::probes {
namespace {

// The development stand-ins answer the way the detector and opener read.
TEST(MacStandIns, AnswerTheDetectorAndTheOpener) {
  const std::string src = VELKO_SOURCE_DIR;
  testkit::TempDir dir;
  // PATH is saved first and restored right after the two calls, before any assertion, so the tests
  // that follow see the original PATH.
  std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (src + "/tools/macos:" + saved).c_str(), 1);
  ::setenv("VELKO_OPEN_LOG", (dir / "open.log").c_str(), 1);
  // Built without a runner, these start their tools through PATH, which now finds tools/macos
  // first.
  auto detected = AppleDetector().Detect(core::Background());
  auto opened = SystemOpener().Open(core::Background(), "/Applications/Velko.app");
  ::setenv("PATH", saved.c_str(), 1);
  ::unsetenv("VELKO_OPEN_LOG");

  EXPECT_FALSE(detected.Err) << detected.Err.message();
  EXPECT_EQ(detected.Result.Vendor, "apple");
  EXPECT_GT(detected.Result.TotalMemoryBytes, 0);
  EXPECT_FALSE(detected.Result.Name.empty());
  EXPECT_FALSE(opened) << opened.message();
  EXPECT_EQ(testkit::TempDir::Read(dir / "open.log"), "/Applications/Velko.app\n");
}

}  // namespace
}  // namespace velko::probes
