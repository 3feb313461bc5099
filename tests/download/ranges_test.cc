// Downloads over several connections: pieces into one part file, the record
// of received ranges, the fallbacks to fewer connections, and resuming after
// a kill or a cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "download/fetcher.h"
#include "download/internal.h"
#include "net/client.h"
#include "testkit/noise.h"
#include "testkit/http_server.h"
#include "testkit/killable.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using testkit::HttpRequest;
using testkit::HttpServer;
using testkit::ServeOptions;
using testkit::TempDir;

constexpr int64_t kPiece = 128 << 10;

// "bytes=a-b" as [a, b+1); nothing for anything else.
std::optional<rangeSet::span> asked(const HttpRequest& r) {
  const std::string h = r.Header("Range");
  long long a = 0, b = 0;
  if (std::sscanf(h.c_str(), "bytes=%lld-%lld", &a, &b) != 2) return std::nullopt;
  return rangeSet::span{a, b + 1};
}

// A file of 17 and a bit pieces served on loopback, fetched over four
// connections.
struct Ranged {
  TempDir tmp;
  HttpServer srv;
  Fetcher f;
  const std::string content = testkit::Noise(17 * kPiece + 4321);
  const std::string dest = tmp / "root/models/big.bin";
  std::vector<Progress> reports;
  std::function<void(const Progress&)> onReport;

  Ranged() {
    f.HTTP = std::make_shared<net::Client>();
    f.PartialDir = tmp / "root/.partial";
    f.Attempts = 1;
    f.Connections = 4;
    f.ParallelFrom = 1;
    f.Piece = kPiece;
  }
  int64_t size() const { return static_cast<int64_t>(content.size()); }
  std::string part() const { return f.PartPath("big"); }
  std::string record() const { return rangesPath(part()); }
  core::Error Fetch(const core::Context& ctx = core::Background()) {
    Report report = [this](const Progress& p) {
      reports.push_back(p);
      if (onReport) onReport(p);
    };
    return f.File(ctx, "big", srv.URL("/big.bin"), core::SHA256Hex(content), size(), dest, 0644, report);
  }
  std::vector<HttpRequest> Requests() const { return srv.RequestsTo("/big.bin"); }
  // The ranges asked for, in order of arrival.
  std::vector<rangeSet::span> Asked() const {
    std::vector<rangeSet::span> out;
    for (const auto& r : Requests()) {
      if (auto s = asked(r)) out.push_back(*s);
    }
    return out;
  }
  rangeSet Recorded() const {
    auto loaded = loadRecord(record(), size(), core::SHA256Hex(content));
    EXPECT_EQ(loaded.state, recordState::usable);
    return loaded.record.done;
  }
  void ExpectPlaced() const {
    EXPECT_TRUE(TempDir::Read(dest) == content);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(record()));
  }
  void ExpectMonotonicReports() const {
    ASSERT_FALSE(reports.empty());
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GE(reports[i].Done, reports[i - 1].Done) << i;
    EXPECT_EQ(reports.back().Done, size());
  }
};

// The bytes of the answers that carried content (206 ranges asked for).
int64_t fetchedBytes(const std::vector<rangeSet::span>& spans) {
  int64_t n = 0;
  for (auto [a, b] : spans) n += b - a;
  return n;
}

TEST(RangesTest, PiecesInFileOrderCoverTheFileOnceAndTheRecordGoes) {
  Ranged r;
  r.srv.Serve("/big.bin", r.content);
  auto err = r.Fetch();
  ASSERT_FALSE(err) << err.message();
  r.ExpectPlaced();
  r.ExpectMonotonicReports();

  const auto spans = r.Asked();
  ASSERT_EQ(spans.size(), r.Requests().size()) << "every request names a range";
  rangeSet all;
  for (auto [a, b] : spans) {
    EXPECT_LE(b - a, kPiece);
    EXPECT_EQ(a % kPiece, 0);
    all.Add(a, b);
  }
  EXPECT_EQ(fetchedBytes(spans), r.size()) << "no byte asked for twice";
  EXPECT_TRUE(all.Contains(0, r.size()));
  EXPECT_EQ(spans.front().first, 0);
}

