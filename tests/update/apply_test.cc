/*
 * Checks the update code. Apply replaces the Mirevant app, Rollback restores the kept previous
 * app, ApplyVelko replaces the Velko launcher and ApplyUpdater replaces the updater file. It also
 * checks the helpers processAlive, literalPattern, firstWord, Check, CheckVelko, CheckUpdater and
 * Replacement recovery. Each test builds a Suite whose installed builds are 1.0.0 and whose
 * manifest offers 2.0.0, then adjusts its pgrep output, Gatekeeper answer, signing team or
 * manifest before calling. A stepHook fails a chosen Step so the test can check what a failed run
 * leaves on disk: the old build with velko.json and the records unchanged, or a journal that the
 * next run finishes.
 */
#include <gtest/gtest.h>
#include <regex.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "download/fetcher.h"
#include "fixture.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "update/apply.h"
#include "update/replacement.h"

namespace velko::update {
namespace {

using namespace testing;

// Keeps only the tool names, in the order they were called, and drops their arguments.
std::vector<std::string> commands(const testkit::FakeRunner& r) {
  std::vector<std::string> names;
  for (const auto& c : r.Calls()) names.push_back(c.Name);
  return names;
}

// A process id that was just in use and now is not.
pid_t exitedPID() {
  // The child exits at once and is reaped by waitpid, so right after this the returned pid names
  // no live process.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

// Nothing of a failed update is left and the installed build is the old one.
void expectUntouched(const Suite& s) {
  // All three sources agree on the old build: the bundle's version file, velko.json and the
  // record's digest.
  EXPECT_EQ(s.appVersion(), "1.0.0");
  EXPECT_EQ(s.Load().Mirevant.Version, "1.0.0");
  EXPECT_EQ(ReadRecord(s.root).Record.SHA256, core::SHA256Hex("app 1"));
  EXPECT_FALSE(exists(s.root + "/.mirevant.incoming"));
  EXPECT_FALSE(exists(s.root + "/mirevant.previous"));
  EXPECT_FALSE(exists(s.root + "/.partial/mirevant-update.part.verified"));
}

// The release carries an engine runtime and a speech model, and both must be installed before the
// app itself is swapped.
TEST(Apply, RuntimesAndSpeechModelComeBeforeTheApp) {
  Suite s;
  // A runtime engine and the managed speech model that velko.json names.
  testkit::TarBuilder engine;
  // The runtime archive holds one executable script, which codesign checks later at its unpacked
  // path.
  engine.File("run", "#!/bin/sh\necho 2\n", 0755);
  ASSERT_FALSE(engine.WriteGz(s.tmp / "engine.tar.gz"));
  manifest::Dependency rt;
  // Serve fills in the Artifact part (URL, digest, size), and the cast lets the other Dependency
  // fields be set one by one.
  static_cast<manifest::Artifact&>(rt) = s.Serve("engine.tar.gz", testkit::TempDir::Read(s.tmp / "engine.tar.gz"));
  rt.ID = "whisper-server";
  rt.Kind = "engine";
  rt.Path = "engines/whisper/";
  rt.Port = 9000;
  rt.InstallOnUpdate = true;
  manifest::Dependency speech;
  static_cast<manifest::Artifact&>(speech) = s.Serve("base.bin", "speech model");
  speech.ID = "whisper-base";
  speech.Kind = "model";
  speech.Version = "base";
  // The model path holds its own digest, so after the update velko.json's Models.Speech must move
  // off the old path to this one.
  speech.Path = "models/whisper/" + speech.SHA256 + "/base.bin";
  speech.InstallOnUpdate = true;
  s.m.Dependencies = {rt, speech};
  auto c = s.config();
  c.Models.Speech = "models/whisper/old/base.bin";
  s.Save(c);

  Updater u = s.updater();
  Outcome out = u.Apply(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  // Downloads happen in this order: the runtime (its id with a "-runtime" suffix), then the model,
  // and the app archive last.
  EXPECT_EQ(s.downloads->ids(),
            (std::vector<std::string>{"whisper-server-runtime", "whisper-base", "mirevant-update"}));
  EXPECT_EQ(out.Status.State, kStateUpToDate);
  EXPECT_EQ(out.Status.InstalledVersion, "2.0.0");
  EXPECT_EQ(out.Status.InstalledSHA256, s.m.App.SHA256);

  EXPECT_EQ(s.appVersion(), "2.0.0");
  // The replaced 1.0.0 bundle is kept under mirevant.previous so that Rollback can use it.
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/mirevant.previous/Mirevant.app/Contents/version"), "1.0.0");
  const config::Config after = s.Load();
  EXPECT_EQ(after.Mirevant.App, "mirevant/Mirevant.app");
  EXPECT_EQ(after.Mirevant.Version, "2.0.0");
  EXPECT_EQ(after.Models.Speech, speech.Path);
  ASSERT_TRUE(after.Engines.count("whisper"));
  EXPECT_EQ(after.Engines.at("whisper").Port, 9000);
  // An engine that velko.json names but the release does not must stay in the config.
  EXPECT_TRUE(after.Engines.count("llama")) << "engines not in the release stay";
  EXPECT_EQ(ReadRecord(s.root).Record.Version, "2.0.0");
  EXPECT_FALSE(exists(s.root + "/.mirevant.incoming"));
  EXPECT_FALSE(exists(s.root + "/.partial/mirevant-update.part.verified"));
  // The new bundle was assessed where it was unpacked, before the swap.
  const std::string staged = s.root + "/.mirevant.incoming/Mirevant.app";
  const std::string engineRun = s.root + "/engines/whisper/" + rt.SHA256 + "/run";
  // pgrep first, to see if the app runs (with the path escaped by literalPattern). Then the
  // engine's codesign verify, then Gatekeeper's assessment and the signature display on the staged
  // bundle, all before the swap.
  EXPECT_EQ(s.runner->Lines(),
            (std::vector<std::string>{"pgrep -f " + literalPattern(s.root + "/mirevant/Mirevant.app"),
                                      "codesign --verify --deep --strict " + engineRun,
                                      "spctl --assess --type execute " + staged, "codesign -dv " + staged}));
}

TEST(Apply, AnUpToDateBuildIsLeftAloneEvenWhileRunning) {
  Suite s;
  // A record that matches the manifest's digest marks the build as current. Apply then calls no
  // tool, starts no download and makes no request, even though the pid it is given is alive.
  ASSERT_FALSE(WriteRecord(s.root, s.m.App.URL, s.m.App.SHA256, s.m.App.Bytes, "2.0.0"));
  Updater u = s.updater(::getpid());
  Outcome out = u.Apply(core::Background(), nullptr);
  EXPECT_FALSE(out.Err);
  EXPECT_EQ(out.Status.State, kStateUpToDate);
  EXPECT_TRUE(s.downloads->ids().empty());
  EXPECT_TRUE(s.runner->Calls().empty());
  EXPECT_TRUE(s.srv.RequestsTo("/Mirevant.zip").empty());
}

TEST(Apply, RefusesWhileMirevantRuns) {
  {
    Suite s;
    // Our own pid is alive, so Apply refuses. The status of the first check, update available,
    // still comes back with the error.
    Updater u = s.updater(::getpid());
    Outcome out = u.Apply(core::Background(), nullptr);
    EXPECT_TRUE(core::Is(out.Err, ErrRunning));
    EXPECT_EQ(out.Err.message(), fmt::format("update: Mirevant is running (pid {})", ::getpid()));
    EXPECT_EQ(out.Status.State, kStateUpdateAvailable) << "the first check comes with the refusal";
    EXPECT_TRUE(s.downloads->ids().empty());
    expectUntouched(s);
  }
  {
    SCOPED_TRACE("pgrep finds the bundle running");
    Suite s;
    // When pgrep prints several pids, the message names only the first.
    s.pgrep = "4242\n4243\n";
    Outcome out = s.updater().Apply(core::Background(), nullptr);
    EXPECT_TRUE(core::Is(out.Err, ErrRunning));
    EXPECT_EQ(out.Err.message(), "update: Mirevant is running (pid 4242)");
    expectUntouched(s);
  }
}

TEST(Apply, AnExitedProcessDoesNotRefuseButAnyPgrepOutputDoes) {
  {
    Suite s;
    // A pid that has already exited does not block the update, and it goes ahead to 2.0.0.
    Outcome out = s.updater(exitedPID()).Apply(core::Background(), nullptr);
    EXPECT_FALSE(out.Err) << out.Err.message();
    EXPECT_EQ(s.appVersion(), "2.0.0");
  }
  // pgrep speaks only when it finds a process or cannot look: either way
  // the app may be running.
  Suite s;
  // Even an error line from pgrep counts as running, and firstWord picks "pgrep:" as the pid
  // shown.
  s.pgrep = "pgrep: invalid character range\n";
  Outcome out = s.updater().Apply(core::Background(), nullptr);
  EXPECT_TRUE(core::Is(out.Err, ErrRunning));
  EXPECT_EQ(out.Err.message(), "update: Mirevant is running (pid pgrep:)");
  EXPECT_EQ(s.appVersion(), "1.0.0");
}

TEST(Apply, ABadBuildLeavesTheInstalledOneAlone) {
  // message is a prefix of the expected error, and sentinel, when set, must also match through
  // core::Is. "not a zip" checks only the "update: " prefix.
  struct Case {
    const char* name;
    std::function<void(Suite&)> prepare;
    std::string message;  // a prefix
    const core::Error* sentinel = nullptr;
  } cases[] = {
      {"digest mismatch", [](Suite& s) { s.m.App.SHA256 = core::SHA256Hex("something else"); },
       "download: checksum does not match the manifest", &download::ErrChecksum},
      {"no bundle in the archive",
       [](Suite& s) {
         testkit::ZipBuilder z;
         z.File("README", "no app here");
         // Publish serves a zip that holds no .app directory, so unpacking finds no bundle to
         // install.
         s.m.App = s.Publish("Mirevant.zip", z);
       },
       "download: the app archive contained no .app bundle"},
      {"not a zip", [](Suite& s) { s.m.App = s.Serve("Mirevant.zip", "this is not an archive"); }, "update: "},
      {"rejected by Gatekeeper", [](Suite& s) { s.gatekeeper = false; },
       "update: the new build is not accepted by Gatekeeper: /"},
      {"another team", [](Suite& s) { s.team = "OTHERTEAM1"; },
       "update: the new build is not signed by Velko (team OTHERTEAM1)"},
      {"no team", [](Suite& s) { s.team = ""; }, "update: the new build is not signed by Velko (team none)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    c.prepare(s);
    Outcome out = s.updater().Apply(core::Background(), nullptr);
    ASSERT_TRUE(out.Err);
    EXPECT_TRUE(out.Err.message().starts_with(c.message)) << out.Err.message();
    if (c.sentinel) {
      EXPECT_TRUE(core::Is(out.Err, *c.sentinel));
    }
    // Each failure comes after the check, so the status stays update available and expectUntouched
    // confirms nothing was swapped or left behind.
    EXPECT_EQ(out.Status.State, kStateUpdateAvailable);
    expectUntouched(s);
  }
}

TEST(Apply, AFailedExchangeOrRecordPutsTheOldBuildBack) {
  // A failure at the exchange moves nothing; one after it (velko.json saved,
  // the record not written, as on a full disk) puts the old build back in
  // one step with velko.json as it was, and a retry keeps the true previous
  // build.
  struct Case {
    const char* name;
    std::function<void(Suite&, Updater&)> prepare;
    std::string message;
  } cases[] = {
      {"exchange fails",
       [](Suite&, Updater& u) {
         // Returning a non-empty error at one Step makes Apply fail exactly there and run its undo
         // path.
         u.stepHook = [](Step step) {
           return step == Step::Exchange ? core::Error("injected failure") : core::Error();
         };
       },
       "injected failure"},
      {"record cannot be written",
       [](Suite& s, Updater& u) {
         // The new build's own tree holds a directory where the record goes.
         s.m.App = s.Publish("Mirevant.zip", bundleZip("Mirevant", "2.0.0").File(".installed.json/x", "in the way"));
         u.Manifest = s.m;
       },
       "rename "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    const std::string config = testkit::TempDir::Read(s.root + "/velko.json");
    Updater u = s.updater();
    c.prepare(s, u);
    Outcome out = u.Apply(core::Background(), nullptr);
    EXPECT_TRUE(out.Err.message().starts_with(c.message)) << out.Err.message();
    expectUntouched(s);
    // velko.json must match byte for byte, not only in the version it names.
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko.json"), config);
    EXPECT_FALSE(exists(s.root + "/.mirevant.swap"));

    // The retry updates and keeps 1.0.0 as the previous build.
    s.m.App = s.Publish("Mirevant.zip", bundleZip("Mirevant", "2.0.0"));
    Updater again = s.updater();
    ASSERT_FALSE(again.Apply(core::Background(), nullptr).Err);
    EXPECT_EQ(s.appVersion(), "2.0.0");
    // Rolling back to 1.0.0 shows that the retry kept the real old build as previous, not anything
    // left from the failed run.
    ASSERT_FALSE(again.Rollback(core::Background()).Err);
    EXPECT_EQ(s.appVersion(), "1.0.0");
  }
}

TEST(Rollback, PutsThePreviousBuildBackOnce) {
  Suite s;
  // With no previous build, Rollback fails with ErrNoPrevious and reports the app as missing.
  Outcome none = s.updater().Rollback(core::Background());
  EXPECT_TRUE(core::Is(none.Err, ErrNoPrevious));
  EXPECT_EQ(none.Err.message(), "update: there is no previous build to roll back to");
  EXPECT_EQ(none.Status.App, "mirevant");
  EXPECT_EQ(none.Status.State, kStateMissing);

  ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
  Outcome back = s.updater().Rollback(core::Background());
  ASSERT_FALSE(back.Err) << back.Err.message();
  EXPECT_EQ(back.Status.State, kStateInstalled);
  EXPECT_EQ(back.Status.InstalledVersion, "1.0.0") << "velko.json names the restored build";
  EXPECT_EQ(s.Load().Mirevant.Version, "1.0.0");
  EXPECT_EQ(s.appVersion(), "1.0.0");
  // After the rollback the app record is gone, since it described the build that was removed. No
  // mirevant.replaced, previous or journal is left either.
  EXPECT_FALSE(exists(platform::Paths{s.root}.AppRecord()));
  EXPECT_FALSE(exists(s.root + "/mirevant.replaced"));
  EXPECT_FALSE(exists(s.root + "/mirevant.previous"));
  EXPECT_FALSE(exists(s.root + "/.mirevant.swap"));
  // A second rollback finds nothing left to restore.
  EXPECT_TRUE(core::Is(s.updater().Rollback(core::Background()).Err, ErrNoPrevious));
}

TEST(Rollback, ADamagedPreviousBuildMovesNothing) {
  struct Case {
    const char* name;
    std::function<void(const std::string& previous)> damage;
    std::string reason;  // the message after the sentinel's, a prefix
  } cases[] = {
      {"empty", [](const std::string& p) { fs::remove_all(p); fs::create_directory(p); },
       ": download: the app archive contained no .app bundle"},
      {"a plain file", [](const std::string& p) { fs::remove_all(p); std::ofstream(p) << "x"; },
       ": "},
      {"no Info.plist", [](const std::string& p) { fs::remove(p + "/Mirevant.app/Contents/Info.plist"); },
       ": "},
      {"no executable", [](const std::string& p) { fs::remove(p + "/Mirevant.app/Contents/MacOS/Mirevant"); },
       ": "},
      {"executable not executable",
       [](const std::string& p) { fs::permissions(p + "/Mirevant.app/Contents/MacOS/Mirevant", fs::perms::owner_read); },
       ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
    const std::string previous = s.root + "/mirevant.previous";
    c.damage(previous);
    std::error_code ec;
    // The file type is taken after the damage, so the check below proves Rollback neither moved
    // nor removed whatever is there.
    const auto kind = fs::symlink_status(previous, ec).type();
    Outcome out = s.updater().Rollback(core::Background());
    EXPECT_TRUE(core::Is(out.Err, ErrNoPrevious)) << out.Err.message();
    EXPECT_TRUE(out.Err.message().starts_with(std::string(ErrNoPrevious.message()) + c.reason)) << out.Err.message();
    EXPECT_EQ(s.appVersion(), "2.0.0");
    EXPECT_EQ(ReadRecord(s.root).Record.SHA256, s.m.App.SHA256);
    EXPECT_EQ(fs::symlink_status(previous, ec).type(), kind);
  }
}

TEST(Rollback, IsRefusedWhileMirevantRuns) {
  for (bool byPgrep : {false, true}) {
    SCOPED_TRACE(byPgrep ? "pgrep finds the bundle" : "the running pid lives");
    Suite s;
    ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
    if (byPgrep) s.pgrep = "4242\n";
    // The pgrep case passes pid 0, which processAlive treats as not alive, so only the pgrep
    // output refuses.
    Outcome out = s.updater(byPgrep ? 0 : ::getpid()).Rollback(core::Background());
    EXPECT_TRUE(core::Is(out.Err, ErrRunning)) << out.Err.message();
    EXPECT_EQ(s.appVersion(), "2.0.0");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/mirevant.previous/Mirevant.app/Contents/version"), "1.0.0");
  }
}

TEST(ProcessAlive, ALiveProcessOfAnyOwnerCounts) {
  EXPECT_TRUE(processAlive(::getpid()));
  // init belongs to root: a user other than root is refused the signal.
  EXPECT_TRUE(processAlive(1));
  EXPECT_FALSE(processAlive(exitedPID()));
  // Zero and negative pids never count as alive.
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(-1));
  // A value beyond the pid range would become 1 if cut to 32 bits, so it must be reported as not
  // alive.
  EXPECT_FALSE(processAlive((int64_t{1} << 32) + 1)) << "would wrap to init";
}

TEST(LiteralPattern, MatchesThePathAndNothingElse) {
  // Each path holds regex special characters. The pattern must match the path inside a longer
  // pgrep -f command line and fail when a single character changes.
  const std::string paths[] = {"/Users/a.b/Mirevant.app", "/tmp/c++ (copy)/[x]/Mirevant.app",
                               "/a\\b/^$|?*{1}/Mirevant.app"};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    regex_t re;
    ASSERT_EQ(::regcomp(&re, literalPattern(p).c_str(), REG_EXTENDED | REG_NOSUB), 0);
    EXPECT_EQ(::regexec(&re, ("/usr/bin/run " + p + "/Contents/MacOS/Mirevant").c_str(), 0, nullptr, 0), 0);
    std::string other = p;
    // Replaces the character after the second slash. For "/Users/a.b/Mirevant.app" the slash is at
    // index 6, so 'a' at index 7 becomes 'Z'.
    other[other.find('/', 1) + 1] = 'Z';
    EXPECT_NE(::regexec(&re, other.c_str(), 0, nullptr, 0), 0);
    ::regfree(&re);
  }
  // Each special character is escaped with a backslash.
  EXPECT_EQ(literalPattern("/a.b"), "/a\\.b");
}

TEST(FirstWord, IsWhatPgrepSaidFirst) {
  struct {
    const char* output;
    const char* word;
  } cases[] = {{"4242\n", "4242"}, {"  17 99\n", "17"}, {"", ""}, {" \n\t", ""}, {"pgrep: invalid regex\n", "pgrep:"},
               {"12abc", "12abc"}};
  // Leading whitespace is skipped. The word runs to the next whitespace or the end, and empty or
  // blank output gives "".
  for (const auto& c : cases) EXPECT_EQ(firstWord(c.output), c.word) << c.output;
}

TEST(ApplyVelko, SwapsTheBundleAndKeepsThePreviousOne) {
  Suite s;
  // Launcher update: Velko.app is swapped, the old bundle is kept as Velko.app.previous under the
  // velko directory, and only pgrep, spctl and codesign run, since there is no engine.
  Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.Status.App, "velko");
  EXPECT_EQ(out.Status.State, kStateUpToDate);
  EXPECT_EQ(s.launcherVersion(), "2.0.0");
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/Velko.app.previous/Contents/version"), "1.0.0");
  EXPECT_EQ(s.Load().Velko->Version, "2.0.0");
  EXPECT_EQ(ReadVelkoRecord(s.root).Record.SHA256, s.m.Velko.SHA256);
  EXPECT_FALSE(exists(s.root + "/.velko.incoming"));
  EXPECT_FALSE(exists(s.root + "/.partial/velko-update.part.verified"));
  EXPECT_EQ(s.runner->Lines().front(), "pgrep -f " + literalPattern(s.launcher)) << "never under a running launcher";
  EXPECT_EQ(commands(*s.runner), (std::vector<std::string>{"pgrep", "spctl", "codesign"}));
}

TEST(ApplyVelko, AFailureAfterTheExchangePutsTheOldBundleBack) {
  // A failure at either step leaves the launcher, velko.json and the launcher record byte for byte
  // as they were, with no previous, staging or journal left.
  for (Step at : {Step::Exchange, Step::Record}) {
    SCOPED_TRACE(StepName(at));
    Suite s;
    const std::string config = testkit::TempDir::Read(s.root + "/velko.json");
    const std::string record = testkit::TempDir::Read(platform::Paths{s.root}.LauncherRecord());
    Updater u = s.updater();
    u.stepHook = [at](Step step) { return step == at ? core::Error("injected failure") : core::Error(); };
    Outcome out = u.ApplyVelko(core::Background(), nullptr);
    EXPECT_EQ(out.Err.message(), "injected failure");
    EXPECT_EQ(s.launcherVersion(), "1.0.0");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko.json"), config);
    EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.LauncherRecord()), record);
    EXPECT_FALSE(exists(s.root + "/velko/Velko.app.previous"));
    EXPECT_FALSE(exists(s.root + "/.velko.incoming"));
    EXPECT_FALSE(exists(s.root + "/.velko.swap"));
  }
}

TEST(ApplyVelko, KeepsThePreviousBundleEvenWithoutAVelkoDirectory) {
  Suite s;
  // The velko directory is gone before the update, yet the previous bundle must still end up under
  // it.
  fs::remove_all(s.root + "/velko");
  Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/Velko.app.previous/Contents/version"), "1.0.0");
}

TEST(ApplyVelko, ABadOrMissingLauncherLeavesTheInstalledOneAlone) {
  struct Case {
    const char* name;
    std::function<void(Suite&)> prepare;
    std::string message;
    const char* state;
  } cases[] = {
      {"no launcher section",
       [](Suite& s) {
         auto c = s.config();
         c.Velko.reset();
         s.Save(c);
       },
       "update: velko.json names no launcher", kStateMissing},
      {"no digest", [](Suite& s) { s.m.Velko = {}; }, "", kStateUpToDate},
      {"foreign team", [](Suite& s) { s.team = "OTHERTEAM1"; },
       "update: the new build is not signed by Velko (team OTHERTEAM1)", kStateUpdateAvailable},
      {"rejected by Gatekeeper", [](Suite& s) { s.gatekeeper = false; },
       "update: the new build is not accepted by Gatekeeper: *", kStateUpdateAvailable},
      {"digest mismatch", [](Suite& s) { s.m.Velko.SHA256 = core::SHA256Hex("other"); },
       "download: checksum does not match the manifest*", kStateUpdateAvailable},
      {"no bundle in the archive",
       [](Suite& s) {
         testkit::ZipBuilder z;
         z.File("README", "no app here");
         s.m.Velko = s.Publish("Velko.zip", z);
       },
       "download: the app archive contained no .app bundle", kStateUpdateAvailable},
      {"another bundle's name",
       [](Suite& s) {
         // A user's own Other.app sits next to the launcher, and the archive that holds Other.app
         // must be refused without writing into it.
         fs::create_directories(fs::path(s.launcher).parent_path() / "Other.app");
         s.m.Velko = s.Publish("Velko.zip", bundleZip("Other", "2.0.0"));
       },
       "update: the launcher archive holds \"Other.app\", not Velko.app", kStateUpdateAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    c.prepare(s);
    const std::string apps = fs::path(s.launcher).parent_path().string();
    const bool other = exists(apps + "/Other.app");
    Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
    if (other) {
      EXPECT_TRUE(fs::is_empty(apps + "/Other.app")) << "the user's own app is untouched";
    }
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(out.Err.message().starts_with(c.message.substr(0, c.message.size() - 1))) << out.Err.message();
    } else {
      EXPECT_EQ(out.Err.message(), c.message);
    }
    EXPECT_EQ(out.Status.State, c.state);
    EXPECT_EQ(s.launcherVersion(), "1.0.0");
    EXPECT_FALSE(exists(s.root + "/velko/Velko.app.previous"));
    EXPECT_FALSE(exists(s.root + "/.velko.incoming"));
    // The launcher record must still name the 1.0.0 build in every case.
    EXPECT_EQ(ReadVelkoRecord(s.root).Record.SHA256, core::SHA256Hex("velko 1"));
    // Downloads are checked only for failures found before the fetch. In the update-available
    // cases the fetch itself may already have happened.
    if (c.state != std::string(kStateUpdateAvailable)) {
      EXPECT_TRUE(s.downloads->ids().empty());
    }
  }
}

TEST(Rollback, ARequiredUpdateIsRequiredAgainAfterARollback) {
  Suite s;
  ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
  ASSERT_FALSE(s.updater().Rollback(core::Background()).Err);
  manifest::Manifest next = s.m;
  next.Version = "3.0.0";
  next.MinVersion = "1.5.0";
  // After a rollback to 1.0.0, a manifest with minimum 1.5.0 marks the update required again,
  // because Check goes by the build now installed.
  const UpdateStatus st = Check(s.root, next);
  EXPECT_EQ(st.InstalledVersion, "1.0.0");
  EXPECT_TRUE(st.Required) << "1.0.0 is below the minimum once it is back";
}

// The state every run must leave: the app and velko.json name one build, the
// record (when there is one) names it too, and no journal or staging waits.
void expectAgreeing(const Suite& s, const std::string& version) {
  EXPECT_EQ(s.appVersion(), version);
  EXPECT_EQ(s.Load().Mirevant.Version, version);
  ReadResult rec = ReadRecord(s.root);
  // The record is checked only when one can be read. After a rollback there is none.
  if (rec.ok) {
    EXPECT_EQ(rec.Record.Version, version);
  }
  EXPECT_FALSE(exists(s.root + "/.mirevant.swap"));
  EXPECT_FALSE(exists(s.root + "/.mirevant.incoming"));
}

TEST(Moves, AFailingFlushAfterAnExchangeKeepsTheJournalAndTheNextRunEndsTheMove) {
  // The Moved step fails after the exchange, the way a failed flush would, so the error wraps
  // ErrMovedNotFlushed and the journal is kept.
  const auto failAfterExchange = [](Step step) {
    return step == Step::Moved ? core::Error("sync: input/output error") : core::Error();
  };
  {
    SCOPED_TRACE("app update");
    Suite s;
    Updater u = s.updater();
    u.stepHook = failAfterExchange;
    Outcome out = u.Apply(core::Background(), nullptr);
    EXPECT_TRUE(core::Is(out.Err, platform::ErrMovedNotFlushed)) << out.Err.message();
    EXPECT_TRUE(exists(s.root + "/.mirevant.swap")) << "the journal stays";
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/.mirevant.incoming/Mirevant.app/Contents/version"), "1.0.0")
        << "the old build waits under the staging name";
    // A plain second run reads the journal, finishes the move and leaves 1.0.0 as the previous
    // build.
    Outcome again = s.updater().Apply(core::Background(), nullptr);
    ASSERT_FALSE(again.Err) << again.Err.message();
    expectAgreeing(s, "2.0.0");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/mirevant.previous/Mirevant.app/Contents/version"), "1.0.0");
  }
  {
    SCOPED_TRACE("rollback");
    Suite s;
    ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
    Updater u = s.updater();
    u.stepHook = failAfterExchange;
    Outcome out = u.Rollback(core::Background());
    EXPECT_TRUE(core::Is(out.Err, platform::ErrMovedNotFlushed)) << out.Err.message();
    // The second Rollback has to complete the first one from its journal, so 1.0.0 ends up
    // installed with no previous build left.
    Outcome again = s.updater().Rollback(core::Background());
    ASSERT_FALSE(again.Err) << "the retry finishes the rollback, never swaps back: " << again.Err.message();
    expectAgreeing(s, "1.0.0");
    EXPECT_FALSE(exists(s.root + "/mirevant.previous"));
  }
  {
    SCOPED_TRACE("launcher update");
    Suite s;
    Updater u = s.updater();
    u.stepHook = failAfterExchange;
    Outcome out = u.ApplyVelko(core::Background(), nullptr);
    EXPECT_TRUE(core::Is(out.Err, platform::ErrMovedNotFlushed)) << out.Err.message();
    // After the cut, the old launcher waits under the staging name until the next run.
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/.velko.incoming/Velko.app/Contents/version"), "1.0.0");
    Outcome again = s.updater().ApplyVelko(core::Background(), nullptr);
    ASSERT_FALSE(again.Err) << again.Err.message();
    EXPECT_EQ(s.launcherVersion(), "2.0.0");
    EXPECT_EQ(s.Load().Velko->Version, "2.0.0");
    EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/Velko.app.previous/Contents/version"), "1.0.0");
  }
}

TEST(ApplyVelko, AFailedFinishKeepsTheOldBundleForTheNextRun) {
  Suite s;
  Updater u = s.updater();
  // Failing the KeepPrevious step comes after the update is done, so ApplyVelko reports no error.
  // The old bundle stays under .velko.incoming until the next run moves it to Velko.app.previous.
  u.stepHook = [](Step step) { return step == Step::KeepPrevious ? core::Error("injected") : core::Error(); };
  Outcome out = u.ApplyVelko(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << "the update itself is done: " << out.Err.message();
  EXPECT_EQ(s.launcherVersion(), "2.0.0");
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/.velko.incoming/Velko.app/Contents/version"), "1.0.0");
  ASSERT_FALSE(s.updater().ApplyVelko(core::Background(), nullptr).Err);
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/Velko.app.previous/Contents/version"), "1.0.0");
  EXPECT_FALSE(exists(s.root + "/.velko.swap"));
}

TEST(Running, TheCheckNeedsNoVelkoJSONAndCoversTheLauncher) {
  {
    SCOPED_TRACE("rollback with a damaged velko.json");
    Suite s;
    ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
    // velko.json is made unreadable, yet the running check still works and refuses the rollback.
    s.tmp.Write("root/velko.json", "{");
    s.pgrep = "4242\n";
    Outcome out = s.updater().Rollback(core::Background());
    EXPECT_TRUE(core::Is(out.Err, ErrRunning)) << out.Err.message();
    EXPECT_EQ(out.Err.message(), "update: Mirevant is running (pid 4242)");
    EXPECT_EQ(s.appVersion(), "2.0.0");
  }
  {
    SCOPED_TRACE("launcher");
    Suite s;
    s.pgrep = "77\n";
    Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
    EXPECT_TRUE(core::Is(out.Err, ErrRunning)) << out.Err.message();
    // For the launcher the message names Velko, and the refusal comes before any download.
    EXPECT_EQ(out.Err.message(), "update: Velko is running (pid 77)");
    EXPECT_EQ(s.launcherVersion(), "1.0.0");
    EXPECT_TRUE(s.downloads->ids().empty());
  }
}

// A run killed after an update was put back, before the record kept
// outside the item was restored: the record must not name the new build
// for the old one. One naming another build is not touched.
TEST(Moves, ARecordNamingTheUndoneBuildGoesWithItsJournal) {
  for (const char* recorded : {"new", "other"}) {
    SCOPED_TRACE(recorded);
    testkit::TempDir tmp;
    tmp.Write("final/which", "old");
    tmp.Write("incoming/which", "new");
    Item item;
    item.Final = tmp / "final";
    item.Incoming = tmp / "incoming";
    // Staging is the same path as Incoming, so the build that the exchange moved out waits there.
    item.Staging = item.Incoming;
    item.Journal = tmp / "journal";
    item.Previous = tmp / "previous";
    item.Record = tmp / "record";
    item.VelkoJSON = tmp / "velko.json";
    Build build;
    build.Record = {"https://new", core::SHA256Hex("new"), 3, "2.0.0", ""};
    // The exchange happens and its flush fails: the journal stays.
    const Replacement r(item, [](Step step) { return step == Step::Moved ? core::Error("cut") : core::Error(); });
    // The exchange happens and its flush fails, so Update returns ErrMovedNotFlushed and the
    // journal stays.
    ASSERT_TRUE(core::Is(r.Update(build), platform::ErrMovedNotFlushed));
    // Then the old build went back, and the record was left naming what it names.
    ASSERT_FALSE(platform::Exchange(item.Incoming, item.Final));
    Record rec = build.Record;
    // The record is written naming either the new build's digest or another one.
    rec.SHA256 = core::SHA256Hex(recorded);
    tmp.Write("record", encodeRecord(rec));

    auto done = Replacement(item).Recover();
    ASSERT_TRUE(done) << done.error().message();
    // Final already holds the old build, so Recover reports Nothing to move. It removes the record
    // only when it names the undone build, and it always removes the journal.
    EXPECT_EQ(*done, Recovered::Nothing);
    // The record stays only in the "other" case.
    EXPECT_EQ(exists(item.Record), std::string(recorded) == "other");
    EXPECT_FALSE(exists(item.Journal));
    EXPECT_EQ(testkit::TempDir::Read(item.Final + "/which"), "old");
  }
}

TEST(Moves, WhateverSitsAtAJournalsPathDoesNotBlockUpdates) {
  for (const char* kind : {"directory", "garbage"}) {
    SCOPED_TRACE(kind);
    Suite s;
    if (std::string_view(kind) == "directory") {
      // A directory, or a file that is not a journal, sits at the journal path. Apply must go
      // ahead and end with all parts agreeing on 2.0.0.
      s.tmp.Write("root/.mirevant.swap/inside", "x");
    } else {
      s.tmp.Write("root/.mirevant.swap", "not a journal");
    }
    Outcome out = s.updater().Apply(core::Background(), nullptr);
    ASSERT_FALSE(out.Err) << out.Err.message();
    expectAgreeing(s, "2.0.0");
  }
}

TEST(ApplyUpdater, TheUpdaterFollowsTheLauncherAndKeepsTheOldOne) {
  Suite s;
  s.tmp.Write("root/velko/updater", "old updater");
  manifest::UpdaterBuild build;
  // The new updater is a script that prints its version as 9.9.9, so the version check after
  // download passes.
  static_cast<manifest::Artifact&>(build) = s.Serve("updater", "#!/bin/sh\necho velko-installer 9.9.9\n");
  build.Version = "9.9.9";
  s.m.Updater = build;

  UpdateStatus before = CheckVelko(s.root, s.m);
  AddUpdaterState(before, s.root, s.m);
  EXPECT_EQ(before.State, kStateUpdateAvailable);
  // Before the update, the check adds a note about the updater to the launcher's status.
  EXPECT_EQ(before.Message, "the updater in place becomes 9.9.9");

  Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(out.Status.State, kStateUpToDate);
  EXPECT_EQ(out.Status.Message, "");
  EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.Updater()), "#!/bin/sh\necho velko-installer 9.9.9\n");
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/updater.previous"), "old updater");
  struct stat st {};
  ASSERT_EQ(::stat(platform::Paths{s.root}.Updater().c_str(), &st), 0);
  // The new updater file must be executable by its owner.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  EXPECT_EQ(CheckUpdater(s.root, s.m).Installed, "9.9.9");
  EXPECT_FALSE(exists(s.root + "/velko/.updater.swap"));
  EXPECT_FALSE(exists(s.root + "/velko/.updater.incoming"));

