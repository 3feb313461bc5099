/*
 * Tests for reading an install token from the recorded sources of a downloaded file. The pieces
 * under test are a binary property-list reader that returns every string object, a whitespace
 * split used when the bytes are not a readable list, and a JSON disk-image listing parser that
 * maps a path to the image holding it. A final step picks the first non-empty t query parameter
 * from the collected links. Other tests read user extended attributes on a real file, and a
 * fixture puts shell scripts named hdiutil and plutil first on PATH so the lookup from a mounted
 * volume back to its image runs end to end. Most lists come from a builder, and the malformed ones
 * are made by patching its output in place.
 */
#include "signin/install_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "testkit/plist_builder.h"
#include "testkit/temp_dir.h"

namespace velko::signin {
namespace {

using testkit::PlistBuilder;
using Strings = std::vector<std::string>;

// Runs plistStrings over a heap copy of exactly the given size, so the
// address sanitizer catches any read past the end.
core::Result<Strings> parseExact(const std::string& data) {
  // At least one byte is allocated so even empty input gets a real buffer, but the view passed on
  // still has length zero, so the parser sees exactly data.size() bytes.
  std::unique_ptr<char[]> buf(new char[data.size() ? data.size() : 1]);
  std::copy(data.begin(), data.end(), buf.get());
  return plistStrings(std::string_view(buf.get(), data.size()));
}

TEST(PlistStringsTest, CollectsEveryStringInTableOrder) {
  PlistBuilder b;
  size_t first = b.String("https://velko.example/download?t=abc");
  size_t key = b.String("key");
  size_t number = b.Int(42);
  size_t dict = b.Dict({{key, number}});
  b.Array({first, dict});
  auto got = parseExact(b.Build(4));
  ASSERT_TRUE(got) << got.error().message();
  // The dictionary key is reported as well, so keys and values both count as strings, while the
  // integer 42 and the two containers add nothing.
  EXPECT_EQ(*got, (Strings{"https://velko.example/download?t=abc", "key"}));
}

TEST(PlistStringsTest, DecodesUTF16LikeASCII) {
  std::string url = "https://velko.example/d?t=tok&x=" + std::string(40, 'y');  // long: length in an int object
  PlistBuilder ascii;
  ascii.String(url);
  PlistBuilder utf16;
  utf16.UTF16String(std::u16string(url.begin(), url.end()));
  // Both encodings must give identical UTF-8, so callers never need to know which one the list
  // used.
  EXPECT_EQ(parseExact(ascii.Build()).value(), parseExact(utf16.Build()).value());

  PlistBuilder mixed;
  mixed.UTF16String(u"caf\u00e9 \U0001F600");
  mixed.UTF16String(std::u16string{u'a', 0xD800, u'b', 0xDC00});  // lone high, lone low
  mixed.UTF16String(std::u16string{0xDBFF});                      // high surrogate at the end
  // A surrogate pair joins into one four-byte UTF-8 character, while each unpaired surrogate
  // becomes U+FFFD (EF BF BD) instead of failing the whole list. This holds whether the surrogate
  // is followed by an ordinary unit or sits at the end.
  EXPECT_EQ(parseExact(mixed.Build()).value(),
            (Strings{"caf\xc3\xa9 \xf0\x9f\x98\x80", "a\xef\xbf\xbd" "b\xef\xbf\xbd", "\xef\xbf\xbd"}));
}

TEST(PlistStringsTest, NoStringsIsAnEmptyList) {
  PlistBuilder b;
  b.Array({b.Int(1), b.Int(2)});
  auto got = parseExact(b.Build(2));
  ASSERT_TRUE(got);
  // A readable list with no string objects is a success with an empty vector, not an error;
  // whereFromsStrings likewise keeps such a list empty rather than splitting it as text.
  EXPECT_TRUE(got->empty());
}

TEST(PlistStringsTest, RefusesUnusableTrailersAndTables) {
  PlistBuilder b;
  b.String("https://a.example/?t=1");
  const std::string good = b.Build();
  // L is the length of the valid list, and every patch below is placed relative to its end because
  // the trailer occupies the last bytes.
  const size_t L = good.size();
  struct Case {
    const char* name;
    std::string data;
    const char* message;
  };
  // Copies the valid list and overwrites width bytes at fromEnd bytes before its end, so each case
  // breaks one trailer field and leaves the rest intact.
  auto patched = [&](size_t fromEnd, uint64_t v, size_t width) {
    std::string d = good;
    PlistBuilder::Patch(d, L - fromEnd, v, width);
    return d;
  };
  // 39 bytes is the 8-byte header plus 31 zeros, one short of the 40-byte minimum. Entry sizes 0
  // and 9 are refused, while 1, 2 and 8 appear in valid lists elsewhere here. A count with its top
  // bit set is negative when read as signed, a table position of 7 overlaps the header, and
  // positions at or past L leave no room for an entry. The huge count must be caught even though
  // count times entry size can wrap in 64 bits.
  std::vector<Case> cases = {
      {"39 bytes", good.substr(0, 8) + std::string(31, '\0'), "signin: property list is too short"},
      {"entry size 0", patched(PlistBuilder::kTrailerOffsetSize, 0, 1), "signin: property list trailer is not usable"},
      {"entry size 9", patched(PlistBuilder::kTrailerOffsetSize, 9, 1), "signin: property list trailer is not usable"},
      {"negative count", patched(PlistBuilder::kTrailerObjectCount, 1ull << 63, 8),
       "signin: property list trailer is not usable"},
      {"table before the header's end", patched(PlistBuilder::kTrailerTablePosition, 7, 8),
       "signin: property list offset table is out of range"},
      {"table position negative", patched(PlistBuilder::kTrailerTablePosition, ~0ull, 8),
       "signin: property list offset table is out of range"},
      {"table past the end", patched(PlistBuilder::kTrailerTablePosition, L, 8),
       "signin: property list offset table is out of range"},
      {"count that overflows the table size", patched(PlistBuilder::kTrailerObjectCount, (1ull << 62) + 1, 8),
       "signin: property list offset table is out of range"},
  };
  {
    // A table that runs one entry past the end.
    std::string d = good;
    // The table position is the last eight bytes of the trailer, read big-endian.
    uint64_t table = readBigEndian(std::string_view(d).substr(L - 8));
    // A count of L - table + 1 is more entries than there are bytes from the table to the end, so
    // the table overruns whatever the entry size is.
    PlistBuilder::Patch(d, L - PlistBuilder::kTrailerObjectCount, L - table + 1, 8);
    cases.push_back({"table one entry too long", d, "signin: property list offset table is out of range"});
  }
  // Every malformed list must be refused outright, with the message naming the failed check,
  // rather than partly parsed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseExact(c.data);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

TEST(PlistStringsTest, FortyBytesIsTheSmallestList) {
  // The header and the trailer alone; the trailer's first, unread bytes
  // hold the string "abc" at 8 and the one-entry offset table at 12.
  std::string d = "bplist00";
  // Byte 6 is the entry width, and bytes 15 and 31 are the low bytes of the eight-byte object
  // count and table position. The one-byte table at file offset 12 therefore holds the single
  // offset 8, which points at the string.
  std::string trailer(32, '\0');
  trailer.replace(0, 5, "\x53" "abc" "\x08");
  trailer[6] = 1;   // entry size
  trailer[15] = 1;  // one object
  trailer[31] = 12; // table position
  d += trailer;
  // 8 header bytes plus 32 trailer bytes.
  ASSERT_EQ(d.size(), 40u);
  auto got = parseExact(d);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, Strings{"abc"});
  EXPECT_EQ(whereFromsStrings(d), Strings{"abc"});

  // Dropping byte 8 leaves 39 bytes, so the reader refuses, while whereFromsStrings falls back to
  // splitting the raw bytes as text and keeps the header as the first piece.
  std::string shorter = d.substr(0, 8) + d.substr(9);
  EXPECT_EQ(parseExact(shorter).error().message(), "signin: property list is too short");
  auto pieces = whereFromsStrings(shorter);
  ASSERT_FALSE(pieces.empty());
  EXPECT_TRUE(pieces[0].starts_with("bplist00")) << "39 bytes are split as text";
}

TEST(PlistStringsTest, SkipsObjectsThatPointOutside) {
  // Each case breaks the second object; the first still comes out.
  struct Case {
    const char* name;
    std::string object;
  };
  std::vector<Case> cases = {
      {"length runs past the end", std::string("\x5f\x11\x10\x00", 4) + "short"},
      {"utf-16 length runs past the end", std::string("\x6f\x11\x08\x00", 4) + "ab"},
      {"length integer too wide", std::string("\x5f\x14", 2) + std::string(16, 'a')},
      {"length integer cut off", std::string("\x5f\x13\x00", 3)},
      {"length marker not an integer", std::string("\x5f\x21\x01", 3)},
      {"negative 8-byte length", std::string("\x5f\x13\xff\xff\xff\xff\xff\xff\xff\xfe", 10)},
      {"utf-16 length that overflows", std::string("\x6f\x13\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each list holds the good string at offset 8, then the broken object, then a two-entry table
    // of one-byte offsets, then a trailer with entry width 1, two objects and the table position.
    std::string d = "bplist00";
    d += "\x52ok";
    size_t second = d.size();
    // The broken object lies inside the file, so only its declared length or length marker is
    // wrong, not its offset.
    d += c.object;
    size_t table = d.size();
    d.push_back(8);
    d.push_back(static_cast<char>(second));
    std::string trailer(32, '\0');
    trailer[6] = 1;
    trailer[15] = 2;
    trailer[31] = static_cast<char>(table);
    d += trailer;
    auto got = parseExact(d);
    // A broken object is skipped rather than failing the list, so the good object before it is
    // still returned.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, Strings{"ok"});
  }
}

TEST(PlistStringsTest, SkipsOffsetsOutsideTheFile) {
  PlistBuilder b;
  b.String("first");
  b.String("second");
  b.OffsetSize(8);
  std::string d = b.Build();
  // With eight-byte entries, one offset is all ones and reads as negative, and the other equals
  // the file size, one past the last byte. Both are dropped, and the result is an empty success,
  // not an error.
  uint64_t table = readBigEndian(std::string_view(d).substr(d.size() - 8));
  PlistBuilder::Patch(d, table, ~0ull, 8);        // negative
  PlistBuilder::Patch(d, table + 8, d.size(), 8);  // one past the end
  auto got = parseExact(d);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(PlistStringsTest, RepeatedReferencesDoNotMultiplyTheOutput) {
  PlistBuilder b;
  b.String(std::string(1000, 'x'));
  b.OffsetSize(2);
  std::string d = b.Build();
  // Point 5000 table entries at the one string.
  uint64_t table = readBigEndian(std::string_view(d).substr(d.size() - 8));
  std::string trailer = d.substr(d.size() - 32);
  // The list is cut at its table, then 5000 two-byte entries are written, each holding offset 8,
  // where the string right after the header sits.
  d.resize(table);
  for (int i = 0; i < 5000; ++i) d += std::string("\x00\x08", 2);
  // The object count occupies trailer bytes 8 to 15.
  PlistBuilder::Patch(trailer, 8, 5000, 8);
  d += trailer;
  auto got = parseExact(d);
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front(), std::string(1000, 'x'));
  size_t total = 0;
  for (const auto& s : *got) total += s.size();
  // One copy per reference would be 5000 × 1000 = 5,000,000 bytes. The bound is the input size,
  // about 11,000 bytes here, so repeats cannot each add a copy.
  EXPECT_LE(total, d.size());
}

TEST(PlistStringsTest, SurvivesMutationsAndTruncations) {
  PlistBuilder b;
  size_t k = b.String("where");
  size_t v = b.UTF16String(u"https://velko.example/?t=\u00e9\U0001F600");
  size_t l = b.String(std::string(300, 'x'));
  b.Dict({{k, v}, {b.Int(-1), l}});
  const std::string good = b.Build(4);
  // Every prefix, from empty to the whole list, is parsed only to show it neither crashes nor
  // reads out of bounds; the result is ignored.
  for (size_t n = 0; n <= good.size(); ++n) (void)parseExact(good.substr(0, n));
  // A fixed seed makes the 3000 mutations the same on every run, so a failure can be reproduced.
  std::mt19937 rng(12345);
  for (int i = 0; i < 3000; ++i) {
    std::string d = good;
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int f = 0; f < flips; ++f) {
      size_t at = rng() % d.size();
      // Favour the trailer and table, where the numbers live.
      if (rng() % 2) at = d.size() - 1 - rng() % 48;
      // A third of the writes put 0xFF, which tends to make large or negative numbers; the rest
      // write random bytes.
      d[at] = static_cast<char>(rng() % 3 == 0 ? 0xFF : rng());
    }
    auto got = parseExact(d);
    if (got) {
      size_t total = 0;
      for (const auto& s : *got) total += s.size();
      // The bound allows for UTF-16 text growing when re-encoded as UTF-8, where a two-byte unit
      // can become three bytes, yet still catches output multiplied by repeated references.
      EXPECT_LE(total, 2 * d.size());
    }
  }
}

TEST(PlistNumbersTest, ReadsSizeIntegersAndBigEndian) {
  EXPECT_EQ(readBigEndian(std::string("\x01\x02", 2)), 0x0102u);
  EXPECT_EQ(readBigEndian(std::string(8, '\xff')), ~0ull);
  // Empty input reads as 0.
  EXPECT_EQ(readBigEndian(""), 0u);

  struct Case {
    const char* name;
    std::string data;
    size_t pos;
    int64_t value;
    size_t next;
    bool ok;
  };
  // On success next is the position after the integer. On failure it is just past the marker when
  // the marker was read, or pos itself when the marker is not an integer or pos is at the end.
  // Only eight-byte values are signed, so four bytes of all ones stay 4294967295.
  const Case cases[] = {
      {"one byte", std::string("\x10\x7f", 2), 0, 127, 2, true},
      {"two bytes", std::string("\x11\x01\x00", 3), 0, 256, 3, true},
      {"four bytes", std::string("\x12\xff\xff\xff\xff", 5), 0, 0xFFFFFFFFll, 5, true},
      {"eight bytes are signed", std::string("\x13\xff\xff\xff\xff\xff\xff\xff\xff", 9), 0, -1, 9, true},
      {"at an offset", std::string("xx\x10\x05", 4), 2, 5, 4, true},
      {"too wide", std::string("\x14", 1) + std::string(16, '\0'), 0, 0, 1, false},
      {"cut off", std::string("\x12\x00\x00", 3), 0, 0, 1, false},
      {"not an integer", std::string("\x20\x00", 2), 0, 0, 0, false},
      {"past the end", std::string("\x10\x00", 2), 2, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SizeInt got = readSizeInt(c.data, c.pos);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.next, c.next);
    if (c.ok) {
      EXPECT_EQ(got.value, c.value);
    }
  }
}

TEST(WhereFromsStringsTest, PropertyListOrText) {
  PlistBuilder b;
  b.Array({b.String("https://a.example/?t=1"), b.String("https://b.example/")});
  // A readable list yields its strings as they are, without any text splitting.
  EXPECT_EQ(whereFromsStrings(b.Build(2)), (Strings{"https://a.example/?t=1", "https://b.example/"}));

  PlistBuilder empty;
  empty.Int(1);
  EXPECT_TRUE(whereFromsStrings(empty.Build()).empty()) << "a readable list without strings stays empty";

  // A header with an unreadable body falls back to splitting the text.
  EXPECT_EQ(whereFromsStrings("bplist00 https://c.example/?t=2"),
            (Strings{"bplist00", "https://c.example/?t=2"}));
  // A trailing newline is a separator and leaves no empty piece.
  EXPECT_EQ(whereFromsStrings("https://d.example/?t=3\n"), Strings{"https://d.example/?t=3"});
  // Tabs, carriage returns, newlines, the no-break space and the ideographic space all separate
  // pieces, and runs of them produce no empty strings.
  EXPECT_EQ(whereFromsStrings(" a\t\tb\r\nc\xc2\xa0" "d\xe3\x80\x80"), (Strings{"a", "b", "c", "d"}));
  // Empty input gives no pieces.
  EXPECT_TRUE(whereFromsStrings("").empty());
}

TEST(MountedImagePathTest, MatchesTheMountPointHoldingThePath) {
  // The listing covers a trailing slash, a mount point nested inside another, an entity with no
  // mount point, and two images mounted at one path written with and without a slash.
  const std::string listing = R"({"images":[
    {"image-path":"/Users/u/Downloads/Other.dmg","system-entities":[{"mount-point":"/Volumes/Setup"}]},
    {"image-path":"/Users/u/Downloads/Velko.dmg","system-entities":[{"content-hint":"EFI"},{"mount-point":"/Volumes/Setup 1/"}]},
    {"image-path":"/Users/u/Downloads/Nested.dmg","system-entities":[{"mount-point":"/Volumes/Setup 1/Inner"}]},
    {"image-path":"/Users/u/Downloads/Same.dmg","system-entities":[{"mount-point":"/Volumes/Twin"}]},
    {"image-path":"/Users/u/Downloads/Later.dmg","system-entities":[{"mount-point":"/Volumes/Twin/"}]}
  ]})";
  struct Case {
    const char* path;
    const char* want;
  };
  // The deepest mount point holding the path wins, so Inner beats Setup 1. Setup does not hold
  // Setup 1/Installer because matching is by whole path components, and ./ and ../ are resolved
  // first. Of the two Twin entries the first listed wins. A path equal to a mount point, or under
  // none, gives an empty string.
  const Case cases[] = {
      {"/Volumes/Setup 1/Installer", "/Users/u/Downloads/Velko.dmg"},
      {"/Volumes/Setup/Installer", "/Users/u/Downloads/Other.dmg"},
      {"/Volumes/Setup 1/Inner/velko-installer", "/Users/u/Downloads/Nested.dmg"},
      {"/Volumes/Setup 1/./x/../Installer", "/Users/u/Downloads/Velko.dmg"},
      {"/Volumes/Twin/app", "/Users/u/Downloads/Same.dmg"},
      {"/Volumes/Setup", ""},
      {"/Volumes/Elsewhere/Installer", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(mountedImagePath(c.path, listing), c.want);
  }
  // Malformed listings give an empty string rather than an error: text that is not JSON, images as
  // an object instead of an array, and a mount point that is a number.
  EXPECT_EQ(mountedImagePath("/Volumes/Setup/x", "not json"), "");
  EXPECT_EQ(mountedImagePath("/Volumes/Setup/x", R"({"images":{"image-path":"/x"}})"), "");
  EXPECT_EQ(mountedImagePath("/Volumes/Setup/x", R"({"images":[{"image-path":"/x","system-entities":[{"mount-point":7}]}]})"), "");
}

TEST(InstallTokenTest, TakesTheFirstNonEmptyTParameter) {
  PlistBuilder utf16;
  // The first UTF-16 link has no t, so the token comes from the second. There percent-escapes are
  // decoded and + becomes a space, giving "café 1".
  utf16.Array({utf16.UTF16String(u"https://velko.example/"), utf16.UTF16String(u"https://dl.velko.example/i?t=caf%C3%A9+1")});
  PlistBuilder ascii;
  // The first link's t is empty and passed over. In the path-only second link, the first of two t
  // values is taken and %2F decodes to a slash.
  ascii.Array({ascii.String("https://a.example/?t="), ascii.String("/download?x=1&t=tok%2Fen&t=second")});
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;  // "" for ErrNoInstallToken
  };
  const Case cases[] = {
      {"second link of a property list", utf16.Build(2), "caf\xc3\xa9 1"},
      {"empty t passed over, relative reference accepted", ascii.Build(2), "tok/en"},
      {"plain text with a newline", "https://dl.velko.example/i?t=abc\n", "abc"},
      {"unparsable link skipped", "http://[::1/?t=bad https://b.example/?t=good", "good"},
      {"no token anywhere", "https://a.example/?x=1 https://b.example/", ""},
      {"nothing recorded", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = InstallTokenFromWhereFroms(c.bytes);
    // An empty want means the lookup must fail with ErrNoInstallToken specifically, not some other
    // error.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), ErrNoInstallToken));
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE(*got == c.want);
    }
  }
}