TEST(RangesTest, OneConnectionOrASmallFileKeepsTheSingleStream) {
  for (auto [connections, from] : std::vector<std::pair<int, int64_t>>{{1, 1}, {4, 64 << 20}}) {
    Ranged r;
    r.f.Connections = connections;
    r.f.ParallelFrom = from;
    r.srv.Serve("/big.bin", r.content);
    ASSERT_FALSE(r.Fetch());
    r.ExpectPlaced();
    ASSERT_EQ(r.Requests().size(), 1u);
    EXPECT_FALSE(r.Requests()[0].HasHeader("Range"));
  }
}

// Servers that misbehave towards some connections: the download finishes
// on the others without asking for a byte it already has.
TEST(RangesTest, ServersThatRefuseExtraConnectionsGetFewer) {
  struct Case {
    std::string label;
    std::function<ServeOptions(int n)> answer;  // by order of arrival, from 0
  };
  const std::vector<Case> cases{
      {"503 to the second and third", [](int n) { return n == 1 || n == 2 ? ServeOptions().WithStatus(503) : ServeOptions(); }},
      {"429 to the fourth and sixth", [](int n) { return n == 3 || n == 5 ? ServeOptions().WithStatus(429) : ServeOptions(); }},
      {"a wrong Content-Range", [](int n) {
         return n == 2 ? ServeOptions().WithContentRange("bytes 0-99/99999") : ServeOptions();
       }},
      {"200 to an extra connection", [](int n) { return n == 1 ? ServeOptions().WithIgnoreRange() : ServeOptions(); }},
      {"another ETag on an extra connection", [](int n) {
         return ServeOptions().WithHeader("ETag", n == 1 ? "\"b\"" : "\"a\"");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ranged r;
    // A refusal that reaches the last connection fails its attempt.
    r.f.Attempts = 3;
    // The ranges of the answers that served what was asked, as they go out.
    struct Served {
      std::mutex mu;
      int count = 0;
      int64_t bytes = 0;
    };
    auto served = std::make_shared<Served>();
    r.srv.ServeBy("/big.bin", r.content, [served, answer = c.answer](const HttpRequest& req) {
      std::lock_guard lock(served->mu);
      ServeOptions o = answer(served->count++);
      const bool otherETag = !o.Headers.empty() && o.Headers[0].second == "\"b\"";
      auto s = asked(req);
      if (o.Status == 0 && !o.IgnoreRange && !o.ContentRange && !otherETag && s) served->bytes += s->second - s->first;
      return o;
    });
    auto err = r.Fetch();
    ASSERT_FALSE(err) << err.message();
    r.ExpectPlaced();
    r.ExpectMonotonicReports();
    // Refused answers carried nothing the fetcher used; what was served, was
    // served once.
    EXPECT_EQ(served->bytes, r.size());
  }
}

TEST(RangesTest, AStalledConnectionEndsAtItsIdleLimitAndTheOthersTakeItsPiece) {
  using namespace std::chrono_literals;
  Ranged r;
  net::Client::Options o;
  o.IdleTimeout = 200ms;
  r.f.HTTP = std::make_shared<net::Client>(o);
  // The third answer stops after 1000 bytes and never goes on.
  auto count = std::make_shared<std::atomic<int>>(0);
  r.srv.ServeBy("/big.bin", r.content, [count](const HttpRequest&) {
    return (*count)++ == 2 ? ServeOptions().WithStallAfter(1000) : ServeOptions();
  });
  // Without the idle limit only this guard would end the call.
  auto [guard, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(30));
  auto err = r.Fetch(guard);
  cancel();
  r.srv.Release();
  ASSERT_FALSE(err) << err.message();
  r.ExpectPlaced();
  // The stalled piece's rest came over another connection, from byte 1000.
  const auto spans = r.Asked();
  std::vector<rangeSet::span> stalled;
  for (auto s : spans) {
    if (std::any_of(spans.begin(), spans.end(), [&](auto t) { return t.first == s.first + 1000; })) stalled.push_back(s);
  }
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(fetchedBytes(spans), r.size() + (stalled[0].second - stalled[0].first) - 1000);
}

TEST(RangesTest, AServerIgnoringRangeGetsOneStreamFromTheStart) {
  Ranged r;
  // Half the file from an earlier run, then a server that answers 200.
  r.srv.Serve("/big.bin", r.content, ServeOptions().WithCutAfter(kPiece / 2));
  EXPECT_TRUE(r.Fetch());
  ASSERT_GT(r.Recorded().Covered(), 0);
  r.srv.Serve("/big.bin", r.content, ServeOptions().WithIgnoreRange());
  r.reports.clear();
  auto err = r.Fetch();
  ASSERT_FALSE(err) << err.message();
  r.ExpectPlaced();
  r.ExpectMonotonicReports();
}

TEST(RangesTest, AWrongContentRangeOnTheFirstAnswerFailsAndKeepsThePartFile) {
  Ranged r;
  r.f.Attempts = 2;
  r.srv.Serve("/big.bin", r.content, ServeOptions().WithContentRange("bytes 5-99/" + std::to_string(r.size())));
  auto err = r.Fetch();
  ASSERT_TRUE(err);
  EXPECT_FALSE(core::Is(err, ErrChecksum));
  EXPECT_THAT(err.message(), testing::HasSubstr("bytes 5-99/"));
  EXPECT_EQ(r.Requests().size(), 2u);
  EXPECT_EQ(r.Recorded().Covered(), 0);

  r.srv.Serve("/big.bin", r.content);
  ASSERT_FALSE(r.Fetch());
  r.ExpectPlaced();
}

TEST(RangesTest, ValidatorsChangingMidFetchFallBackToOneStreamWithoutStartingOver) {
  Ranged r;
  r.f.Attempts = 2;
  // The server's ETag changes after the fifth answer, its content does not.
  auto count = std::make_shared<std::atomic<int>>(0);
  r.srv.ServeBy("/big.bin", r.content, [count](const HttpRequest&) {
    return ServeOptions().WithHeader("ETag", (*count)++ < 5 ? "\"one\"" : "\"two\"");
  });
  auto err = r.Fetch();
  ASSERT_FALSE(err) << err.message();
  r.ExpectPlaced();
  r.ExpectMonotonicReports();
  // Only the first request starts at byte 0: nothing started over.
  auto spans = r.Asked();
  EXPECT_EQ(std::count_if(spans.begin(), spans.end(), [](auto s) { return s.first == 0; }), 1);
}

TEST(RangesTest, ContentChangedOnTheServerIsCaughtByTheDigest) {
  Ranged r;
  r.srv.Serve("/big.bin", r.content, ServeOptions().WithCutAfter(kPiece / 2).WithHeader("ETag", "\"one\""));
  EXPECT_TRUE(r.Fetch());
  r.srv.Serve("/big.bin", testkit::Noise(r.content.size(), 7), ServeOptions().WithHeader("ETag", "\"two\""));
  auto err = r.Fetch();
  EXPECT_TRUE(core::Is(err, ErrChecksum)) << err.message();
  EXPECT_FALSE(fs::exists(r.part()));
  EXPECT_FALSE(fs::exists(r.record()));
}

// A record says which bytes of the pre-sized part file came; one that
// cannot be trusted trusts nothing.
TEST(RangesTest, TheRecordDecidesWhatIsFetchedAgain) {
  struct Case {
    std::string label;
    std::function<void(Ranged&)> spoil;
    bool resumes;  // the gaps of the record are all that is asked for
  };
  const std::vector<Case> cases{
      {"intact", [](Ranged&) {}, true},
      {"a flipped byte",
       [](Ranged& r) {
         std::string text = TempDir::Read(r.record());
         text[text.find("done ") + 5] ^= 1;
         r.tmp.Write("root/.partial/big.part.ranges", text);
       },
       false},
      {"cut short",
       [](Ranged& r) {
         std::string text = TempDir::Read(r.record());
         r.tmp.Write("root/.partial/big.part.ranges", text.substr(0, text.size() / 2));
       },
       false},
      {"about another file",
       [](Ranged& r) {
         auto rec = loadRecord(r.record(), r.size(), core::SHA256Hex(r.content)).record;
         rec.sha256 = core::SHA256Hex("another file");
         r.tmp.Write("root/.partial/big.part.ranges", encodeRecord(rec));
       },
       false},
      {"a directory",
       [](Ranged& r) {
         fs::remove(r.record());
         fs::create_directories(r.record() + "/x");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Ranged r;
    // Every answer breaks off in its second half: pieces with holes.
    r.srv.Serve("/big.bin", r.content, ServeOptions().WithCutAfter(kPiece / 2 + 17));
    EXPECT_TRUE(r.Fetch());
    const rangeSet before = r.Recorded();
    ASSERT_GT(before.Covered(), 0);
    ASSERT_EQ(fs::file_size(r.part()), static_cast<uintmax_t>(r.size())) << "pre-sized";
    c.spoil(r);

    const size_t first = r.Requests().size();
    r.srv.Serve("/big.bin", r.content);
    auto err = r.Fetch();
    ASSERT_FALSE(err) << err.message();
    r.ExpectPlaced();
    auto spans = r.Asked();
    spans.erase(spans.begin(), spans.begin() + static_cast<long>(first));
    rangeSet again;
    for (auto [a, b] : spans) again.Add(a, b);
    if (c.resumes) {
      for (auto [a, b] : before.Spans()) {
        for (auto [x, y] : again.Spans()) EXPECT_TRUE(y <= a || x >= b) << "asked again for " << x << "-" << y;
      }
      EXPECT_EQ(fetchedBytes(spans), r.size() - before.Covered());
    } else {
      EXPECT_EQ(fetchedBytes(spans), r.size());
    }
  }
}

TEST(RangesTest, AOneStreamPartFileIsTakenUpAsAPrefix) {
  Ranged r;
  r.tmp.Write("root/.partial/big.part", r.content.substr(0, 3 * kPiece + 5));
  r.srv.Serve("/big.bin", r.content);
  ASSERT_FALSE(r.Fetch());
  r.ExpectPlaced();
  EXPECT_EQ(r.Asked().front(), (rangeSet::span{3 * kPiece + 5, 4 * kPiece}));
  EXPECT_EQ(fetchedBytes(r.Asked()), r.size() - (3 * kPiece + 5));
}

TEST(RangesTest, CancellationKeepsEveryReceivedByteInTheRecord) {
  Ranged r;
  // Four pieces of 2 MiB, every answer holding back all but its first
  // 1 MiB and a bit: what came is on disk and in the record, and nothing
  // of it is asked for again.
  constexpr int64_t kSent = (1 << 20) + 1000;
  r.f.Piece = 2 << 20;
  const std::string content = testkit::Noise(4 * (2 << 20));
  r.srv.Serve("/big.bin", content, ServeOptions().WithStallAfter(kSent));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Report report = [&, cancel = cancel](const Progress& p) {
    if (p.Done >= 4 << 20) cancel();
  };
  const auto fetch = [&](const core::Context& c, const Report& rep) {
    return r.f.File(c, "big", r.srv.URL("/big.bin"), core::SHA256Hex(content), static_cast<int64_t>(content.size()),
                    r.dest, 0644, rep);
  };
  auto err = fetch(ctx, report);
  cancel();
  r.srv.Release();
  EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.message();
  auto loaded = loadRecord(r.record(), static_cast<int64_t>(content.size()), core::SHA256Hex(content));
  ASSERT_EQ(loaded.state, recordState::usable);
  const rangeSet kept = loaded.record.done;
  EXPECT_GE(kept.Covered(), 4 << 20);
  EXPECT_LE(kept.Covered(), 4 * kSent);
  EXPECT_EQ(kept.Spans().size(), 4u);
  const std::string onDisk = TempDir::Read(r.part());
  for (auto [a, b] : kept.Spans()) {
    EXPECT_EQ(a % (2 << 20), 0);
    EXPECT_TRUE(onDisk.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)) ==
                content.substr(static_cast<size_t>(a), static_cast<size_t>(b - a)));
  }

  const size_t first = r.Requests().size();
  r.srv.Serve("/big.bin", content);
  ASSERT_FALSE(fetch(core::Background(), nullptr));
  EXPECT_TRUE(TempDir::Read(r.dest) == content);
  auto spans = r.Asked();
  spans.erase(spans.begin(), spans.begin() + static_cast<long>(first));
  EXPECT_EQ(fetchedBytes(spans), static_cast<int64_t>(content.size()) - kept.Covered());
}

// Killed at every report of a download over several connections: the next
// call asks only for what the record left out, and places the right bytes.
TEST(RangesTest, KilledAtEveryStepTheNextCallResumes) {
  for (int kill = 1;; ++kill) {
    SCOPED_TRACE(kill);
    Ranged r;
    r.srv.Serve("/big.bin", r.content);
    const int reached = testkit::RunKillable(kill, [&](const std::function<void()>& sync) {
      r.onReport = [&](const Progress&) { sync(); };
      sync();
      return r.Fetch() ? 1 : 0;
    });
    if (reached < kill) {
      r.ExpectPlaced();
      break;
    }
    const size_t first = r.Requests().size();
    rangeSet before;
    if (fs::exists(r.record())) before = r.Recorded();
    r.onReport = nullptr;
    auto err = r.Fetch();
    ASSERT_FALSE(err) << err.message();
    r.ExpectPlaced();
    auto spans = r.Asked();
    spans.erase(spans.begin(), spans.begin() + static_cast<long>(first));
    EXPECT_EQ(fetchedBytes(spans), r.size() - before.Covered());
  }
}

TEST(RangesTest, ContentRangeAndRangeSets) {
  auto cr = parseContentRange("bytes 10-19/100");
  ASSERT_TRUE(cr);
  EXPECT_EQ(cr->first, 10);
  EXPECT_EQ(cr->last, 19);
  EXPECT_EQ(cr->total, 100);
  EXPECT_EQ(parseContentRange("bytes 10-19/*")->total, -1);
  for (const char* bad : {"", "bytes 10-19", "bytes 19-10/100", "bytes 10-100/100", "items 1-2/3", "bytes -1-2/3"}) {
    EXPECT_FALSE(parseContentRange(bad)) << bad;
  }

  rangeSet s;
  s.Add(10, 20);
  s.Add(30, 40);
  s.Add(20, 30);
  s.Add(0, 5);
  EXPECT_EQ(s.Spans(), (std::vector<rangeSet::span>{{0, 5}, {10, 40}}));
  EXPECT_EQ(s.Gaps(50), (std::vector<rangeSet::span>{{5, 10}, {40, 50}}));
  EXPECT_EQ(s.Prefix(), 5);
  EXPECT_EQ(s.Covered(), 35);
  s.ClipTo(15);
  EXPECT_EQ(s.Spans(), (std::vector<rangeSet::span>{{0, 5}, {10, 15}}));
}

}  // namespace
}  // namespace velko::download
