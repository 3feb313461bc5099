// The built velko-installer as the installed apps run it: check, update and
// roll back Mirevant and the launcher against the development release server.
//
// Version 1.0.0 is laid out in the root exactly as an install leaves it (the
// bundles unpacked from the sample release's own archives, their install
// records and velko.json); then a later version is published beside it.
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/store.h"
#include "core/paths.h"
#include "download/archive.h"
#include "manifest/manifest.h"
#include "release.h"
#include "update/records.h"

extern char** environ;

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;

// True when part occurs anywhere in text; an empty part always matches, because find then returns
// 0.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The members an updater event may have, in the order they must appear.
const std::vector<std::string> kMembers = {
    "schema",    "event", "app",   "state",    "installed_version", "installed_sha256", "available_version",
    "available_sha256", "bytes", "required", "done", "total", "previous", "reason", "message"};

// Every line of out as an event: one compact object per line, members in
// order, empty ones left out, the schema named.
std::vector<nlohmann::ordered_json> events(const std::string& out) {
  std::vector<nlohmann::ordered_json> all;
  size_t start = 0;
  // Walks the output one newline-terminated line at a time, so each event must sit on a line of
  // its own.
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // Text after the last newline fails this check and is never parsed, since the loop stops here.
    EXPECT_NE(end, std::string::npos) << "the last line ends with a newline";
    if (end == std::string::npos) break;
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    // With no callback and exceptions turned off, a line that is not JSON yields a discarded value
    // instead of throwing, so it fails the object check below rather than aborting the whole test.
    auto e = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_TRUE(e.is_object()) << line;
    if (!e.is_object()) continue;
    // dump() with no indent gives the compact form with members in insertion order, which
    // ordered_json keeps from the parse; equality means the writer used no extra spaces and no
    // other order.
    EXPECT_EQ(e.dump(), line) << "compact, in the writer's own form";
    EXPECT_EQ(e.value("schema", ""), "velko.updater.event.v1") << line;
    EXPECT_TRUE(e.contains("event") && e.contains("app")) << line;
    // at is the index just past the last member matched in kMembers; each key is searched for only
    // from there on. For example, schema, event, app and state match at 0, 1, 2 and 3; an app
    // after state would be searched from 4, not found, and reported.
    size_t at = 0;
    for (const auto& [key, value] : e.items()) {
      auto pos = std::find(kMembers.begin() + static_cast<std::ptrdiff_t>(at), kMembers.end(), key);
      EXPECT_NE(pos, kMembers.end()) << "member " << key << " out of order or unknown: " << line;
      // On a miss at stays put, so the members after an unknown one are still checked from the
      // same point.
      if (pos != kMembers.end()) at = static_cast<size_t>(pos - kMembers.begin()) + 1;
      if (key != "schema" && key != "event" && key != "app") {
        // Apart from the three naming members, each member must carry content: an empty string, a
        // zero number or false fails, so a writer has to leave such members out.
        EXPECT_TRUE(value != "" && value != 0 && value != false) << "empty member " << key << ": " << line;
      }
    }
    all.push_back(std::move(e));
  }
  return all;
}

// Version 1.0.0 of the sample release installed in w's root, the launcher in
// its Applications folder.
struct Installed {
  // Held by reference, so an Installed must not outlive the World it was built from.
  const World& w;
  manifest::Manifest m;

  explicit Installed(const World& world) : w(world) {
    const std::string release = w.Dir() / "release";
    // Whatever latest.json names when this runs becomes m; the tests build Installed before
    // publishing anything later, while Lay always unpacks the archives under artifacts/1.0.0.
    manifest::Parsed parsed = manifest::Parse(testkit::TempDir::Read(release + "/manifests/latest.json"));
    EXPECT_FALSE(parsed.err) << parsed.err.message();
    m = parsed.manifest;
    Lay();
  }

