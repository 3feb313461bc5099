// The ISA-L readers under extraction: gzip members, stored and deflated zip
// entries larger than one input block, and the length and CRC checks.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "download/archive.h"
#include "download/internal.h"
#include "platform/fd.h"
#include "testkit/noise.h"
#include "testkit/archive_builder.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// An extraction limit of 1,073,741,824 bytes, far above the largest archive here (about 5 MiB), so
// no test reaches it.
constexpr int64_t kNoLimit = int64_t{1} << 30;

// Bytes that barely compress, so the compressed stream spans several reads.
std::string noise(size_t n, uint32_t seed) { return testkit::Noise(n, seed * 2654435761u + 1); }

// Reads the whole file in binary mode, so every byte comes back unchanged for exact comparison.
std::string slurp(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const std::string& p, const std::string& bytes) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before anyone reads it back.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Drains the gzip reader in 100,000-byte calls until a read returns 0, the end; the first failing
// read ends the loop and its error is returned instead of the partial output.
core::Result<std::string> gunzipAll(const std::string& path) {
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  gunzipStream gz(fd.get());
  std::string out;
  std::string buf(100000, '\0');
  for (;;) {
    auto got = gz.Read(buf.data(), buf.size());
    if (!got) return core::Fail(got.error());
    if (*got == 0) return out;
    out.append(buf.data(), *got);
  }
}

// Two members back to back and then 512 zero bytes: the output must be both payloads in order, so
// the reader goes on into the second member and takes the zero padding as the end, not as damage.
TEST(GunzipTest, MembersFollowingEachOtherAreReadInTurn) {
  TempDir tmp;
  const std::string a = noise(3 << 20, 1), b = "second member";
  ASSERT_FALSE(testkit::WriteGzip(tmp / "a.gz", a));
  ASSERT_FALSE(testkit::WriteGzip(tmp / "b.gz", b));
  spit(tmp / "ab.gz", slurp(tmp / "a.gz") + slurp(tmp / "b.gz") + std::string(512, '\0'));
  auto got = gunzipAll(tmp / "ab.gz");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == a + b);
}

TEST(GunzipTest, DamageIsAnError) {
  TempDir tmp;
  ASSERT_FALSE(testkit::WriteGzip(tmp / "a.gz", noise(200000, 2)));
  const std::string whole = slurp(tmp / "a.gz");
  struct Case {
    const char* label;
    std::string bytes;
    std::string want;
  };
  std::string badCRC = whole;
  // A gzip trailer is the CRC-32 followed by the 4-byte input size, so size() - 8 is the first CRC
  // byte; flipping one bit there leaves the data intact but fails the check.
  badCRC[whole.size() - 8] ^= 1;  // the trailer's CRC-32
  std::string badHeader = whole;
  // Header byte 2 is the compression method, where 8 is deflate.
  badHeader[2] = 7;  // compression method
  // Halving ends the file mid-stream, and dropping the last 8 bytes removes exactly the trailer;
  // both must read as truncation.
  const std::vector<Case> cases = {
      {"cut", whole.substr(0, whole.size() / 2), "truncated gzip input"},
      {"no trailer", whole.substr(0, whole.size() - 8), "truncated gzip input"},
      {"crc", badCRC, "CRC error"},
      {"method", badHeader, "unsupported compression method"},
  };
  for (const auto& c : cases) {
    spit(tmp / "x.gz", c.bytes);
    auto got = gunzipAll(tmp / "x.gz");
    ASSERT_FALSE(got) << c.label;
    EXPECT_THAT(got.error().message(), testing::HasSubstr(c.want)) << c.label;
  }
}

