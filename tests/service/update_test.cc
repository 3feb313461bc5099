// The service's update operations against a loopback server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "build_settings.h"
#include "config/store.h"
#include "core/sha256.h"
#include "manifest/signature.h"
#include "net/client.h"
#include "service/service.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_runner.h"
#include "testkit/http_server.h"
#include "testkit/minisign.h"
#include "testkit/temp_dir.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "platform/tree.h"
#include "update/apply.h"
#include "update/records.h"
#include "update/replacement.h"

namespace velko::service {
namespace {

namespace fs = std::filesystem;


// Mirevant and the launcher 1.0.0 installed; the server offers 2.0.0.
class UpdateOps : public ::testing::Test {
 protected:
  // SetUp builds a root holding the app and the launcher at 1.0.0. Both are recorded in velko.json
  // and in update records, and the server serves a 2.0.0 zip of each plus a manifest naming them.
  // The fake runner answers codesign with the build's team identifier. pgrep fails with exit
  // status 1, as it does when nothing matches, so no app process appears to be running.
  void SetUp() override {
    fs::create_directories(root_ / "mirevant/Mirevant.app");
    fs::create_directories(root_ / "Velko.app");
    config::Config c;
    c.Schema = 1;
    c.Root = root_.path();
    c.Mirevant = {"mirevant/Mirevant.app", "1.0.0"};
    c.Velko = config::Velko{"Velko.app", "1.0.0"};
    c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt};
    c.Models.Chat = "models/chat/base.gguf";
    c.Slots = "slots";
    c.Logs = "logs";
    c.Account.Offline = true;
    ASSERT_FALSE(config::Store(root_ / "velko.json").Save(c));
    // The recorded digest is of the text "old", so it differs from the digest of either served
    // zip.
    ASSERT_FALSE(update::WriteRecord(root_.path(), "u", core::SHA256Hex("old"), 1, "1.0.0"));
    ASSERT_FALSE(update::WriteVelkoRecord(root_.path(), "u", core::SHA256Hex("old"), 1, "1.0.0"));

    // The zips must exist before manifest() runs, because the manifest embeds their digests and
    // byte counts.
    app_ = zip("Mirevant");
    velko_ = zip("Velko");
    srv_.Serve("/Mirevant.zip", app_);
    srv_.Serve("/Velko.zip", velko_);
    srv_.Reply("/api/manifest/mirevant/latest", 200, manifest());
    // Calls are told apart by Name: codesign and pgrep get scripted answers, and any other call
    // gets a default-constructed RunResult.
    runner_->Otherwise([](const core::Context&, const testkit::FakeRunner::Call& c) {
      platform::RunResult r;
      if (c.Name == "codesign") r.Output = std::string("TeamIdentifier=") + build::kTeamID + "\n";
      if (c.Name == "pgrep") r.Err = core::Error("exit status 1");
      return r;
    });
  }

  // Builds an archive with the directory NAME.app/ holding one file, "new", containing 2.0.0.
  // Tests later look for NAME.app/new under the root to see that an update landed.
  std::string zip(const std::string& name) {
    testkit::ZipBuilder z;
    z.Dir(name + ".app/").File(name + ".app/new", "2.0.0");
    EXPECT_FALSE(z.WriteTo(tmp_ / (name + ".zip")));
    return testkit::TempDir::Read(tmp_ / (name + ".zip"));
  }

  // Renders one artifact object: the loopback URL, the SHA-256 hex of the bytes and their length.
  // A 120-byte zip, for example, yields "bytes": 120.
  std::string artifact(const std::string& path, const std::string& bytes) {
    return R"({"url": ")" + srv_.URL(path) + R"(", "sha256": ")" + core::SHA256Hex(bytes) + R"(", "bytes": )" +
           std::to_string(bytes.size()) + "}";
  }

  // Release 2.0.0 carries both zips, a required llama engine on port 8080 and, unless chatModel is
  // false, a required chat model at the same path as the config's Models.Chat. With false the
  // manifest names no chat model, and the plan refuses it.
  std::string manifest(bool chatModel = true) {
    const std::string engine = core::SHA256Hex("engine");
    const std::string chat = R"(,
        {"id": "chat", "kind": "model", "required": true, "version": "1",
         "url": "https://dl.example/base.gguf", "sha256": ")" + engine + R"(", "bytes": 3000,
         "path": "models/chat/base.gguf", "check": {"type": "file_exists"}, "without": "No chat model."})";
    return R"({"schema": 1, "product": "mirevant", "version": "2.0.0", "app": )" + artifact("/Mirevant.zip", app_) +
           R"(, "velko": )" + artifact("/Velko.zip", velko_) + R"(,
      "dependencies": [
        {"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080,
         "url": "https://dl.example/llama.tar.gz", "sha256": ")" + engine + R"(", "bytes": 2000,
         "path": "engines/llama/", "check": {"type": "file_exists"}, "without": "No chat."})" +
           (chatModel ? chat : "") + R"(],
      "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 8192, "parallel": 1, "cache_ram": 0}}})";
  }