  // Lays version 1.0.0 out afresh, whatever the root held.
  void Lay() const {
    // Removing both trees first makes Lay repeatable between rounds: no previous build, journal or
    // half-made swap from an earlier run survives.
    fs::remove_all(w.Root());
    fs::remove_all(w.Applications());
    fs::create_directories(w.Applications());
    const std::string root = w.Root();
    fs::create_directories(root + "/mirevant");
    // Sets only the root directory's own mode, to owner read, write and search; it does not reach
    // into mirevant below it.
    fs::permissions(root, fs::perms::owner_all);
    unpack(m.App, root + "/mirevant");
    unpack(m.Velko, w.Applications());

    // Written after the bundles, so velko.json and both install records name m.Version, the same
    // version the unpacked bundles carry. The record writers return an error value that is empty
    // on success.
    w.WriteInstalledConfig();
    EXPECT_FALSE(update::WriteRecord(root, m.App.URL, m.App.SHA256, m.App.Bytes, m.Version));
    EXPECT_FALSE(update::WriteVelkoRecord(root, m.Velko.URL, m.Velko.SHA256, m.Velko.Bytes, m.Version));
  }

  void unpack(const manifest::Artifact& a, const std::string& dest) const {
    // The archive is taken from the local release tree by the base name of the artifact's URL, not
    // downloaded.
    const std::string file = w.Dir() / ("release/artifacts/1.0.0/" + core::path::Base(a.URL));
    // The extraction limit comes from the artifact's byte count in the manifest.
    ASSERT_FALSE(download::Extract(file, dest, download::ExtractLimit(a.Bytes)));
  }

  // The version the installed bundle's own README names.
  std::string appVersion() const { return versionIn(w.Root() + "/mirevant/Mirevant.app"); }
  // The launcher is read from the Applications folder, not from the root.
  std::string launcherVersion() const { return versionIn(w.Applications() + "/Velko.app"); }
  static std::string versionIn(const std::string& bundle) {
    std::string readme = testkit::TempDir::Read(bundle + "/Contents/Resources/README.txt");
    // Takes the text between the first space and the first colon: for "Mirevant 2.0.0: notes" the
    // space is at 8 and the colon at 14, so substr(9, 5) gives "2.0.0".
    return readme.substr(readme.find(' ') + 1, readme.find(':') - readme.find(' ') - 1);
  }
};

// Publishes a version with extra sample-release options.
void publish(const World& w, const std::string& version, std::vector<std::string> extra = {}) {
  // Builds the release into w's release directory for w's URL; the extra options follow the
  // version, so one version number can be republished with other rollout settings.
  std::vector<std::string> argv = {kSampleRelease, "--out", w.Dir() / "release", "--base-url", w.URL(), "--version",
                                   version};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto made = testkit::RunProcess(argv);
  ASSERT_EQ(made.status, 0) << made.err;
}

