// Hashing beside the transfer: digests carried from attempt to attempt and
// from call to call over several megabytes, and the digest memory learning
// what the fetcher placed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "download/fetcher.h"
#include "net/client.h"
#include "platform/digests.h"
#include "testkit/noise.h"
#include "testkit/archive_builder.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using testkit::HttpServer;
using testkit::ServeOptions;
using testkit::TempDir;


// A 12,587,233-byte artifact (12 MiB plus 4321) served from loopback, large enough to span many of
// the fetcher's blocks, with part files kept under root/.partial.
struct Big {
  TempDir tmp;
  HttpServer srv;
  Fetcher f;
  const std::string content = testkit::Noise((12 << 20) + 4321);
  const std::string dest = tmp / "root/models/big.bin";

  Big() {
    f.HTTP = std::make_shared<net::Client>();
    f.PartialDir = tmp / "root/.partial";
    // One attempt per call, so a cut answer ends the call and leaves its bytes for the next one; a
    // case that needs retries raises this.
    f.Attempts = 1;
  }
  // Passes the full content size and the given digest with no progress callback, so the result
  // depends only on the bytes on disk and on the wire.
  core::Error Fetch(const std::string& digest) {
    return f.File(core::Background(), "big", srv.URL("/big.bin"), digest, static_cast<int64_t>(content.size()), dest,
                  0644, nullptr);
  }
  // One entry per request in arrival order; an empty string means the request carried no Range and
  // started from zero.
  std::vector<std::string> Ranges() const {
    std::vector<std::string> out;
    for (const auto& r : srv.RequestsTo("/big.bin")) out.push_back(r.Header("Range"));
    return out;
  }
};

TEST(FetchHashingTest, DigestCarriesAcrossAttemptsAndCalls) {
  // Every answer breaks off after 5 MiB: three attempts of one call finish.
  {
    // Each answer stops at 5,242,880 bytes: attempt one takes 0 to 5 MiB, attempt two asks from
    // 5242880 and reaches 10,485,760, and attempt three asks from 10485760 and receives the last
    // 2,101,473 bytes, below the cut.
    Big b;
    b.f.Attempts = 3;
    b.srv.Serve("/big.bin", b.content, ServeOptions().WithCutAfter(5 << 20));
    // A matching digest shows the hash was carried over all three attempts rather than restarted
    // on each.
    auto err = b.Fetch(core::SHA256Hex(b.content));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(TempDir::Read(b.dest) == b.content);
    EXPECT_THAT(b.Ranges(), testing::ElementsAre("", "bytes=5242880-", "bytes=10485760-"));
  }
  // A later call hashes the 9 MiB on disk while the rest arrives.
  {
    Big b;
    b.srv.Serve("/big.bin", b.content, ServeOptions().WithCutAfter(9 << 20));
    // The single attempt is cut at 9,437,184 bytes and fails, leaving that prefix in the part
    // file.
    ASSERT_TRUE(b.Fetch(core::SHA256Hex(b.content)));
    b.srv.Serve("/big.bin", b.content);
    // The second call resumes after the 9 MiB on disk; the digest still matches only if those
    // bytes are hashed as well.
    auto err = b.Fetch(core::SHA256Hex(b.content));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(TempDir::Read(b.dest) == b.content);
  }
  // A wrong prefix on disk is caught, whatever its size.
  {
    Big b;
    b.srv.Serve("/big.bin", b.content, ServeOptions().WithCutAfter(9 << 20));
    ASSERT_TRUE(b.Fetch(core::SHA256Hex(b.content)));
    {
      std::string bytes = TempDir::Read(b.f.PartPath("big"));
      // Flips one bit at offset 1,048,576, well inside the 9 MiB prefix, so only hashing the disk
      // copy can notice it.
      bytes[1 << 20] ^= 1;
      b.tmp.Write("root/.partial/big.part", bytes);
    }
    b.srv.Serve("/big.bin", b.content);
    auto err = b.Fetch(core::SHA256Hex(b.content));
    // The resumed transfer itself is correct, so the checksum error can only come from the altered
    // prefix.
    EXPECT_TRUE(core::Is(err, ErrChecksum)) << err.message();
    EXPECT_FALSE(fs::exists(b.dest));
  }
}

