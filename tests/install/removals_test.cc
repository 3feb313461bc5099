/*
 * Tests for uninstall planning and execution. Removals(root, everything) lists labelled candidates
 * with their byte sizes in a fixed order. Uninstall removes them in that order and returns the
 * byte total, and uninstallWith takes the remover so tests can inject a failure or a cancellation.
 * The FullRoot fixture fills every candidate place with a distinct size, so an expected total is
 * written as a sum showing which items were counted. writeConfig saves a velko.json whose launcher
 * path decides whether an Applications bundle becomes a candidate.
 */
#include "install/removals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <filesystem>
#include <string>
#include <vector>

#include "config/store.h"
#include "platform/tree.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko::install {
namespace {

namespace fs = std::filesystem;

// lstat makes a link, even a dangling one, count as existing without following it.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes a valid velko.json under root naming the given launcher path.
void writeConfig(const std::string& root, const std::string& launcher) {
  // Fields are filled so that Store::Save accepts the config; only the launcher path varies
  // between callers. ASSERT_FALSE inside a void function just returns early on failure.
  config::Config c;
  c.Schema = 1;
  c.Root = root;
  c.Mirevant = {"mirevant/Mirevant.app", "1.0.0"};
  c.Velko = config::Velko{launcher, "1.0.0"};
  c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt};
  c.Models.Chat = "models/chat.gguf";
  c.Slots = "slots";
  c.Logs = "logs";
  // The empty server here is the string InvalidConfigIsListedButNamesNoLauncher edits to break
  // validation.
  c.Account = {true, "", std::nullopt};
  ASSERT_FALSE(config::Store(root + "/velko.json").Save(c));
}

std::vector<std::string> labels(const std::vector<Removal>& items) {
  std::vector<std::string> out;
  for (const Removal& r : items) out.push_back(r.Label);
  return out;
}

// A root with something in every candidate place, plus a file of the user's.
class FullRoot : public ::testing::Test {
 protected:
  // The sizes 100, 10, 1000, 5000, 7, 3 and 20, plus 50 for the launcher, all differ, so a total
  // shows which items were counted. notes.txt is the user's and must survive every scope.
  void SetUp() override {
    root = dir / "root";
    apps = dir / "Applications";
    dir.Write("root/mirevant/Mirevant.app/Contents/MacOS/Mirevant", std::string(100, 'm'));
    dir.Write("root/velko/.installed-velko.json", std::string(10, 'v'));
    dir.Write("root/engines/llama/run", std::string(1000, 'e'));
    dir.Write("root/models/chat.gguf", std::string(5000, 'c'));
    dir.Write("root/slots/a.bin", std::string(7, 's'));
    dir.Write("root/logs/app.log", std::string(3, 'l'));
    dir.Write("root/.partial/x.part", std::string(20, 'p'));
    dir.Write("root/notes.txt", "mine");
    dir.Write("Applications/Velko.app/Contents/MacOS/Velko", std::string(50, 'L'));
    writeConfig(root, apps + "/Velko.app");
    // Measured after saving, since its size depends on how the config is serialized.
    configBytes = static_cast<int64_t>(fs::file_size(root + "/velko.json"));
  }

  testkit::TempDir dir;
  std::string root, apps;
  int64_t configBytes = 0;
};

TEST_F(FullRoot, ListsBothScopesInOrder) {
  // The apps-only scope lists the apps, the launcher bundle and the config. Everything inserts
  // engines, models, slots, logs and partial downloads before the config, which stays last.
  std::vector<Removal> apps_only = Removals(root, false);
  EXPECT_EQ(labels(apps_only), (std::vector<std::string>{"Mirevant", "Velko", "Velko.app", "velko.json"}));
  std::vector<Removal> all = Removals(root, true);
  ASSERT_EQ(labels(all), (std::vector<std::string>{"Mirevant", "Velko", "Velko.app", "engines", "models",
                                                   "saved prompt prefixes", "logs", "partial downloads",
                                                   "velko.json"}));
  // Expected path and size by position; the slots directory is the one labelled "saved prompt
  // prefixes".
  const std::vector<std::pair<std::string, int64_t>> want = {
      {root + "/mirevant", 100}, {root + "/velko", 10},   {apps + "/Velko.app", 50},
      {root + "/engines", 1000}, {root + "/models", 5000}, {root + "/slots", 7},
      {root + "/logs", 3},       {root + "/.partial", 20}, {root + "/velko.json", configBytes},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(all[i].Label);
    EXPECT_EQ(all[i].Path, want[i].first);
    EXPECT_EQ(all[i].Bytes, want[i].second);
  }
}

