/*
 * Tests the helpers that put installed files in place: finding an .app bundle from an executable
 * path, copying one file through a ".incoming" sibling with an exact mode, swapping a new item
 * over a final one, installing the updater from a bare executable or a bundle, and installing the
 * launcher bundle into an Applications folder taken from VELKO_APPLICATIONS_DIR. Results are
 * inspected with lstat and read_symlink, so a link is seen as itself and not as its target. Some
 * tests change process-wide state (umask, environment variables) around the calls they check.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fakes.h"
#include "install/installer.h"
#include "platform/fd.h"
#include "testkit/temp_dir.h"

namespace velko::install {
namespace {

using testing::FakeDownloads;
using testing::WriteFile;
using testkit::TempDir;

// Returns 0 on any lstat failure, and exists() treats that as absent; a real entry never has mode
// 0 because its type bits are set.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

bool exists(const std::string& path) { return modeOf(path) != 0; }

// With an error_code, a missing path or a non-link yields an empty string instead of throwing, so
// the comparison in the test just fails.
std::string linkText(const std::string& path) {
  std::error_code ec;
  return std::filesystem::read_symlink(path, ec).string();
}

// A bundle is found only when the executable sits directly in Contents/MacOS under a directory
// whose name ends in exactly ".app". "A.App", a missing ".app", a Resources directory, a plain
// install path and a bare name all give an empty bundle and ok false.
TEST(BundleOf, NeedsMacOSInContentsInApp) {
  struct Case {
    const char* path;
    const char* bundle;
  } cases[] = {
      {"/x/Velko Installer.app/Contents/MacOS/velko-installer", "/x/Velko Installer.app"},
      {"/x/A.app/Contents/MacOS/bin", "/x/A.app"},
      {"/x/A.app/Contents/Resources/bin", ""},
      {"/x/A.App/Contents/MacOS/bin", ""},
      {"/x/A/Contents/MacOS/bin", ""},
      {"/usr/local/bin/velko-installer", ""},
      {"velko-installer", ""},
  };
  for (const auto& c : cases) {
    auto [bundle, ok] = bundleOf(c.path);
    // An empty expected bundle means ok must be false; *c.bundle != 0 tests for the empty string.
    EXPECT_EQ(ok, *c.bundle != 0) << c.path;
    EXPECT_EQ(bundle, c.bundle) << c.path;
  }
}

TEST(PlaceFile, ModeExactlyAndReplacesWhateverIsThere) {
  TempDir dir;
  std::string src = dir.Write("src", "new bytes");
  // With umask 077 a plain create would drop the group and other bits, so reading 0755 back shows
  // that placeFile sets the mode itself.
  mode_t old = ::umask(077);
  // A file, a directory and a link at the destination are all replaced.
  dir.Write("file", "old");
  dir.Write("tree/inner", "old");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  // The four destinations are a regular file, a non-empty directory, a symlink and nothing at all;
  // each must end as a regular file with the new bytes and no leftover ".incoming".
  for (const char* name : {"file", "tree", "link", "fresh"}) {
    ASSERT_FALSE(placeFile(src, dir / name, 0755)) << name;
    EXPECT_EQ(modeOf(dir / name) & 07777, 0755u) << name;
    EXPECT_TRUE(S_ISREG(modeOf(dir / name))) << name;
    EXPECT_EQ(TempDir::Read(dir / name), "new bytes") << name;
    EXPECT_FALSE(exists(dir / name + ".incoming")) << name;
  }
  ::umask(old);
}

TEST(PlaceFile, PlantedLinkAtIncomingIsNotFollowed) {
  TempDir dir;
  std::string victim = dir.Write("victim", "keep me");
  std::string src = dir.Write("src", "payload");
  // A link planted at the temporary name points at victim; placeFile must replace the link rather
  // than write through it, or victim would read "payload".
  ASSERT_EQ(::symlink(victim.c_str(), (dir / "dest.incoming").c_str()), 0);
  ASSERT_FALSE(placeFile(src, dir / "dest", 0600));
  EXPECT_EQ(TempDir::Read(victim), "keep me");
  EXPECT_EQ(TempDir::Read(dir / "dest"), "payload");
}

TEST(PlaceFile, FailedCopyLeavesOldFileAndNoIncoming) {
  TempDir dir;
  dir.Write("dest", "old");
  std::filesystem::create_directories(dir / "not-a-file");
  // Both a directory source and a missing source must return an error, keep the old destination
  // bytes and leave no ".incoming" behind.
  auto err = placeFile(dir / "not-a-file", dir / "dest", 0600);  // reading a directory fails
  EXPECT_TRUE(err);
  EXPECT_FALSE(exists(dir / "dest.incoming"));
  EXPECT_EQ(TempDir::Read(dir / "dest"), "old");
  EXPECT_TRUE(placeFile(dir / "missing", dir / "dest", 0600));
  EXPECT_EQ(TempDir::Read(dir / "dest"), "old");
}

TEST(ReplacePath, DirectoriesSwapWholly) {
  TempDir dir;
  dir.Write("final/old-only", "x");
  dir.Write("new/new-only", "y");
  // Only "final" remains in dir afterwards: the old tree is gone, the new one is moved in and the
  // source name no longer exists.
  ASSERT_FALSE(replacePath(dir / "new", dir / "final"));
  EXPECT_TRUE(exists(dir / "final/new-only"));
  EXPECT_FALSE(exists(dir / "final/old-only"));
  EXPECT_FALSE(exists(dir / "new"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(ReplacePath, AnItemAnInterruptedExchangeSetAsideIsNotInTheWay) {
  // Without an exchange in one step, and after one cut between its renames.
  ::setenv("VELKO_TEST", "1", 1);
  ::setenv("VELKO_TEST_FORCE_FALLBACKS", "1", 1);
  // Run once with the old item already replaced and once with only the set-aside copy present; in
  // both runs ".final.exchange" must be cleared, which is what the entry count of 1 checks.
  for (bool finalThere : {true, false}) {
    SCOPED_TRACE(finalThere ? "the new item was in place" : "the old item was aside");
    TempDir dir;
    if (finalThere) dir.Write("final/older", "x");
    dir.Write(".final.exchange/old-only", "x");
    dir.Write("new/new-only", "y");
    ASSERT_FALSE(replacePath(dir / "new", dir / "final"));
    EXPECT_TRUE(exists(dir / "final/new-only"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  }
  ::unsetenv("VELKO_TEST_FORCE_FALLBACKS");
}

TEST(ReplacePath, AnOldTreeThatWillNotGoDoesNotFailThePlacement) {
  TempDir dir;
  dir.Write("final/stuck", "x");
  dir.Write("new/new-only", "y");
  // An immutable file cannot be removed, not even by root.
  const std::string stuck = dir / "final/stuck";
  platform::Fd fd(::open(stuck.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  // Not every filesystem supports these flags, so the test skips rather than fails.
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) GTEST_SKIP() << "no file flags here";
  // The original flags are kept so they can be restored, letting TempDir delete the tree
  // afterwards.
  const int plain = flags;
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) GTEST_SKIP() << "cannot make a file immutable here";
  core::Error err = replacePath(dir / "new", dir / "final");
  // The swap leaves the old tree at the source name, where its removal fails on the immutable
  // file. This is read before the flags are restored, yet replacePath must still report success.
  const bool left = exists(dir / "new/stuck");
  (void)::ioctl(fd.get(), FS_IOC_SETFLAGS, &plain);
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(exists(dir / "final/new-only"));
  EXPECT_TRUE(left) << "the old tree stays under the incoming name";
}

// An installer bundle with a framework's version links, one absolute link
// and the executable.
std::string makeInstallerBundle(const TempDir& dir, const std::string& bundle) {
  // Returns the executable inside Contents/MacOS, which is the path installUpdater receives as the
  // running program.
  const std::string b = dir / bundle;
  WriteFile(b + "/Contents/MacOS/velko-installer", "#!installer", 0755);
  WriteFile(b + "/Contents/Info.plist", "plist", 0644);
  WriteFile(b + "/Contents/Frameworks/K.framework/Versions/A/K", "lib", 0755);
  // Set-id and sticky bits are not permission bits: the copy drops them.
  ::chmod((b + "/Contents/Frameworks/K.framework/Versions/A/K").c_str(), 07755);
  // Relative framework links, Current -> A and K -> Versions/Current/K; the copy must keep them as
  // links with the same text, not resolve them.
  std::filesystem::create_directory_symlink("A", b + "/Contents/Frameworks/K.framework/Versions/Current");
  std::filesystem::create_symlink("Versions/Current/K", b + "/Contents/Frameworks/K.framework/K");
  // An absolute link that points outside the bundle; it is expected to be copied verbatim.
  std::filesystem::create_symlink("/etc/hosts", b + "/Contents/Resources-abs");
  return b + "/Contents/MacOS/velko-installer";
}

TEST(InstallUpdater, BareExecutableIsCopied) {
  TempDir dir;
  std::string exe = dir.Write("bin/velko-installer", "#!bare");
  ::chmod(exe.c_str(), 0700);
  // A link in the way of the executable path is resolved first.
  std::filesystem::create_symlink(exe, dir / "bin/alias");
  const std::string root = dir / "root";
  // The alias is passed in. The result must be a regular file with mode 0755 even though the
  // source is 0700, and root/velko must be created as 0700.
  ASSERT_FALSE(installUpdater(root, dir / "bin/alias"));
  EXPECT_TRUE(S_ISREG(modeOf(root + "/velko/updater")));
  EXPECT_EQ(modeOf(root + "/velko/updater") & 07777, 0755u);
  EXPECT_EQ(modeOf(root + "/velko") & 07777, 0700u);
  EXPECT_EQ(TempDir::Read(root + "/velko/updater"), "#!bare");
  // A bare executable gets no bundle directory.
  EXPECT_FALSE(exists(root + "/velko/Velko Installer.app"));
}

TEST(InstallUpdater, BundleOutsideRootIsCopiedAndLinked) {
  TempDir dir;
  std::string exe = makeInstallerBundle(dir, "dl/Velko Installer.app");
  const std::string root = dir / "root";
  const std::string kept = root + "/velko/Velko Installer.app";
  // A numbered older copy, a stale file inside the kept bundle and a plain updater file are
  // planted first; all three must be replaced or removed.
  WriteFile(root + "/velko/Velko Installer 2.app/Contents/MacOS/velko-installer", "older", 0755);
  WriteFile(root + "/velko/Velko Installer.app/stale", "from an older copy");
  WriteFile(root + "/velko/updater", "a plain copy from before", 0755);

  ASSERT_FALSE(installUpdater(root, exe));
  // The updater becomes a link relative to root/velko into the kept bundle, and reading it follows
  // the link to the executable's bytes.
  EXPECT_EQ(linkText(root + "/velko/updater"), "Velko Installer.app/Contents/MacOS/velko-installer");
  EXPECT_EQ(TempDir::Read(root + "/velko/updater"), "#!installer");
  EXPECT_EQ(modeOf(kept + "/Contents/MacOS/velko-installer") & 07777, 0755u);
  EXPECT_EQ(modeOf(kept + "/Contents/Info.plist") & 07777, 0644u);
  // The source was chmod 07755, so getting 0755 shows that the set-id and sticky bits were
  // dropped.
  EXPECT_EQ(modeOf(kept + "/Contents/Frameworks/K.framework/Versions/A/K") & 07777, 0755u);
  EXPECT_EQ(linkText(kept + "/Contents/Frameworks/K.framework/Versions/Current"), "A");
  EXPECT_EQ(linkText(kept + "/Contents/Frameworks/K.framework/K"), "Versions/Current/K");
  EXPECT_EQ(linkText(kept + "/Contents/Resources-abs"), "/etc/hosts");
  EXPECT_FALSE(exists(kept + "/stale"));
  EXPECT_FALSE(exists(root + "/velko/Velko Installer 2.app"));
  EXPECT_FALSE(exists(kept + ".incoming"));
  EXPECT_FALSE(exists(root + "/velko/updater.incoming"));
}

// The running executable already lives in the kept bundle.
TEST(InstallUpdater, RunningFromTheKeptBundle) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root + "/velko");
  ::chmod((root + "/velko").c_str(), 0700);
  std::string exe = makeInstallerBundle(dir, "root/velko/Velko Installer.app");
  struct stat before {};
  ASSERT_EQ(::stat((root + "/velko/Velko Installer.app").c_str(), &before), 0);
  ASSERT_FALSE(installUpdater(root, exe));
  struct stat after {};
  ASSERT_EQ(::stat((root + "/velko/Velko Installer.app").c_str(), &after), 0);
  // An unchanged inode shows the bundle was left alone rather than replaced by a copy of itself,
  // while the updater link is still written.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not copied over itself
  EXPECT_EQ(linkText(root + "/velko/updater"), "Velko Installer.app/Contents/MacOS/velko-installer");
}

// Running from "Velko Installer 3.app" keeps that copy, makes a copy at the kept name and removes
// the other numbered copy, "2.app".
TEST(InstallUpdater, RunningFromASecondCopyKeepsIt) {
  TempDir dir;
  const std::string root = dir / "root";
  std::filesystem::create_directories(root + "/velko");
  ::chmod((root + "/velko").c_str(), 0700);
  std::string exe = makeInstallerBundle(dir, "root/velko/Velko Installer 3.app");
  WriteFile(root + "/velko/Velko Installer 2.app/x", "older");
  ASSERT_FALSE(installUpdater(root, exe));
  EXPECT_TRUE(exists(root + "/velko/Velko Installer 3.app/Contents/MacOS/velko-installer"));
  EXPECT_TRUE(exists(root + "/velko/Velko Installer.app/Contents/MacOS/velko-installer"));
  EXPECT_FALSE(exists(root + "/velko/Velko Installer 2.app"));
}

// Points Applications at a temp folder through the environment, and points the installer's root
// and downloads at the fake. It also plants an old launcher with a file of its own, so tests can
// tell a full replacement from an overlay.
struct LauncherFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeDownloads> fake = std::make_shared<FakeDownloads>();
  Installer inst;
  std::string apps;

  void SetUp() override {
    apps = dir / "Applications";
    ::setenv("VELKO_APPLICATIONS_DIR", apps.c_str(), 1);
    inst.Paths.Root = dir / "root";
    inst.downloads = fake;
    std::filesystem::create_directories(inst.Paths.Root);
    WriteFile(apps + "/Velko.app/Contents/Info.plist", "old");
    WriteFile(apps + "/Velko.app/Contents/old-only", "old");
  }
  void TearDown() override { ::unsetenv("VELKO_APPLICATIONS_DIR"); }
};

TEST_F(LauncherFixture, ReplacesTheLauncherAndClearsTheOldLocation) {
  // The fake archive for id "velko" unpacks a Velko.app whose Info.plist reads "new".
  fake->archives["velko"] = testing::Bundle("Velko.app");
  // A launcher at the older location under root/velko must be removed by the install.
  WriteFile(inst.Paths.Root + "/velko/Velko.app/Contents/Info.plist", "older place");
  // Closing the stream first makes Receive return the buffered event; Done must equal 5, the
  // artifact's third field.
  EventStream events(64);
  auto got = inst.installVelko(core::Background(), manifest::Artifact{"u", "s", 5}, &events);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, apps + "/Velko.app");
  EXPECT_EQ(TempDir::Read(apps + "/Velko.app/Contents/Info.plist"), "new");
  EXPECT_FALSE(exists(apps + "/Velko.app/Contents/old-only"));
  EXPECT_FALSE(exists(inst.Paths.Root + "/velko/Velko.app"));
  EXPECT_FALSE(exists(inst.Paths.Root + "/.partial/velko"));
  events.Close();
  auto ev = events.Receive();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ID, "velko");
  EXPECT_EQ(ev->Label, "Velko");
  EXPECT_EQ(ev->Done, 5);
}

// Each recipe runs on the unpack directory d: one leaves no bundle, one makes the bundle a link
// and one fails. Every case must keep the old launcher and clear .partial/velko. A null event
// stream is accepted.
TEST_F(LauncherFixture, BadArchivesLeaveTheOldLauncher) {
  struct Case {
    const char* name;
    FakeDownloads::Recipe recipe;
  } cases[] = {
      {"no bundle", [](const core::Context&, const std::string& d) {
         WriteFile(d + "/README", "x");
         return core::Error();
       }},
      {"bundle is a link", [](const core::Context&, const std::string& d) {
         WriteFile(d + "/real/Contents/Info.plist", "x");
         // The bundle is a directory symlink to a real tree, and the install must reject it rather
         // than follow it.
         std::filesystem::create_directory_symlink("real", d + "/Velko.app");
         return core::Error();
       }},
      {"download fails", [](const core::Context&, const std::string&) { return core::Error("download: boom"); }},
  };
  for (auto& c : cases) {
    fake->archives["velko"] = c.recipe;
    auto got = inst.installVelko(core::Background(), manifest::Artifact{"u", "s", 5}, nullptr);
    EXPECT_FALSE(got) << c.name;
    EXPECT_EQ(TempDir::Read(apps + "/Velko.app/Contents/Info.plist"), "old") << c.name;
    EXPECT_FALSE(exists(inst.Paths.Root + "/.partial/velko")) << c.name;
  }
}

}  // namespace
}  // namespace velko::install
