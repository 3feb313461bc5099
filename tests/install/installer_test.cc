/*
 * Tests Installer::Run end to end under a temporary root. FakeDownloads writes every artifact, a
 * fake runner answers codesign and --version, and the launcher goes to a temporary Applications
 * folder. InstallSetup::Arrange must run before Install. It sets the environment variable that
 * Restore clears and builds a five-row plan. Install runs the installer on the calling thread
 * while a reader thread turns each event into a show() string. The tests check the event sequence,
 * file modes, records and velko.json. They also cover a dry run, an admission failure, a failure
 * at each step leaving earlier installs as they were, cancellation, and the rules for placing the
 * updater.
 */
#include "install/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "config/store.h"
#include "fakes.h"
#include "plan/fixtures.h"
#include "testkit/fake_runner.h"
#include "testkit/temp_dir.h"
#include "core/sha256.h"
#include "update/records.h"
#include "update/updater.h"

namespace velko::install {
namespace {

namespace fs = std::filesystem;
using namespace plan::fixtures;
using testing::FakeDownloads;
using testkit::TempDir;

std::string show(const Event& e) {
  // Events print as id|label|done|total|F or -, then the skip reason and the error message if
  // present. Every expected event list is written in this form.
  std::string s = fmt::format("{}|{}|{}|{}|{}", e.ID, e.Label, e.Done, e.Total, e.Finished ? "F" : "-");
  if (!e.Skipped.empty()) s += "|" + e.Skipped;
  if (e.Err) s += "|err: " + e.Err.message();
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  // A missing path gives mode 0 instead of failing, so checks on modes and existence stay simple.
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// An install of a small plan under a temporary root: every download comes
// from FakeDownloads, codesign from a fake runner, the launcher goes to a
// temporary Applications folder and the updater copy is a bare file.
struct InstallSetup {
  TempDir tmp;
  // The test keeps the fake and the runner so it can read their recorded calls after the run.
  std::shared_ptr<FakeDownloads> fake = std::make_shared<FakeDownloads>();
  std::shared_ptr<testkit::FakeRunner> runner = std::make_shared<testkit::FakeRunner>();
  Installer inst;
  plan::Plan p;

  void Arrange() {
    ::setenv("VELKO_APPLICATIONS_DIR", (tmp / "Applications").c_str(), 1);
    inst.Paths.Root = tmp / "root";
    inst.Self = tmp.Write("bin/velko-installer", "#!self");
    inst.Server = "https://account.velko.example";
    inst.downloads = fake;
    inst.runner = runner;
    runner->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) { return platform::RunResult{}; });
    // The app and launcher archives each unpack to a bundle whose Info.plist holds "new". The
    // runtime archive unpacks to an executable run script.
    fake->archives["mirevant"] = testing::Bundle("Mirevant.app");
    fake->archives["velko"] = testing::Bundle("Velko.app");
    fake->archives["kokoro-runtime"] = [](const core::Context&, const std::string& d) {
      testing::WriteFile(d + "/run", "#!/bin/sh\n", 0755);
      return core::Error();
    };

    p.Paths = inst.Paths;
    p.Manifest = BaseManifest();
    auto llama = Dep("llama", "engine", "engines/llama/llama-server", 1000, true);
    auto chat = Dep("chat", "model", "models/chat.gguf", 2000, true);
    auto extra = Dep("extra", "model", "models/extra.bin", 3000, false);
    auto off = Dep("off", "model", "models/off.bin", 4000, false);
    auto kokoro = Dep("kokoro", "engine", "engines/kokoro/", 5000, false);
    kokoro.InstallOnUpdate = true;
    kokoro.Port = 8880;
    p.Manifest.Dependencies = {llama, chat, extra, kokoro, off};
    // chat is already present and off is not selected. Every other row is missing and selected.
    p.Rows = {MakeRow(llama, plan::StatusMissing, true), MakeRow(chat, plan::StatusPresent, true),
              MakeRow(extra, plan::StatusMissing, true), MakeRow(kokoro, plan::StatusMissing, true),
              MakeRow(off, plan::StatusMissing, false)};
    p.Machine.TotalMemoryBytes = 64 * GiB;
    p.Machine.FreeDiskBytes = 1000 * GiB;
  }
  void Restore() { ::unsetenv("VELKO_APPLICATIONS_DIR"); }