TEST_F(FullRoot, AppsOnlyKeepsEnginesModelsAndTheUsersFiles) {
  UninstallResult got = Uninstall(core::Background(), root, false, false);
  ASSERT_FALSE(got.err) << got.err.message();
  // Sum of the apps-only items: Mirevant 100, Velko 10, config, launcher 50.
  EXPECT_EQ(got.bytes, 100 + 10 + configBytes + 50);
  for (const char* gone : {"mirevant", "velko", "velko.json"}) EXPECT_FALSE(exists(root + "/" + gone)) << gone;
  EXPECT_FALSE(exists(apps + "/Velko.app"));
  for (const char* kept : {"engines", "models", "slots", "logs", ".partial", "notes.txt"}) {
    EXPECT_TRUE(exists(root + "/" + kept)) << kept;
  }
}

TEST_F(FullRoot, EverythingLeavesTheRootAndTheUsersFiles) {
  UninstallResult got = Uninstall(core::Background(), root, true, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.bytes, 100 + 10 + configBytes + 50 + 1000 + 5000 + 7 + 3 + 20);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
  // Only the bundle is removed, not the Applications directory that holds it.
  EXPECT_TRUE(exists(apps)) << "only the bundle goes from the Applications folder";
}

TEST_F(FullRoot, DryRunCountsTheSameAndRemovesNothing) {
  UninstallResult dry = Uninstall(core::Background(), root, true, true);
  ASSERT_FALSE(dry.err) << dry.err.message();
  // After the dry run all 9 candidates are still listed, and its count must equal the real run's.
  EXPECT_EQ(labels(Removals(root, true)).size(), 9u) << "nothing was removed";
  EXPECT_TRUE(exists(apps + "/Velko.app"));
  UninstallResult real = Uninstall(core::Background(), root, true, false);
  ASSERT_FALSE(real.err) << real.err.message();
  EXPECT_EQ(dry.bytes, real.bytes);
}

TEST_F(FullRoot, StopsAtTheFirstFailureWithThePartialCount) {
  std::vector<std::string> tried;
  // The remover fails on the third item, the launcher bundle. Only the first two count (100+10),
  // the error wraps the remover's message after "could not remove <path>: ", and the config, being
  // last, survives.
  UninstallResult got = uninstallWith(core::Background(), root, true, false, [&](const std::string& path) {
    tried.push_back(path);
    if (path == apps + "/Velko.app") return core::Error("unlinkat " + path + ": device or resource busy");
    return platform::RemoveAll(path);
  });
  EXPECT_EQ(got.err.message(), "could not remove " + apps + "/Velko.app: unlinkat " + apps +
                                   "/Velko.app: device or resource busy");
  EXPECT_EQ(got.bytes, 100 + 10);
  EXPECT_EQ(tried.size(), 3u) << "nothing after the failure is attempted";
  EXPECT_TRUE(exists(root + "/velko.json")) << "the launcher stays known";
  EXPECT_TRUE(exists(apps + "/Velko.app"));
  EXPECT_TRUE(exists(root + "/engines"));
}

TEST_F(FullRoot, CancellationBetweenItemsKeepsTheRest) {
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The init-capture is needed because a structured binding cannot be captured directly before
  // C++20.
  UninstallResult got = uninstallWith(ctx, root, true, false, [&, &cancel = cancel](const std::string& path) {
    // Cancel while the second item is being removed.
    if (path == root + "/velko") cancel();
    return platform::RemoveAll(path);
  });
  EXPECT_TRUE(core::Is(got.err, core::ErrCanceled)) << got.err.message();
  EXPECT_EQ(got.bytes, 100 + 10);
  EXPECT_FALSE(exists(root + "/velko"));
  EXPECT_TRUE(exists(root + "/velko.json"));

  // A context canceled before the call removes nothing and counts 0 bytes.
  auto [done, cancelDone] = core::WithCancel(core::Background());
  cancelDone();
  got = Uninstall(done, root, true, false);
  EXPECT_TRUE(core::Is(got.err, core::ErrCanceled));
  EXPECT_EQ(got.bytes, 0);
  EXPECT_TRUE(exists(root + "/velko.json"));
}

