// The macOS stand-ins in tools/macos, run as the updater runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "build_settings.h"
#include "platform/runner.h"
#include "test_paths.h"
#include "testkit/temp_dir.h"

namespace velko {
namespace {

// Each case runs a script from the source tree's tools/macos with the arguments the updater uses.
// codesign and spctl accept a bundle or a file inside it only when the bundle holds a team marker
// file.
TEST(MacStandIns, CodesignAndSpctlJudgeBundlesByTheirMarker) {
  testkit::TempDir t;
  const std::string good = t / "Good.app";
  const std::string bad = t / "Bad.app";
  // Only Good.app gets the marker; Bad.app and the loose file have none.
  t.Write("Good.app/Contents/_CodeSignature/team", std::string(build::kTeamID) + "\n");
  t.Write("Good.app/Contents/MacOS/Good", "#!/bin/sh\n");
  t.Write("Bad.app/Contents/MacOS/Bad", "#!/bin/sh\n");
  t.Write("loose/run", "#!/bin/sh\n");
  const std::string team = std::string("TeamIdentifier=") + build::kTeamID + "\n";

  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string err;     // "" for success
    std::string output;  // a substring, or the whole output when exact
    // When true, the whole output must equal output; otherwise output need only appear in it.
    bool exact;
  };
  // Expected exit statuses: 1 when codesign finds the code unsigned, 2 for an unknown option, and
  // 3 when spctl rejects, which also covers a bundle that does not exist.
  const std::vector<Case> cases = {
      {"codesign", {"-dv", good}, "", team, false},
      {"codesign", {"-dv", bad}, "", "TeamIdentifier=not set\n", false},
      {"codesign", {"--verify", "--deep", "--strict", good}, "", "", true},
      {"codesign", {"--verify", "--deep", "--strict", good + "/Contents/MacOS/Good"}, "", "", true},
      {"codesign", {"--verify", "--deep", "--strict", bad}, "exit status 1",
       bad + ": code object is not signed at all\n", true},
      {"codesign", {"--verify", "--deep", "--strict", t / "loose/run"}, "exit status 1",
       t / "loose/run" + ": code object is not signed at all\n", true},
      {"codesign", {"--bogus", good}, "exit status 2", "unrecognized option", false},
      {"spctl", {"--assess", "--type", "execute", good}, "", "", true},
      {"spctl", {"--assess", "--type", "execute", bad}, "exit status 3", bad + ": rejected\n", true},
      {"spctl", {"--assess", "--type", "execute", t / "missing.app"}, "exit status 3", "rejected", false},
  };
  platform::ExecRunner runner;
  for (const auto& c : cases) {
    auto r = runner.Run(core::Background(), VELKO_SOURCE_DIR "/tools/macos/" + c.tool, c.args);
    // Labels a failure by the tool with its first and last arguments.
    const std::string what = c.tool + " " + c.args.front() + " " + c.args.back();
    // An empty expected err means success, since a successful run's Err message is empty.
    EXPECT_EQ(r.Err.message(), c.err) << what << ": " << r.Output;
    if (c.exact) {
      EXPECT_EQ(r.Output, c.output) << what;
    } else {
      EXPECT_THAT(r.Output, ::testing::HasSubstr(c.output)) << what;
    }
  }
}

}  // namespace
}  // namespace velko