// Sets a user extended attribute, or skips the test where the file system
// has none.
void setAttribute(const std::string& path, const char* name, const std::string& value) {
  if (setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
    // GTEST_SKIP only returns from this helper, and a skip is not a fatal failure, so callers
    // check IsSkipped after ASSERT_NO_FATAL_FAILURE.
    GTEST_SKIP() << "no user extended attributes on " << path << ": " << strerror(errno);
  }
}

TEST(ReadWhereFromsTest, ReadsOriginThenReferrer) {
  testkit::TempDir dir;
  std::string file = dir.Write("velko-installer", "#!");
  // Before any attribute is set, the file yields ErrNoInstallToken.
  EXPECT_TRUE(core::Is(ReadWhereFroms(file).error(), ErrNoInstallToken));
  ASSERT_NO_FATAL_FAILURE(setAttribute(file, "user.xdg.referrer.url", "https://velko.example/get"));
  if (IsSkipped()) return;
  EXPECT_EQ(ReadWhereFroms(file).value(), "https://velko.example/get");
  // Once the referrer attribute has been set, the file system is known to take user attributes, so
  // this call is not checked for a skip.
  setAttribute(file, "user.xdg.origin.url", "https://dl.velko.example/i?t=tok");
  // The origin comes before the referrer, joined by a newline that the text splitting separates
  // again.
  EXPECT_EQ(ReadWhereFroms(file).value(), "https://dl.velko.example/i?t=tok\nhttps://velko.example/get");
  // A file that does not exist gives the same ErrNoInstallToken.
  EXPECT_TRUE(core::Is(ReadWhereFroms(dir / "missing").error(), ErrNoInstallToken));
}