  // Nothing more to do the second time.
  ASSERT_FALSE(s.updater().ApplyVelko(core::Background(), nullptr).Err);
  // A second run does nothing more and keeps the first "old updater" as previous.
  EXPECT_EQ(testkit::TempDir::Read(s.root + "/velko/updater.previous"), "old updater");
}

TEST(ApplyUpdater, ABuildThatDoesNotRunAsItsVersionReplacesNothing) {
  for (const char* says : {"velko-installer 9.9.8 (test)\n", "", "Segmentation fault\n"}) {
    SCOPED_TRACE(says);
    Suite s;
    s.tmp.Write("root/velko/updater", "old updater");
    // updaterSays sets what the new build prints for --version. A wrong version, empty output and
    // a crash message are each refused.
    s.updaterSays = says;
    manifest::UpdaterBuild build;
    static_cast<manifest::Artifact&>(build) = s.Serve("updater", "broken");
    build.Version = "9.9.9";
    s.m.Updater = build;
    Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
    EXPECT_TRUE(out.Err.message().starts_with("update: the new updater does not run as version 9.9.9")) << out.Err.message();
    EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.Updater()), "old updater");
    // Nothing is moved: no previous updater and no staging file are left.
    EXPECT_FALSE(exists(s.root + "/velko/updater.previous"));
    EXPECT_FALSE(exists(s.root + "/velko/.updater.incoming"));
  }
}

