// The built velko-installer against the development release server serving
// the sample release: the check, the uninstall and the wizard's sign-in, as
// a user meets them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "release.h"
#include "testkit/tmux.h"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;

// The system calls an uninstall removes and moves with.
const std::string kRemovalCalls = "unlink,unlinkat,rmdir,rename,renameat,renameat2";

// A sanitizer build's leak check cannot run under a tracer; the traced
// program's system calls are the same without it.
const std::string kNoLeakCheck = "ASAN_OPTIONS=detect_leaks=0";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A sysctl that reports a machine with 4 GiB.
const std::string kSmallMachine = R"(#!/bin/sh
[ "$1" = "-n" ] && shift
case "$1" in
  hw.memsize) echo 4294967296 ;;
  machdep.cpu.brand_string) echo "Apple M1" ;;
  *) echo "sysctl: unknown oid '$1'" >&2; exit 1 ;;
esac
)";

TEST(Check, AFittingMachineGetsTheSummary) {
  World w;
  auto r = w.Installer({"--check"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("Mirevant 1.0.0 into " + w.Root() + "\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("Ready to install.\n")) << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(exists(w.Root())) << "the check writes nothing";
}

TEST(Check, ATooSmallMachineIsRefusedWithTheReason) {
  World w;
  w.Tool("sysctl", kSmallMachine);
  auto r = w.Installer({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "\nCannot install: ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n"));
  EXPECT_EQ(r.err, "");
}

TEST(Check, BadServersAndRootsEndWithOneLine) {
  World failing({"--fail", "/api/manifest/mirevant/latest"});
  auto r = failing.Installer({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Velko installer: manifest: server answered 500 Internal Server Error\n");

  World w;
  // A manifest that does not validate.
  std::string manifest = w.Dir() / "release/manifests/latest.json";
  std::string text = testkit::TempDir::Read(manifest);
  text.replace(text.find("\"schema\": 1"), 11, "\"schema\": 2");
  w.Dir().Write("release/manifests/latest.json", text);
  r = w.Installer({"--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Velko installer: manifest: unsupported schema 2 (this installer understands 1)\n");

  // Over the size limit.
  w.Dir().Write("release/manifests/latest.json", std::string((1 << 20) + 1, ' '));
  r = w.Installer({"--check"});
  EXPECT_EQ(r.err, "Velko installer: manifest: response exceeds the 1 MiB safety limit\n");
  EXPECT_FALSE(exists(w.Root()));
}

// A root that holds what an installation leaves behind.
void fakeInstall(const World& w) {
  const testkit::TempDir& d = w.Dir();
  d.Write("root/mirevant/Mirevant.app/Contents/MacOS/Mirevant", std::string(2048, 'm'));
  d.Write("root/velko/updater", std::string(1024, 'u'));
  d.Write("root/engines/llama/run", std::string(4096, 'e'));
  d.Write("root/models/chat.gguf", std::string(8192, 'g'));
  d.Write("root/logs/mirevant.log", "log\n");
}

TEST(Uninstall, ListsSizesAndRemovesByScope) {
  World w;
  auto nothing = w.Installer({"--uninstall", "--yes"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "Nothing of Mirevant's is installed under " + w.Root() + "\n");

  fakeInstall(w);
  auto dry = w.Installer({"--uninstall-all", "--dry-run"});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "  remove  Mirevant                 2.0 KiB  " + w.Root() + "/mirevant\n"
            "  remove  Velko                    1.0 KiB  " + w.Root() + "/velko\n"
            "  remove  engines                  4.0 KiB  " + w.Root() + "/engines\n"
            "  remove  models                   8.0 KiB  " + w.Root() + "/models\n"
            "  remove  logs                         4 B  " + w.Root() + "/logs\n"
            "15.0 KiB to free (dry run: nothing removed)\n");
  EXPECT_TRUE(exists(w.Root() + "/mirevant/Mirevant.app"));

  // Without everything, the engines and models stay.
  auto some = w.Installer({"--uninstall", "--yes"});
  EXPECT_EQ(some.status, 0) << some.err;
  EXPECT_TRUE(some.out.ends_with("3.0 KiB to free\nRemoved. 3.0 KiB freed.\n")) << some.out;
  EXPECT_FALSE(exists(w.Root() + "/mirevant"));
  EXPECT_TRUE(exists(w.Root() + "/engines/llama/run"));

  auto all = w.Installer({"--uninstall-all", "--yes"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out.ends_with("Removed. 12.0 KiB freed.\n")) << all.out;
  EXPECT_FALSE(exists(w.Root() + "/engines"));
  EXPECT_FALSE(exists(w.Root() + "/models"));
}

TEST(Uninstall, ARootBehindALinkIsRefusedAndKept) {
  World w;
  fakeInstall(w);
  const std::string link = w.Dir() / "linked-root";
  fs::create_directory_symlink(w.Root(), link);
  auto r = testkit::RunProcess({kInstaller, "--root", link, "--server", w.URL(), "--uninstall", "--yes"}, w.Env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Velko installer: ")) << r.err;
  EXPECT_TRUE(exists(w.Root() + "/mirevant/Mirevant.app"));
}

// What an installation and the runs killed in it leave, with a file of the
// user's in the root: the apps, the launcher in the Applications folder and
// where a cut exchange set it aside, journals' unfinished writes and a
// verified download never used.
void fakeKilledInstall(const World& w) {
  fakeInstall(w);
  w.WriteInstalledConfig();
  const testkit::TempDir& d = w.Dir();
  d.Write("Applications/Velko.app/Contents/MacOS/Velko", std::string(512, 'L'));
  d.Write("Applications/.Velko.app.exchange/Contents/MacOS/Velko", std::string(256, 'x'));
  d.Write("root/.mirevant.swap.123.incoming", "j");
  d.Write("root/.velko.swap.45.incoming", "j");
  d.Write("root/.partial/mirevant-update.part.verified", std::string(64, 'v'));
  d.Write("root/notes.txt", "mine");
}

// What is left of the program after an uninstall of everything: nothing
// but the user's file in the root, nothing in the Applications folder.
std::vector<std::string> leftOver(const World& w) {
  std::vector<std::string> left;
  for (const std::string& dir : {w.Root(), w.Applications()}) {
    if (!exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path() != w.Root() + "/notes.txt") left.push_back(e.path());
    }
  }
  std::sort(left.begin(), left.end());
  return left;
}

// The calls an uninstall of everything removes and moves with, and how
// often the busiest thread makes each.
std::map<std::string, int> removalCalls(const World& w) {
  const std::string trace = w.Dir() / "uninstall.trace";
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", trace, "-e", "trace=" + kRemovalCalls,
                                   "-E", kNoLeakCheck, kInstaller, "--root", w.Root(), "--server", w.URL(),
                                   "--uninstall-all", "--yes"};
  auto r = testkit::RunProcess(argv, w.Env());
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::map<std::pair<std::string, std::string>, int> perThread;
  std::istringstream lines(testkit::TempDir::Read(trace));
  for (std::string line; std::getline(lines, line);) {
    // "<pid> <name>(...": strace pads the pid to a width.
    std::istringstream fields(line);
    std::string pid, call;
    if (!(fields >> pid >> call) || call.find('(') == std::string::npos) continue;
    ++perThread[{pid, call.substr(0, call.find('('))}];
  }
  std::map<std::string, int> most;
  for (const auto& [key, n] : perThread) most[key.second] = std::max(most[key.second], n);
  return most;
}

// An uninstall of everything killed at any removal or move it makes, then
// run again: nothing of the program is left, the launcher included, and the
// user's file stays.
TEST(Uninstall, KilledAnywhereThenRunAgainLeavesOnlyTheUsersFiles) {
  if (auto why = CannotTrace(); !why.empty()) GTEST_SKIP() << why;
  World w;
  fakeKilledInstall(w);
  const std::map<std::string, int> calls = removalCalls(w);
  ASSERT_GT(calls.count("unlinkat") + calls.count("unlink"), 0u) << "the trace saw no removal";
  EXPECT_EQ(leftOver(w), std::vector<std::string>{}) << "an uninstall that is not killed leaves nothing";
  int points = 0;
  for (const auto& [call, count] : calls) {
    for (int n = 1; n <= count; ++n) {
      SCOPED_TRACE(call + " #" + std::to_string(n));
      fs::remove_all(w.Root());
      fs::remove_all(w.Applications());
      fakeKilledInstall(w);
      std::vector<std::string> argv = {"strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call,
                                       "-e", "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n),
                                       "-E", kNoLeakCheck, kInstaller, "--root", w.Root(), "--server", w.URL(), "--uninstall-all",
                                       "--yes"};
      auto killed = testkit::RunProcess(argv, w.Env());
      EXPECT_NE(killed.status, 0) << "not killed: " << killed.out << killed.err;
      auto again = w.Installer({"--uninstall-all", "--yes"});
      EXPECT_EQ(again.status, 0) << again.out << again.err;
      EXPECT_EQ(leftOver(w), std::vector<std::string>{});
      EXPECT_EQ(testkit::TempDir::Read(w.Root() + "/notes.txt"), "mine");
      ++points;
    }
  }
  EXPECT_GT(points, 10) << "the matrix covers the removals";
}

// Starts velko-installer of this world in a terminal. tmux gives its
// commands the client's PATH whatever the session's says, so the whole
// environment goes through env(1).
bool startIn(testkit::Tmux& t, const World& w, std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env"};
  for (const auto& e : w.Env()) argv.push_back(e);
  for (const auto& e : env) argv.push_back(e);
  argv.push_back("COLORTERM=truecolor");
  for (const auto& a : {kInstaller, std::string("--root"), w.Root(), std::string("--server"), w.URL()}) {
    argv.push_back(a);
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return t.Start(argv, 100, 32);
}

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  }
  // Runs velko-installer in a fresh terminal of this world.
  void start(const World& w, std::vector<std::string> args, std::vector<std::string> env = {}) {
    ASSERT_TRUE(startIn(tmux_, w, args, env));
  }
  testkit::Tmux tmux_;
};

TEST_F(Terminal, UninstallAsksInATerminal) {
  struct Case {
    std::vector<std::string> keys;  // typed after the prompt
    bool removed;
  };
  const Case cases[] = {{{"n", "Enter"}, false}, {{"Enter"}, false}, {{"yes", "Enter"}, false}, {{"Y", "Enter"}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys[0]);
    World w;
    fakeInstall(w);
    testkit::Tmux t;
    ASSERT_TRUE(startIn(t, w, {"--uninstall"}));
    ASSERT_TRUE(t.WaitForText("Remove? [y/N]")) << t.Capture();
    for (const auto& k : c.keys) {
      if (k == "Enter") {
        t.Keys({"Enter"});
      } else {
        t.Text(k);
      }
    }
    ASSERT_TRUE(t.WaitForText(c.removed ? "Removed. 3.0 KiB freed." : "Kept.")) << t.Capture();
    EXPECT_EQ(exists(w.Root() + "/mirevant"), !c.removed);
    EXPECT_TRUE(exists(w.Root() + "/engines"));
  }
}

// The sign-in screen is ready once the silent lookup has ended.
const char kChooseSignIn[] = "Install offline";

TEST_F(Terminal, OfflineToThePlan) {
  World w;
  start(w, {});
  ASSERT_TRUE(tmux_.WaitForText(kChooseSignIn)) << tmux_.Capture();
  tmux_.Keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitForText("Offline: no account")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitForText("PLAN")) << tmux_.Capture();
  ASSERT_TRUE(tmux_.WaitForText("Install")) << tmux_.Capture();
  tmux_.Text("q");
  EXPECT_FALSE(HoldsSecret(tmux_.Capture()));
}

TEST_F(Terminal, PasswordToThePlanAndNoSecretShown) {
  World w;
  start(w, {});
  ASSERT_TRUE(tmux_.WaitForText(kChooseSignIn)) << tmux_.Capture();
  tmux_.Keys({"Down"});
  tmux_.Text(kEmail);
  tmux_.Keys({"Enter"});
  tmux_.Text(kPassword);
  std::string typed = tmux_.Capture();
  EXPECT_FALSE(has(typed, kPassword)) << "the password is not echoed";
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitForText("Signed in on this machine")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitForText("PLAN")) << tmux_.Capture();
  const std::string screen = tmux_.Capture();
  tmux_.Text("q");
  EXPECT_FALSE(HoldsSecret(screen));
  EXPECT_FALSE(HoldsSecret(w.ServerLog())) << w.ServerLog();
}

TEST_F(Terminal, BrowserCodeApprovedThroughTheVerificationAddress) {
  World w;
  // The "browser" opens the verification address, which approves the code.
  w.Tool("browser", "#!/bin/sh\nexec curl -fsS -o /dev/null \"$1\"\n");
  start(w, {}, {"BROWSER=" + w.Bin() + "/browser"});
  ASSERT_TRUE(tmux_.WaitForText(kChooseSignIn)) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  // An approval in the browser goes on to the plan by itself.
  ASSERT_TRUE(tmux_.WaitForText("PLAN", 400)) << tmux_.Capture();
  const std::string screen = tmux_.Capture();
  tmux_.Text("q");
  EXPECT_FALSE(HoldsSecret(screen));
  EXPECT_FALSE(HoldsSecret(w.ServerLog()));
}

TEST_F(Terminal, ATokenAlreadyStoredSignsInSilently) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "no session bus with a Secret Service (run under scripts/with-secret-service.sh)";
  }
  World w;
  // A first run signs in with the password; the system keychain keeps the
  // token for this server.
  std::vector<std::string> keychain = {"VELKO_TEST=0"};
  start(w, {}, keychain);
  ASSERT_TRUE(tmux_.WaitForText(kChooseSignIn)) << tmux_.Capture();
  tmux_.Keys({"Down"});
  tmux_.Text(kEmail);
  tmux_.Keys({"Enter"});
  tmux_.Text(kPassword);
  tmux_.Keys({"Enter"});
  bool ok = false;
  std::string screen = tmux_.WaitFor(
      [](const std::string& s) { return has(s, "Signed in on this machine") || has(s, "eychain"); }, ok);
  if (has(screen, "eychain")) GTEST_SKIP() << "the Secret Service refused the token: " << screen;
  ASSERT_TRUE(ok) << screen;
  tmux_.Text("q");

  // The next run finds it without asking.
  testkit::Tmux again;
  ASSERT_TRUE(startIn(again, w, {}, keychain));
  ASSERT_TRUE(again.WaitForText("Signed in on this machine")) << again.Capture();
  again.Keys({"Enter"});
  ASSERT_TRUE(again.WaitForText("PLAN")) << again.Capture();
  again.Text("q");
  EXPECT_FALSE(HoldsSecret(w.ServerLog()));
}

}  // namespace
}  // namespace velko::e2e
