// The whole installation from the wizard, in a real terminal: sign-in, the
// plan, the install with the sample release's real archives and private
// runtime, the permission and launch screens, and what lands on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "release.h"
#include "testkit/tmux.h"

namespace velko::e2e {
namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The mode bits of a path, or -1 when it is not there (links not followed).
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  }

  // Starts the wizard of this world in term_.
  // The shell around it keeps the pane (and what the program printed last)
  // on screen and shows how it ended.
  void start(const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& e : w_.Env()) argv.push_back(e);
    for (const auto& e : env) argv.push_back(e);
    for (const auto& a : {std::string("sh"), std::string("-c"), std::string("\"$@\"; echo \"exit status $?\"; read x"),
                          std::string("sh"), kInstaller, std::string("--root"), w_.Root(), std::string("--server"),
                          w_.URL()}) {
      argv.push_back(a);
    }
    ASSERT_TRUE(term_->Start(argv, 110, 36));
    ASSERT_TRUE(term_->WaitForText("Install offline")) << term_->Capture();
  }

  // From the plan screen through the install, the permissions and the
  // launch: the program ends saying the suite is starting.
  void installAndLaunch() {
    ASSERT_TRUE(term_->WaitForText("PLAN")) << term_->Capture();
    // The Install row is the last; Up from the first row wraps to it.
    term_->Keys({"Up", "Enter"});
    ASSERT_TRUE(term_->WaitForText("PERMISSIONS", 1200)) << term_->Capture();
    EXPECT_FALSE(HoldsSecret(term_->Capture()));
    term_->Keys({"Up", "Enter"});
    ASSERT_TRUE(term_->WaitForText("LAUNCH")) << term_->Capture();
    term_->Keys({"Enter"});
    ASSERT_TRUE(term_->WaitForText("Velko is installed and starting.\nexit status 0")) << term_->Capture();
  }

  nlohmann::json velkoJSON() const {
    return nlohmann::json::parse(testkit::TempDir::Read(w_.Root() + "/velko.json"));
  }

  // What every installation leaves on disk.
  void expectInstalledTree() {
    const std::string root = w_.Root();
    EXPECT_EQ(modeOf(root), 0700);
    EXPECT_EQ(modeOf(root + "/velko.json"), 0600);
    EXPECT_TRUE(isDir(root + "/mirevant/Mirevant.app"));
    EXPECT_NE(modeOf(root + "/mirevant/Mirevant.app/Contents/_CodeSignature/team"), -1);
    EXPECT_NE(modeOf(root + "/mirevant/.installed.json"), -1);
    EXPECT_NE(modeOf(root + "/velko/.installed-velko.json"), -1);
    EXPECT_TRUE(isDir(w_.Applications() + "/Velko.app"));
    EXPECT_EQ(modeOf(root + "/velko/updater"), 0755);
    EXPECT_EQ(modeOf(root + "/tools/audio-convert"), 0600);
    EXPECT_EQ(modeOf(root + "/models/chat/velko-chat-base-q4.gguf"), 0600);
    EXPECT_NE(modeOf(root + "/engines/llama/run") & 0100, 0);
    EXPECT_TRUE(isDir(root + "/slots"));
    EXPECT_TRUE(isDir(root + "/logs"));
    EXPECT_EQ(modeOf(root + "/.partial"), -1) << "partial downloads go once velko.json is saved";

    nlohmann::json cfg = velkoJSON();
    EXPECT_EQ(cfg["mirevant"]["app"], "mirevant/Mirevant.app");
    EXPECT_EQ(cfg["velko"]["app"], w_.Applications() + "/Velko.app");
    EXPECT_TRUE(cfg["engines"].contains("llama"));
    EXPECT_TRUE(cfg["engines"].contains("kokoro")) << cfg.dump(2);

    // The launch opened the launcher.
    EXPECT_TRUE(has(testkit::TempDir::Read(w_.Dir() / "open.log"), w_.Applications() + "/Velko.app"));

    // The files the install verified are remembered privately; the check
    // only reads that memory.
    const std::string digests = root + "/velko/.digests/sha256.json";
    EXPECT_EQ(modeOf(digests), 0600);
    const std::string remembered = testkit::TempDir::Read(digests);

    // A second look finds every selected row in place.
    auto again = w_.Installer({"--check"});
    EXPECT_EQ(testkit::TempDir::Read(digests), remembered);
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    for (const char* id : {"llama", "chat-base", "whisper", "whisper-base", "audio-convert", "kokoro"}) {
      EXPECT_TRUE(has(again.out, std::string("  present  ") + id)) << id << "\n" << again.out;
    }
  }

  World w_;
  testkit::Tmux tmux_;
  // The terminal the helpers drive: tmux_, or one of a later run.
  testkit::Tmux* term_ = &tmux_;
};