// Stand-ins for the disk-image tools, first on PATH for one test.
class ListingToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The getenv result is copied into a std::string before setenv changes the environment,
    // because the returned pointer need not stay valid afterwards.
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Prepending the temporary directory makes scripts written there shadow any real tools of the
    // same name.
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  // Restoring PATH keeps the scripts from reaching later tests in the same process.
  void TearDown() override { setenv("PATH", oldPath_.c_str(), 1); }

  void tool(const std::string& name, const std::string& body) {
    std::string path = dir_.Write(name, "#!/bin/sh\n" + body);
    // Owner execute permission lets the script be run by name through PATH.
    chmod(path.c_str(), 0700);
  }

  testkit::TempDir dir_;
  std::string oldPath_;
};

TEST_F(ListingToolsTest, FindsTheDiskImageOfAProgramUnderVolumes) {
  std::string image = dir_.Write("Velko.dmg", "image");
  ASSERT_NO_FATAL_FAILURE(setAttribute(image, "user.xdg.origin.url", "https://dl.velko.example/Velko.dmg?t=tok"));
  if (IsSkipped()) return;
  // hdiutil exits 3 unless called with exactly info -plist. plutil checks both its arguments and
  // that its standard input is hdiutil's output, so success shows the listing is piped from one
  // tool into the other.
  tool("hdiutil", "[ \"$*\" = 'info -plist' ] || exit 3\nprintf 'PLIST-OF-IMAGES'\n");
  tool("plutil",
       "[ \"$*\" = '-convert json -o - -' ] || exit 3\n"
       "[ \"$(cat)\" = 'PLIST-OF-IMAGES' ] || exit 4\n"
       "printf '%s' '{\"images\":[{\"image-path\":\"" + image +
           "\",\"system-entities\":[{\"mount-point\":\"/Volumes/Velko\"}]}]}'\n");
  // The installer path lies under the image's mount point, so the token is read from the image
  // file's origin attribute, not from the installer path.
  auto got = ReadDownloadWhereFroms("/Volumes/Velko/velko-installer");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "https://dl.velko.example/Velko.dmg?t=tok");

  // Outside /Volumes/ the tools are never asked.
  tool("hdiutil", "exit 1\n");
  EXPECT_TRUE(core::Is(ReadDownloadWhereFroms(dir_ / "velko-installer").error(), ErrNoInstallToken));
}