  // Each service shares this root, server and runner_. Notes are collected into notes_, and dryRun
  // and keys pass straight into Options. SelfPath points at a two-byte file in tmp_.
  std::shared_ptr<Service> make(bool dryRun = false, std::optional<std::string> keys = std::nullopt) {
    Options o;
    o.OnNote = [this](const std::string& note) { notes_.push_back(note); };
    o.ReleaseKeys = std::move(keys);
    o.Root = root_.path();
    o.Server = srv_.URL();
    o.DryRun = dryRun;
    o.HTTP = std::make_shared<net::Client>();
    o.Runner = runner_;
    o.SelfPath = tmp_.Write("velko-installer", "#!");
    auto s = New(o);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  // tmp_ holds scratch files such as the zips and the self path; root_ is the installation root
  // the service manages.
  testkit::TempDir tmp_, root_;
  testkit::HttpServer srv_;
  // This runner is shared with every service from make, so tests can read Calls() afterwards.
  std::shared_ptr<testkit::FakeRunner> runner_ = std::make_shared<testkit::FakeRunner>();
  std::string app_, velko_;
  core::Context ctx_ = core::Background();
  std::vector<std::string> notes_;
};

// Each check fetches the manifest and reports update_available for its own app. The launcher's
// status also carries the digest of the served launcher zip.
TEST_F(UpdateOps, ChecksReportTheStateOfEachApp) {
  auto s = make();
  update::Outcome app = s->CheckUpdate(ctx_);
  ASSERT_FALSE(app.Err) << app.Err.message();
  EXPECT_EQ(app.Status.App, "mirevant");
  EXPECT_EQ(app.Status.State, "update_available");
  EXPECT_EQ(app.Status.AvailableVersion, "2.0.0");
  update::Outcome velko = s->CheckUpdateVelko(ctx_);
  EXPECT_EQ(velko.Status.App, "velko");
  EXPECT_EQ(velko.Status.State, "update_available");
  EXPECT_EQ(velko.Status.AvailableSHA256, core::SHA256Hex(velko_));
}

// All four operations fail on the fetch and pass its error through word for word. App and State
// stay empty, so no status is filled before the manifest arrives.
TEST_F(UpdateOps, AFetchErrorComesBackUnchangedWithAnEmptyStatus) {
  srv_.Reply("/api/manifest/mirevant/latest", 404, "no");
  auto s = make();
  for (const update::Outcome& out : {s->CheckUpdate(ctx_), s->Update(ctx_, 0, nullptr), s->CheckUpdateVelko(ctx_),
                                     s->UpdateVelko(ctx_, nullptr)}) {
    EXPECT_EQ(out.Err.message(), "manifest: server answered 404 Not Found");
    EXPECT_EQ(out.Status.App, "");
    EXPECT_EQ(out.Status.State, "");
  }
}

// Every operation returns the plan's error. Nothing was downloaded, no command ran, and the app
// tree is untouched, with no new file and no mirevant.previous.
TEST_F(UpdateOps, AReleaseWhoseConfigurationCannotBeBuiltIsRefusedBeforeAnythingMoves) {
  srv_.Reply("/api/manifest/mirevant/latest", 200, manifest(false));
  auto s = make();
  const std::string want = "plan: the manifest names no chat model";
  for (const update::Outcome& out : {s->CheckUpdate(ctx_), s->Update(ctx_, 0, nullptr), s->CheckUpdateVelko(ctx_),
                                     s->UpdateVelko(ctx_, nullptr)}) {
    EXPECT_EQ(out.Err.message(), want);
  }
  auto plan = s->BuildPlan(ctx_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), want);
  EXPECT_TRUE(srv_.RequestsTo("/Mirevant.zip").empty());
  EXPECT_TRUE(srv_.RequestsTo("/Velko.zip").empty());
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_FALSE(fs::exists(root_ / "mirevant/Mirevant.app/new"));
  EXPECT_FALSE(fs::exists(root_ / "mirevant.previous"));
}