TEST(FetchHashingTest, CancellationPutsTheReceivedBytesInThePartFile) {
  // The answer stops after an odd number of bytes, in the middle of one of
  // the fetcher's blocks, with several blocks before it.
  constexpr int64_t kSent = (5 << 20) + 4321;
  struct Case {
    std::string label;
    // Counts reports from 1; zero never matches the pre-incremented counter, so cancellation then
    // comes from the helper thread.
    int cancelAtReport;  // 0: once the server holds the rest
    int64_t before;      // bytes of the part file from an earlier call, hashed beside the transfer
  };
  for (const Case& c : std::vector<Case>{{"at the first report", 1, 0},
                                         {"at the stall", 0, 0},
                                         {"at the stall of a resumed download", 0, 3 << 20}}) {
    SCOPED_TRACE(c.label);
    Big b;
    // Seeds the first 3,145,728 bytes, so the first request asks from there and the part may end
    // up to kSent bytes longer.
    if (c.before > 0) b.tmp.Write("root/.partial/big.part", b.content.substr(0, static_cast<size_t>(c.before)));
    // The first answer stalls after kSent bytes; the second, used by the follow-up call, is whole.
    b.srv.ServeEach("/big.bin", b.content, {ServeOptions().WithStallAfter(kSent), ServeOptions()});
    auto [ctx, cancel] = core::WithCancel(core::Background());
    int64_t reported = 0;
    int reports = 0;
    // Keeps the highest Done seen, so the later check compares the file with everything ever
    // reported.
    Report report = [&, cancel = cancel](const Progress& p) {
      reported = std::max(reported, p.Done);
      if (++reports == c.cancelAtReport) cancel();
    };
    std::thread canceller;
    if (c.cancelAtReport == 0) {
      // Waits until the server holds one stalled answer, so cancellation arrives while the body is
      // stuck rather than before any byte.
      canceller = std::thread([&, cancel = cancel] {
        EXPECT_TRUE(b.srv.WaitForHeld(1));
        cancel();
      });
    }
    auto err = b.f.File(ctx, "big", b.srv.URL("/big.bin"), core::SHA256Hex(b.content),
                        static_cast<int64_t>(b.content.size()), b.dest, 0644, report);
    // Joins before reading the part file, and calls cancel again so the context ends in every
    // case.
    if (canceller.joinable()) canceller.join();
    cancel();
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.message();

    const std::string part = TempDir::Read(b.f.PartPath("big"));
    // A report may only follow bytes already written to the part file.
    EXPECT_GE(static_cast<int64_t>(part.size()), reported) << "every byte reported reached the file";
    EXPECT_GT(part.size(), 0u);
    // The file can hold at most the seeded prefix plus what the stalled answer sent.
    EXPECT_LE(static_cast<int64_t>(part.size()), c.before + kSent);
    EXPECT_TRUE(part == b.content.substr(0, part.size()));

    err = b.f.File(core::Background(), "big", b.srv.URL("/big.bin"), core::SHA256Hex(b.content),
                   static_cast<int64_t>(b.content.size()), b.dest, 0644, nullptr);
    ASSERT_FALSE(err) << err.message();
    // The first request starts at the seeded length or at zero; the second resumes exactly at the
    // part file's size.
    EXPECT_THAT(b.Ranges(), testing::ElementsAre(c.before > 0 ? "bytes=" + std::to_string(c.before) + "-" : "",
                                                 "bytes=" + std::to_string(part.size()) + "-"));
    EXPECT_TRUE(TempDir::Read(b.dest) == b.content);
  }
}

TEST(FetchHashingTest, AFileThatRefusesMoreKeepsAPrefixTheNextCallFinishes) {
  Big b;
  b.srv.Serve("/big.bin", b.content);
  // The file may not grow past an odd size: a write is cut short there,
  // the next one refused.
  constexpr rlim_t kLimit = (3 << 20) + 100;
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; ignoring it
  // makes the write fail with an error instead.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  limited.rlim_cur = kLimit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  core::Error err = b.Fetch(core::SHA256Hex(b.content));
  // The old limit and handler come back straight after the call, so later writes in the test run
  // unconstrained.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, oldHandler);

  ASSERT_TRUE(err);
  // The write failure is reported under the artifact id, not as a network error.
  EXPECT_THAT(err.message(), testing::HasSubstr("download: big: write: "));
  const std::string part = TempDir::Read(b.f.PartPath("big"));
  EXPECT_LE(part.size(), kLimit);
  // Whatever reached disk before the limit is a true prefix, and the next call resumes from it.
  EXPECT_TRUE(part == b.content.substr(0, part.size()));

  err = b.Fetch(core::SHA256Hex(b.content));
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(TempDir::Read(b.dest) == b.content);
}

TEST(FetchHashingTest, PlacedFilesAreRememberedArchivesAreNot) {
  Big b;
  // Points the fetcher at a digest memory under root so placed files are recorded there.
  b.f.Digests = platform::DigestMemoryPath(b.tmp / "root");
  b.srv.Serve("/big.bin", b.content);
  ASSERT_FALSE(b.Fetch(core::SHA256Hex(b.content)));
  struct stat st {};
  ASSERT_EQ(::stat(b.dest.c_str(), &st), 0);
  // The memory is looked up by the placed file's stat and yields the content digest.
  EXPECT_EQ(platform::DigestMemory::Load(b.f.Digests).Find(st), core::SHA256Hex(b.content));

  const std::string tgz = b.tmp / "a.tgz";
  // Builds a gzip tar with one entry named x holding y, to fetch as an archive.
  ASSERT_FALSE(testkit::TarBuilder().File("x", "y").WriteGz(tgz));
  const std::string archive = TempDir::Read(tgz);
  b.srv.Serve("/a.tgz", archive);
  ASSERT_FALSE(b.f.Archive(core::Background(), "a", b.srv.URL("/a.tgz"), core::SHA256Hex(archive),
                           static_cast<int64_t>(archive.size()), b.tmp / "root/a", nullptr));
  // The archive extracted under root/a adds no entry; only the earlier placed file is recorded.
  EXPECT_EQ(platform::DigestMemory::Load(b.f.Digests).size(), 1u);
}

}  // namespace
}  // namespace velko::download
