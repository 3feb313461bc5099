// Recovery at the start of every run that changes the root: whatever item an
// interrupted run left half moved, and whichever command comes next, the
// app, the launcher and the updater end whole, and no record or velko.json
// names a build that is not there.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "fixture.h"
#include "platform/fallbacks.h"
#include "platform/files.h"
#include "platform/swap.h"
#include "testkit/killable.h"
#include "update/apply.h"
#include "update/recovery.h"

namespace velko::update {
namespace {

using namespace testing;

std::string read(const std::string& path) { return exists(path) ? testkit::TempDir::Read(path) : ""; }

// Device and inode of what is at path, "" for nothing.
std::string inode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", st.st_dev, st.st_ino);
}

// The version of the whole bundle name.app in dir, or why there is none.
std::string wholeVersion(const std::string& root, const std::string& dir, const std::string& name) {
  if (auto err = wholeBundle(root, dir)) return "not whole: " + err.message();
  return testkit::TempDir::Read(dir + "/" + name + ".app/Contents/version");
}

std::string appsDir(const Suite& s) { return fs::path(s.launcher).parent_path().string(); }

// Every path under dir with its bytes (directories as "/").
std::map<std::string, std::string> tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().string()] = e.is_directory() ? "/" : testkit::TempDir::Read(e.path().string());
  }
  return out;
}

const auto apply = [](Updater& u) { return u.Apply(core::Background(), nullptr); };
const auto applyVelko = [](Updater& u) { return u.ApplyVelko(core::Background(), nullptr); };
const auto rollback = [](Updater& u) { return u.Rollback(core::Background()); };

// The exchange happens and its flush fails: the journal stays.
const auto failAfterTheMove = [](Step step) {
  return step == Step::Moved ? core::Error("sync: input/output error") : core::Error();
};

// The three items an update moves.
enum class Of { App, Launcher, Updater };

std::string name(Of item) {
  switch (item) {
    case Of::App: return "app";
    case Of::Launcher: return "launcher";
    case Of::Updater: return "updater";
  }
  return "";
}

Item itemOf(const Suite& s, Of item) {
  switch (item) {
    case Of::App: return Item::App(s.root);
    case Of::Launcher: return Item::Launcher(s.root, s.launcher);
    case Of::Updater: return Item::Updater(s.root);
  }
  return {};
}

std::function<void()> exchangeSync;

// Runs the update that moves item in a child process and kills it at the
// at-th rename of its three-rename exchange. The updater's own update runs
// with the launcher already current, so that its exchange is the only one.
void cutExchange(Suite& s, Of item, int at) {
  if (item == Of::Updater) s.m.Velko.SHA256 = ReadVelkoRecord(s.root).Record.SHA256;
  testkit::RunKillable(at, [&](const std::function<void()>& sync) {
    exchangeSync = sync;
    platform::SetExchangeStepHook([] { exchangeSync(); });
    Updater u = s.updater();
    return (item == Of::App ? apply(u) : applyVelko(u)).Err ? 1 : 0;
  });
}

// What every run that changes the root must leave: each item whole, named
// by velko.json and by its record where there is one, no journal, nothing
// set aside.
void expectWholeAndAgreeing(const Suite& s) {
  const platform::Paths paths{s.root};
  const std::string app = wholeVersion(s.root, paths.MirevantDir(), "Mirevant");
  EXPECT_TRUE(app == "1.0.0" || app == "2.0.0") << app;
  EXPECT_EQ(s.Load().Mirevant.Version, app);
  if (ReadResult rec = ReadRecord(s.root); rec.ok) {
    EXPECT_EQ(rec.Record.Version, app);
  }

  const std::string launcher = wholeVersion(s.root, appsDir(s), "Velko");
  EXPECT_TRUE(launcher == "1.0.0" || launcher == "2.0.0") << launcher;
  EXPECT_EQ(s.Load().Velko->Version, launcher);
  if (ReadResult rec = ReadVelkoRecord(s.root); rec.ok) {
    EXPECT_EQ(rec.Record.Version, launcher);
  }

  const std::string updater = read(paths.Updater());
  EXPECT_TRUE(updater == "old updater" || updater == "new updater") << updater;
  if (ReadResult rec = ReadRecordFile(paths.UpdaterRecord()); rec.ok) {
    EXPECT_EQ(rec.Record.Version == "9.9.9", updater == "new updater") << rec.Record.Version;
  }

  for (Of item : {Of::App, Of::Launcher, Of::Updater}) {
    SCOPED_TRACE(name(item));
    const Item it = itemOf(s, item);
    EXPECT_FALSE(exists(it.Journal));
    EXPECT_FALSE(exists(platform::Paths::AsideOf(it.Final)));
    EXPECT_FALSE(exists(it.Staging));
  }
}