TEST(UpdateCommand, ChecksWithStagedRollout) {
  World w;
  Installed v1(w);
  // Before anything later is published, installed and available are both 1.0.0.
  auto same = w.Installer({"--check-update", "mirevant"});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_TRUE(same.out.starts_with("mirevant: up_to_date (installed 1.0.0, available 1.0.0, ")) << same.out;

  w.Publish("2.0.0");
  auto human = w.Installer({"--check-update", "mirevant"});
  EXPECT_EQ(human.status, 0);
  EXPECT_TRUE(human.out.starts_with("mirevant: update_available (installed 1.0.0, available 2.0.0, ")) << human.out;
  // The human line ends with the download size in KiB.
  EXPECT_TRUE(human.out.ends_with(" KiB)\n")) << human.out;
  EXPECT_EQ(human.err, "");

  auto json = w.Installer({"--check-update", "mirevant", "--json"});
  auto e = events(json.out);
  ASSERT_EQ(e.size(), 1u) << json.out;
  EXPECT_EQ(e[0]["event"], "status");
  EXPECT_EQ(e[0]["state"], "update_available");
  EXPECT_EQ(e[0]["installed_sha256"], v1.m.App.SHA256);
  EXPECT_EQ(e[0]["available_version"], "2.0.0");
  // A false required is left out of the event altogether, as events() demands.
  EXPECT_FALSE(e[0].contains("required"));

  // Each case republishes 2.0.0 with other options. At a 0% rollout this device waits and the
  // message says why, unless a minimum version above the installed 1.0.0 makes the update
  // available and required anyway.
  struct Case {
    std::vector<std::string> options;
    std::string state, message;
    bool required;
  } cases[] = {
      {{"--rollout-percent", "0"}, "up_to_date", "2.0.0 is rolling out to 0% of devices; this one waits", false},
      {{"--rollout-percent", "100"}, "update_available", "", false},
      {{"--rollout-percent", "0", "--min-version", "1.5.0"}, "update_available", "", true},
  };
  for (const auto& c : cases) {
    // Only the minimum-version case has more than two options, which tells it apart in the trace.
    SCOPED_TRACE(c.options.size() > 2 ? "min_version" : c.options[1]);
    publish(w, "2.0.0", c.options);
    auto r = w.Installer({"--check-update", "mirevant", "--json"});
    EXPECT_EQ(r.status, 0);
    auto ev = events(r.out);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]["state"], c.state);
    EXPECT_EQ(ev[0].value("message", ""), c.message);
    EXPECT_EQ(ev[0].value("required", false), c.required);
  }
  // Checking never touches the installed bundle.
  EXPECT_EQ(v1.appVersion(), "1.0.0");
}

// What every run leaves, however two of them met: the app and velko.json name
// one build, its record (when there is one) too, a previous build is whole,
// and nothing of a move waits.
void expectAgreeing(const World& w, const Installed& v1) {
  const std::string root = w.Root();
  const std::string app = v1.appVersion();
  EXPECT_TRUE(app == "1.0.0" || app == "2.0.0") << app;
  // velko.json must record the version that the bundle's own README names.
  EXPECT_EQ(config::Store(root + "/velko.json").Load().cfg.Mirevant.Version, app);
  update::ReadResult rec = update::ReadRecord(root);
  // A record may be missing after two runs met; only a record that reads must agree.
  if (rec.ok) {
    EXPECT_EQ(rec.Record.Version, app);
  }
  // A previous build exists only after an update, so it must hold 1.0.0 while the app is 2.0.0.
  if (fs::exists(root + "/mirevant.previous")) {
    EXPECT_EQ(Installed::versionIn(root + "/mirevant.previous/Mirevant.app"), "1.0.0");
    EXPECT_EQ(app, "2.0.0");
  }
  // These are the in-between paths of a swap; none may remain once both runs have ended.
  for (const char* leftover : {"/.mirevant.swap", "/.mirevant.incoming", "/mirevant.replaced"}) {
    EXPECT_FALSE(fs::exists(root + leftover)) << leftover;
  }
}

TEST(UpdateCommand, RunsThatMeetTakeTurnsAndAgree) {
  World w;
  Installed v1(w);
  w.Publish("2.0.0");
  // A fixed seed gives the same offsets on every run, so a failing interleaving can be run again.
  std::mt19937 offsets(20261217);
  for (int round = 0; round < 5; ++round) {
    for (const char* second : {"--update", "--rollback"}) {
      // Start offsets from 0 to 299 ms, so the second process meets the first at different stages.
      const int offset = static_cast<int>(offsets() % 300);
      SCOPED_TRACE(fmt::format("--update, then {} {} ms later", second, offset));
      // Every round starts again from a clean 1.0.0.
      v1.Lay();
      testkit::ProcessResult a, b;
      // The second command starts on another thread after the offset, so two installer processes
      // overlap; b is read only after join.
      std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(offset));
        b = w.Installer({second, "mirevant", "--json"});
      });
      a = w.Installer({"--update", "mirevant", "--json"});
      other.join();
      EXPECT_EQ(a.status, 0) << a.out << a.err;
      // Two updates both succeed; whichever runs second finds 2.0.0 already there, and the
      // previous build stays 1.0.0.
      if (std::string_view(second) == "--update") {
        EXPECT_EQ(b.status, 0) << b.out << b.err;
        EXPECT_EQ(v1.appVersion(), "2.0.0");
        EXPECT_EQ(Installed::versionIn(w.Root() + "/mirevant.previous/Mirevant.app"), "1.0.0");
      } else {
        // A rollback that came first had nothing to roll back to.
        EXPECT_TRUE(b.status == 0 || has(b.out, "no previous build")) << b.out << b.err;
      }
      expectAgreeing(w, v1);
    }
  }
}