// The updater carries the release's keys and fixes, so a launcher that is
// gone or whose update fails does not hold it back; the launcher's failure
// is still the run's, with the launcher's status.
TEST(ApplyUpdater, MovesWhateverBecomesOfTheLauncher) {
  struct Case {
    const char* name;
    std::function<void(Suite&)> prepare;
    // A "*" at the end matches any rest, otherwise the match is exact.
    std::string message;  // a "*" at the end matches any rest
    const char* state;
  } cases[] = {
      {"launcher missing", [](Suite& s) { fs::remove_all(s.launcher); }, "update: no launcher at *", kStateMissing},
      {"launcher rejected", [](Suite& s) { s.gatekeeper = false; },
       "update: the new build is not accepted by Gatekeeper: *", kStateUpdateAvailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    withUpdater(s);
    c.prepare(s);
    Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
    const std::string got = out.Err.message();
    EXPECT_TRUE(c.message.ends_with("*") ? got.starts_with(c.message.substr(0, c.message.size() - 1)) : got == c.message)
        << got;
    EXPECT_EQ(out.Status.State, c.state);
    // In both cases the updater is still replaced and its old file kept, while the error and state
    // stay the launcher's.
    EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.Updater()), "new updater");
    EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.UpdaterPrevious()), "old updater");
    EXPECT_TRUE(CheckUpdater(s.root, s.m).Current);
  }
}

