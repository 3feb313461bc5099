/*
 * Tests for helpers the fetcher relies on: the start offset read out of a Content-Range header,
 * the part-file path of an item id, the default attempt count, and progressWriter. The writer runs
 * on a real descriptor with a clock the test sets, so its report throttle is checked step by step,
 * together with the bytes on disk and the running SHA-256.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "download/fetcher.h"
#include "download/internal.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

using std::chrono::milliseconds;
using testkit::TempDir;

// The parse accepts an optional "bytes" prefix, extra spaces, a leading '+' and text after the
// digits, and rejects a missing '-', non-digits, a minus sign and values past INT64_MAX, quoting
// the header with a tab shown as \t.
TEST(RangeStartTest, ReadsTheFirstOffset) {
  struct Case {
    std::string header;
    int64_t start;  // -1: an error
    std::string err;
  };
  const std::vector<Case> cases = {
      {"bytes 100-199/200", 100, ""},
      {"bytes 0-0/1", 0, ""},
      {"100-199/200", 100, ""},
      {"bytes  42 -99/*", 42, ""},
      {"bytes +7-8/9", 7, ""},
      {"bytes 12abc-20/30", 12, ""},
      {"bytes 9223372036854775807-", INT64_MAX, ""},
      {"", -1, "a 206 response carried no Content-Range"},
      {"bytes 100", -1, "unparsable Content-Range \"bytes 100\""},
      {"bytes abc-1/2", -1, "unparsable Content-Range \"bytes abc-1/2\""},
      {"bytes -5-10/20", -1, "unparsable Content-Range \"bytes -5-10/20\""},
      {"bytes 99999999999999999999-1/2", -1,
       "unparsable Content-Range \"bytes 99999999999999999999-1/2\""},
      {"bytes \t-1", -1, "unparsable Content-Range \"bytes \\t-1\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = rangeStart(c.header);
    if (c.start >= 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.start);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST(PartPathTest, SlashesBecomeUnderscores) {
  Fetcher f;
  f.PartialDir = "/root/.partial";
  // Each '/' becomes '_' and ".part" is appended under PartialDir, so "a/b" and "a_b" map to the
  // same file.
  EXPECT_EQ(f.PartPath("a/b"), "/root/.partial/a_b.part");
  EXPECT_EQ(f.PartPath("a/b"), f.PartPath("a_b"));
  EXPECT_EQ(f.PartPath("models/chat/q4"), "/root/.partial/models_chat_q4.part");
}

TEST(AttemptsTest, BelowOneMeansThree) {
  const auto with = [](int attempts) {
    Fetcher f;
    f.Attempts = attempts;
    return f.attempts();
  };
  // Any value below one yields three; one and above are kept.
  EXPECT_EQ(with(-1), 3);
  EXPECT_EQ(with(0), 3);
  EXPECT_EQ(with(1), 1);
  EXPECT_EQ(with(5), 5);
}

// The writer reads its clock through an injected function, so the 100 ms
// throttle is tested without waiting.
TEST(ProgressWriterTest, ThrottlesReportsAndCountsFromTheResumeOffset) {
  TempDir tmp;
  const std::string path = tmp / "x.part";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);

  core::Clock::time_point now{};  // the zero time: the first write reports anyway
  std::vector<Progress> reports;
  Report report = [&](const Progress& p) { reports.push_back(p); };
  core::Sha256 hash;
  progressWriter w(fd, "m/x", 1000, 2000, &report, &hash, [&] { return now; });

  struct Step {
    milliseconds at;
    bool reports;
  };
  // A report is due once more than 100 ms have passed since the last: 0 reports, 50 and 100 do
  // not, 101 does, 201 is only 100 after 101, 202 does, 5000 does and the repeated 5000 is 0 ms
  // later.
  const std::vector<Step> steps = {
      {milliseconds(0), true},    {milliseconds(50), false},  {milliseconds(100), false},
      {milliseconds(101), true},  {milliseconds(201), false}, {milliseconds(202), true},
      {milliseconds(5000), true}, {milliseconds(5000), false},
  };
  std::string written;
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    now = core::Clock::time_point{} + steps[i].at;
    const std::string chunk(10, static_cast<char>('a' + i));
    const size_t before = reports.size();
    auto res = w.Write(chunk.data(), chunk.size());
    written += chunk;
    EXPECT_FALSE(res.err);
    EXPECT_EQ(res.n, chunk.size());
    ASSERT_EQ(reports.size(), before + (steps[i].reports ? 1 : 0));
    if (steps[i].reports) {
      EXPECT_EQ(reports.back().ID, "m/x");
      // Done counts from the resume offset 1000, so after the first 10-byte chunk it is 1010.
      EXPECT_EQ(reports.back().Done, 1000 + static_cast<int64_t>(written.size()));
      EXPECT_EQ(reports.back().Total, 2000);
    }
  }
  ::close(fd);
  EXPECT_EQ(TempDir::Read(path), written);
  core::Sha256 want;
  want.Update(written);
  EXPECT_EQ(hash.HexDigest(), want.HexDigest());
}

TEST(ProgressWriterTest, WriteErrorIsReturnedAndNotCounted) {
  TempDir tmp;
  const std::string path = tmp.Write("ro", "");
  // A read-only descriptor makes the write fail, and done() must stay at the starting offset 5.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Report none;
  progressWriter w(fd, "x", 5, 10, &none, nullptr);
  auto res = w.Write("abc", 3);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(w.done(), 5);
  ::close(fd);
}

}  // namespace
}  // namespace velko::download