  // The runtime directory that the codesign line and the kokoro engine entry are expected to name.
  std::string kokoroDir() const { return "engines/kokoro/" + std::string(64, 'a'); }

  // Runs the install and collects its events.
  std::pair<core::Error, std::vector<std::string>> Install(const core::Context& ctx = core::Background()) {
    // Capacity is left at its default here.
    EventStream stream;
    std::vector<std::string> events;
    std::thread reader([&] {
      while (auto ev = stream.Receive()) events.push_back(show(*ev));
    });
    core::Error err = inst.Run(ctx, &stream, p);
    stream.Close();
    reader.join();
    return {err, events};
  }
};

struct InstallFixture : ::testing::Test, InstallSetup {
  void SetUp() override { Arrange(); }
  void TearDown() override { Restore(); }
};

TEST_F(InstallFixture, EventsAndFilesOfAWholeInstall) {
  // A partial save left by a kill. After the run it must be gone.
  tmp.Write("root/.velko-4242.json", "{\"schema\":");  // a save killed before its rename
  auto [err, events] = Install();
  ASSERT_FALSE(err) << err.message();
  // off is reported before kokoro, although it is listed after it. The app total 209715200 is 200
  // << 20 and the launcher total 5242880 is 5 << 20. velko.json is always the last event.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "llama|llama|1000|1000|-",
                        "llama|llama|1000|1000|F",
                        "chat|chat|2000|2000|F|already installed",
                        "extra|extra|3000|3000|-",
                        "extra|extra|3000|3000|F",
                        "off|off|0|0|F|turned off",
                        "kokoro|kokoro: preparing private runtime|0|0|-",
                        "kokoro-runtime|kokoro-runtime|5000|5000|-",
                        "kokoro|kokoro|0|0|F",
                        "mirevant|Mirevant|209715200|209715200|-",
                        "mirevant|Mirevant|209715200|209715200|F",
                        "velko|Velko|5242880|5242880|-",
                        "velko|Velko|5242880|5242880|F",
                        "updater|updater|0|0|F",
                        "velko.json|velko.json|0|0|F",
                    }));
  const std::string root = inst.Paths.Root;
  // The engine binary gets 0700, a model gets 0600, and the unselected row gets no file.
  EXPECT_EQ(modeOf(root + "/engines/llama/llama-server") & 07777, 0700u);
  EXPECT_EQ(modeOf(root + "/models/extra.bin") & 07777, 0600u);
  EXPECT_FALSE(fs::exists(root + "/models/off.bin"));
  for (auto dir : {"/slots", "/logs"}) EXPECT_EQ(modeOf(root + dir) & 07777, 0700u) << dir;
  EXPECT_EQ(modeOf(root) & 07777, 0755u) << "the root keeps the mode it had";
  EXPECT_FALSE(fs::exists(root + "/.partial"));
  EXPECT_FALSE(fs::exists(root + "/.velko-4242.json"));
  EXPECT_TRUE(fs::exists(tmp / "Applications/Velko.app/Contents/Info.plist"));
  EXPECT_EQ(TempDir::Read(root + "/velko/updater"), "#!self");
  // The only command run is the signature check of the runtime's run script.
  EXPECT_EQ(runner->Lines(), (std::vector<std::string>{"codesign --verify --deep --strict " + root + "/" +
                                                       kokoroDir() + "/run"}));

  auto app = update::ReadRecord(root);
  ASSERT_TRUE(app.ok);
  EXPECT_EQ(app.Record.SHA256, p.Manifest.App.SHA256);
  EXPECT_EQ(app.Record.Version, "2.4.0");
  auto launcher = update::ReadVelkoRecord(root);
  ASSERT_TRUE(launcher.ok);
  EXPECT_EQ(launcher.Record.Bytes, p.Manifest.Velko.Bytes);

  config::Loaded cfg = config::Store(root + "/velko.json").Load();
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_EQ(cfg.cfg.Mirevant.App, "mirevant/Mirevant.app");
  ASSERT_TRUE(cfg.cfg.Velko);
  EXPECT_EQ(cfg.cfg.Velko->App, tmp / "Applications/Velko.app");
  EXPECT_EQ(cfg.cfg.Account.Server, "https://account.velko.example");
  EXPECT_EQ(cfg.cfg.Engines["kokoro"].Binary, kokoroDir() + "/run");
  EXPECT_EQ(cfg.cfg.Engines["kokoro"].Port, 8880);
  EXPECT_EQ(cfg.cfg.Engines["llama"].Binary, "engines/llama/llama-server");

  // Again with every row present: the runtime is found complete.
  for (auto& row : p.Rows) row.Status = plan::StatusPresent;
  const size_t calls = fake->Calls().size();
  auto [again, events2] = Install();
  ASSERT_FALSE(again) << again.message();
  EXPECT_EQ(events2[0], "llama|llama|1000|1000|F|already installed");
  EXPECT_EQ(events2[3], "kokoro|kokoro|5000|5000|F|already installed");
  EXPECT_EQ(events2[5], "kokoro|kokoro: preparing private runtime|0|0|-");
  EXPECT_EQ(events2[6], "kokoro|kokoro|0|0|F");
  // Only the two apps are fetched again.
  auto all = fake->Calls();
  // Only the calls made after the first run are compared. Neither the runtime nor any row is
  // fetched again, and the runner count staying at 1 shows no second signature check.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(calls), all.end()),
            (std::vector<std::string>{"archive mirevant", "archive velko"}));
  EXPECT_EQ(runner->Lines().size(), 1u);
}

