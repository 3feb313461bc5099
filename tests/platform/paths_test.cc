/*
 * Tests how the Paths layout turns a root into fixed file and directory names, and how it splits
 * the root's top level into reserved names and the directories a manifest fills. It also covers
 * Resolve, which checks a manifest's relative path before joining it to the root, and the
 * environment lookups for the default root and the applications directory. The last tests run the
 * filesystem helpers on real temporary directories. Those helpers are RejectSymlinkComponents,
 * EnsurePrivateDir and FreeDiskBytes.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/files.h"
#include "core/paths.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

using testkit::TempDir;

TEST(Paths, FixedLocationsUnderTheRoot) {
  // The root is given with a trailing slash, yet every expected path has a single "/" after "/r",
  // so the join does not double it.
  Paths p{"/r/"};
  EXPECT_EQ(p.VelkoDir(), "/r/velko");
  EXPECT_EQ(p.VelkoJSON(), "/r/velko.json");
  EXPECT_EQ(p.MirevantDir(), "/r/mirevant");
  EXPECT_EQ(p.LogsDir(), "/r/logs");
  EXPECT_EQ(p.PartialDir(), "/r/.partial");
  EXPECT_EQ(p.SlotsDir(), "/r/slots");
}

// Every name the program gives under the root, written out: a renamed entry
// is a change of the on-disk format that existing installs must survive.
TEST(Paths, EveryNameInTheLayout) {
  const Paths p{"/r"};
  const std::string bundle = "/Apps/Velko.app";
  const std::pair<std::string, std::string> names[] = {
      {p.EnginesDir(), "/r/engines"},
      {p.ModelsDir(), "/r/models"},
      {p.ToolsDir(), "/r/tools"},
      {p.RootLock(), "/r/.velko.lock"},
      {p.ConfigTemporary("42"), "/r/.velko-42.json"},
      {p.AppRecord(), "/r/mirevant/.installed.json"},
      {p.AppJournal(), "/r/.mirevant.swap"},
      {p.AppIncoming(), "/r/.mirevant.incoming"},
      {p.AppPrevious(), "/r/mirevant.previous"},
      {p.AppReplaced(), "/r/mirevant.replaced"},
      {p.AppInstallStaging(), "/r/.partial/mirevant"},
      {Paths::AsideOf(p.MirevantDir()), "/r/.mirevant.exchange"},
      {p.LauncherRecord(), "/r/velko/.installed-velko.json"},
      {p.LauncherJournal(), "/r/.velko.swap"},
      {p.LauncherStaging(), "/r/.velko.incoming"},
      {p.LauncherIncoming(bundle), "/r/.velko.incoming/Velko.app"},
      {p.LauncherPrevious(bundle), "/r/velko/Velko.app.previous"},
      {p.LauncherInstallStaging(), "/r/.partial/velko"},
      {p.LauncherInRoot(), "/r/velko/Velko.app"},
      {Paths::AsideOf(bundle), "/Apps/.Velko.app.exchange"},
      {p.Updater(), "/r/velko/updater"},
      {p.UpdaterRecord(), "/r/velko/.installed-updater.json"},
      {p.UpdaterJournal(), "/r/velko/.updater.swap"},
      {p.UpdaterIncoming(), "/r/velko/.updater.incoming"},
      {p.UpdaterPrevious(), "/r/velko/updater.previous"},
      {Paths::AsideOf(p.Updater()), "/r/velko/.updater.exchange"},
      {p.InstallerCopy(), "/r/velko/Velko Installer.app"},
      {p.RolloutID(), "/r/velko/.rollout-id"},
      {p.DigestMemory(), "/r/velko/.digests/sha256.json"},
      {p.Serials(), "/r/velko/.release-serials.json"},
      {Paths::SerialsLock(p.Serials()), "/r/velko/.release-serials.json.lock"},
      {Paths::PartFile(p.PartialDir(), "a/b"), "/r/.partial/a_b.part"},
      {Paths::RangesRecord("/r/.partial/x.part"), "/r/.partial/x.part.ranges"},
      {Paths::Verified("/r/.partial/x.part"), "/r/.partial/x.part.verified"},
      {Paths::StagingOf("/r/engines/llama"), "/r/engines/.llama.incoming"},
      {Paths::TemporaryOf("/r/velko.json"), "/r/velko.json.incoming"},
  };
  // EXPECT rather than ASSERT, so every wrong name in the table is reported in one run, not just
  // the first.
  for (const auto& [got, want] : names) EXPECT_EQ(got, want);
}

// What the program keeps at the top of the root is what no manifest may
// name: each of its own entries lies in a reserved place.
TEST(Paths, TheReservedPlacesCoverTheProgramsOwnEntries) {
  const Paths p{"/r"};
  const auto reserved = Paths::Reserved();
  const std::string own[] = {
      p.VelkoDir(),        p.VelkoJSON(),       p.MirevantDir(),       p.LogsDir(),
      p.PartialDir(),      p.SlotsDir(),        p.RootLock(),          p.AppRecord(),
      p.AppJournal(),      p.AppIncoming(),     p.AppPrevious(),       p.AppReplaced(),
      p.AppInstallStaging(), Paths::AsideOf(p.MirevantDir()), p.LauncherRecord(), p.LauncherJournal(),
      p.LauncherStaging(), p.LauncherIncoming("/Apps/Velko.app"), p.LauncherPrevious("/Apps/Velko.app"),
      p.LauncherInRoot(),  p.Updater(),         p.UpdaterRecord(),     p.UpdaterJournal(),
      p.UpdaterIncoming(), p.UpdaterPrevious(), p.InstallerCopy(),     p.RolloutID(),
      p.DigestMemory(),    p.Serials(),
  };
  for (const std::string& path : own) {
    // substr(3) drops "/r/", which holds only because the root is exactly "/r". If there is no
    // further '/', find gives npos and the whole name is kept: "/r/velko/updater" gives "velko",
    // while "/r/velko.json" gives "velko.json".
    const std::string rel = path.substr(3);
    const std::string top = rel.substr(0, rel.find('/'));
    EXPECT_NE(std::find(reserved.begin(), reserved.end(), top), reserved.end()) << path;
  }
  // Engines, models and tools are where a manifest's rows go.
  for (const std::string& open : {p.EnginesDir(), p.ModelsDir(), p.ToolsDir()}) {
    // These directories must be absent from the reserved list, so manifest rows can land in them.
    EXPECT_EQ(std::find(reserved.begin(), reserved.end(), open.substr(3)), reserved.end()) << open;
  }
}

TEST(Paths, ConfigTemporaryNames) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {{".velko-1.json", true},  {".velko-0123456789.json", true}, {".velko-.json", false},
               {".velko-1a.json", false}, {"velko-1.json", false},         {".velko-1.json.incoming", false},
               {".velko-1.jsonx", false}, {"velko.json", false}};
  // The cases accept ".velko-", then one or more digits, then exactly ".json". A missing dot, an
  // empty or non-digit id, or any suffix fails.
  for (const auto& c : cases) EXPECT_EQ(Paths::IsConfigTemporary(c.name), c.temporary) << c.name;
  // This is a round trip: the base name that ConfigTemporary builds for "7" must itself be
  // recognized as a temporary.
  EXPECT_TRUE(Paths::IsConfigTemporary(core::path::Base(Paths{"/r"}.ConfigTemporary("7"))));
}

TEST(Paths, ResolveTable) {
  struct Case {
    std::string root, rel, want, err;
  };
  // Paths are normalized lexically before the check. A result equal to the root, as with "." or
  // "a/..", counts as escaping. "..foo" is an ordinary name.
  const Case cases[] = {
      {"/r", "engines/llama/", "/r/engines/llama", ""},
      {"/r", "a/../b", "/r/b", ""},
      {"/r", "a//b/./c", "/r/a/b/c", ""},
      {"/r/", "x", "/r/x", ""},
      {"/", "x/y", "/x/y", ""},
      {"/r", "..foo", "/r/..foo", ""},
      {"/r", "a/../../b", "", "platform: artifact path escapes the root: a/../../b"},
      {"/r", "./", "", "platform: artifact path escapes the root: ./"},
      {"/r", ".", "", "platform: artifact path escapes the root: ."},
      {"/r", "..", "", "platform: artifact path escapes the root: .."},
      {"/r", "a/..", "", "platform: artifact path escapes the root: a/.."},
      {"/r", "~/x", "", "platform: artifact path must be relative: ~/x"},
      {"/r", "/x", "", "platform: artifact path must be relative: /x"},
      {"/r", "", "", "platform: empty artifact path"},
      {"/r", std::string("a\0b", 3), "", "platform: artifact path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("root " + c.root + " rel " + c.rel);
    auto got = Paths{c.root}.Resolve(c.rel);
    if (c.err.empty()) {
      // gtest evaluates the streamed message only on failure, so error() is read only when there
      // is no value.
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(Paths, DefaultRootAndApplications) {
  EXPECT_EQ(DefaultRoot("/home/u"), "/home/u/Library/Application Support/Velko");
  // The value is copied into saved before setenv runs, because a later setenv may invalidate the
  // pointer getenv returned. It is restored, or unset, at the end so other tests see the
  // environment unchanged.
  const char* old = std::getenv("VELKO_APPLICATIONS_DIR");
  std::string saved = old ? old : "";
  setenv("VELKO_APPLICATIONS_DIR", "rel/apps", 1);
  // A relative value is returned as given, without being made absolute.
  EXPECT_EQ(ApplicationsDir(), "rel/apps");
  setenv("VELKO_APPLICATIONS_DIR", "", 1);
  // An empty value counts as unset. The result falls back to the home directory's Applications
  // folder, or to "" when there is no home.
  EXPECT_EQ(ApplicationsDir(), HomeDir().empty() ? "" : HomeDir() + "/Applications");
  if (old) {
    setenv("VELKO_APPLICATIONS_DIR", saved.c_str(), 1);
  } else {
    unsetenv("VELKO_APPLICATIONS_DIR");
  }
}

TEST(Paths, RejectsFirstSymlinkedPrefixEvenWhenTailIsMissing) {
  TempDir tmp;
  std::filesystem::create_directories(tmp / "real/inner");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // Missing trailing components are accepted when none of the existing ones is a link.
  EXPECT_TRUE(RejectSymlinkComponents(tmp / "real/inner/missing/file").ok());
  auto err = RejectSymlinkComponents(tmp / "link/inner/missing/file");
  ASSERT_TRUE(err);
  // The error names the first linked component, not the full path that was asked for.
  EXPECT_EQ(err.message(), "refusing symlinked path component: " + (tmp / "link"));
  // A link as the final element counts too.
  EXPECT_TRUE(RejectSymlinkComponents(tmp / "link"));
}

TEST(Paths, EnsurePrivateDirCreatesAndTightens) {
  TempDir tmp;
  std::string deep = tmp / "a/b/c";
  // The missing parents "a" and "a/b" are created as well, and the next checks show "a" also gets
  // 0700.
  ASSERT_TRUE(EnsurePrivateDir(deep).ok());
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  // The 07777 mask also covers the setuid, setgid and sticky bits, so none may be set.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((tmp / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::string open = tmp / "open";
  ASSERT_EQ(mkdir(open.c_str(), 0755), 0);
  // mkdir's mode passes through the umask, so chmod is what makes the starting mode exactly 0755.
  ASSERT_EQ(chmod(open.c_str(), 0755), 0);
  ASSERT_TRUE(EnsurePrivateDir(open).ok());
  ASSERT_EQ(stat(open.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A sticky directory is left as it is.
  std::string sticky = tmp / "sticky";
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  // 01777 adds the sticky bit; the check below expects EnsurePrivateDir to keep that mode rather
  // than narrow it.
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  ASSERT_TRUE(EnsurePrivateDir(sticky).ok());
  ASSERT_EQ(stat(sticky.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 01777u);
}

TEST(Paths, EnsurePrivateDirRefusesLinksAndFiles) {
  TempDir tmp;
  std::filesystem::create_directory(tmp / "real");
  std::filesystem::create_directory_symlink(tmp / "real", tmp / "link");
  // The link is refused before anything beneath it is made, as the exists check on real/sub
  // confirms.
  auto err = EnsurePrivateDir(tmp / "link/sub");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "refusing symlinked path component: " + (tmp / "link"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "real/sub"));

  tmp.Write("file", "x");
  // A regular file used as a directory component makes the call fail; the error converts to true.
  EXPECT_TRUE(EnsurePrivateDir(tmp / "file/sub"));
}

TEST(Paths, FreeDiskBytesMeasuresNearestExistingAncestor) {
  TempDir tmp;
  auto here = FreeDiskBytes(tmp.path());
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_GT(*here, 0);
  // For a path that does not exist yet, the free space is measured on its nearest existing
  // ancestor, here the temporary directory.
  auto missing = FreeDiskBytes(tmp / "not/yet/there");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_GT(*missing, 0);
  // With no existing ancestor below it, the measurement falls back to "/".
  auto rootless = FreeDiskBytes("/velko-no-such-dir/a/b");
  ASSERT_TRUE(rootless.has_value()) << rootless.error().message();
  EXPECT_GT(*rootless, 0);
}

}  // namespace
}  // namespace velko::platform