// What an interrupted update leaves beside the apps, and the history updates
// keep: the apps-only scope takes all of it, so a reinstall cannot roll back
// to a build from before the uninstall, and nothing of an update stays.
TEST_F(FullRoot, UpdatesLeaveNothingBehindTheUninstall) {
  // The journals are listed first even when damaged; the directory one contributes 0 bytes and the
  // file one 2 ("{}").
  dir.Write("root/.mirevant.swap", "{}");
  fs::create_directory(root + "/.velko.swap");  // damaged: not even a file
  dir.Write("root/.mirevant.incoming/Mirevant.app/Contents/Info.plist", std::string(4, 'i'));
  dir.Write("root/.velko.incoming/Velko.app/Contents/Info.plist", std::string(5, 'i'));
  dir.Write("root/mirevant.previous/Mirevant.app/Contents/MacOS/Mirevant", std::string(60, 'o'));
  dir.Write("root/mirevant.replaced/Mirevant.app/Contents/MacOS/Mirevant", std::string(70, 'r'));
  dir.Write("root/.mirevant.exchange/Mirevant.app/Contents/MacOS/Mirevant", std::string(30, 'x'));
  dir.Write("root/velko/Velko.app.previous/Contents/MacOS/Velko", std::string(40, 'P'));
  dir.Write("root/.velko-123.json", std::string(8, 'j'));
  dir.Write("root/.velko-9.json", std::string(9, 'j'));
  // Not the save's temporaries: the user's, or nobody's.
  for (const char* kept : {".velko-.json", ".velko-12a.json", ".velko-1.json.bak", "velko-1.json"}) dir.Write("root/" + std::string(kept), "x");

  // Temporaries count only as ".velko-" followed by digits and ".json"; they are listed after the
  // set-aside items and before the config, in the order shown at indexes 10 and 11.
  std::vector<Removal> items = Removals(root, false);
  EXPECT_EQ(labels(items), (std::vector<std::string>{"Mirevant journal", "Velko journal", "Mirevant", "Velko",
                                                     "Velko.app", "incoming Mirevant", "incoming Velko",
                                                     "previous Mirevant", "replaced Mirevant", "set-aside Mirevant",
                                                     "velko.json temporary", "velko.json temporary", "velko.json"}));
  EXPECT_EQ(items[10].Path, root + "/.velko-123.json");
  EXPECT_EQ(items[11].Path, root + "/.velko-9.json");
  // Index 3 is Velko: 10 bytes of its own plus 40 from the launcher's previous build inside it.
  EXPECT_EQ(items[3].Bytes, 10 + 40) << "the launcher's previous build goes with velko";

  UninstallResult got = Uninstall(core::Background(), root, false, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.bytes, 2 + 100 + 10 + 40 + configBytes + 50 + 4 + 5 + 60 + 70 + 30 + 8 + 9);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".partial", ".velko-.json", ".velko-1.json.bak", ".velko-12a.json",
                                            "engines", "logs", "models", "notes.txt", "slots", "velko-1.json"}));
}