// A build kept from before an uninstall is no history of a new install; a
// reinstall over an installed app keeps the history it has.
TEST_F(InstallFixture, AFreshInstallStartsANewHistory) {
  const std::string root = inst.Paths.Root;
  // A kept build with no installed app beside it must be removed by a fresh install.
  tmp.Write("root/mirevant.previous/Mirevant.app/Contents/Info.plist", "from before the uninstall");
  auto [err, events] = Install();
  ASSERT_FALSE(err) << err.message();
  EXPECT_FALSE(fs::exists(root + "/mirevant.previous"));

  // After an install exists, a kept build survives the next install.
  tmp.Write("root/mirevant.previous/Mirevant.app/Contents/Info.plist", "kept by an update");
  auto [again, events2] = Install();
  ASSERT_FALSE(again) << again.message();
  EXPECT_TRUE(fs::exists(root + "/mirevant.previous"));

  // Half moved: the journal's recovery may need the kept build.
  fs::remove_all(root + "/mirevant");
  // The app is gone and a swap journal is left behind. Whatever this run returns, the kept build
  // must survive.
  tmp.Write("root/.mirevant.swap", "{}");
  auto [third, events3] = Install();
  EXPECT_TRUE(fs::exists(root + "/mirevant.previous"));
}

TEST_F(InstallFixture, DryRunWritesNothing) {
  inst.DryRun = true;
  auto [err, events] = Install();
  ASSERT_FALSE(err) << err.message();
  // A dry run reports every step as finished with done 0 and its full total. It downloads nothing,
  // runs nothing and creates no root.
  EXPECT_EQ(events, (std::vector<std::string>{
                        "llama|llama|0|1000|F|dry run",
                        "chat|chat|2000|2000|F|already installed",
                        "extra|extra|0|3000|F|dry run",
                        "kokoro|kokoro|0|5000|F|dry run",
                        "off|off|0|0|F|turned off",
                        "mirevant|Mirevant|0|209715200|F|dry run",
                        "velko|Velko|0|5242880|F|dry run",
                        "updater|updater|0|0|F|dry run",
                        "velko.json|velko.json|0|0|F|dry run",
                    }));
  EXPECT_FALSE(fs::exists(inst.Paths.Root));
  EXPECT_TRUE(fake->Calls().empty());
  EXPECT_TRUE(runner->Lines().empty());

  // A plan whose configuration does not validate fails in a dry run too.
  p.Rows[1].Kind = "tool";
  p.Rows[1].Path = "tools/chat";
  // The manifest dependency is made to match the changed row, so the plan stays consistent, yet
  // the built configuration fails to validate. The error arrives as a final velko.json event with
  // an empty label.
  p.Manifest.Dependencies[1] = p.Rows[1];
  auto [bad, badEvents] = Install();
  EXPECT_TRUE(bad);
  EXPECT_EQ(badEvents.back(), "velko.json||0|0|-|err: " + bad.message());
}

