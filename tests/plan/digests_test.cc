// The digest memory behind the "file_sha256" check: answers stay exactly
// those of a full hash, an entry is used only for the very state of the
// file it was taken from, and only runs that may write fill it.
#include "platform/digests.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/sha256.h"
#include "fixtures.h"
#include "plan/plan.h"
#include "testkit/temp_dir.h"

namespace velko::plan {
namespace {

namespace fs = std::filesystem;
using namespace fixtures;
using testkit::TempDir;

struct stat statOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// Returns once the file clock has moved past the file's last change, so a
// hash taken from now on may be remembered. The clock moves every few
// milliseconds; this waits for that, not for any other party.
void pastTheLastChange(const std::string& p) {
  const auto key = platform::FileKey::Of(statOf(p));
  while (platform::FileClockNs() <= std::max(key.MtimeNs, key.CtimeNs)) {
  }
}

manifest::Dependency model(const std::string& path, const std::string& sha) {
  auto d = Dep("m", "model", path, 1, true);
  d.Check.Type = "file_sha256";
  d.SHA256 = sha;
  return d;
}

struct Root {
  TempDir root;
  std::string memory = platform::DigestMemoryPath(root.path());
  Checker reading{root.path(), nullptr, memory, false};
  Checker filling{root.path(), nullptr, memory, true};
};

TEST(DigestMemoryTest, AnswersStayThoseOfAFullHash) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  const std::string sha = core::FileSHA256(file).value();
  pastTheLastChange(file);
  const Checker plain{r.root.path(), nullptr};

  struct Case {
    const char* name;
    std::string path;
    std::string sha;
  };
  const Case cases[] = {
      {"matches", "models/a.gguf", sha},
      {"differs", "models/a.gguf", std::string(64, 'e')},
      {"missing", "models/none.gguf", sha},
  };
  // Before the memory knows anything, after a filling run, and reading it.
  for (const Checker* c : {&r.reading, &r.filling, &r.reading, &r.filling}) {
    for (const auto& k : cases) {
      SCOPED_TRACE(k.name);
      const auto want = plain.Status(core::Background(), model(k.path, k.sha));
      const auto got = c->Status(core::Background(), model(k.path, k.sha));
      EXPECT_EQ(got.Status, want.Status);
      EXPECT_EQ(got.Note, want.Note);
    }
  }
  auto known = platform::DigestMemory::Load(r.memory).Find(statOf(file));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, sha);
}

TEST(DigestMemoryTest, ANamedPipeInAFilesPlaceIsNeverWaitedFor) {
  Root r;
  ASSERT_EQ(::mkdir(fs::path(r.memory).parent_path().parent_path().c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(fs::path(r.memory).parent_path().c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(r.memory.c_str(), 0600), 0);
  EXPECT_FALSE(platform::DigestMemory::Load(r.memory).Find(statOf(r.memory)));
  const std::string pipe = r.root / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto digest = core::FileSHA256(pipe);
  ASSERT_FALSE(digest);
  EXPECT_EQ(digest.error().message(), "open " + pipe + ": not a regular file");
}

TEST(DigestMemoryTest, OnlyAFillingCheckerWrites) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  pastTheLastChange(file);
  r.reading.Status(core::Background(), model("models/a.gguf", std::string(64, '0')));
  EXPECT_FALSE(fs::exists(fs::path(r.memory).parent_path()));

  r.filling.Status(core::Background(), model("models/a.gguf", std::string(64, '0')));
  ASSERT_TRUE(fs::exists(r.memory));
  EXPECT_EQ(statOf(r.memory).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(fs::path(r.memory).parent_path()).st_mode & 07777, 0700u);
}

// The memory is made to claim a digest the content does not have, so that
// whether it was believed shows in the status.
TEST(DigestMemoryTest, AnEntryServesOnlyTheExactStateItWasTakenFrom) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  const std::string claimed(64, 'c');
  pastTheLastChange(file);
  {
    auto m = platform::DigestMemory::Load(r.memory);
    m.Put(file, statOf(file), claimed);
    ASSERT_FALSE(m.Save());
  }
  const auto believed = [&] {
    return r.reading.Status(core::Background(), model("models/a.gguf", claimed)).Status == StatusPresent;
  };
  ASSERT_TRUE(believed());

  // Same size, and the modification time put back: the change time moved.
  const struct stat before = statOf(file);
  std::ofstream(file, std::ios::binary | std::ios::in) << "W";
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  EXPECT_EQ(statOf(file).st_size, before.st_size);
  EXPECT_FALSE(believed());
  EXPECT_EQ(r.reading.Status(core::Background(), model("models/a.gguf", claimed)).Note,
            "the file on disk does not match the manifest checksum");

  // Another file in its place (same name, content and size).
  {
    auto m = platform::DigestMemory::Load(r.memory);
    m.Put(file, statOf(file), claimed);
    ASSERT_FALSE(m.Save());
  }
  ASSERT_TRUE(believed());
  r.root.Write("models/b.gguf", "Weights");
  fs::rename(r.root / "models/b.gguf", file);
  EXPECT_FALSE(believed());
}

