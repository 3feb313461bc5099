/*
 * Tests Fetcher::File end to end against a loopback server: bytes land in a part file under
 * PartialDir, later requests resume with a Range header, the SHA-256 of the whole file is checked,
 * and the file is moved to its destination with the requested mode. FetchFixture holds the
 * fetcher, server and content, and records every progress report with whether the destination
 * existed at that moment. The cases cover part files that are complete, too long, wrong or not
 * regular files; servers that ignore ranges, answer 416, cut, stall or trickle; error texts across
 * retries; and cancellation during backoff or streaming. The internal helpers fileSHA256 and
 * partSize are also checked directly.
 */
#include "download/fetcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <filesystem>
#include <memory>
#include <string>
#include <functional>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "download/internal.h"
#include "net/client.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::HttpServer;
using testkit::ServeOptions;
using testkit::TempDir;

// Fills n bytes with lowercase letters from the position; seed shifts every letter, so pattern(n,
// 5) differs from pattern(n) at each byte. Example: i=1 gives 'h' with seed 0 and 'm' with seed 5.
std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + seed) % 26);
  return s;
}


// Upper-cases a hex digest to show the comparison ignores letter case.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A fetcher with its part files in a temporary root, one artifact served on
// loopback, and every progress report recorded.
struct FetchFixture {
  TempDir tmp;
  HttpServer srv;
  Fetcher f;
  const std::string content = pattern(200'000);
  const std::string dest = tmp / "root/models/chat.bin";
  // One entry per report in call order, matched by index with destExisted.
  std::vector<Progress> reports;
  std::vector<bool> destExisted;  // whether dest was in place at each report
  // Optional hook run after each report is recorded, used to cancel at the first one.
  std::function<void(const Progress&)> onReport;

  FetchFixture() {
    f.HTTP = std::make_shared<net::Client>();
    f.PartialDir = tmp / "root/.partial";
    f.Attempts = 3;
    // No pause between retries, so the retry cases run quickly.
    f.Backoff = 0ms;
  }

  std::string url() const { return srv.URL("/chat.bin"); }
  std::string part(const std::string& id = "models/chat") const { return f.PartPath(id); }
  // Writes to a staging file and renames it in, so the part path never holds half-written bytes.
  void WritePart(const std::string& bytes, const std::string& id = "models/chat") const {
    fs::create_directories(f.PartialDir);
    tmp.Write(".partial-staging", bytes);
    fs::rename(tmp / ".partial-staging", part(id));
  }

  core::Error Fetch(const std::string& digest, const core::Context& ctx = core::Background(),
                    const std::string& id = "models/chat") {
    // Records the report and whether dest already exists, so ExpectReports can tell that the last
    // report came after placement.
    Report report = [this](const Progress& p) {
      reports.push_back(p);
      destExisted.push_back(fs::exists(dest));
      if (onReport) onReport(p);
    };
    return f.File(ctx, id, url(), digest, static_cast<int64_t>(content.size()), dest, 0640, report);
  }
  core::Error Fetch() { return Fetch(core::SHA256Hex(content)); }

  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : srv.RequestsTo("/chat.bin")) out.push_back(r.Header("Range"));
    return out;
  }

  // Reports never go below `from` and never decrease; the last one is the
  // full size, made once the destination is in place.
  void ExpectReports(int64_t from) const {
    ASSERT_FALSE(reports.empty());
    // Starts at `from`, the part length a resumed call begins with, so the first report may not
    // fall below it.
    int64_t prev = from;
    for (size_t i = 0; i < reports.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(reports[i].ID, "models/chat");
      EXPECT_EQ(reports[i].Total, static_cast<int64_t>(content.size()));
      EXPECT_GE(reports[i].Done, prev);
      prev = reports[i].Done;
    }
    EXPECT_EQ(reports.back().Done, static_cast<int64_t>(content.size()));
    EXPECT_TRUE(destExisted.back());
  }

  void ExpectPlaced() const {
    EXPECT_EQ(TempDir::Read(dest), content);
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // Mode 0640 is what Fetch asks for.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // A placed download leaves no part file behind.
    EXPECT_FALSE(fs::exists(part()));
  }
};