TEST_F(InstallFixture, AdmissionFailureSendsOnlyTheError) {
  // 1 GiB of memory fails admission. The error is then the only event and nothing is created.
  p.Machine.TotalMemoryBytes = 1 * GiB;
  auto [err, events] = Install();
  ASSERT_TRUE(err);
  EXPECT_EQ(events, (std::vector<std::string>{"velko.json||0|0|-|err: " + err.message()}));
  EXPECT_FALSE(fs::exists(inst.Paths.Root));
}

TEST_F(InstallFixture, AFailureAtEachStepEndsTheRun) {
  auto failing = [](const char* msg) {
    // Each recipe fails its download with msg.
    return [msg](const core::Context&, const std::string&) { return core::Error(msg); };
  };
  struct Case {
    const char* name;
    std::function<void(InstallSetup&)> arrange;
    std::string want;
    std::string lastGood;  // the last event before the error
  } cases[] = {
      {"row download", [&](InstallSetup& f) { f.fake->files["llama"] = failing("download: llama: boom"); },
       "download: llama: boom", ""},
      {"runtime", [&](InstallSetup& f) { f.fake->archives["kokoro-runtime"] = failing("download: rt"); },
       "download: rt", "kokoro|kokoro: preparing private runtime|0|0|-"},
      {"signature",
       [](InstallSetup& f) {
         f.runner->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) {
           return platform::RunResult{"", core::Error("exit status 1")};
         });
       },
       "update: runtime signature kokoro: exit status 1", "kokoro-runtime|kokoro-runtime|5000|5000|-"},
      {"app", [&](InstallSetup& f) { f.fake->archives["mirevant"] = failing("download: app"); },
       "download: app", "kokoro|kokoro|0|0|F"},
      {"app without a bundle",
       [](InstallSetup& f) {
         f.fake->archives["mirevant"] = [](const core::Context&, const std::string& d) {
           testing::WriteFile(d + "/README", "no app here");
           return core::Error();
         };
       },
       "", "mirevant|Mirevant|209715200|209715200|-"},
      {"launcher", [&](InstallSetup& f) { f.fake->archives["velko"] = failing("download: launcher"); },
       "download: launcher", "mirevant|Mirevant|209715200|209715200|F"},
      {"launcher of another name",
       [](InstallSetup& f) {
         testing::WriteFile(f.tmp / "Applications/Other.app/Contents/Info.plist", "the user's own");
         f.fake->archives["velko"] = testing::Bundle("Other.app");
       },
       "install: the launcher archive holds \"Other.app\", not Velko.app", "velko|Velko|5242880|5242880|-"},
      {"updater", [](InstallSetup& f) { f.inst.Self = f.tmp / "missing"; }, "", "velko|Velko|5242880|5242880|F"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallSetup f;
    f.Arrange();
    // What an earlier install left stays as it was.
    testing::WriteFile(f.inst.Paths.Root + "/mirevant/Mirevant.app/Contents/Info.plist", "installed before");
    c.arrange(f);
    auto [err, events] = f.Install();
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "velko.json||0|0|-|err: " + err.message());
    if (!c.lastGood.empty()) {
      ASSERT_GE(events.size(), 2u);
      EXPECT_EQ(events[events.size() - 2], c.lastGood);
    }
    EXPECT_FALSE(fs::exists(f.inst.Paths.Root + "/velko.json"));
    // Only the cases that fail after the app step find the new bundle ("new") in place. Every
    // earlier failure leaves the old bundle as it was.
    EXPECT_EQ(TempDir::Read(f.inst.Paths.Root + "/mirevant/Mirevant.app/Contents/Info.plist"),
              c.name == std::string("launcher") || c.name == std::string("updater") ||
                      c.name == std::string("launcher of another name")
                  ? "new"
                  : "installed before");
    if (c.name == std::string("launcher of another name")) {
      // A bundle of the wrong name must not overwrite the user's own app, and no Velko.app may
      // appear.
      EXPECT_EQ(TempDir::Read(f.tmp / "Applications/Other.app/Contents/Info.plist"), "the user's own");
      EXPECT_FALSE(fs::exists(f.tmp / "Applications/Velko.app"));
    }
    if (c.name == std::string("signature")) {
      // A runtime whose signature fails is not left in its final directory.
      EXPECT_FALSE(fs::exists(f.inst.Paths.Root + "/" + f.kokoroDir()));
    }
    f.Restore();
  }
}

