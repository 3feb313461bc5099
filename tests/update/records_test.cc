/*
 * Tests the install records of Mirevant and the launcher: a round trip, the exact JSON text and
 * file mode, and which directories each writer needs. Malformed contents, or a named pipe in place
 * of a file, must read as absent without blocking. Bucket must replace an unreadable rollout id
 * with a regular file and give the same answer on later calls. rfc3339 must write local time with
 * the zone's offset.
 */
#include "update/records.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "core/error.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "testkit/temp_dir.h"
#include "update/check.h"

namespace velko::update {
namespace {

TEST(Records, WriteThenRead) {
  testkit::TempDir root;
  // WriteRecord needs the mirevant directory to exist already.
  ASSERT_FALSE(::mkdir((root / "mirevant").c_str(), 0700));
  ASSERT_FALSE(WriteRecord(root.path(), "https://dl/x.zip", "ab12", 99, "2.4.0"));
  auto got = ReadRecord(root.path());
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.Record.URL, "https://dl/x.zip");
  EXPECT_EQ(got.Record.SHA256, "ab12");
  EXPECT_EQ(got.Record.Bytes, 99);
  EXPECT_EQ(got.Record.Version, "2.4.0");

  std::string text = testkit::TempDir::Read(platform::Paths{root.path()}.AppRecord());
  // The text is two-space indented with a trailing newline, and installed_at is RFC 3339 ending in
  // Z or an offset.
  EXPECT_TRUE(std::regex_match(text, std::regex(R"re(\{
  "url": "https://dl/x.zip",
  "sha256": "ab12",
  "bytes": 99,
  "version": "2.4.0",
  "installed_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"
\}
)re"))) << text;
  struct stat st {};
  ASSERT_EQ(::stat(platform::Paths{root.path()}.AppRecord().c_str(), &st), 0);
  // Only the owner may read and write the record.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Replaced through a temporary name that does not stay behind.
  EXPECT_EQ(platform::Temporaries(root / "mirevant", ".installed.json.*.incoming"), std::vector<std::string>{});
}

TEST(Records, Directories) {
  testkit::TempDir root;
  // The launcher's record makes its directory; Mirevant's needs the app's.
  EXPECT_FALSE(WriteVelkoRecord(root.path(), "u", "cd", 1, "1.0"));
  EXPECT_TRUE(ReadVelkoRecord(root.path()).ok);
  struct stat st {};
  ASSERT_EQ(::stat((root / "velko").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // WriteRecord without the mirevant directory fails with a not-exist error.
  auto err = WriteRecord(root.path(), "u", "cd", 1, "1.0");
  EXPECT_TRUE(core::IsNotExist(err)) << err.message();
}

TEST(Records, InvalidReadsAsAbsent) {
  testkit::TempDir root;
  EXPECT_FALSE(ReadRecord(root.path()).ok);
  // These bodies fail: an empty sha256, truncated JSON, an array, a non-string sha256 and a
  // missing sha256. Each reads as not ok with an empty URL.
  for (std::string body : {R"({"url":"u","sha256":""})", "{\"url\":", "[1,2]", R"({"sha256":5})", R"({"url":"u"})"}) {
    root.Write("mirevant/.installed.json", body);
    auto got = ReadRecord(root.path());
    EXPECT_FALSE(got.ok) << body;
    EXPECT_EQ(got.Record.URL, "") << body;
  }
  // Unknown members such as extra are ignored.
  root.Write("mirevant/.installed.json", R"({"url":"u","sha256":"ab","extra":1})");
  EXPECT_TRUE(ReadRecord(root.path()).ok);
}

TEST(Records, LocalStateThatIsNotAFileCountsAsAbsentWithoutWaiting) {
  // A named pipe opened for reading would wait for a writer for ever.
  testkit::TempDir root;
  ASSERT_EQ(::mkdir((root / "mirevant").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root / "velko").c_str(), 0700), 0);
  for (const char* rel : {"mirevant/.installed.json", "velko/.installed-velko.json", "velko/.rollout-id"}) {
    ASSERT_EQ(::mkfifo((root / rel).c_str(), 0600), 0) << rel;
  }
  EXPECT_FALSE(ReadRecord(root.path()).ok);
  EXPECT_FALSE(ReadVelkoRecord(root.path()).ok);
  // ReadSmallFile with a 64-byte limit also refuses the pipe.
  EXPECT_FALSE(platform::ReadSmallFile(root / "velko/.rollout-id", 64));
  // The id that cannot be read is replaced by a new one.
  const int bucket = Bucket(root.path());
  EXPECT_GE(bucket, 0);
  EXPECT_EQ(Bucket(root.path()), bucket);
  struct stat st {};
  ASSERT_EQ(::lstat((root / "velko/.rollout-id").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(Records, Timestamp) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The same instant shown in three zones: UTC gives Z, CET-1 gives one hour ahead as +01:00, and
  // <-0330>3:30 gives 06:48 with -03:30.
  EXPECT_EQ(rfc3339(1797416280), "2026-12-16T10:18:00Z");
  ::setenv("TZ", "CET-1", 1);
  ::tzset();
  EXPECT_EQ(rfc3339(1797416280), "2026-12-16T11:18:00+01:00");
  ::setenv("TZ", "<-0330>3:30", 1);
  ::tzset();
  EXPECT_EQ(rfc3339(1797416280), "2026-12-16T06:48:00-03:30");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace velko::update