// What a killed run leaves beside what it changes: the unfinished writes of
// the journals, a launcher an exchange set aside, the apps an install was
// unpacking and downloads verified but never used. Both scopes list and
// remove them; everything also takes the root's lock, and the root itself
// once nothing of the user's is in it.
TEST(RemovalsTest, WhatKilledRunsLeaveIsListedAndRemoved) {
  // left lists what must remain in the root after Uninstall, sorted.
  struct Case {
    bool everything;
    std::vector<std::string> labels;
    std::vector<std::string> left;  // in the root, sorted
  };
  // The apps-only scope takes the unpacked staging trees and verified downloads from .partial, but
  // keeps .partial itself, an unverified .part and .velko.lock. Everything takes all of .partial
  // and the lock. A journal-like name whose middle is not digits stays in both scopes.
  const Case cases[] = {
      {false,
       {"journal temporary", "journal temporary", "Mirevant", "Velko", "Velko.app", "set-aside Velko.app",
        "staged Mirevant", "staged Velko", "verified download", "velko.json"},
       {".mirevant.swap.x.incoming", ".partial", ".velko.lock", "engines", "notes.txt"}},
      {true,
       {"journal temporary", "journal temporary", "Mirevant", "Velko", "Velko.app", "set-aside Velko.app", "engines",
        "partial downloads", "velko.json", "root lock"},
       {".mirevant.swap.x.incoming", "notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.everything ? "everything" : "the apps");
    testkit::TempDir dir;
    const std::string root = dir / "root", apps = dir / "Applications";
    dir.Write("root/mirevant/Mirevant.app/x", "m");
    dir.Write("root/velko/updater", "u");
    dir.Write("root/engines/llama/run", "e");
    dir.Write("root/notes.txt", "mine");
    dir.Write("Applications/Velko.app/x", "L");
    writeConfig(root, apps + "/Velko.app");
    dir.Write("root/.mirevant.swap.123.incoming", "j");
    dir.Write("root/.velko.swap.45.incoming", "j");
    dir.Write("Applications/.Velko.app.exchange/x", "x");
    dir.Write("root/.partial/mirevant/Mirevant.app/x", "s");
    dir.Write("root/.partial/velko/Velko.app/x", "s");
    dir.Write("root/.partial/mirevant-update.part.verified", "v");
    dir.Write("root/.partial/x.part", "p");
    dir.Write("root/.velko.lock", "1\n");
    // Not a journal's temporary: the user's.
    dir.Write("root/.mirevant.swap.x.incoming", "mine");

    EXPECT_EQ(labels(Removals(root, c.everything)), c.labels);
    UninstallResult got = Uninstall(core::Background(), root, c.everything, false);
    ASSERT_FALSE(got.err) << got.err.message();
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
    // A second listing is empty, so every listed item was actually removed.
    EXPECT_EQ(labels(Removals(root, c.everything)), std::vector<std::string>{}) << "nothing is left to list";
    EXPECT_FALSE(exists(apps + "/.Velko.app.exchange"));
    if (!c.everything) {
      EXPECT_TRUE(exists(root + "/.partial/x.part")) << "a download that may resume stays";
    }

    // With nothing of the user's left, everything takes the root too.
    fs::remove(root + "/notes.txt");
    // With the user's files gone and the lock rewritten, the everything scope also removes the
    // root directory itself.
    fs::remove(root + "/.mirevant.swap.x.incoming");
    dir.Write("root/.velko.lock", "1\n");
    got = Uninstall(core::Background(), root, true, false);
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_FALSE(exists(root));
  }
}

// A runtime build killed with its uv still working: everything ends the
// group the build recorded before it removes the runtime.
TEST_F(FullRoot, EverythingEndsAKilledBuildsGroup) {
  // The runtime sits two 64-character directory levels below engines/kokoro.
  const std::string runtime = root + "/engines/kokoro/" + std::string(64, 'a') + "/" + std::string(64, 'b');
  fs::create_directories(runtime);
  // Starts a process group working in the runtime and records its id in .build-group, as a killed
  // build would leave it.
  const pid_t uv = testkit::StartGroupWorkingIn(runtime);
  ASSERT_GT(uv, 0);
  dir.Write(runtime.substr(dir.path().size() + 1) + "/.build-group", std::to_string(uv));

  UninstallResult got = Uninstall(core::Background(), root, true, false);
  EXPECT_FALSE(got.err) << got.err.message();
  int status = 0;
  const pid_t ended = ::waitpid(uv, &status, WNOHANG);
  // If the group is still running it is killed and reaped here so the test leaves no process;
  // ended then stays 0 and the next expectation fails.
  if (ended == 0) ::kill(uv, SIGKILL), ::waitpid(uv, &status, 0);
  EXPECT_EQ(ended, uv) << "the build's group outlived the uninstall";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(exists(root + "/engines"));
}

// "tools" goes with everything only while all it holds is what this program
// leaves there: private files and unpacked trees.
TEST_F(FullRoot, ToolsGoOnlyWhenAllInThemIsOurs) {
  // For each case, listed says whether "tools" must appear among the candidates.
  struct Case {
    const char* name;
    std::function<void()> make;
    bool listed;
  } cases[] = {
      {"a downloaded tool and an unpacked one",
       [&] {
         dir.Write("root/tools/audio-convert", std::string(11, 't'));
         dir.Write("root/tools/bundle/bin/x", std::string(12, 't'));
         ::chmod((root + "/tools/audio-convert").c_str(), 0600);
         ::chmod((root + "/tools/bundle").c_str(), 0700);
       },
       true},
      {"empty", [&] { fs::create_directories(root + "/tools"); }, true},
      {"a file of the user's beside ours",
       [&] {
         dir.Write("root/tools/audio-convert", "t");
         ::chmod((root + "/tools/audio-convert").c_str(), 0600);
         dir.Write("root/tools/my-script.sh", "mine");
         ::chmod((root + "/tools/my-script.sh").c_str(), 0755);
       },
       false},
      {"a link", [&] {
         fs::create_directories(root + "/tools");
         fs::create_symlink("/usr/bin", root + "/tools/bin");
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root + "/tools");
    c.make();
    // When "tools" is listed it must come right after "models".
    std::vector<std::string> all = labels(Removals(root, true));
    EXPECT_EQ(std::count(all.begin(), all.end(), "tools"), c.listed ? 1 : 0);
    if (c.listed) {
      EXPECT_EQ(all[std::find(all.begin(), all.end(), "models") - all.begin() + 1], "tools");
    }
  }
  // Listed, it is removed with the rest; the root then holds only the user's file.
  fs::remove_all(root + "/tools");
  // Case 0's tools hold 11 + 12 bytes, which must be added to the total.
  cases[0].make();
  UninstallResult got = Uninstall(core::Background(), root, true, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.bytes, 100 + 10 + configBytes + 50 + 1000 + 5000 + 11 + 12 + 7 + 3 + 20);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
}

// With a relative launcher path and no velko directory, only Mirevant and the config are listed;
// the launcher path is not turned into a candidate.
TEST(RemovalsTest, RelativeLauncherIsNotACandidateOfItsOwn) {
  testkit::TempDir dir;
  dir.Write("mirevant/Mirevant.app/x", "x");
  writeConfig(dir.path(), "velko/Velko.app");
  EXPECT_EQ(labels(Removals(dir.path(), false)), (std::vector<std::string>{"Mirevant", "velko.json"}));
}

TEST(RemovalsTest, InvalidConfigIsListedButNamesNoLauncher) {
  testkit::TempDir dir;
  dir.Write("Applications/Velko.app/x", "x");
  std::string root = dir / "root";
  writeConfig(root, dir / "Applications/Velko.app");
  // Still decodes, but an offline account with a server does not validate.
  std::string bytes = testkit::TempDir::Read(root + "/velko.json");
  // 12 is the length of the literal `"server": ""` being replaced.
  bytes.replace(bytes.find("\"server\": \"\""), 12, "\"server\": \"https://x\"");
  dir.Write("root/velko.json", bytes);

  // The invalid config is still listed and removed, but its launcher is not trusted as a
  // candidate, so the Applications bundle survives.
  EXPECT_EQ(labels(Removals(root, false)), std::vector<std::string>{"velko.json"});
  UninstallResult got = Uninstall(core::Background(), root, false, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_FALSE(exists(root + "/velko.json"));
  EXPECT_TRUE(exists(dir / "Applications/Velko.app/x"));
}

TEST(RemovalsTest, LinksAreCountedAndRemovedThemselves) {
  testkit::TempDir dir;
  const std::string root = dir / "root";
  // A 1 MiB file outside the root; the link to it must not add that size or remove the file.
  const std::string big = dir.Write("outside/big.gguf", std::string(1 << 20, 'b'));
  dir.Write("outside/tree/kept.bin", "keep me");
  dir.Write("root/models/small.gguf", "12345");
  ASSERT_EQ(::symlink(big.c_str(), (root + "/models/big.gguf").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/tree").c_str(), (root + "/models/tree").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside/tree").c_str(), (root + "/logs").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/slots").c_str()), 0);

  std::vector<Removal> items = Removals(root, true);
  // There is no mirevant directory here, so only these three candidates appear.
  ASSERT_EQ(labels(items), (std::vector<std::string>{"models", "saved prompt prefixes", "logs"}));
  // An lstat size of a symlink is the length of its target path, so each link counts that many
  // bytes.
  const int64_t linkToBig = static_cast<int64_t>(big.size());
  const int64_t linkToTree = static_cast<int64_t>((dir / "outside/tree").size());
  EXPECT_EQ(items[0].Bytes, 5 + linkToBig + linkToTree);
  // The dangling slots link still exists and is counted by the length of its target.
  EXPECT_EQ(items[1].Bytes, static_cast<int64_t>((dir / "nowhere").size())) << "a dangling link exists";
  EXPECT_EQ(items[2].Bytes, linkToTree);

  UninstallResult got = Uninstall(core::Background(), root, true, false);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.bytes, items[0].Bytes + items[1].Bytes + items[2].Bytes);
  EXPECT_FALSE(exists(root + "/models"));
  EXPECT_FALSE(exists(root + "/logs"));
  EXPECT_FALSE(exists(root + "/slots"));
  EXPECT_EQ(fs::file_size(big), 1u << 20);
  EXPECT_EQ(testkit::TempDir::Read(dir / "outside/tree/kept.bin"), "keep me");
}

// An existing but empty root is refused with a message, and 0 bytes are counted.
TEST(UninstallTest, RefusesAnEmptyOrLinkedRoot) {
  testkit::TempDir dir;
  const std::string empty = dir / "empty";
  ASSERT_EQ(::mkdir(empty.c_str(), 0700), 0);
  UninstallResult got = Uninstall(core::Background(), empty, true, false);
  EXPECT_EQ(got.err.message(), "nothing of Mirevant's is installed under " + empty);
  EXPECT_EQ(got.bytes, 0);

  dir.Write("real/mirevant/Mirevant.app/x", "x");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);
  // A root reached through a symlink is refused by name, and its target is left intact.
  got = Uninstall(core::Background(), dir / "linked", true, false);
  EXPECT_EQ(got.err.message(), "refusing symlinked path component: " + dir / "linked");
  EXPECT_TRUE(exists(dir / "real/mirevant/Mirevant.app/x"));
}

// Only file bytes are summed: a tree of 10 and 5 gives 15, a directory adds nothing and a missing
// path gives 0.
TEST(SizeOfTest, CountsFilesAndLinksButNotDirectories) {
  testkit::TempDir dir;
  const std::string file = dir.Write("one.bin", std::string(123, 'x'));
  EXPECT_EQ(sizeOf(file), 123);
  dir.Write("tree/a/b/c.bin", std::string(10, 'x'));
  dir.Write("tree/d.bin", std::string(5, 'x'));
  EXPECT_EQ(sizeOf(dir / "tree"), 15);
  EXPECT_EQ(sizeOf(dir / "missing"), 0);
}

// Runs fn on a thread with a small stack, as the wizard's background tasks
// may have (secondary threads on macOS get 512 KiB).
void onSmallStack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  // The 256 KiB stack is smaller than the existing comment's figure.
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t t;
  auto call = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // pthread_create takes a void*, hence the const_cast; fn stays alive because the thread is
  // joined before returning.
  ASSERT_EQ(pthread_create(&t, &attr, call, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(UninstallTest, DeepTreeOnASmallStack) {
  // Deeper than one nested call per level could follow on this stack; the
  // walk holds one open directory per level.
  constexpr int kDepth = 1000;
  // The soft descriptor limit is raised to kDepth + 100 when needed, and the test is skipped if
  // the hard limit is below that; the original limit is restored after the run.
  rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < kDepth + 100) {
    if (lim.rlim_max < kDepth + 100) GTEST_SKIP() << "too few file descriptors allowed";
    rlimit raised = lim;
    raised.rlim_cur = kDepth + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  testkit::TempDir dir;
  const std::string root = dir / "root";
  dir.Write("root/mirevant/Mirevant.app/x", "x");
  dir.Write("root/models/top.gguf", "12345");
  int fd = ::open((root + "/models").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Each level is created and opened relative to the previous directory's descriptor, so no full
  // path is ever built; the parent descriptor is closed as each child opens.
  for (int i = 0; i < kDepth && fd >= 0; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
    int sub = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = sub;
  }
  ASSERT_GE(fd, 0);
  int file = ::openat(fd, "bottom.bin", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::write(file, "abc", 3), 3);
  ::close(file);
  ::close(fd);

  std::vector<Removal> items;
  UninstallResult got;
  onSmallStack([&] {
    items = Removals(root, true);
    got = Uninstall(core::Background(), root, true, false);
  });
  ::setrlimit(RLIMIT_NOFILE, &lim);
  // The nested chain makes models hold 5 + 3 bytes.
  ASSERT_EQ(labels(items), (std::vector<std::string>{"Mirevant", "models"}));
  EXPECT_EQ(items[1].Bytes, 5 + 3);
  ASSERT_FALSE(got.err) << got.err.message().substr(0, 300);
  // 1 for Mirevant's file plus models' 5 + 3.
  EXPECT_EQ(got.bytes, 1 + 5 + 3);
  EXPECT_FALSE(exists(root + "/models"));
}

}  // namespace
}  // namespace velko::install