TEST_F(InstallFixture, CancelDuringADownload) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The third row's download is where the user gives up.
  fake->files["extra"] = [c = cancel](const core::Context& ctx, const std::string&) {
    c();
    return ctx.Err();
  };
  auto [err, events] = Install(ctx);
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.message();
  EXPECT_EQ(events.back(), "velko.json||0|0|-|err: context canceled");
  EXPECT_TRUE(fs::exists(inst.Paths.Root + "/engines/llama/llama-server"));
  EXPECT_FALSE(fs::exists(inst.Paths.Root + "/velko.json"));
  // Calling cancel again has no effect on the result but releases the context.
  cancel();
}

TEST_F(InstallFixture, CancelledRunNeverWaitsOnAFullStream) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Capacity 1 with a reader that stops after one event. Run can return only if its sends give up
  // on cancellation, as EventStream::Send does.
  EventStream stream(1);
  // The reader takes one event, cancels and reads no more, as the wizard
  // does; the run must still come back.
  std::thread reader([&, c = cancel] {
    (void)stream.Receive();
    c();
  });
  core::Error err = inst.Run(ctx, &stream, p);
  reader.join();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.message();
  EXPECT_FALSE(fs::exists(inst.Paths.Root + "/velko.json"));
}

TEST_F(InstallFixture, NoStreamSameResult) {
  // Without a stream, the run succeeds or fails just as it does with one.
  EXPECT_FALSE(inst.Run(core::Background(), nullptr, p));
  p.Machine.TotalMemoryBytes = 1;
  EXPECT_TRUE(inst.Run(core::Background(), nullptr, p));
}