TEST(UpdateCommand, UpdatesRefusesAndRollsBack) {
  World w;
  Installed v1(w);
  w.Publish("2.0.0");

  // A Mirevant the caller knows to be open.
  auto refused = w.Installer({"--update", "mirevant", "--json", "--running-pid", std::to_string(::getpid())});
  EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
  auto e = events(refused.out);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["event"], "refused");
  EXPECT_EQ(e[0]["reason"], "update: Mirevant is running (pid " + std::to_string(::getpid()) + ")");
  EXPECT_EQ(v1.appVersion(), "1.0.0");

  // A build signed by another team.
  w.Tool("codesign", "#!/bin/sh\necho 'Identifier=com.velko.mirevant' >&2\necho 'TeamIdentifier=OTHERTEAM1' >&2\n");
  auto foreign = w.Installer({"--update", "mirevant", "--json"});
  EXPECT_EQ(foreign.status, 1);
  e = events(foreign.out);
  ASSERT_FALSE(e.empty());
  EXPECT_EQ(e.back()["event"], "error");
  EXPECT_EQ(e.back()["message"], "update: the new build is not signed by Velko (team OTHERTEAM1)");
  EXPECT_EQ(v1.appVersion(), "1.0.0");
  // With the script gone, the next update passes the signing check.
  fs::remove(w.Bin() + "/codesign");

  auto updated = w.Installer({"--update", "mirevant", "--json"});
  EXPECT_EQ(updated.status, 0) << updated.out << updated.err;
  e = events(updated.out);
  ASSERT_GE(e.size(), 2u) << updated.out;
  // Every event before the last must be a progress event for mirevant.
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    EXPECT_EQ(e[i]["event"], "progress");
    EXPECT_EQ(e[i]["app"], "mirevant");
  }
  EXPECT_EQ(e.back()["event"], "done");
  EXPECT_EQ(e.back()["state"], "up_to_date");
  EXPECT_EQ(e.back()["installed_version"], "2.0.0");
  EXPECT_EQ(v1.appVersion(), "2.0.0");

  // Once the app is up to date there is nothing to replace, so a running Mirevant is no reason to
  // refuse.
  auto again = w.Installer({"--update", "mirevant", "--running-pid", std::to_string(::getpid())});
  EXPECT_EQ(again.status, 0) << "an up-to-date app is not refused";
  EXPECT_TRUE(again.out.starts_with("mirevant: up_to_date (installed 2.0.0, available 2.0.0, ")) << again.out;

  auto back = w.Installer({"--rollback", "mirevant"});
  EXPECT_EQ(back.status, 0) << back.out;
  // A rollback reports an empty available version and 0 B.
  EXPECT_TRUE(back.out.starts_with("mirevant: installed (installed 1.0.0, available , 0 B)")) << back.out;
  EXPECT_EQ(v1.appVersion(), "1.0.0");
  // The first rollback used up the one previous build, so a second one has nothing to restore.
  auto twice = w.Installer({"--rollback", "mirevant", "--json"});
  EXPECT_EQ(twice.status, 1);
  e = events(twice.out);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["message"], "update: there is no previous build to roll back to");
}

