/*
 * Tests the file layer: atomic replacement through a temporary beside the target, matching
 * leftover temporaries, bounded reads of regular files, listings and directory walks that do not
 * follow links, directory creation with exact modes, and removal at scope end. WriteFileAtomic and
 * AtomicFile are driven through FileCalls subclasses installed with FileCallsOverride, which sees
 * every open, chmod, write, flush, close, rename, link and directory flush. One subclass plants
 * something at the first temporary name tried, another fails one chosen call with EIO. Every
 * outcome is then checked on disk with lstat, reads and listings.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/paths.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

using testkit::TempDir;

// lstat does not follow links, so a dangling link still counts as existing.
bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whatever a writer may find under the name it chose for its temporary:
// the new file must be created beside it, and the thing left exactly as it
// was (never written through, truncated or removed).
TEST(WriteFileAtomic, CreatesItsTemporaryExclusivelyWhateverIsPlantedThere) {
  // Each case pairs a way to put something at the temporary's name with a check that it was left
  // exactly as planted.
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string& at)> plant;
    std::function<void(const TempDir&, const std::string& at)> unchanged;
  };
  // For the dangling link the check is that its target "made" was never created, i.e. the create
  // did not go through the link.
  const std::vector<Case> cases = {
      {"a link to a file elsewhere",
       [](const TempDir& d, const std::string& at) { ASSERT_EQ(::symlink((d / "victim").c_str(), at.c_str()), 0); },
       [](const TempDir& d, const std::string& at) {
         EXPECT_EQ(TempDir::Read(d / "victim"), "keep me");
         // The link itself still points at the victim, so it was not replaced either.
         EXPECT_EQ(std::filesystem::read_symlink(at).string(), d / "victim");
       }},
      {"a dangling link",
       [](const TempDir& d, const std::string& at) { ASSERT_EQ(::symlink((d / "made").c_str(), at.c_str()), 0); },
       [](const TempDir& d, const std::string&) { EXPECT_FALSE(exists(d / "made")); }},
      {"a killed writer's leftover",
       [](const TempDir&, const std::string& at) {
         // The leftover holds known bytes so the later check can prove it was neither truncated
         // nor overwritten.
         int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::write(fd, "leftover", 8), 8);
         ::close(fd);
       },
       [](const TempDir&, const std::string& at) { EXPECT_EQ(TempDir::Read(at), "leftover"); }},
      {"a directory",
       [](const TempDir&, const std::string& at) { ASSERT_EQ(::mkdir(at.c_str(), 0700), 0); },
       [](const TempDir&, const std::string& at) {
         struct stat st {};
         EXPECT_TRUE(::lstat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
       }},
  };
  // Plants the case's thing at the first name the layer tries to create.
  struct Planting : FileCalls {
    // Set per case before the override is installed; Open uses both.
    const Case* c = nullptr;
    const TempDir* dir = nullptr;
    std::vector<std::string> tried;
    int Open(const std::string& path, int flags, mode_t mode) override {
      // Only the first name tried gets the plant, so the layer's retry finds its new name free and
      // exactly two opens are expected.
      if (tried.empty()) c->plant(*dir, path);
      tried.push_back(path);
      // The real open runs with the layer's own flags, so what happens to the planted thing is
      // what the file system does.
      return FileCalls::Open(path, flags, mode);
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.Write("victim", "keep me");
    const std::string target = dir.Write("state.json", "old");
    Planting calls;
    calls.c = &c;
    calls.dir = &dir;
    {
      // Routing lasts only for this block.
      FileCallsOverride routed(calls);
      ASSERT_FALSE(WriteFileAtomic(target, "new", 0600));
    }
    EXPECT_EQ(TempDir::Read(target), "new");
    // One refused name and one fresh one: the layer retries with a different name instead of using
    // or clearing what it found.
    ASSERT_EQ(calls.tried.size(), 2u) << "the planted name is given up for another one";
    EXPECT_NE(calls.tried[0], calls.tried[1]);
    for (const std::string& tried : calls.tried) {
      // Both names sit in the target's directory and have the shape
      // ".state.json.<something>.incoming", the pattern Temporaries is given in the next test.
      EXPECT_EQ(core::path::Dir(tried), dir.path()) << tried;
      EXPECT_TRUE(core::path::Base(tried).starts_with(".state.json.")) << tried;
      EXPECT_TRUE(tried.ends_with(".incoming")) << tried;
    }
    c.unchanged(dir, calls.tried[0]);
    // The second name was renamed onto the target, so nothing may remain under it.
    EXPECT_FALSE(exists(calls.tried[1]));
  }
}

// Fails one call of the replacement with EIO: before the rename the target
// keeps its old bytes, after it the new ones; the temporary never stays,
// and the failure (a failed directory flush too) is returned.
TEST(WriteFileAtomic, EveryFailureIsReturnedAndLeavesNoTemporary) {
  // failAt names the one step to fail; step sets errno to EIO for that step only, and every other
  // call goes to the real FileCalls.
  struct Faulty : FileCalls {
    std::string failAt;
    bool step(const char* name) {
      if (failAt != name) return false;
      errno = EIO;
      return true;
    }
    int Open(const std::string& p, int flags, mode_t mode) override {
      return step("open") ? -1 : FileCalls::Open(p, flags, mode);
    }
    int Fchmod(int fd, mode_t mode) override { return step("chmod") ? -1 : FileCalls::Fchmod(fd, mode); }
    ssize_t Write(int fd, const void* buf, size_t n) override {
      return step("write") ? -1 : FileCalls::Write(fd, buf, n);
    }
    int Flush(int fd) override { return step("flush") ? -1 : FileCalls::Flush(fd); }
    int Close(int fd) override {
      // The descriptor is really closed before the failure is reported, so the test sees a close
      // error without leaking the file.
      const int rc = FileCalls::Close(fd);
      return step("close") ? -1 : rc;
    }
    int Rename(const std::string& from, const std::string& to) override {
      return step("rename") ? -1 : FileCalls::Rename(from, to);
    }
    int Link(const std::string& from, const std::string& to) override {
      return step("link") ? -1 : FileCalls::Link(from, to);
    }
    core::Error SyncDir(const std::string& dir) override {
      // SyncDir reports through core::Error rather than errno, so the fault is built here with the
      // word "sync" and the directory's path.
      if (step("syncdir")) return core::PathError("sync", dir, EIO);
      return FileCalls::SyncDir(dir);
    }
  };
  // commitNew picks CommitNew over Commit; prefix is the operation word the message must start
  // with, e.g. "sync " for a failed flush.
  struct Case {
    const char* failAt;
    bool commitNew;      // put in place only where nothing is
    std::string prefix;  // of the error, before the path
    bool replaced;       // the target holds the new bytes afterwards
  };
  // For example {"syncdir", false, "sync ", true}: the rename has already put the new bytes in
  // place when the directory flush fails, yet the failure is still returned; {"link", true, "link
  // ", false}: CommitNew's link fails, so no target ever appears.
  const std::vector<Case> cases = {
      {"open", false, "open ", false},    {"chmod", false, "chmod ", false}, {"write", false, "write ", false},
      {"flush", false, "sync ", false},   {"close", false, "close ", false}, {"rename", false, "rename ", false},
      {"syncdir", false, "sync ", true},  {"link", true, "link ", false},    {"syncdir", true, "sync ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.failAt) + (c.commitNew ? " (new file)" : ""));
    TempDir dir;
    const std::string target = dir / "state.json";
    if (!c.commitNew) dir.Write("state.json", "old");
    Faulty calls;
    calls.failAt = c.failAt;
    core::Error err;
    {
      FileCallsOverride routed(calls);
      // Create, Write and the commit run in order, and the first failure stops the chain and is
      // kept in err.
      auto f = AtomicFile::Create(target, 0640);
      if (!f) {
        err = f.error();
      } else if (!(err = f->Write("new"))) {
        err = c.commitNew ? f->CommitNew() : f->Commit();
      }
    }
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.prefix)) << err.message();
    EXPECT_TRUE(err.message().ends_with(": input/output error")) << err.message();
    if (std::string(c.failAt) == "syncdir") {
      // A failed directory flush names the directory, not the target or the temporary.
      EXPECT_EQ(err.message(), "sync " + dir.path() + ": input/output error");
    }
    if (c.replaced) {
      EXPECT_EQ(TempDir::Read(target), "new");
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      // The mode given to Create is what the replaced target ends up with; 07777 drops the
      // file-type bits.
      EXPECT_EQ(st.st_mode & 07777, 0640u);
    } else if (c.commitNew) {
      EXPECT_FALSE(exists(target));
    } else {
      EXPECT_EQ(TempDir::Read(target), "old");
    }
    // Whatever step failed, no temporary matching the layer's pattern is left behind.
    EXPECT_EQ(Temporaries(dir.path(), ".state.json.*.incoming"), std::vector<std::string>{});
    // Only the target remains, or nothing at all when a new file was never put in place.
    EXPECT_EQ(ListDir(dir.path()).value_or(std::vector<std::string>{"?"}).size(), c.commitNew && !c.replaced ? 0u : 1u);
  }
}

// CommitNew onto a name that already exists fails with file_exists, keeps the published bytes, and
// leaves no temporary beside them.
TEST(AtomicFile, APublishedFileIsNeverReplaced) {
  TempDir dir;
  const std::string target = dir.Write("Velko.zip", "published");
  auto f = AtomicFile::Create(target, 0644);
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Write("other bytes"));
  core::Error err = f->CommitNew();
  EXPECT_EQ(core::CodeOf(err), std::errc::file_exists) << err.message();
  EXPECT_EQ(TempDir::Read(target), "published");
  EXPECT_EQ(ListDir(dir.path()).value_or(std::vector<std::string>{}), std::vector<std::string>{"Velko.zip"});
}

// The star stands for one or more digits: an empty run, "12a", a trailing ".x" and a name without
// the leading dot are all rejected. Results are full paths sorted by name, so ".velko-0042.json"
// comes before ".velko-1.json". A missing directory gives an empty list rather than an error.
TEST(Temporaries, MatchesThePatternWithDigitsOnly) {
  TempDir dir;
  for (const char* name : {".velko-1.json", ".velko-0042.json", ".velko-.json", ".velko-12a.json", ".velko-3.json.x",
                           "velko-4.json", ".velko-5.json"}) {
    dir.Write(name, "");
  }
  EXPECT_EQ(Temporaries(dir.path(), ".velko-*.json"),
            (std::vector<std::string>{dir / ".velko-0042.json", dir / ".velko-1.json", dir / ".velko-5.json"}));
  EXPECT_EQ(Temporaries(dir / "missing", ".velko-*.json"), std::vector<std::string>{});
}

// Local state is read as a regular file opened without blocking, and no
// further than the reader's limit.
TEST(ReadSmallFile, ReadsOnlyARegularFileWithinItsLimit) {
  TempDir dir;
  dir.Write("small", "12345");
  dir.Write("empty", "");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((dir / "small").c_str(), (dir / "link").c_str()), 0);
  enum Want { Bytes, NotRegular, TooLarge, Missing, LinkRefused };
  struct Case {
    std::string path;
    size_t limit;
    Want want;
    std::string bytes;
  };
  // The limit is inclusive: five bytes pass with limit 5 and fail with limit 4; an empty file
  // passes with limit 0.
  const std::vector<Case> cases = {
      {dir / "small", 5, Bytes, "12345"},
      {dir / "empty", 0, Bytes, ""},
      {dir / "small", 4, TooLarge, ""},
      // A named pipe would wait for a writer for ever: refused at once.
      {dir / "pipe", 64, NotRegular, ""},
      {dir / "dir", 64, NotRegular, ""},
      {"/dev/null", 64, NotRegular, ""},
      {dir / "link", 64, LinkRefused, ""},
      {dir / "missing", 64, Missing, ""},
      // Its size says 0, its content is longer: what is read counts.
      {"/proc/self/status", 16, TooLarge, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    struct stat st {};
    // st is filled in for the file that was read, and the Bytes cases check it is a regular file.
    auto got = ReadSmallFile(c.path, c.limit, &st);
    if (c.want == Bytes) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.bytes);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      continue;
    }
    ASSERT_FALSE(got);
    const core::Error& err = got.error();
    switch (c.want) {
      case NotRegular:
        EXPECT_TRUE(core::Is(err, ErrNotRegular)) << err.message();
        EXPECT_EQ(err.message(), "read " + c.path + ": not a regular file");
        break;
      case TooLarge:
        EXPECT_TRUE(core::Is(err, ErrTooLarge)) << err.message();
        break;
      case Missing:
        EXPECT_TRUE(core::IsNotExist(err)) << err.message();
        break;
      case LinkRefused:
        // A link at the path itself is refused with ELOOP rather than followed to "small".
        EXPECT_EQ(core::CodeOf(err), std::errc::too_many_symbolic_link_levels) << err.message();
        break;
      default:
        break;
    }
  }
}

// Names only: nothing is followed, neither an entry nor (unless asked) a
// link at the directory's own name.
TEST(ListDir, ListsNamesWithoutFollowingLinks) {
  TempDir dir;
  dir.Write("tree/b", "");
  dir.Write("tree/a/inner", "");
  dir.Write("tree/.hidden", "");
  dir.Write("elsewhere/secret", "");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "tree/c").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "tree").c_str(), (dir / "linked").c_str()), 0);

  // Names come sorted, with hidden entries and the link "c" listed as themselves, and without "."
  // or "..".
  const std::vector<std::string> want = {".hidden", "a", "b", "c"};
  EXPECT_EQ(ListDir(dir / "tree").value_or(std::vector<std::string>{}), want);
  auto refused = ListDir(dir / "linked");
  ASSERT_FALSE(refused);
  // Linux says "not a directory" for a link opened as a directory without
  // following it; other systems say "too many levels of symbolic links".
  const std::error_code code = core::CodeOf(refused.error());
  EXPECT_TRUE(code == std::errc::not_a_directory || code == std::errc::too_many_symbolic_link_levels)
      << refused.error().message();
  // AtLink::Follow lets the directory's own name be a link; its entries are still not followed.
  EXPECT_EQ(ListDir(dir / "linked", AtLink::Follow).value_or(std::vector<std::string>{}), want);
  EXPECT_TRUE(core::IsNotExist(ListDir(dir / "missing").error()));

  // A walk by names relative to an open directory does not enter a link.
  auto open = OpenDir::Open(dir / "tree");
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->Sub("a"));
  // Sub enters the real subdirectory "a" but not the link "c", and Stat describes the link itself.
  EXPECT_FALSE(open->Sub("c"));
  struct stat st {};
  ASSERT_TRUE(open->Stat("c", st));
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Listing twice gives the same names: the open directory is not used up.
  EXPECT_EQ(open->Names().value_or(std::vector<std::string>{}), want);
  EXPECT_EQ(open->Names().value_or(std::vector<std::string>{}), want);
}

TEST(MakeDirs, MakesEachMissingDirectoryWithExactlyItsModeAndRefusesLinks) {
  TempDir dir;
  // With umask 077 the group and other bits of 0755 would be stripped, so getting exactly 0755
  // below shows the mode is set regardless of the umask; the old mask is restored right after.
  const mode_t mask = ::umask(077);
  std::vector<std::string> made;
  ASSERT_FALSE(MakeDirs(dir / "served/artifacts/1.0.0", 0755, &made));
  ::umask(mask);
  // Each directory made is reported, parent before child.
  EXPECT_EQ(made, (std::vector<std::string>{dir / "served", dir / "served/artifacts", dir / "served/artifacts/1.0.0"}));
  for (const std::string& d : made) {
    struct stat st {};
    ASSERT_EQ(::lstat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << d;
  }
  // What is there already stays as it is, and is not counted as made.
  ASSERT_EQ(::chmod((dir / "served").c_str(), 0711), 0);
  made.clear();
  // "served" already exists, so only "manifests" is reported as made.
  ASSERT_FALSE(MakeDirs(dir / "served/manifests", 0755, &made));
  EXPECT_EQ(made, std::vector<std::string>{dir / "served/manifests"});
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "served").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0711u);

  ASSERT_EQ(::symlink((dir / "served").c_str(), (dir / "linked").c_str()), 0);
  // The link component is refused by name, and nothing is created through it in the directory it
  // points to.
  EXPECT_EQ(MakeDirs(dir / "linked/new", 0700).message(), "refusing symlinked path component: " + dir / "linked");
  EXPECT_FALSE(exists(dir / "served/new"));
  dir.Write("file", "");
  // A regular file in the middle of the path gives a "not a directory" error.
  EXPECT_TRUE(MakeDirs(dir / "file/sub", 0700).message().ends_with(": not a directory"));
}

TEST(RemoveOnExit, RemovesAFileOrATreeUnlessDismissed) {
  TempDir dir;
  const std::string file = dir.Write("part.verified", "x");
  dir.Write("staging/a/b", "x");
  dir.Write("kept/x", "x");
  {
    // RemoveOnExit removes a file or a whole tree at scope end; Dismiss keeps its path, and a
    // default-constructed one removes nothing.
    RemoveOnExit a(file);
    RemoveOnExit b(dir / "staging");
    RemoveOnExit c(dir / "kept");
    c.Dismiss();
    RemoveOnExit none;
  }
  EXPECT_FALSE(exists(file));
  EXPECT_FALSE(exists(dir / "staging"));
  EXPECT_TRUE(exists(dir / "kept/x"));
}

}  // namespace
}  // namespace velko::platform