// A dry run reports the same state a check would. It fetches no zip, runs no command and creates
// no mirevant.previous.
TEST_F(UpdateOps, ADryRunOnlyChecks) {
  auto s = make(true);
  update::Outcome app = s->Update(ctx_, 0, nullptr);
  update::Outcome velko = s->UpdateVelko(ctx_, nullptr);
  EXPECT_FALSE(app.Err);
  EXPECT_FALSE(velko.Err);
  EXPECT_EQ(app.Status.State, "update_available");
  EXPECT_EQ(velko.Status.State, "update_available");
  EXPECT_TRUE(srv_.RequestsTo("/Mirevant.zip").empty());
  EXPECT_TRUE(srv_.RequestsTo("/Velko.zip").empty());
  EXPECT_TRUE(runner_->Calls().empty());
  EXPECT_FALSE(fs::exists(root_ / "mirevant.previous"));
}

TEST_F(UpdateOps, UpdatesReportProgressAndTheNewState) {
  auto s = make();
  std::vector<download::Progress> seen;
  // The progress callback sees each event; the last one carries the update's ID and a Done count
  // equal to the zip's size in bytes.
  update::Outcome app = s->Update(ctx_, 0, [&](const download::Progress& p) { seen.push_back(p); });
  ASSERT_FALSE(app.Err) << app.Err.message();
  EXPECT_EQ(app.Status.State, "up_to_date");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().ID, "mirevant-update");
  EXPECT_EQ(seen.back().Done, static_cast<int64_t>(app_.size()));
  EXPECT_TRUE(fs::exists(root_ / "mirevant/Mirevant.app/new"));

  update::Outcome velko = s->UpdateVelko(ctx_, nullptr);
  ASSERT_FALSE(velko.Err) << velko.Err.message();
  EXPECT_EQ(velko.Status.State, "up_to_date");
  EXPECT_TRUE(fs::exists(root_ / "Velko.app/new")) << "a relative launcher path lies under the root";
}

TEST_F(UpdateOps, ALiveRunningProcessRefusesTheAppUpdate) {
  auto s = make();
  // This test process's own pid is alive, so passing it as the app's pid makes the update refuse
  // and name that pid.
  update::Outcome app = s->Update(ctx_, ::getpid(), nullptr);
  EXPECT_EQ(app.Err.message(), "update: Mirevant is running (pid " + std::to_string(::getpid()) + ")");
}

// With release keys: checks and dry runs only read the stored serial, an
// update raises it, and an older signature is then refused before anything
// is downloaded.
TEST_F(UpdateOps, SignedManifestsRaiseTheSerialOnlyWhenAnUpdateActs) {
  if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
  testkit::MinisignKey key;
  const std::string sigPath = "/api/manifest/mirevant/latest.minisig";
  const std::string store = root_ / "velko/.release-serials.json";
  // Replies with a signature over the current manifest whose trusted comment carries the channel,
  // the serial and an expiry 30 days (30 * 86400 seconds) from now. by picks a key other than the
  // default one.
  auto sign = [&](int serial, const testkit::MinisignKey* by = nullptr) {
    srv_.Reply(sigPath, 200,
               (by ? *by : key)
                   .Sign(manifest(), "channel=latest serial=" + std::to_string(serial) + " expires=" +
                                         manifest::FormatUTC({manifest::Now().Seconds + 30 * 86400, 0})));
  };
  sign(7);
  // Neither a dry run nor a real service writes the serial store through checks or plans. Only the
  // dry-run service calls Update, because a real Update is what raises the serial.
  for (bool dryRun : {true, false}) {
    auto s = make(dryRun, key.Public());
    EXPECT_FALSE(s->CheckUpdate(ctx_).Err);
    EXPECT_FALSE(s->CheckUpdateVelko(ctx_).Err);
    // The plan gets past the manifest (this runner fakes no machine probe).
    auto plan = s->BuildPlan(ctx_);
    // The plan may still stop at the GPU probe, since the runner scripts no answer for it; any
    // other failure means the signed manifest was refused.
    EXPECT_TRUE(plan || plan.error().message().starts_with("gpu: ")) << plan.error().message();
    if (dryRun) {
      EXPECT_FALSE(s->Update(ctx_, 0, nullptr).Err);
    }
    EXPECT_FALSE(fs::exists(store)) << (dryRun ? "dry run" : "checks and plans");
  }
  // The first real update accepts serial 7 and stores it.
  auto s = make(false, key.Public());
  update::Outcome app = s->Update(ctx_, 0, nullptr);
  ASSERT_FALSE(app.Err) << app.Err.message();
  ASSERT_TRUE(fs::exists(store));
  const std::string raised = testkit::TempDir::Read(store);
  EXPECT_NE(raised.find("7"), std::string::npos) << raised;

  // Serial 6 is older than the stored 7. Both the check and the update refuse it before any
  // launcher download, and the store keeps its contents.
  sign(6);
  const size_t downloads = srv_.RequestsTo("/Velko.zip").size();
  for (const update::Outcome& out : {s->CheckUpdate(ctx_), s->UpdateVelko(ctx_, nullptr)}) {
    EXPECT_EQ(out.Err.message(), "manifest signature: serial 6 is older than serial 7 already accepted (rollback refused)");
    EXPECT_EQ(out.Status.App, "");
  }
  EXPECT_EQ(srv_.RequestsTo("/Velko.zip").size(), downloads);
  EXPECT_EQ(testkit::TempDir::Read(store), raised);
  sign(7);
  // Only a strictly older serial is refused; an equal one passes.
  EXPECT_FALSE(s->UpdateVelko(ctx_, nullptr).Err) << "the same serial is accepted again";

  // During a key rotation the build trusts both keys: the channel keeps one
  // series, so the new key's older release stays out as well.
  testkit::MinisignKey next;
  // Release keys are joined with a comma. Both keys share one stored serial, so the new key cannot
  // go below 7 either.
  auto rotating = make(false, key.Public() + "," + next.Public());
  sign(6, &next);
  EXPECT_EQ(rotating->UpdateVelko(ctx_, nullptr).Err.message(),
            "manifest signature: serial 6 is older than serial 7 already accepted (rollback refused)");
  // The new key's serial 8 raises the store, after which the old key's 7 counts as a rollback.
  sign(8, &next);
  EXPECT_FALSE(rotating->UpdateVelko(ctx_, nullptr).Err);
  sign(7);
  EXPECT_EQ(rotating->CheckUpdate(ctx_).Err.message(),
            "manifest signature: serial 7 is older than serial 8 already accepted (rollback refused)");
}