TEST(FetcherTest, DownloadsVerifiesAndPlaces) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  // The streamed message runs only when the assertion fails, calling Fetch a second time to show
  // its error.
  ASSERT_FALSE(x.Fetch()) << x.Fetch().message();
  x.ExpectPlaced();
  EXPECT_THAT(x.Ranges(), testing::ElementsAre(""));
  x.ExpectReports(0);
}

TEST(FetcherTest, ResumesFromThePartFileWith206) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  x.WritePart(x.content.substr(0, 70'000));
  // An upper-case digest still verifies.
  auto err = x.Fetch(upper(core::SHA256Hex(x.content)));
  ASSERT_FALSE(err) << err.message();
  x.ExpectPlaced();
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("bytes=70000-"));
  // Reports begin at the 70,000 bytes already on disk.
  x.ExpectReports(70'000);
}

TEST(FetcherTest, ServerIgnoringRangeStartsThePartFileOver) {
  FetchFixture x;
  // Answers 200 with the whole body whatever the Range says, so the fetcher must drop the part and
  // rewrite from zero.
  x.srv.Serve("/chat.bin", x.content, ServeOptions().WithIgnoreRange());
  // Wrong bytes on disk: only a true restart can still verify.
  x.WritePart(pattern(70'000, 5));
  auto err = x.Fetch();
  ASSERT_FALSE(err) << err.message();
  x.ExpectPlaced();
  // The fetcher still asks to resume; the server's full answer is what forces the restart.
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("bytes=70000-"));
  EXPECT_LT(x.reports.front().Done, 70'000) << "progress restarts with the content";
}

TEST(FetcherTest, CorruptPrefixIsCaughtByTheDigest) {
  // The digest of resumed bytes must come from the disk, not be assumed.
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  // Every one of the 70,000 seeded bytes is wrong while the resumed tail is right.
  x.WritePart(pattern(70'000, 5));
  auto err = x.Fetch();
  ASSERT_TRUE(core::Is(err, ErrChecksum)) << err.message();
  // After a mismatch both the part file and the destination are gone.
  EXPECT_FALSE(fs::exists(x.part()));
  EXPECT_FALSE(fs::exists(x.dest));
}

TEST(FetcherTest, CompletePartFileIsPlacedWithoutARequest) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  x.WritePart(x.content);
  ASSERT_FALSE(x.Fetch());
  x.ExpectPlaced();
  // A part file of exactly the expected size is verified and placed with no request and a single
  // full report.
  EXPECT_THAT(x.Ranges(), testing::IsEmpty());
  ASSERT_EQ(x.reports.size(), 1u);
  EXPECT_EQ(x.reports[0].Done, static_cast<int64_t>(x.content.size()));
}

TEST(FetcherTest, OverlongPartFileIsDiscarded) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  // Eight bytes too many: the part is thrown away and the download starts from zero.
  x.WritePart(x.content + "trailing");
  ASSERT_FALSE(x.Fetch());
  x.ExpectPlaced();
  EXPECT_THAT(x.Ranges(), testing::ElementsAre(""));
}

TEST(FetcherTest, SlashAndUnderscoreShareAPartFile) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  // Seeded under "models_chat", yet the fetch of "models/chat" resumes from its 1234 bytes.
  x.WritePart(x.content.substr(0, 1234), "models_chat");
  ASSERT_FALSE(x.Fetch());
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("bytes=1234-"));
}

TEST(FetcherTest, BytesPastTheExpectedSizeAreNotRead) {
  FetchFixture x;
  // 50,000 extra bytes follow the content; reading stops at the expected size and the digest
  // matches.
  x.srv.Serve("/chat.bin", x.content + std::string(50'000, 'X'));
  ASSERT_FALSE(x.Fetch());
  x.ExpectPlaced();
}

// A chunked answer whose body is right but is followed by trailer lines
// without end: the download fails with the header limit's error and
// places nothing, however good the bytes before them were.
TEST(FetcherTest, EndlessTrailersFailTheDownload) {
  FetchFixture x;
  // Lines of 1009 bytes are added until the total passes 1,048,576; 1040 lines give 1,049,360
  // bytes.
  std::string trailers;
  while (trailers.size() <= (1u << 20)) trailers += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  // Chunk size in hex, the whole content, the closing zero chunk, then the oversized trailer
  // section.
  testkit::CannedHttpServer srv(fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n{}\r\n",
                                            x.content.size(), x.content, trailers));
  x.f.Attempts = 1;
  auto err = x.f.File(core::Background(), "models/chat", srv.URL("/chat.bin"), core::SHA256Hex(x.content),
                      static_cast<int64_t>(x.content.size()), x.dest, 0640, nullptr);
  EXPECT_THAT(err.message(), testing::HasSubstr("net: server response headers exceeded 1048576 bytes; aborted"));
  EXPECT_FALSE(fs::exists(x.dest));
}

TEST(FetcherTest, Answer416TakesThePartFileAsComplete) {
  // The server holds less than the manifest promised: asking for the rest
  // gets 416, the attempt succeeds and the digest refuses the file.
  FetchFixture x;
  // The server holds only 70,000 bytes, the same as the part file, so asking from 70000 gets 416.
  x.srv.Serve("/chat.bin", x.content.substr(0, 70'000));
  x.WritePart(x.content.substr(0, 70'000));
  auto err = x.Fetch();
  // The 416 ends the attempt as complete, and the short file then fails the digest and is deleted.
  ASSERT_TRUE(core::Is(err, ErrChecksum)) << err.message();
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("bytes=70000-"));
  EXPECT_FALSE(fs::exists(x.part()));
}

TEST(FetcherTest, ChecksumMismatchDeletesThePartFileAndIsNotRetried) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  // 64 hex characters that cannot be the content's SHA-256.
  const std::string wrong(64, 'a');
  auto err = x.Fetch(wrong);
  ASSERT_TRUE(core::Is(err, ErrChecksum));
  EXPECT_EQ(err.message(), "download: checksum does not match the manifest: models/chat is " +
                               core::SHA256Hex(x.content) + ", not " + wrong);
  EXPECT_FALSE(fs::exists(x.part()));
  EXPECT_FALSE(fs::exists(x.dest));
  // A mismatch is not retried: one request despite three attempts.
  EXPECT_EQ(x.Ranges().size(), 1u);
  // The next call starts from zero.
  ASSERT_FALSE(x.Fetch());
  // With the part file deleted, the next call's request has no Range.
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("", ""));
}

TEST(FetcherTest, FailedAttemptsAreRetriedAndReported) {
  struct Case {
    std::string label;
    std::function<void(HttpServer&, const std::string&)> serve;
    std::string partBytes;
    std::string want;
  };
  const std::string content = pattern(200'000);
  const std::string half = content.substr(0, 100'000);
  // Each case gives the server behaviour, an optional part file, and the exact error text of the
  // last attempt; with a part file the text ends in a note of the bytes kept.
  const std::vector<Case> cases = {
      {"not found",
       [](HttpServer& s, const std::string&) { s.Reply("/chat.bin", 404, "no"); }, "",
       "download: models/chat: server answered 404 Not Found"},
      {"not found with a part file",
       [](HttpServer& s, const std::string&) { s.Reply("/chat.bin", 404, "no"); }, half,
       "download: models/chat: server answered 404 Not Found "
       "(100000 of 200000 bytes are on disk and will be resumed)"},
      {"resumed elsewhere",
       [](HttpServer& s, const std::string& c) {
         // Asked from 100000, the server claims to start at 5.
         s.Serve("/chat.bin", c, ServeOptions().WithContentRange("bytes 5-199999/200000"));
       },
       half,
       "download: models/chat: server resumed at 5, not 100000 "
       "(100000 of 200000 bytes are on disk and will be resumed)"},
      {"no Content-Range",
       [](HttpServer& s, const std::string& c) {
         s.Serve("/chat.bin", c, ServeOptions().WithContentRange(""));
       },
       half,
       "download: models/chat: a 206 response carried no Content-Range "
       "(100000 of 200000 bytes are on disk and will be resumed)"},
      {"unparsable Content-Range",
       [](HttpServer& s, const std::string& c) {
         s.Serve("/chat.bin", c, ServeOptions().WithContentRange("pages 1"));
       },
       half,
       "download: models/chat: unparsable Content-Range \"pages 1\" "
       "(100000 of 200000 bytes are on disk and will be resumed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FetchFixture x;
    c.serve(x.srv, x.content);
    if (!c.partBytes.empty()) x.WritePart(c.partBytes);
    // Zero falls back to the default of three attempts, which the three requests below confirm.
    x.f.Attempts = 0;  // the default: three
    auto err = x.Fetch();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(x.Ranges().size(), 3u);
    if (!c.partBytes.empty()) {
      // A failed attempt must leave the part file as it was.
      EXPECT_EQ(TempDir::Read(x.part()), c.partBytes) << "part file unchanged";
    }
    EXPECT_FALSE(fs::exists(x.dest));
  }
}

TEST(FetcherTest, ShortBodyKeepsItsBytesForTheNextCall) {
  FetchFixture x;
  x.f.Attempts = 1;
  // One attempt cut at 60,000 bytes, all of which stay on disk.
  x.srv.Serve("/chat.bin", x.content, ServeOptions().WithCutAfter(60'000));
  auto err = x.Fetch();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), testing::StartsWith("download: models/chat: "));
  EXPECT_THAT(err.message(),
              testing::EndsWith(" (60000 of 200000 bytes are on disk and will be resumed)"));
  EXPECT_EQ(TempDir::Read(x.part()), x.content.substr(0, 60'000));

  x.srv.Serve("/chat.bin", x.content);
  ASSERT_FALSE(x.Fetch());
  x.ExpectPlaced();
  // The next call asks from 60000.
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("", "bytes=60000-"));
}

TEST(FetcherTest, BodyEndingCleanlyButShort) {
  FetchFixture x;
  x.f.Attempts = 1;
  // The server sends 50,000 bytes and closes normally, which still counts as short.
  x.srv.Serve("/chat.bin", x.content.substr(0, 50'000));
  auto err = x.Fetch();
  EXPECT_EQ(err.message(),
            "download: models/chat: connection ended after 50000 of 200000 bytes "
            "(50000 of 200000 bytes are on disk and will be resumed)");
}

TEST(FetcherTest, CancellationDuringTheBackoffEndsTheCall) {
  // The first attempt fails at once; the call would then pause for an hour.
  // The context ends during that pause, and the call with it.
  FetchFixture x;
  x.f.Backoff = std::chrono::hours(1);
  x.srv.Reply("/chat.bin", 503, "busy");
  x.WritePart(x.content.substr(0, 1000));
  // The deadline falls within the hour-long pause after the first 503.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 300ms);
  auto err = x.Fetch(core::SHA256Hex(x.content), ctx);
  cancel();
  EXPECT_EQ(err.message(), "context deadline exceeded");
  EXPECT_TRUE(core::Is(err, core::ErrDeadlineExceeded));
  // Only the first attempt ran; the pause ended with the context.
  EXPECT_EQ(x.Ranges().size(), 1u) << "no attempt after cancellation";
  EXPECT_EQ(TempDir::Read(x.part()), x.content.substr(0, 1000)) << "the part file is kept";
}

TEST(FetcherTest, CancellationWhileStreamingKeepsTheBytes) {
  FetchFixture x;
  // The answer stalls after 30,000 bytes, so the cancel from the first report is what ends the
  // call.
  x.srv.Serve("/chat.bin", x.content, ServeOptions().WithStallAfter(30'000));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The first report comes once bytes are in the part file.
  x.onReport = [cancel = cancel](const Progress&) { cancel(); };
  auto err = x.Fetch(core::SHA256Hex(x.content), ctx);
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_EQ(x.Ranges().size(), 1u);
  auto kept = partSize(x.part());
  ASSERT_TRUE(kept.has_value());
  EXPECT_GT(*kept, 0);
  // What stayed on disk is a true prefix of the content.
  EXPECT_EQ(TempDir::Read(x.part()), x.content.substr(0, static_cast<size_t>(*kept)));
}

TEST(FetcherTest, StalledBodyIsRetriedAndResumedLikeACutOne) {
  FetchFixture x;
  net::Client::Options o;
  // A body with no byte for 200 ms fails the attempt, which is then retried like a cut one.
  o.IdleTimeout = 200ms;
  x.f.HTTP = std::make_shared<net::Client>(o);
  x.srv.ServeEach("/chat.bin", x.content, {ServeOptions().WithStallAfter(60'000), ServeOptions()});
  // Without the idle limit only this guard would end the call.
  auto [guard, cancel] = core::WithTimeout(core::Background(), 30s);
  auto err = x.Fetch(core::SHA256Hex(x.content), guard);
  cancel();
  ASSERT_FALSE(err) << err.message();
  x.ExpectPlaced();
  EXPECT_THAT(x.Ranges(), testing::ElementsAre("", "bytes=60000-"));

  // With every answer stalling, the attempts run out and the bytes stay.
  FetchFixture y;
  y.f.HTTP = std::make_shared<net::Client>(o);
  // Two stalled attempts of 60,000 bytes each leave 120,000 on disk, as the message reports.
  y.f.Attempts = 2;
  y.srv.Serve("/chat.bin", y.content, ServeOptions().WithStallAfter(60'000));
  err = y.Fetch();
  EXPECT_EQ(err.message(),
            "download: models/chat: net: timeout awaiting response body (no byte for 200ms) "
            "(120000 of 200000 bytes are on disk and will be resumed)");
  EXPECT_TRUE(core::Is(err, net::ErrIdleTimeout));
}

TEST(FetcherTest, TricklingBodyIsRetriedAndResumedLikeACutOne) {
  // Every client carries the floor unless told otherwise: 1 KiB a minute.
  EXPECT_EQ(net::Client::Options{}.BodyFloorBytes, 1024);
  EXPECT_EQ(net::Client::Options{}.BodyFloorWindow, 60s);

  FetchFixture x;
  net::Client::Options o;
  // With the default floor of 1024 bytes per window and a 300 ms window, a byte every 20 ms (about
  // 15 per window) falls short.
  o.BodyFloorWindow = 300ms;
  x.f.HTTP = std::make_shared<net::Client>(o);
  // A byte every 20 ms beats any idle limit, never the floor.
  x.srv.ServeEach("/chat.bin", x.content, {ServeOptions().WithTrickle(60'000, 20ms), ServeOptions()});
  auto [guard, cancel] = core::WithTimeout(core::Background(), 30s);
  auto err = x.Fetch(core::SHA256Hex(x.content), guard);
  cancel();
  ASSERT_FALSE(err) << err.message();
  x.ExpectPlaced();
  auto ranges = x.Ranges();
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0], "");
  // The resume starts at 60,000 plus fewer than 100 trickled bytes.
  EXPECT_THAT(ranges[1], testing::MatchesRegex("bytes=600[0-9][0-9]-")) << "resumed after what had come";
}

// Something other than a file where the part file or the verified download
// goes, as a crash, a tool or a person may leave it.
struct Obstacle {
  std::string label;
  // Builds the obstacle at `at`; `outside` is a regular file a link may point to.
  std::function<void(const std::string& at, const std::string& outside)> make;
};

const std::vector<Obstacle>& obstacles() {
  static const std::vector<Obstacle> all = {
      {"link to a file", [](const std::string& at, const std::string& outside) {
         fs::create_symlink(outside, at);
       }},
      {"dangling link", [](const std::string& at, const std::string& outside) {
         fs::create_symlink(outside + ".missing", at);
       }},
      {"directory with content", [](const std::string& at, const std::string&) {
         // Holds a file, so it is not an empty directory.
         fs::create_directories(at + "/sub");
         std::ofstream(at + "/sub/file") << "x";
       }},
      {"fifo", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
  };
  return all;
}

TEST(FetcherTest, NonRegularPartFileIsRemovedAndTheDownloadStartsOver) {
  for (const auto& o : obstacles()) {
    SCOPED_TRACE(o.label);
    FetchFixture x;
    x.srv.Serve("/chat.bin", x.content);
    fs::create_directories(x.f.PartialDir);
    // Holds the true first 70,000 bytes, so a fetcher that followed the link could resume and
    // still pass the digest.
    const std::string outside = x.tmp.Write("outside.bin", x.content.substr(0, 70'000));
    o.make(x.part(), outside);
    auto err = x.Fetch();
    ASSERT_FALSE(err) << err.message();
    x.ExpectPlaced();
    EXPECT_THAT(x.Ranges(), testing::ElementsAre("")) << "no resume from what the obstacle held";
    // The file behind the link is unchanged.
    EXPECT_EQ(TempDir::Read(outside), x.content.substr(0, 70'000)) << "a link is never followed";
  }
}

TEST(FetcherTest, NonRegularVerifiedDestinationIsReplaced) {
  for (const auto& o : obstacles()) {
    SCOPED_TRACE(o.label);
    FetchFixture x;
    x.srv.Serve("/chat.bin", x.content);
    fs::create_directories(x.f.PartialDir);
    const std::string outside = x.tmp.Write("outside.bin", "keep");
    // The destination is a sibling of the part file named with ".verified".
    const std::string verified = x.part() + ".verified";
    o.make(verified, outside);
    auto err = x.f.File(core::Background(), "models/chat", x.url(), core::SHA256Hex(x.content),
                        static_cast<int64_t>(x.content.size()), verified, 0600, nullptr);
    ASSERT_FALSE(err) << err.message();
    EXPECT_FALSE(fs::is_symlink(verified));
    EXPECT_EQ(TempDir::Read(verified), x.content);
    // Replacing a link leaves its target untouched.
    EXPECT_EQ(TempDir::Read(outside), "keep");
  }
}

TEST(FetcherTest, LocalFilesAreReadOnlyWhenRegularAndAFifoNeverBlocks) {
  TempDir tmp;
  const std::string file = tmp.Write("file", "abc");
  const std::string fifo = tmp / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = tmp / "link";
  fs::create_symlink(file, link);

  // Opening a fifo for reading would wait for a writer that never comes.
  auto sum = fileSHA256(fifo);
  ASSERT_FALSE(sum.has_value());
  EXPECT_EQ(sum.error().message(), "download: " + fifo + " is not a regular file");
  EXPECT_FALSE(fileSHA256(link).has_value());
  EXPECT_FALSE(partSize(link).has_value());
  EXPECT_FALSE(partSize(fifo).has_value());
  // A regular three-byte file reports size 3; links and fifos give no value.
  EXPECT_EQ(partSize(file).value_or(-1), 3);
}

TEST(FetcherTest, SymlinkedDestinationIsRefusedBeforeAnyRequest) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  fs::create_directories(x.tmp / "elsewhere");
  fs::create_directories(x.tmp / "root");
  // The destination's parent is a link to another directory; the call fails before any request.
  fs::create_directory_symlink(x.tmp / "elsewhere", x.tmp / "root/models");
  auto err = x.Fetch();
  EXPECT_TRUE(err);
  EXPECT_THAT(x.Ranges(), testing::IsEmpty());
}

TEST(FetcherTest, NegativeSizeIsRefused) {
  FetchFixture x;
  x.srv.Serve("/chat.bin", x.content);
  auto err = x.f.File(core::Background(), "models/chat", x.url(), core::SHA256Hex(x.content), -1, x.dest, 0600, nullptr);
  // A negative size is refused by message and before any request.
  EXPECT_EQ(err.message(), "download: models/chat: invalid expected size -1");
  EXPECT_THAT(x.Ranges(), testing::IsEmpty());
}

TEST(FetcherTest, WithoutASharedClientAFreshOneIsUsed) {
  FetchFixture x;
  // With no shared client the fetcher makes its own and the download still succeeds.
  x.f.HTTP = nullptr;
  x.srv.Serve("/chat.bin", x.content);
  ASSERT_FALSE(x.Fetch());
  x.ExpectPlaced();
}

}  // namespace
}  // namespace velko::download