TEST(DigestMemoryTest, AFileChangedInTheTickTheEntryWasWrittenIsHashedAgain) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  const auto key = platform::FileKey::Of(statOf(file));
  const std::string claimed(64, 'c');
  // Entries written by hand: stamped in the tick of the file's last change,
  // and in a later one.
  const auto write = [&](int64_t written) {
    fs::create_directories(fs::path(r.memory).parent_path());
    fs::permissions(fs::path(r.memory).parent_path(), fs::perms::owner_all);
    std::ofstream(r.memory, std::ios::trunc)
        << "{\"version\":1,\"entries\":[{\"path\":\"" << file << "\",\"dev\":" << key.Dev << ",\"ino\":" << key.Ino
        << ",\"size\":" << key.Size << ",\"mtime_ns\":" << key.MtimeNs << ",\"ctime_ns\":" << key.CtimeNs
        << ",\"written_ns\":" << written << ",\"sha256\":\"" << claimed << "\"}]}";
    fs::permissions(r.memory, fs::perms::owner_read | fs::perms::owner_write);
  };
  const auto believed = [&] {
    return r.reading.Status(core::Background(), model("models/a.gguf", claimed)).Status == StatusPresent;
  };
  write(key.CtimeNs);
  EXPECT_FALSE(believed());
  write(key.CtimeNs + 1);
  EXPECT_TRUE(believed());

  // A memory others may read or write is not believed at all.
  fs::permissions(r.memory, fs::perms::group_read, fs::perm_options::add);
  EXPECT_FALSE(believed());
  fs::permissions(r.memory, fs::perms::group_read, fs::perm_options::remove);
  fs::permissions(fs::path(r.memory).parent_path(), fs::perms::others_exec, fs::perm_options::add);
  EXPECT_FALSE(believed());
  fs::permissions(fs::path(r.memory).parent_path(), fs::perms::others_exec, fs::perm_options::remove);
  ASSERT_TRUE(believed());

  // Damage loads as an empty memory.
  std::ofstream(r.memory, std::ios::app) << "garbage";
  EXPECT_FALSE(believed());
}

TEST(DigestMemoryTest, AHashTakenInTheTickOfTheLastChangeIsNotRemembered) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  const struct stat st = statOf(file);
  const auto key = platform::FileKey::Of(st);
  const std::string sha = core::FileSHA256(file).value();
  ASSERT_FALSE(platform::RememberDigest(r.memory, file, st, key.CtimeNs, sha));
  EXPECT_FALSE(fs::exists(r.memory));
  ASSERT_FALSE(platform::RememberDigest(r.memory, file, st, key.CtimeNs + 1, sha));
  EXPECT_EQ(platform::DigestMemory::Load(r.memory).Find(st), sha);
}