class ThreeRenames : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VELKO_TEST", "1", 1);
    ::setenv("VELKO_TEST_FORCE_FALLBACKS", "1", 1);
    ASSERT_TRUE(platform::ForceFallbacks());
  }
  void TearDown() override { ::unsetenv("VELKO_TEST_FORCE_FALLBACKS"); }
};

// A kill at each rename of the exchange that stands in where the file
// system has none, of each item, followed by each command: not only the one
// that was cut finds the root whole again.
TEST_F(ThreeRenames, AnyCommandRecoversAnyItemCutAtAnyRename) {
  struct Next {
    const char* name;
    std::function<Outcome(Updater&)> run;
  } const next[] = {{"update mirevant", apply}, {"update velko", applyVelko}, {"rollback", rollback}};
  for (Of item : {Of::App, Of::Launcher, Of::Updater}) {
    for (int at = 1; at <= 3; ++at) {
      for (const Next& n : next) {
        SCOPED_TRACE(fmt::format("{} cut at rename {}, then {}", name(item), at, n.name));
        Suite s;
        withUpdater(s);
        cutExchange(s, item, at);
        const Item it = itemOf(s, item);
        // The cut left what the rename it stopped at leaves.
        ASSERT_EQ(exists(it.Final), at > 1);
        ASSERT_EQ(exists(platform::Paths::AsideOf(it.Final)), at < 3);
        ASSERT_TRUE(exists(it.Journal));

        Updater u = s.updater();
        Outcome out = n.run(u);
        EXPECT_TRUE(!out.Err || core::Is(out.Err, ErrNoPrevious)) << out.Err.message();
        expectWholeAndAgreeing(s);
      }
    }
  }
}

// The checks take no lock and move nothing: they tell that an interrupted
// update waits, in the status of the app it concerns.
TEST_F(ThreeRenames, AChecksTellsOfAnInterruptedUpdate) {
  for (Of item : {Of::App, Of::Launcher, Of::Updater}) {
    for (int at = 1; at <= 3; ++at) {
      SCOPED_TRACE(fmt::format("{} cut at rename {}", name(item), at));
      Suite s;
      withUpdater(s);
      cutExchange(s, item, at);
      UpdateStatus app = Check(s.root, s.m);
      UpdateStatus velko = CheckVelko(s.root, s.m);
      const UpdateStatus& told = item == Of::App ? app : velko;
      const UpdateStatus& untold = item == Of::App ? velko : app;
      EXPECT_NE(told.Message.find(kInterruptedNote), std::string::npos) << told.Message;
      EXPECT_EQ(untold.Message.find(kInterruptedNote), std::string::npos) << untold.Message;
      EXPECT_TRUE(exists(itemOf(s, item).Journal)) << "a check recovers nothing";
    }
  }
  Suite s;
  EXPECT_EQ(Check(s.root, s.m).Message, "");
  EXPECT_EQ(CheckVelko(s.root, s.m).Message, "");
}

// File calls that fail from the moment the file at target was renamed into
// place: the flush of its directory right after that (once), or every later
// write and flush as well (a device that keeps failing, a full disk).
struct FailAfterRename : platform::FileCalls {
  std::string target;
  int errnum = EIO;
  bool once = true;
  bool armed = false;
  bool spent = false;

  int Rename(const std::string& from, const std::string& to) override {
    const int r = platform::FileCalls::Rename(from, to);
    if (r == 0 && to == target && !spent) armed = true;
    return r;
  }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (armed && !once) {
      errno = errnum;
      return -1;
    }
    return platform::FileCalls::Write(fd, buf, n);
  }
  int Flush(int fd) override {
    if (armed && !once) {
      errno = errnum;
      return -1;
    }
    return platform::FileCalls::Flush(fd);
  }
  core::Error SyncDir(const std::string& dir) override {
    if (!armed) return platform::FileCalls::SyncDir(dir);
    if (once) {
      armed = false;
      spent = true;
    }
    return core::PathError("sync", dir, errnum);
  }
};