// An installer older than the updater in place leaves that one there: it
// may trust keys this program does not know. How new the one in place is,
// its record tells while the file is the build it names, and otherwise its
// own answer to --version.
TEST_F(InstallFixture, ThisProgramsCopyNeverReplacesANewerUpdater) {
  struct Case {
    const char* name;
    const char* recordVersion;  // nullptr: no record
    bool recordNamesTheFile;
    const char* says;           // its answer to --version; nullptr: none ever
    bool kept;
  };
  // When the record names the file in place, its version decides, whatever the program answers.
  // Otherwise the answer to --version decides, and only an answer naming velko-installer with a
  // newer version keeps the file.
  const Case cases[] = {
      {"newer by its record", "99.0.0", true, "", true},
      {"older by its record", "0.0.1", true, "velko-installer 99.0.0 (x)\n", false},
      {"a record of another file; newer by its answer", "0.0.1", false, "velko-installer 99.0.0 (x)\n", true},
      {"no record; newer by its answer", nullptr, false, "velko-installer 99.0.0 (x)\n", true},
      {"no record; older by its answer", nullptr, false, "velko-installer 0.0.1 (x)\n", false},
      {"no record; another program", nullptr, false, "something 99.0.0\n", false},
      {"no record; never answers", nullptr, false, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(inst.Paths.Root);
    tmp.Write("root/velko/updater", "the updater in place");
    if (c.recordVersion != nullptr) {
      // The record's hash is of the file's actual content only when recordNamesTheFile is set.
      // Otherwise it is the hash of "x".
      update::Record rec{"https://dl/updater", core::SHA256Hex(c.recordNamesTheFile ? "the updater in place" : "x"),
                         1, c.recordVersion, "t"};
      tmp.Write("root/velko/.installed-updater.json", update::encodeRecord(rec));
    }
    const std::string placed = inst.Paths.Root + "/velko/updater";
    runner->On(placed + " --version", [&](const core::Context& ctx, const testkit::FakeRunner::Call&) {
      // A program that never answers waits until its context ends. AnswerLimit bounds that wait to
      // 50 ms, after which the file is replaced.
      if (c.says == nullptr) return platform::RunResult{"", ctx.Wait()};
      return platform::RunResult{c.says};
    });
    inst.AnswerLimit = std::chrono::milliseconds(50);
    auto [err, events] = Install();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(TempDir::Read(placed), c.kept ? "the updater in place" : "#!self");
    // In every case the updater step finishes without a skip reason and comes just before
    // velko.json.
    EXPECT_EQ(events[events.size() - 2], "updater|updater|0|0|F");
  }
}

// The release's updater build goes in and stays: a later run of the
// installer neither puts its own copy over it nor takes a copy in its
// place for the release's build, and the check then finds it current.
TEST_F(InstallFixture, TheReleasesUpdaterIsPlacedAndStays) {
  manifest::UpdaterBuild build;
  // With no recipe for "updater-update", FakeDownloads writes "content of updater-update". That
  // text is 25 bytes and matches this hash.
  static_cast<manifest::Artifact&>(build) = {"https://dl/updater", core::SHA256Hex("content of updater-update"), 25};
  build.Version = "9.9.9";
  p.Manifest.Updater = build;
  const std::string placed = inst.Paths.Root + "/velko/updater";
  // The downloaded build is asked for its version at its incoming path and answers 9.9.9.
  runner->On(inst.Paths.Root + "/velko/.updater.incoming --version", "velko-installer 9.9.9 (t)\n");
  auto downloads = [&] {
    auto all = fake->Calls();
    return std::count(all.begin(), all.end(), "file updater-update");
  };

  struct Step {
    const char* name;
    std::string before;  // what is put at velko/updater first; "" for nothing
    long downloads;      // of the updater build, in all, after the run
  };
  // The counts add up across steps. The first install downloads the build. The second run finds it
  // in place and named by its record, so it downloads nothing. The third finds a file the record
  // does not name, so it fetches the build again.
  const Step steps[] = {
      {"a first install", "", 1},
      {"again, after the updater was updated", "", 1},
      {"over a copy of an installer that the record does not name", "#!self", 2},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.before.empty()) tmp.Write("root/velko/updater", step.before);
    auto [err, events] = Install();
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(TempDir::Read(placed), "content of updater-update");
    EXPECT_EQ(downloads(), step.downloads);
    // The placed build passes the updater check, and AddUpdaterState leaves an up-to-date status
    // as it is.
    EXPECT_TRUE(update::CheckUpdater(inst.Paths.Root, p.Manifest).Current);
    update::UpdateStatus status;
    status.State = update::kStateUpToDate;
    update::AddUpdaterState(status, inst.Paths.Root, p.Manifest);
    EXPECT_EQ(status.State, update::kStateUpToDate) << status.Message;
  }
}

}  // namespace
}  // namespace velko::install