// A journal that describes nothing installed is dropped by the next command
// that takes the lock, and the user is told so once, on standard error.
TEST(UpdateCommand, ADroppedJournalIsToldOnce) {
  World w;
  // Only velko.json is written; no bundle is laid out, so no rollback can succeed here.
  w.WriteInstalledConfig();
  const std::string journal = w.Root() + "/.mirevant.swap";
  // A file at the journal's path whose content is not a journal.
  w.Dir().Write("root/.mirevant.swap", "not a journal\n");
  auto back = w.Installer({"--rollback", "mirevant", "--json"});
  EXPECT_EQ(back.status, 1) << back.out << back.err;
  // The rollback still fails, but first removes the journal and says so once on standard error.
  EXPECT_EQ(back.err, "Velko installer: removed " + journal + ": it does not describe what is installed\n");
  EXPECT_FALSE(fs::exists(journal));
  auto again = w.Installer({"--rollback", "mirevant", "--json"});
  // With the journal gone, the second run has nothing to report on standard error.
  EXPECT_EQ(again.err, "");
}

TEST(UpdateCommand, TheLauncherChecksAndUpdatesButHasNoRollback) {
  World w;
  Installed v1(w);
  w.Publish("2.0.0");
  auto check = w.Installer({"--check-update", "velko"});
  EXPECT_EQ(check.status, 0);
  EXPECT_TRUE(check.out.starts_with("velko: update_available (installed 1.0.0, available 2.0.0, ")) << check.out;

  auto human = w.Installer({"--update", "velko"});
  EXPECT_EQ(human.status, 0) << human.out << human.err;
  // Searching back from size() - 2 skips the final newline, so this finds the start of the last
  // line; for "  1 of 2\nvelko: ...\n" it yields "velko: ...\n".
  const std::string last = human.out.substr(human.out.rfind('\n', human.out.size() - 2) + 1);
  EXPECT_TRUE(last.starts_with("velko: up_to_date (installed 2.0.0, available 2.0.0, ")) << human.out;
  // Progress lines come before the result, indented by two spaces, and contain " of ".
  EXPECT_TRUE(human.out.starts_with("  ") && has(human.out, " of ")) << "progress lines come first";
  EXPECT_EQ(v1.launcherVersion(), "2.0.0");
  // The launcher's previous build is kept under the root, not in Applications.
  EXPECT_EQ(Installed::versionIn(w.Root() + "/velko/Velko.app.previous"), "1.0.0");

  auto rollback = w.Installer({"--rollback", "velko"});
  // Status 2 marks a usage error: here the launcher has no rollback, and below the app name is
  // unknown.
  EXPECT_EQ(rollback.status, 2);
  EXPECT_EQ(rollback.out, "");
  EXPECT_EQ(rollback.err, "Velko installer: the launcher has no rollback; install it again from the DMG\n");
  // App names match case-sensitively.
  auto wrongCase = w.Installer({"--check-update", "Mirevant"});
  EXPECT_EQ(wrongCase.status, 2);
  EXPECT_EQ(wrongCase.err, "Velko installer: no app called \"Mirevant\"; mirevant and velko can be updated\n");
}

TEST(UpdateCommand, AClosedOutputPipeKeepsTheStatus) {
  World w;
  Installed v1(w);
  w.Publish("2.0.0");
  // The read end is closed before the spawn, so any write to the child's standard output meets a
  // pipe with no reader.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // the caller has gone before the first event
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // Standard error goes to /dev/null, so only standard output hits the closed pipe.
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The running pid makes this a refusal, status 3, whose event the installer tries to write into
  // the closed pipe.
  std::vector<std::string> args = {kInstaller, "--root", w.Root(), "--server", w.URL(), "--update", "mirevant",
                                   "--json", "--running-pid", std::to_string(::getpid())};
  std::vector<std::string> env = w.Env();
  std::vector<char*> argv, envp;
  // The data() pointers stay valid because args and env live until after the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  // As a caller would start it: with the default action for SIGPIPE, whatever
  // this test process does with the signal.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // setsigdefault takes effect only when POSIX_SPAWN_SETSIGDEF is among the flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, kInstaller.c_str(), &actions, &attr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by SIGPIPE fails here; exit status 3 shows the refusal's status outlasting the
  // failed write.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
}  // namespace velko::e2e
