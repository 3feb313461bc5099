// An update, a rollback and a launcher update killed at every step: at every
// instant the app and the launcher are a whole build, old or new, and the
// next run ends where an uninterrupted one would, with the previous build
// kept.
#include <gtest/gtest.h>
#include <functional>

#include "fixture.h"
#include "testkit/killable.h"
#include "platform/fallbacks.h"
#include "platform/swap.h"
#include "update/apply.h"

namespace velko::update {
namespace {

using namespace testing;

std::function<void()> exchangeSync;

// Runs op in a child process that stops at every step, download report and
// rename of the portable exchange; the kill-th stop kills it with SIGKILL
// (0: never). The number of stops.
int runChild(Suite& s, int kill, const std::function<Outcome(Updater&)>& op) {
  return testkit::RunKillable(kill, [&](const std::function<void()>& sync) {
    exchangeSync = sync;
    platform::SetExchangeStepHook([] { exchangeSync(); });
    Updater u = s.updater();
    u.downloads = std::make_shared<testkit::SyncedDownloads>(u.Fetcher, sync);
    u.stepHook = [&](Step) {
      sync();
      return core::Error();
    };
    return op(u).Err ? 1 : 0;
  });
}

// The version of the whole bundle in dir, or why there is none.
std::string wholeVersion(const std::string& root, const std::string& dir, const std::string& name) {
  if (auto err = wholeBundle(root, dir)) return "not whole: " + err.message();
  return testkit::TempDir::Read(dir + "/" + name + ".app/Contents/version");
}

// Each test runs once with the file system's own exchange and once with the
// three renames that stand in for it where there is none.
class Kill : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (!GetParam()) return;
    ::setenv("VELKO_TEST", "1", 1);
    ::setenv("VELKO_TEST_FORCE_FALLBACKS", "1", 1);
    ASSERT_TRUE(platform::ForceFallbacks());
  }
  void TearDown() override { ::unsetenv("VELKO_TEST_FORCE_FALLBACKS"); }
};