// A record written whole whose directory flush then fails is not the
// commit: the old build goes back and its record with it. Where the old
// bytes cannot be written again either, no record is better than one naming
// the undone build, and the journal stays until the next run has made sure.
TEST(Undo, ARecordThatFailsAfterItsRenameIsPutBack) {
  struct Fault {
    const char* name;
    int errnum;
    bool once;
  } const faults[] = {
      {"EIO on the flush", EIO, true}, {"EIO from then on", EIO, false}, {"a full disk", ENOSPC, false}};
  for (Of item : {Of::Launcher, Of::Updater}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(fmt::format("{}: {}", name(item), f.name));
      Suite s;
      withUpdater(s);
      const platform::Paths paths{s.root};
      s.tmp.Write("root/velko/.installed-updater.json", encodeRecord({"u", core::SHA256Hex("old"), 1, "1.0.0", "t"}));
      const Item it = itemOf(s, item);
      const std::string before = read(it.Record);
      const std::string config = read(paths.VelkoJSON());
      FailAfterRename calls;
      calls.target = it.Record;
      calls.errnum = f.errnum;
      calls.once = f.once;
      core::Error err;
      {
        platform::FileCallsOverride override(calls);
        Updater u = s.updater();
        err = item == Of::Updater ? u.ApplyUpdater(core::Background(), nullptr) : applyVelko(u).Err;
      }
      ASSERT_TRUE(err);
      // The updater does not wait on the launcher: it moves unless the
      // fault outlasts the launcher's update.
      const bool updaterMoved = item == Of::Launcher && f.once;
      EXPECT_EQ(read(paths.Updater()), updaterMoved ? "new updater" : "old updater");
      EXPECT_EQ(s.launcherVersion(), "1.0.0");
      if (f.once) {
        EXPECT_EQ(read(it.Record), before) << "the record is restored";
        EXPECT_EQ(read(paths.VelkoJSON()), config);
        EXPECT_FALSE(exists(it.Journal));
      } else if (exists(it.Record)) {
        EXPECT_EQ(read(it.Record), before) << "the record never names the undone build";
      }

      auto done = RecoverRoot(core::Background(), s.root, s.runner, 0);
      ASSERT_TRUE(done) << done.error().message();
      EXPECT_TRUE(done->Notes.empty());
      EXPECT_FALSE(exists(it.Journal));
      if (exists(it.Record)) {
        EXPECT_EQ(read(it.Record), before);
      }
      EXPECT_EQ(s.Load().Velko->Version, "1.0.0");
      EXPECT_EQ(CheckUpdater(s.root, s.m).Current, updaterMoved);

      Updater again = s.updater();
      ASSERT_FALSE(applyVelko(again).Err);
      EXPECT_EQ(read(paths.Updater()), "new updater");
      EXPECT_EQ(ReadRecordFile(paths.UpdaterRecord()).Record.Version, "9.9.9");
      EXPECT_EQ(s.launcherVersion(), "2.0.0");
      EXPECT_EQ(ReadVelkoRecord(s.root).Record.Version, "2.0.0");
    }
  }
}

// An update exchanged the app and was stopped before its commit; then an
// install put a new build in place without a journal. The journal now
// describes nothing on disk: it is dropped, said once, and changes nothing
// else, in its current form and in the one earlier builds wrote.
TEST(StaleJournal, IsDroppedUnderANewerInstall) {
  struct Next {
    const char* name;
    std::function<Outcome(Suite&)> run;
  } const next[] = {
      {"recovery", [](Suite& s) {
         auto done = RecoverRoot(core::Background(), s.root, s.runner, 0);
         EXPECT_TRUE(done) << done.error().message();
         if (done) {
           EXPECT_EQ(done->App, Recovered::DroppedStale);
           EXPECT_EQ(done->Notes.size(), 1u);
           if (!done->Notes.empty()) {
             EXPECT_NE(done->Notes[0].find(platform::Paths{s.root}.AppJournal()), std::string::npos) << done->Notes[0];
           }
         }
         return Outcome{};
       }},
      {"rollback", [](Suite& s) { Updater u = s.updater(); return rollback(u); }},
      {"update mirevant", [](Suite& s) { Updater u = s.updater(); return apply(u); }},
  };
  for (bool earlierJournal : {false, true}) {
    for (const Next& n : next) {
      SCOPED_TRACE(fmt::format("{} journal, then {}", earlierJournal ? "an earlier build's" : "this build's", n.name));
      Suite s;
      const platform::Paths paths{s.root};
      Updater cut = s.updater();
      cut.stepHook = failAfterTheMove;
      ASSERT_TRUE(core::Is(apply(cut).Err, platform::ErrMovedNotFlushed));
      ASSERT_TRUE(exists(paths.AppJournal()));
      if (earlierJournal) {
        std::string journal = read(paths.AppJournal());
        journal.erase(journal.rfind('\n', journal.size() - 2) + 1);
        s.tmp.Write("root/.mirevant.swap", journal);
      }
      // The install: a new tree in the app's place, its record, velko.json.
      writeBundle(s.tmp, "root/.partial/mirevant", "Mirevant", "2.0.0");
      ASSERT_FALSE(platform::ReplacePath(paths.AppInstallStaging(), paths.MirevantDir()));
      ASSERT_FALSE(WriteRecord(s.root, s.m.App.URL, s.m.App.SHA256, s.m.App.Bytes, "2.0.0"));
      auto c = s.config();
      c.Mirevant.Version = "2.0.0";
      s.Save(c);

      Outcome out = n.run(s);
      EXPECT_TRUE(!out.Err || core::Is(out.Err, ErrNoPrevious)) << out.Err.message();
      EXPECT_FALSE(exists(paths.AppJournal()));
      EXPECT_FALSE(exists(paths.AppIncoming()));
      EXPECT_EQ(s.appVersion(), "2.0.0");
      EXPECT_EQ(s.Load().Mirevant.Version, "2.0.0");
      EXPECT_EQ(ReadRecord(s.root).Record.SHA256, s.m.App.SHA256);
      const UpdateStatus now = Check(s.root, s.m);
      EXPECT_EQ(now.State, kStateUpToDate);
      EXPECT_EQ(now.InstalledVersion, "2.0.0");
      EXPECT_EQ(now.Message, "");
    }
  }
}