// Damage of any shape counts as an empty memory: the check hashes again and
// a filling run writes a sound memory over it.
TEST(DigestMemoryTest, ADamagedMemoryLoadsEmpty) {
  Root r;
  const std::string file = r.root.Write("models/a.gguf", "weights");
  const std::string sha = core::FileSHA256(file).value();
  pastTheLastChange(file);
  // One entry, sound but for the field given, as JSON text.
  const auto entryWith = [](const std::string& key, const std::string& value) {
    std::string e = "{\"version\":1,\"entries\":[{";
    const std::pair<const char*, std::string> fields[] = {
        {"path", "\"p\""},   {"dev", "1"},        {"ino", "1"},        {"size", "1"},
        {"mtime_ns", "1"}, {"ctime_ns", "1"}, {"written_ns", "1"}, {"sha256", "\"" + std::string(64, 'a') + "\""}};
    bool first = true;
    for (const auto& [k, v] : fields) {
      if (k == key && value.empty()) continue;
      e += (first ? "\"" : ",\"") + std::string(k) + "\":" + (k == key ? value : v);
      first = false;
    }
    return e + "}]}";
  };
  const std::string cases[] = {
      // Numbers of another type or beyond their field's range.
      entryWith("ctime_ns", "1e300"),
      entryWith("mtime_ns", "1.5"),
      entryWith("size", "-9223372036854775809"),
      entryWith("ino", "18446744073709551616"),
      entryWith("dev", "-1"),
      entryWith("written_ns", "\"1\""),
      // A field missing or null.
      entryWith("ctime_ns", ""),
      entryWith("path", "null"),
      "{\"version\":\"1\"}",
      "null",
      "[]",
      "{\"version\":1,\"entries\":{}}",
      "{\"version\":1,\"entries\":[1,\"x\",null]}",
      "{\"version\":1,\"entries\":[{\"path\":1,\"dev\":\"x\"}]}",
      "{\"version\":1,\"entries\":[{\"path\":\"p\",\"dev\":1,\"ino\":1,\"size\":[],\"mtime_ns\":1,"
      "\"ctime_ns\":1,\"written_ns\":1,\"sha256\":\"" + std::string(64, 'a') + "\"}]}",
      "{\"version\":1,\"entries\":",
  };
  // A sound memory first, so the damage lands in a private file of ours.
  r.filling.Status(core::Background(), model("models/a.gguf", sha));
  ASSERT_EQ(platform::DigestMemory::Load(r.memory).size(), 1u);
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    {
      std::ofstream out(r.memory, std::ios::trunc);
      out << text;
    }
    ASSERT_EQ(::chmod(r.memory.c_str(), 0600), 0);
    EXPECT_EQ(platform::DigestMemory::Load(r.memory).size(), 0u);
    EXPECT_EQ(r.reading.Status(core::Background(), model("models/a.gguf", sha)).Status, StatusPresent);
    EXPECT_EQ(r.filling.Status(core::Background(), model("models/a.gguf", sha)).Status, StatusPresent);
    EXPECT_EQ(platform::DigestMemory::Load(r.memory).Find(statOf(file)), sha);
  }
}

TEST(DigestMemoryTest, SavingDropsFilesThatAreGone) {
  Root r;
  const std::string a = r.root.Write("models/a.gguf", "a");
  const std::string b = r.root.Write("models/b.gguf", "b");
  auto m = platform::DigestMemory::Load(r.memory);
  m.Put(a, statOf(a), std::string(64, 'a'));
  m.Put(b, statOf(b), std::string(64, 'b'));
  ASSERT_FALSE(m.Save());
  ASSERT_EQ(platform::DigestMemory::Load(r.memory).size(), 2u);
  fs::remove(b);
  auto again = platform::DigestMemory::Load(r.memory);
  ASSERT_FALSE(again.Save());
  EXPECT_EQ(platform::DigestMemory::Load(r.memory).size(), 1u);
}

}  // namespace
}  // namespace velko::plan