INSTANTIATE_TEST_SUITE_P(Exchange, Kill, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreeRenames" : "InOneStep"; });

// As wholeVersion; a cut between the three renames of the portable exchange
// may leave the final path empty for a moment, with the build whole at the
// aside name, where the next run finds it.
std::string wholeOrAside(const std::string& root, const std::string& dir, const std::string& name) {
  std::string v = wholeVersion(root, dir, name);
  if (v.starts_with("not whole") && exists(platform::Paths::AsideOf(dir))) {
    v = wholeVersion(root, platform::Paths::AsideOf(dir), name);
  }
  return v;
}

const auto apply = [](Updater& u) { return u.Apply(core::Background(), nullptr); };
const auto applyVelko = [](Updater& u) { return u.ApplyVelko(core::Background(), nullptr); };
const auto rollback = [](Updater& u) { return u.Rollback(core::Background()); };

TEST_P(Kill, AnAppUpdateKilledAnywhereLeavesAWholeBuildAndTheRetryKeepsThePreviousOne) {
  const int points = [] {
    Suite s;
    return runChild(s, 0, apply);
  }();
  ASSERT_GT(points, 4);
  for (int k = 1; k <= points; ++k) {
    SCOPED_TRACE(fmt::format("killed at stop {} of {}", k, points));
    Suite s;
    runChild(s, k, apply);
    const std::string now = wholeOrAside(s.root, s.root + "/mirevant", "Mirevant");
    EXPECT_TRUE(now == "1.0.0" || now == "2.0.0") << now;

    Outcome again = s.updater().Apply(core::Background(), nullptr);
    ASSERT_FALSE(again.Err) << again.Err.message();
    EXPECT_EQ(again.Status.State, kStateUpToDate);
    EXPECT_EQ(wholeVersion(s.root, s.root + "/mirevant", "Mirevant"), "2.0.0");
    EXPECT_EQ(wholeVersion(s.root, s.root + "/mirevant.previous", "Mirevant"), "1.0.0");
    EXPECT_FALSE(exists(s.root + "/.mirevant.swap"));
    EXPECT_EQ(s.Load().Mirevant.Version, "2.0.0");
    EXPECT_EQ(ReadRecord(s.root).Record.Version, "2.0.0");
    ASSERT_FALSE(s.updater().Rollback(core::Background()).Err);
    EXPECT_EQ(s.appVersion(), "1.0.0");
    EXPECT_EQ(s.Load().Mirevant.Version, "1.0.0");
  }
}

TEST_P(Kill, ARollbackKilledAnywhereLeavesAWholeBuildAndTheRetryEndsOnThePreviousOne) {
  auto updated = [] {
    auto s = std::make_unique<Suite>();
    EXPECT_FALSE(s->updater().Apply(core::Background(), nullptr).Err);
    return s;
  };
  const int points = runChild(*updated(), 0, rollback);
  ASSERT_GT(points, 1);
  for (int k = 1; k <= points; ++k) {
    SCOPED_TRACE(fmt::format("killed at stop {} of {}", k, points));
    auto s = updated();
    runChild(*s, k, rollback);
    const std::string now = wholeOrAside(s->root, s->root + "/mirevant", "Mirevant");
    EXPECT_TRUE(now == "1.0.0" || now == "2.0.0") << now;

    Outcome again = s->updater().Rollback(core::Background());
    EXPECT_TRUE(!again.Err || core::Is(again.Err, ErrNoPrevious)) << again.Err.message();
    EXPECT_EQ(s->appVersion(), "1.0.0");
    EXPECT_EQ(s->Load().Mirevant.Version, "1.0.0") << "velko.json follows the restored build";
    EXPECT_FALSE(exists(s->root + "/mirevant.previous"));
    EXPECT_FALSE(exists(s->root + "/.mirevant.swap"));
  }
}

TEST_P(Kill, ALauncherUpdateKilledAnywhereLeavesAWholeLauncherAndAWorkingUpdater) {
  const int points = [] {
    Suite s;
    withUpdater(s);
    return runChild(s, 0, applyVelko);
  }();
  ASSERT_GT(points, 4);
  for (int k = 1; k <= points; ++k) {
    SCOPED_TRACE(fmt::format("killed at stop {} of {}", k, points));
    Suite s;
    withUpdater(s);
    runChild(s, k, applyVelko);
    std::string updater = exists(platform::Paths{s.root}.Updater()) ? testkit::TempDir::Read(platform::Paths{s.root}.Updater()) : "";
    if (updater.empty() && exists(platform::Paths::AsideOf(platform::Paths{s.root}.Updater()))) {
      updater = testkit::TempDir::Read(platform::Paths::AsideOf(platform::Paths{s.root}.Updater()));
    }
    EXPECT_TRUE(updater == "old updater" || updater == "new updater") << updater;
    const std::string apps = fs::path(s.launcher).parent_path().string();
    std::string now = wholeVersion(s.root, apps, "Velko");
    if (now.starts_with("not whole") && exists(platform::Paths::AsideOf(s.launcher))) {
      // Cut between the three renames: the old bundle waits aside whole.
      now = testkit::TempDir::Read(platform::Paths::AsideOf(s.launcher) + "/Contents/version");
    }
    EXPECT_TRUE(now == "1.0.0" || now == "2.0.0") << now;

    Outcome again = s.updater().ApplyVelko(core::Background(), nullptr);
    ASSERT_FALSE(again.Err) << again.Err.message();
    EXPECT_EQ(again.Status.State, kStateUpToDate);
    EXPECT_EQ(s.launcherVersion(), "2.0.0");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/Velko.app.previous/Contents/version"), "1.0.0");
    EXPECT_EQ(s.Load().Velko->Version, "2.0.0");
    EXPECT_FALSE(exists(s.root + "/.velko.swap"));
    EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.Updater()), "new updater");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/updater.previous"), "old updater");
    EXPECT_FALSE(exists(s.root + "/velko/.updater.swap"));
  }
}

}  // namespace
}  // namespace velko::update