// A journal an earlier build wrote (six lines) about a move that is really
// on disk is still followed.
TEST(StaleJournal, AnEarlierBuildsJournalIsStillFollowed) {
  Suite s;
  const platform::Paths paths{s.root};
  Updater cut = s.updater();
  cut.stepHook = failAfterTheMove;
  ASSERT_TRUE(core::Is(apply(cut).Err, platform::ErrMovedNotFlushed));
  std::string journal = read(paths.AppJournal());
  journal.erase(journal.rfind('\n', journal.size() - 2) + 1);
  s.tmp.Write("root/.mirevant.swap", journal);
  ASSERT_EQ(std::count(journal.begin(), journal.end(), '\n'), 6);

  auto done = RecoverRoot(core::Background(), s.root, s.runner, 0);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->App, Recovered::UndidUpdate);
  EXPECT_EQ(s.appVersion(), "1.0.0");
  Updater again = s.updater();
  ASSERT_FALSE(apply(again).Err);
  EXPECT_EQ(s.appVersion(), "2.0.0");
  EXPECT_EQ(wholeVersion(s.root, paths.AppPrevious(), "Mirevant"), "1.0.0");
}

// A launcher exchanged but not committed, and started since: no command
// moves it, whatever else it recovers, until it no longer runs.
TEST(Running, NoCommandMovesARunningLauncher) {
  struct Next {
    const char* name;
    std::function<Outcome(Suite&)> run;
  } const next[] = {
      {"recovery", [](Suite& s) {
         auto done = RecoverRoot(core::Background(), s.root, s.runner, 0);
         EXPECT_TRUE(done) << done.error().message();
         return Outcome{};
       }},
      {"update mirevant", [](Suite& s) { Updater u = s.updater(); return apply(u); }},
      {"rollback", [](Suite& s) { Updater u = s.updater(); return rollback(u); }},
      {"update velko", [](Suite& s) { Updater u = s.updater(); return applyVelko(u); }},
  };
  for (const Next& n : next) {
    SCOPED_TRACE(n.name);
    Suite s;
    withUpdater(s);
    const platform::Paths paths{s.root};
    Updater cut = s.updater();
    cut.stepHook = failAfterTheMove;
    ASSERT_TRUE(core::Is(applyVelko(cut).Err, platform::ErrMovedNotFlushed));
    ASSERT_EQ(s.launcherVersion(), "2.0.0");
    s.runningBundle = s.launcher;
    const std::string running = inode(s.launcher);

    Outcome out = n.run(s);
    if (std::string_view(n.name) == "update velko") {
      EXPECT_TRUE(core::Is(out.Err, ErrRunning)) << out.Err.message();
      EXPECT_EQ(out.Err.message(), "update: Velko is running (pid 77)");
    } else {
      EXPECT_TRUE(!out.Err || core::Is(out.Err, ErrNoPrevious)) << out.Err.message();
    }
    EXPECT_EQ(inode(s.launcher), running);
    EXPECT_EQ(s.launcherVersion(), "2.0.0");
    EXPECT_TRUE(exists(paths.LauncherJournal()));
    EXPECT_EQ(read(paths.LauncherIncoming(s.launcher) + "/Contents/version"), "1.0.0");

    s.runningBundle.clear();
    Updater later = s.updater();
    ASSERT_FALSE(applyVelko(later).Err);
    expectWholeAndAgreeing(s);
    EXPECT_EQ(s.launcherVersion(), "2.0.0");
    EXPECT_EQ(read(paths.LauncherPrevious(s.launcher) + "/Contents/version"), "1.0.0");
  }
}