// Every command that takes the root's lock recovers the root before anything
// else, and says once that it dropped a journal describing a build that is
// no longer there (an update cut after its exchange, then an install).
TEST_F(UpdateOps, EveryCommandThatTakesTheLockRecoversTheRootFirst) {
  // Uninstall returns a result whose error member is named err, unlike the update Outcomes.
  const std::function<core::Error(Service&)> commands[] = {
      [this](Service& s) { return s.Update(ctx_, 0, nullptr).Err; },
      [this](Service& s) { return s.UpdateVelko(ctx_, nullptr).Err; },
      [this](Service& s) { return s.Rollback(ctx_, 0).Err; },
      [this](Service& s) { return s.Uninstall(ctx_, false).err; },
  };
  const platform::Paths paths{root_.path()};
  for (size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(i);
    notes_.clear();
    // Each round stages a new app tree as the incoming build and then runs a replacement whose
    // hook fails once the move is done.
    tmp_.Write("cut/which", "2.0.0");
    fs::rename(tmp_ / "cut", paths.AppIncoming());
    update::Build build;
    build.Record = {"u", core::SHA256Hex("new"), 1, "2.0.0", ""};
    const update::Replacement cut(update::Item::App(root_.path()), [](update::Step step) {
      return step == update::Step::Moved ? core::Error("sync: input/output error") : core::Error();
    });
    // The sync failure after Step::Moved makes Update return ErrMovedNotFlushed and leaves its
    // journal and incoming tree behind, as a cut would.
    ASSERT_TRUE(core::Is(cut.Update(build), platform::ErrMovedNotFlushed));
    // An empty app tree then replaces the app directory through .partial, like a later install, so
    // the journal describes a build that is no longer there.
    fs::create_directories(root_ / ".partial/mirevant/Mirevant.app");
    ASSERT_FALSE(platform::ReplacePath(root_ / ".partial/mirevant", paths.MirevantDir()));

    auto s = make();
    const core::Error err = commands[i](*s);
    // Rollback may find nothing to roll back to, which surfaces as ErrNoPrevious; recovery must
    // have run in every case.
    EXPECT_TRUE(!err || core::Is(err, update::ErrNoPrevious)) << err.message();
    // Exactly one note names the dropped journal, and both the journal and the incoming tree are
    // gone.
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find(paths.AppJournal()), std::string::npos) << notes_[0];
    EXPECT_FALSE(fs::exists(paths.AppJournal()));
    EXPECT_FALSE(fs::exists(paths.AppIncoming()));
  }
}