TEST(GunzipTest, LargeTarEntriesSurviveTheRoundTrip) {
  TempDir tmp;
  const std::string big = noise((5 << 20) + 123, 3);
  ASSERT_FALSE(testkit::TarBuilder().File("a/big", big).File("a/small", "s").WriteGz(tmp / "t.tgz"));
  fs::create_directory(tmp / "dest");
  ASSERT_FALSE(Extract(tmp / "t.tgz", tmp / "dest", kNoLimit));
  EXPECT_TRUE(slurp(tmp / "dest/a/big") == big);
  EXPECT_EQ(slurp(tmp / "dest/a/small"), "s");
}

// A zip with the given entries, each stored or deflated as asked.
void writeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
              const std::vector<bool>& deflate) {
  // A fatal assertion inside this void helper returns only from the helper, so the calling test
  // goes on after a failure here.
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(za, nullptr);
  for (size_t i = 0; i < files.size(); ++i) {
    // With freep 0 libzip does not take ownership of the buffer and reads it when zip_close writes
    // the archive, so the strings in files must outlive that call.
    zip_source_t* src = zip_source_buffer(za, files[i].second.data(), files[i].second.size(), 0);
    const zip_int64_t idx = zip_file_add(za, files[i].first.c_str(), src, 0);
    ASSERT_GE(idx, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), deflate[i] ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  ASSERT_EQ(zip_close(za), 0);
}

TEST(ZipRawTest, StoredAndDeflatedEntriesAreInflatedAndChecked) {
  TempDir tmp;
  // 3,145,735 bytes of noise go in once stored and once deflated, next to 2 MiB of one letter that
  // deflates to very little and an empty deflated entry that must become an empty file.
  const std::string big = noise((3 << 20) + 7, 4);
  const std::string text(2 << 20, 'q');
  writeZip(tmp / "a.zip", {{"stored", big}, {"deflated", big}, {"text", text}, {"empty", ""}},
           {false, true, true, true});
  fs::create_directory(tmp / "dest");
  ASSERT_FALSE(Extract(tmp / "a.zip", tmp / "dest", kNoLimit));
  EXPECT_TRUE(slurp(tmp / "dest/stored") == big);
  EXPECT_TRUE(slurp(tmp / "dest/deflated") == big);
  EXPECT_TRUE(slurp(tmp / "dest/text") == text);
  EXPECT_EQ(fs::file_size(tmp / "dest/empty"), 0u);
}

TEST(ZipRawTest, DamagedContentIsCaught) {
  TempDir tmp;
  // One entry each; its data starts after a 30-byte local header and name.
  for (bool deflate : {false, true}) {
    writeZip(tmp / "a.zip", {{"f", std::string(100000, 'x') + noise(1000, 5)}}, {deflate});
    std::string bytes = slurp(tmp / "a.zip");
    // Offset 41 is 30 header bytes, the 1-byte name "f", then 10 more: a byte inside the entry's
    // data, in both the stored and the deflated case.
    bytes[30 + 1 + 10] ^= 0x55;
    spit(tmp / "a.zip", bytes);
    fs::remove_all(tmp / "dest");
    fs::create_directory(tmp / "dest");
    EXPECT_TRUE(Extract(tmp / "a.zip", tmp / "dest", kNoLimit)) << (deflate ? "deflated" : "stored");
  }

  // A raw source that holds less, or more, than the entry declares.
  const std::string raw = "abc";
  // The source serves the 3 bytes of raw and then returns 0; a declared length of 2 and one of 4
  // must each end in an error that names the declared length.
  for (uint64_t declared : {2u, 4u}) {
    size_t pos = 0;
    zipEntryReader r(
        [&](char* buf, size_t n) -> core::Result<size_t> {
          const size_t k = std::min(n, raw.size() - pos);
          std::memcpy(buf, raw.data() + pos, k);
          pos += k;
          return k;
        },
        false, declared, 0);
    char buf[16];
    core::Error err;
    for (;;) {
      auto got = r.Read(buf, sizeof buf);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) break;
    }
    ASSERT_TRUE(err) << declared;
    EXPECT_THAT(err.message(), testing::HasSubstr("not the " + std::to_string(declared))) << declared;
  }
}

}  // namespace
}  // namespace velko::download