// An update of a root that holds no Mirevant (uninstalled, or without the
// velko.json that places it) refuses before it builds or writes anything.
TEST(Apply, ARootWithoutMirevantIsRefusedBeforeAnythingIsWritten) {
  const std::function<void(Suite&)> cases[] = {
      [](Suite& s) {
        fs::remove(s.root + "/velko.json");
        fs::remove_all(s.root + "/mirevant");
      },
      [](Suite& s) { fs::remove(s.root + "/velko.json"); },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i == 0 ? "uninstalled" : "no velko.json");
    Suite s;
    testkit::TarBuilder engine;
    engine.File("run", "#!/bin/sh\n", 0755);
    ASSERT_FALSE(engine.WriteGz(s.tmp / "engine.tar.gz"));
    manifest::Dependency rt;
    static_cast<manifest::Artifact&>(rt) = s.Serve("engine.tar.gz", testkit::TempDir::Read(s.tmp / "engine.tar.gz"));
    rt.ID = "whisper-server";
    rt.Kind = "engine";
    rt.Path = "engines/whisper/";
    rt.Port = 9000;
    rt.InstallOnUpdate = true;
    s.m.Dependencies = {rt};
    cases[i](s);
    const auto before = tree(s.root);

    Updater u = s.updater();
    Outcome out = apply(u);
    EXPECT_TRUE(out.Err.message().starts_with("update: velko.json: ")) << out.Err.message();
    EXPECT_EQ(out.Status.State, kStateMissing);
    EXPECT_TRUE(s.downloads->ids().empty());
    EXPECT_TRUE(s.runner->Calls().empty());
    EXPECT_EQ(tree(s.root), before);
  }
}

// What interrupted runs leave beside the items goes with the next run that
// changes the root, whichever it is.
TEST(Leftovers, GoWithTheNextRun) {
  const std::function<Outcome(Updater&)> next[] = {apply, applyVelko, rollback};
  for (const auto& run : next) {
    Suite s;
    const platform::Paths paths{s.root};
    const std::string leftovers[] = {
        paths.ConfigTemporary("123"),
        platform::Paths::Verified(platform::Paths::PartFile(paths.PartialDir(), kAppUpdateDownload)),
        platform::Paths::Verified(platform::Paths::PartFile(paths.PartialDir(), kLauncherUpdateDownload)),
        paths.AppIncoming() + "/Mirevant.app/Contents/version",
        paths.UpdaterIncoming(),
    };
    for (const std::string& l : leftovers) s.tmp.Write(fs::relative(l, s.tmp.path()).string(), "left");
    fs::create_directories(paths.LauncherStaging());

    Updater u = s.updater();
    Outcome out = run(u);
    EXPECT_TRUE(!out.Err || core::Is(out.Err, ErrNoPrevious)) << out.Err.message();
    for (const std::string& l : leftovers) EXPECT_FALSE(exists(l)) << l;
    EXPECT_FALSE(exists(paths.AppIncoming()));
    EXPECT_FALSE(exists(paths.LauncherStaging()));
  }
}

// A committed launcher update whose old bundle the next run keeps leaves no
// empty staging directory behind.
TEST(Leftovers, AFinishedLauncherUpdateLeavesNoStaging) {
  Suite s;
  const platform::Paths paths{s.root};
  Updater u = s.updater();
  u.stepHook = [](Step step) { return step == Step::KeepPrevious ? core::Error("injected") : core::Error(); };
  ASSERT_FALSE(applyVelko(u).Err);
  ASSERT_TRUE(exists(paths.LauncherJournal()));
  Updater next = s.updater();
  ASSERT_FALSE(apply(next).Err);
  EXPECT_FALSE(exists(paths.LauncherJournal()));
  EXPECT_FALSE(exists(paths.LauncherStaging()));
  EXPECT_EQ(read(paths.LauncherPrevious(s.launcher) + "/Contents/version"), "1.0.0");
}

}  // namespace
}  // namespace velko::update