TEST_F(Installation, OfflineFromSignInToLaunch) {
  start();
  tmux_.Keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitForText("Offline: no account")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  installAndLaunch();
  expectInstalledTree();
  nlohmann::json cfg = velkoJSON();
  EXPECT_EQ(cfg["account"]["offline"], true) << cfg.dump(2);
  // Offline means no server address, and no word to the account API.
  EXPECT_EQ(cfg["account"].value("server", ""), "") << cfg.dump(2);
  EXPECT_EQ(w_.ServerLog().find(" /api/device/"), std::string::npos) << w_.ServerLog();
}

TEST_F(Installation, SignedInFromSignInToLaunch) {
  start();
  tmux_.Keys({"Down"});
  tmux_.Text(kEmail);
  tmux_.Keys({"Enter"});
  tmux_.Text(kPassword);
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitForText("Signed in on this machine")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  installAndLaunch();
  expectInstalledTree();
  nlohmann::json cfg = velkoJSON();
  EXPECT_NE(cfg["account"].value("offline", false), true) << cfg.dump(2);
  EXPECT_EQ(cfg["account"]["server"], w_.URL()) << cfg.dump(2);
  EXPECT_FALSE(HoldsSecret(w_.ServerLog()));
  EXPECT_FALSE(HoldsSecret(testkit::TempDir::Read(w_.Root() + "/velko.json")));
}

// The plan on the screen was drawn while the chat model was in place;
// another run removes it before Install is pressed. The installation looks
// at the root again once it holds the lock and fetches the model instead
// of skipping it as installed.
TEST_F(Installation, AModelRemovedAfterThePlanWasDrawnIsFetchedAgain) {
  namespace fs = std::filesystem;
  const std::string model = w_.Root() + "/models/chat/velko-chat-base-q4.gguf";
  for (const auto& entry : fs::recursive_directory_iterator(w_.Dir() / "release")) {
    if (entry.path().filename() != "velko-chat-base-q4.gguf") continue;
    fs::create_directories(fs::path(model).parent_path());
    fs::permissions(w_.Root(), fs::perms::owner_all);
    fs::copy_file(entry.path(), model);
    break;
  }
  ASSERT_TRUE(fs::exists(model));

  start();
  tmux_.Keys({"Down", "Down", "Enter"});
  ASSERT_TRUE(tmux_.WaitForText("Offline: no account")) << tmux_.Capture();
  tmux_.Keys({"Enter"});
  ASSERT_TRUE(tmux_.WaitForText("PLAN")) << tmux_.Capture();
  ASSERT_TRUE(tmux_.WaitForText("present")) << tmux_.Capture();
  ASSERT_TRUE(fs::remove(model));
  installAndLaunch();
  EXPECT_EQ(modeOf(model), 0600);
  expectInstalledTree();
}

// The release names an updater build: the wizard puts it in place of its
// own copy, a later run of the wizard leaves it there, and the launcher's
// check finds it current each time.
TEST_F(Installation, TheReleasesUpdaterStaysAcrossRunsOfTheWizard) {
  const std::string build = w_.Dir().Write("updater-build", "#!/bin/sh\nexec '" + kInstaller + "' \"$@\"\n");
  auto made = testkit::RunProcess({kSampleRelease, "--out", w_.Dir() / "release", "--base-url", w_.URL(), "--version",
                                   "1.1.0", "--updater", build, "--updater-version", build::kVersion});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string updater = w_.Root() + "/velko/updater";
  const std::string releases = testkit::TempDir::Read(build);

  testkit::Tmux later;
  for (testkit::Tmux* run : {&tmux_, &later}) {
    SCOPED_TRACE(run == &tmux_ ? "the first run" : "a later run");
    term_ = run;
    start();
    term_->Keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(term_->WaitForText("Offline: no account")) << term_->Capture();
    term_->Keys({"Enter"});
    installAndLaunch();
    if (HasFatalFailure()) return;
    EXPECT_TRUE(testkit::TempDir::Read(updater) == releases) << "velko/updater is not the release's build";
    auto check = w_.Installer({"--check-update", "velko"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_TRUE(has(check.out, "velko: up_to_date (installed 1.1.0, available 1.1.0, ")) << check.out;
  }
}

}  // namespace
}  // namespace velko::e2e