// A check tells of a pending updater whatever the launcher's state.
TEST(ApplyUpdater, AMissingLauncherStillTellsOfThePendingUpdater) {
  Suite s;
  withUpdater(s);
  fs::remove_all(s.launcher);
  UpdateStatus st = CheckVelko(s.root, s.m);
  AddUpdaterState(st, s.root, s.m);
  EXPECT_EQ(st.State, kStateMissing);
  // The launcher's state and the updater note are joined with "; ".
  EXPECT_EQ(st.Message, "no launcher at " + s.launcher + "; the updater in place becomes 9.9.9");
}

// Whatever sits at a path the updater's update writes as a file (a
// directory, a named pipe, a link to someone's file) is cleared, the link's
// target left alone: the record gets written, and the next run finds the
// updater current and fetches nothing.
TEST(ApplyUpdater, DebrisAtItsPathsDoesNotKeepItFromBeingRecorded) {
  const struct Kind {
    const char* name;
    std::function<void(Suite&, const std::string&)> make;
  } kinds[] = {
      {"directory",
       [](Suite&, const std::string& at) {
         fs::create_directories(at + "/inner");
         std::ofstream(at + "/inner/file") << "x";
       }},
      {"fifo", [](Suite&, const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link", [](Suite& s, const std::string& at) { fs::create_symlink(s.tmp.Write("elsewhere", "keep me"), at); }},
  };
  // Three path getters times three kinds gives nine runs. (paths.*path)() calls the chosen getter
  // on paths.
  for (auto path : {&platform::Paths::UpdaterRecord, &platform::Paths::UpdaterIncoming,
                    &platform::Paths::UpdaterPrevious}) {
    for (const Kind& kind : kinds) {
      Suite s;
      withUpdater(s);
      const platform::Paths paths{s.root};
      const std::string at = (paths.*path)();
      SCOPED_TRACE(std::string(kind.name) + " at " + at);
      kind.make(s, at);

      Updater first = s.updater();
      // ApplyUpdater returns an error directly, and an empty one means success.
      ASSERT_FALSE(first.ApplyUpdater(core::Background(), nullptr)) << "first run";
      EXPECT_EQ(testkit::TempDir::Read(paths.Updater()), "new updater");
      EXPECT_EQ(ReadRecordFile(paths.UpdaterRecord()).Record.Version, "9.9.9");
      EXPECT_EQ(testkit::TempDir::Read(paths.UpdaterPrevious()), "old updater");
      // Only the link case makes this file. Its target must keep its content after the link is
      // cleared.
      if (exists(s.tmp / "elsewhere")) {
        EXPECT_EQ(testkit::TempDir::Read(s.tmp / "elsewhere"), "keep me");
      }

      Updater again = s.updater();
      ASSERT_FALSE(again.ApplyUpdater(core::Background(), nullptr)) << "second run";
      // The second run finds the updater current, so nothing is downloaded.
      EXPECT_TRUE(s.downloads->ids().empty());
    }
  }
}

// A tool that never answers stops the update once the limit passes, with
// an error that names it, and the installed app stays: a hung pgrep cannot
// tell that the app is not running, nor a hung spctl or codesign vouch for
// the new build.
TEST(Apply, AToolThatNeverAnswersStopsTheUpdate) {
  for (std::string tool : {"pgrep", "spctl", "codesign"}) {
    SCOPED_TRACE(tool);
    Suite s;
    auto hanging = std::make_shared<testkit::FakeRunner>();
    hanging->Otherwise([&](const core::Context& ctx, const testkit::FakeRunner::Call& c) {
      // The chosen tool waits on the context until it is cancelled. Every other call goes to the
      // suite's own runner.
      if (c.Name == tool) return platform::RunResult{"", ctx.Wait()};
      return s.runner->Run(ctx, c.Name, c.Args);
    });
    Updater u = s.updater();
    u.Runner = hanging;
    // 50 ms shows up in the message as "0.05 s".
    u.AnswerLimit = std::chrono::milliseconds(50);
    Outcome out = u.Apply(core::Background(), nullptr);
    // The message names the tool that hung, and the error also matches ErrNoAnswer.
    EXPECT_EQ(out.Err.message(), "update: " + tool + " did not answer within 0.05 s");
    EXPECT_TRUE(core::Is(out.Err, platform::ErrNoAnswer));
    EXPECT_EQ(s.appVersion(), "1.0.0");
  }
}

// A new updater build that never answers --version is given up on once
// the limit passes: the update ends with an error that says so, and the
// updater that works stays, with nothing kept as its previous build.
TEST(ApplyUpdater, ABuildThatNeverAnswersItsVersionReplacesNothing) {
  Suite s;
  s.tmp.Write("root/velko/updater", "old updater");
  manifest::UpdaterBuild build;
  static_cast<manifest::Artifact&>(build) = s.Serve("updater", "#!/bin/sh\nwhile :; do sleep 1; done\n");
  build.Version = "9.9.9";
  s.m.Updater = build;
  Updater u = s.updater();
  // The real runner starts the script, which loops forever. The 300 ms limit appears as "0.3 s".
  u.Runner = std::make_shared<platform::ExecRunner>();
  u.AnswerLimit = std::chrono::milliseconds(300);
  EXPECT_EQ(u.ApplyUpdater(core::Background(), nullptr).message(),
            "update: the new updater did not answer --version within 0.3 s");
  EXPECT_EQ(testkit::TempDir::Read(platform::Paths{s.root}.Updater()), "old updater");
  EXPECT_FALSE(exists(s.root + "/velko/updater.previous"));
  EXPECT_FALSE(exists(s.root + "/velko/.updater.incoming"));
}

// The updater counts as the release's build only while the file is the one
// its record names and the record names the manifest's build: a record
// follows its file, never the other way round.
TEST(CheckUpdater, CurrentOnlyWhenFileRecordAndManifestAgree) {
  struct Case {
    const char* name;
    const char* file;      // velko/updater's content; nullptr: no file
    const char* recorded;  // the content the record's digest is of
    bool current;
  };
  // Current needs two matches: the file's digest equals the record's digest, and the record's
  // digest equals the manifest's.
  const Case cases[] = {
      {"all three agree", "release build", "release build", true},
      {"another file under the release's record", "an installer's copy", "release build", false},
      {"the file under a record of another build", "release build", "older build", false},
      {"the record without its file", nullptr, "release build", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    const platform::Paths paths{s.root};
    if (c.file != nullptr) s.tmp.Write("root/velko/updater", c.file);
    s.tmp.Write("root/velko/.installed-updater.json",
                encodeRecord({"u", core::SHA256Hex(c.recorded), 1, "9.9.9", "t"}));
    manifest::UpdaterBuild build;
    // The manifest names the digest of "release build" and its size of 13 bytes.
    static_cast<manifest::Artifact&>(build) = {"u", core::SHA256Hex("release build"), 13};
    build.Version = "9.9.9";
    s.m.Updater = build;
    EXPECT_EQ(CheckUpdater(s.root, s.m).Current, c.current);
  }
}

}  // namespace
}  // namespace velko::update

namespace velko::update {
namespace {

using namespace testing;

// A failure before the record is written undoes everything the update
// changed: the updater's own record is restored like the launcher's.
TEST(Undo, AnUpdaterUpdateThatFailsBeforeItsRecordLeavesTheOldOneAndItsRecord) {
  // Four runs: with or without an old record, failing at Record or at Saved. Each must leave the
  // old updater and its record (or the lack of one) exactly as before.
  for (bool recorded : {true, false}) {
    for (Step at : {Step::Record, Step::Saved}) {
      SCOPED_TRACE(fmt::format("{} record; fails at {}", recorded ? "a" : "no", StepName(at)));
      Suite s;
      const platform::Paths paths{s.root};
      s.tmp.Write("root/velko/updater", "old updater");
      if (recorded) s.tmp.Write("root/velko/.installed-updater.json", encodeRecord({"u", core::SHA256Hex("old"), 1, "1.0.0", "t"}));
      manifest::UpdaterBuild build;
      static_cast<manifest::Artifact&>(build) = s.Serve("updater", "#!/bin/sh\n");
      build.Version = "9.9.9";
      s.m.Updater = build;
      // Holds the old record's bytes, or "" when there is none. It is compared only when a record
      // existed.
      const std::string record = exists(paths.UpdaterRecord()) ? testkit::TempDir::Read(paths.UpdaterRecord()) : "";
      Updater u = s.updater();
      u.stepHook = [at](Step step) { return step == at ? core::Error("injected") : core::Error(); };
      EXPECT_EQ(u.ApplyUpdater(core::Background(), nullptr).message(), "injected");
      EXPECT_EQ(testkit::TempDir::Read(paths.Updater()), "old updater");
      EXPECT_EQ(exists(paths.UpdaterRecord()), recorded);
      if (recorded) {
        EXPECT_EQ(testkit::TempDir::Read(paths.UpdaterRecord()), record);
      }
      EXPECT_FALSE(exists(paths.UpdaterJournal()));
      EXPECT_FALSE(exists(paths.UpdaterIncoming()));
      EXPECT_FALSE(exists(paths.UpdaterPrevious()));
    }
  }
}

// With nothing installed there is nothing to put back, but the update still
// happens whole or not at all: the new build leaves the app's place again.
TEST(Undo, AnUpdateIntoAnEmptyPlaceThatFailsLeavesThePlaceEmpty) {
  Suite s;
  const platform::Paths paths{s.root};
  // The app's directory is removed first. A failure at Saved must leave it absent again and
  // velko.json unchanged, and a retry then installs 2.0.0.
  fs::remove_all(paths.MirevantDir());
  const std::string config = testkit::TempDir::Read(paths.VelkoJSON());
  Updater u = s.updater();
  u.stepHook = [](Step step) { return step == Step::Saved ? core::Error("injected") : core::Error(); };
  Outcome out = u.Apply(core::Background(), nullptr);
  EXPECT_EQ(out.Err.message(), "injected");
  EXPECT_FALSE(exists(paths.MirevantDir()));
  EXPECT_FALSE(exists(paths.AppIncoming()));
  EXPECT_EQ(testkit::TempDir::Read(paths.VelkoJSON()), config);

  ASSERT_FALSE(s.updater().Apply(core::Background(), nullptr).Err);
  EXPECT_EQ(s.appVersion(), "2.0.0");
}

// An interrupted launcher update that must be exchanged back waits until
// the launcher no longer runs: recovery never moves a running build.
TEST(Undo, AnUncommittedLauncherUpdateIsNotUndoneUnderARunningLauncher) {
  Suite s;
  const platform::Paths paths{s.root};
  Updater cut = s.updater();
  // Failing at Moved leaves the launcher exchanged to 2.0.0 with its journal but no record.
  cut.stepHook = [](Step step) { return step == Step::Moved ? core::Error("sync: input/output error") : core::Error(); };
  ASSERT_TRUE(core::Is(cut.ApplyVelko(core::Background(), nullptr).Err, platform::ErrMovedNotFlushed));
  ASSERT_EQ(s.launcherVersion(), "2.0.0") << "exchanged, not recorded";

  s.pgrep = "77\n";
  // While pgrep reports pid 77, the next run refuses and leaves both the launcher and its journal
  // as they are.
  Outcome refused = s.updater().ApplyVelko(core::Background(), nullptr);
  EXPECT_TRUE(core::Is(refused.Err, ErrRunning)) << refused.Err.message();
  EXPECT_EQ(s.launcherVersion(), "2.0.0");
  EXPECT_TRUE(exists(paths.LauncherJournal()));

  s.pgrep.clear();
  // Once pgrep is silent, the run finishes the interrupted update: 2.0.0 stays, 1.0.0 becomes
  // previous, the record names the manifest's digest and the journal is gone.
  Outcome out = s.updater().ApplyVelko(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_EQ(s.launcherVersion(), "2.0.0");
  EXPECT_EQ(testkit::TempDir::Read(paths.LauncherPrevious(s.launcher) + "/Contents/version"), "1.0.0");
  EXPECT_EQ(ReadVelkoRecord(s.root).Record.SHA256, s.m.Velko.SHA256);
  EXPECT_FALSE(exists(paths.LauncherJournal()));
}

}  // namespace
}  // namespace velko::update