// An update queued behind an uninstall finds no Mirevant: it refuses before
// it writes anything, the serial of the signed manifest it fetched included.
TEST_F(UpdateOps, AnUpdateOfARootWithoutMirevantWritesNothing) {
  if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
  testkit::MinisignKey key;
  srv_.Reply("/api/manifest/mirevant/latest.minisig", 200,
             key.Sign(manifest(), "channel=latest serial=7 expires=" +
                                                manifest::FormatUTC({manifest::Now().Seconds + 30 * 86400, 0})));
  auto s = make(false, key.Public());
  // The uninstall runs first and takes the app away before the update starts.
  ASSERT_FALSE(s->Uninstall(ctx_, true).err);
  // The listing is sorted so two walks of the same tree compare equal.
  const auto listing = [this] {
    std::vector<std::string> out;
    // The lock the update waits on is the one file any run that may change
    // the root makes.
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      if (e.path().filename() != ".velko.lock") out.push_back(e.path().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto before = listing();

  update::Outcome out = s->Update(ctx_, 0, nullptr);
  // The update fails on the missing velko.json and reports Mirevant as missing. The tree is
  // unchanged, so no serial store was written, and no zip was fetched and no command ran.
  EXPECT_TRUE(out.Err.message().starts_with("update: velko.json: ")) << out.Err.message();
  EXPECT_EQ(out.Status.State, "missing");
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(srv_.RequestsTo("/Mirevant.zip").empty());
  EXPECT_TRUE(runner_->Calls().empty());
}

// The updater carries the release's keys and fixes: with the launcher gone
// a check still tells of it and an update still brings it, while the run
// reports the launcher as missing.
TEST_F(UpdateOps, AMissingLauncherDoesNotHoldTheUpdaterBack) {
  const std::string updater = "#!/bin/sh\n";
  srv_.Serve("/updater", updater);
  std::string release = manifest();
  std::string build = artifact("/updater", updater);
  // build.size() - 1 is the index of the artifact's closing brace, so the version lands as its
  // last member.
  build.insert(build.size() - 1, R"(, "version": "9.9.9")");
  // The updater object goes in just before the "velko" key, making it a sibling member of the
  // manifest.
  release.insert(release.find(R"("velko": )"), R"("updater": )" + build + ", ");
  srv_.Reply("/api/manifest/mirevant/latest", 200, release);
  runner_->Otherwise([](const core::Context&, const testkit::FakeRunner::Call& c) {
    platform::RunResult r;
    // The staged updater answers its version query with 9.9.9, matching the manifest.
    if (c.Name.ends_with("/.updater.incoming")) r.Output = "velko-installer 9.9.9 (test)\n";
    if (c.Name == "pgrep") r.Err = core::Error("exit status 1");
    return r;
  });
  const platform::Paths paths{root_.path()};
  root_.Write("velko/updater", "old updater");
  // The launcher is removed while an older updater stays in place.
  fs::remove_all(root_ / "Velko.app");
  auto s = make();

  update::Outcome check = s->CheckUpdateVelko(ctx_);
  ASSERT_FALSE(check.Err) << check.Err.message();
  EXPECT_EQ(check.Status.State, "missing");
  // The check succeeds with state missing and says the updater in place will become 9.9.9.
  EXPECT_EQ(check.Status.Message, "no launcher at " + (root_ / "Velko.app") + "; the updater in place becomes 9.9.9");

  // The update fails for the missing launcher, but only after swapping the updater: the new one is
  // in place and the old one is kept as the previous.
  update::Outcome out = s->UpdateVelko(ctx_, nullptr);
  EXPECT_EQ(out.Err.message(), "update: no launcher at " + (root_ / "Velko.app"));
  EXPECT_EQ(out.Status.State, "missing");
  EXPECT_EQ(testkit::TempDir::Read(paths.Updater()), updater);
  EXPECT_EQ(testkit::TempDir::Read(paths.UpdaterPrevious()), "old updater");
  // Once the updater is at 9.9.9, the message drops the updater clause.
  EXPECT_EQ(s->CheckUpdateVelko(ctx_).Status.Message, "no launcher at " + (root_ / "Velko.app"));
}

// New parses the release keys up front and refuses text that is not a minisign public key, quoting
// it in the error.
TEST_F(UpdateOps, ReleaseKeysThatAreNotKeysStopTheService) {
  Options o;
  o.Server = srv_.URL();
  o.SelfPath = tmp_.Write("velko-installer", "#!");
  o.ReleaseKeys = "RWQnot-a-key";
  auto s = New(o);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "service: manifest: release key \"RWQnot-a-key\" is not a minisign public key");
}

}  // namespace
}  // namespace velko::service