TEST_F(ListingToolsTest, ToolFailuresGiveNoInstallToken) {
  struct Case {
    const char* name;
    std::string hdiutil, plutil;
  };
  // Tool failures, unparsable output and a listing with no matching image all collapse into
  // ErrNoInstallToken.
  const Case cases[] = {
      {"hdiutil fails", "echo boom >&2; exit 1\n", "echo '{}'\n"},
      {"plutil fails", "echo plist\n", "exit 2\n"},
      {"listing is not JSON", "echo plist\n", "echo nonsense\n"},
      {"no image holds the path", "echo plist\n",
       "echo '{\"images\":[{\"image-path\":\"/x.dmg\",\"system-entities\":[{\"mount-point\":\"/Volumes/Other\"}]}]}'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scripts are rewritten for each case, so no case sees another's tools.
    tool("hdiutil", c.hdiutil);
    tool("plutil", c.plutil);
    EXPECT_TRUE(core::Is(ReadDownloadWhereFroms("/Volumes/Velko/velko-installer").error(), ErrNoInstallToken));
  }
}

TEST_F(ListingToolsTest, HangingToolIsStoppedAtTheLimit) {
  // The stand-in keeps its output pipe open through a child, so only
  // killing the whole group ends the wait.
  tool("hdiutil", "sleep 60 &\nsleep 60\n");
  tool("plutil", "echo '{}'\n");
  auto start = std::chrono::steady_clock::now();
  // This variant takes the time limit; here it is 300 ms against sleeps of 60 s.
  auto got = readDownloadWhereFroms("/Volumes/Velko/velko-installer", std::chrono::milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), ErrNoInstallToken));
  // Five seconds leaves slack over the 300 ms limit yet is far below the 60 s sleeps, so a wait
  // that was not cut short would fail.
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(SelfPathTest, NamesTheRunningTestProgram) {
  auto got = SelfPath();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->front(), '/');
  // The path must be absolute and end with the test binary's name, signin_test.
  EXPECT_TRUE(got->ends_with("/signin_test")) << *got;
}

}  // namespace
}  // namespace velko::signin
