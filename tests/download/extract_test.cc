#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "download/archive.h"
#include "download/internal.h"
#include "testkit/archive_builder.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using testkit::TarBuilder;
using testkit::TarEntry;
using testkit::TempDir;
using testkit::ZipBuilder;

constexpr int64_t kNoLimit = int64_t{1} << 30;

TarEntry tarEntry(std::string name, char type, std::string data = "", std::string link = "",
                  TarEntry::LongNames longNames = TarEntry::LongNames::pax) {
  TarEntry e;
  e.name = std::move(name);
  e.type = type;
  e.data = std::move(data);
  e.link = std::move(link);
  e.longNames = longNames;
  return e;
}

uint32_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

bool isLink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::vector<std::string> listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A destination directory inside a temporary directory, so that anything an
// archive manages to put beside it shows up.
struct ExtractFixture {
  TempDir tmp;
  std::string dest = tmp / "dest";
  ExtractFixture() { fs::create_directory(dest); }

  core::Error Unpack(const ZipBuilder& zip, int64_t limit = kNoLimit) {
    const std::string path = tmp / "a.zip";
    if (auto err = zip.WriteTo(path)) return err;
    auto err = Extract(path, dest, limit);
    fs::remove(path);
    return err;
  }
  core::Error Unpack(const TarBuilder& tar, int64_t limit = kNoLimit) {
    const std::string path = tmp / "a.tar.gz";
    if (auto err = tar.WriteGz(path)) return err;
    auto err = Extract(path, dest, limit);
    fs::remove(path);
    return err;
  }
  // Everything in the temporary directory except what lies inside dest.
  std::vector<std::string> Outside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename() != "dest") out.push_back(e.path().filename().string());
    }
    return out;
  }
};

TEST(SafeJoinTest, NamesAndTargets) {
  const std::string dest = "/r/dest";
  struct Case {
    std::string name;
    std::string want;  // target, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"a/b.txt", "/r/dest/a/b.txt", true},
      {"a//b/./c", "/r/dest/a/b/c", true},
      {"a/../b", "/r/dest/b", true},
      {"./", "/r/dest", true},
      {"dir/", "/r/dest/dir", true},
      {"", "archive entry has no name", false},
      {std::string("a\0b", 3), "archive entry name contains a NUL byte", false},
      {"/etc/x", "archive entry has an absolute path: /etc/x", false},
      {"../evil", "archive entry escapes the destination: ../evil", false},
      {"a/../../evil", "archive entry escapes the destination: a/../../evil", false},
      {"..", "archive entry escapes the destination: ..", false},
      {"a/./../..//x", "archive entry escapes the destination: a/./../..//x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = safeJoin(dest, c.name);
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(), c.want);
    }
  }
}

TEST(LinkStaysInsideTest, JudgesTheResolvedText) {
  const std::string dest = "/r/dest";
  const std::string target = "/r/dest/lib/x";
  struct Case {
    std::string link;
    bool inside;
  };
  const std::vector<Case> cases = {
      {"../bin/tool", true}, {"y", true},     {"..", true},        {"../..", false},
      {"../../outside", false}, {"/r/dest/y", false}, {"/etc", false}, {"../../dest2/x", false},
      // Lexically inside, but the system would stop reading at the NUL.
      {std::string("../../etc\0/../dest/z", 20), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(linkStaysInside(dest, target, c.link), c.inside);
  }
}

// ---- hostile archives ----

struct HostileCase {
  std::string label;
  std::function<core::Error(ExtractFixture&)> unpack;
  std::string want;         // the whole error text
  bool substring = false;   // the reader's own message: only a part is fixed
};

std::string PrintLabel(const testing::TestParamInfo<HostileCase>& info) { return info.param.label; }

class HostileArchiveTest : public testing::TestWithParam<HostileCase> {};

TEST_P(HostileArchiveTest, RefusedWithoutWritingOutside) {
  ExtractFixture f;
  const auto& c = GetParam();
  auto err = c.unpack(f);
  ASSERT_TRUE(err) << "the archive was accepted";
  if (c.substring) {
    EXPECT_THAT(err.message(), testing::HasSubstr(c.want));
  } else {
    EXPECT_EQ(err.message(), c.want);
  }
  EXPECT_THAT(f.Outside(), testing::IsEmpty());
}

HostileCase zipCase(std::string label, ZipBuilder b, std::string want, int64_t limit = kNoLimit) {
  return {std::move(label), [b, limit](ExtractFixture& f) { return f.Unpack(b, limit); },
          std::move(want)};
}

HostileCase tarCase(std::string label, TarBuilder b, std::string want, int64_t limit = kNoLimit) {
  return {std::move(label), [b, limit](ExtractFixture& f) { return f.Unpack(b, limit); },
          std::move(want)};
}

std::vector<HostileCase> hostileCases() {
  std::vector<HostileCase> cases = {
      zipCase("ZipDotDot", ZipBuilder().File("ok", "1").File("../evil", "x"),
              "archive entry escapes the destination: ../evil"),
      zipCase("ZipInnerDotDot", ZipBuilder().File("a/../../evil", "x"),
              "archive entry escapes the destination: a/../../evil"),
      zipCase("ZipAbsolute", ZipBuilder().File("/etc/x", "x"),
              "archive entry has an absolute path: /etc/x"),
      zipCase("ZipLinkOut", ZipBuilder().Symlink("lib/x", "../../outside"),
              "archive symlink points outside the destination: lib/x"),
      zipCase("ZipLinkAbsolute", ZipBuilder().Symlink("x", "/tmp"),
              "archive symlink points outside the destination: x"),
      zipCase("ZipFileThroughLink", ZipBuilder().Dir("real/").Symlink("d", "real").File("d/f", "x"),
              "archive entry passes through a symlink: d/f"),
      zipCase("ZipChainedLinks",
              ZipBuilder().Symlink("sub", ".").Symlink("sub/up", "../escaped"),
              "archive entry passes through a symlink: sub/up"),
      zipCase("ZipDevice", ZipBuilder().Entry("dev", "", ZipBuilder::kUnix, (S_IFCHR | 0644u) << 16),
              "archive entry dev is neither a file, a directory nor a symlink"),
      zipCase("ZipFifo", ZipBuilder().Entry("p", "", ZipBuilder::kUnix, (S_IFIFO | 0644u) << 16),
              "archive entry p is neither a file, a directory nor a symlink"),
      zipCase("ZipBomb", ZipBuilder().File("a", std::string(600, 'a')).File("b", std::string(600, 'b')),
              "archive expands beyond its size limit", 1000),
      tarCase("TarDotDot", TarBuilder().File("ok", "1").File("../evil", "x"),
              "archive entry escapes the destination: ../evil"),
      tarCase("TarAbsolute", TarBuilder().File("/etc/x", "x"),
              "archive entry has an absolute path: /etc/x"),
      tarCase("TarLinkOut", TarBuilder().Symlink("lib/x", "../../outside"),
              "archive symlink points outside the destination: lib/x"),
      tarCase("TarLinkAbsolute", TarBuilder().Symlink("x", "/etc"),
              "archive symlink points outside the destination: x"),
      tarCase("TarFileThroughLink", TarBuilder().Dir("real/").Symlink("d", "real").File("d/f", "x"),
              "archive entry passes through a symlink: d/f"),
      tarCase("TarDirThroughLink", TarBuilder().Symlink("d", ".").Dir("d/sub/"),
              "archive entry passes through a symlink: d/sub/"),
      tarCase("TarChainedLinks", TarBuilder().Symlink("sub", ".").Symlink("sub/up", "../escaped"),
              "archive entry passes through a symlink: sub/up"),
      tarCase("TarHardLinkInside", TarBuilder().File("a", "x").HardLink("b", "a"),
              "archive contains a hard link: b"),
      tarCase("TarCharDevice", TarBuilder().Add(tarEntry("dev", '3')),
              "archive entry dev has unsupported type '3'"),
      tarCase("TarFifo", TarBuilder().Add(tarEntry("pipe", '6')),
              "archive entry pipe has unsupported type '6'"),
      tarCase("TarBomb", TarBuilder().File("a", std::string(600, 'a')).File("b", std::string(600, 'b')),
              "archive expands beyond its size limit", 1000),
      tarCase("TarDotDotBeatsType", TarBuilder().HardLink("../h", "a"),
              "archive entry escapes the destination: ../h"),
  };
  // A size field far beyond the bytes that follow: the reader notices the
  // archive ends early and nothing near the declared size is written.
  TarEntry big = tarEntry("big", '0', "tiny");
  big.declaredSize = uint64_t{1} << 40;
  HostileCase huge = tarCase("TarHugeDeclaredSize", TarBuilder().Add(big), "Truncated tar archive");
  huge.substring = true;
  cases.push_back(huge);
  // A header whose checksum does not add up is the reader's error, not an
  // entry without a name.
  HostileCase damaged{"TarDamagedHeader",
                      [](ExtractFixture& f) {
                        std::string tar = TarBuilder().File("a", "1").File("b", "2").Tar();
                        tar[1024 + 148] = tar[1024 + 148] == '7' ? '6' : '7';
                        const std::string path = f.tmp / "a.tar.gz";
                        if (auto err = testkit::WriteGzip(path, tar)) return err;
                        auto err = Extract(path, f.dest, kNoLimit);
                        fs::remove(path);
                        return err;
                      },
                      "Damaged tar archive", true};
  cases.push_back(damaged);

  // Every type letter outside the handful the extractor knows is refused as
  // the archive spells it: contiguous files, GNU dump directories, old long
  // names, sparse files, volume labels and multi-volume continuations.
  for (char type : std::string("7NSDVM")) {
    const std::string name = std::string("t") + type;
    cases.push_back(tarCase("TarType" + std::string(1, type), TarBuilder().Add(tarEntry(name, type, "data")),
                            "archive entry " + name + " has unsupported type '" + type + "'"));
  }

  // Size fields and extended headers that cannot be trusted.
  auto sized = [](std::string raw) {
    TarEntry e = tarEntry("f", '0', "x");
    e.rawSize = std::move(raw);
    return TarBuilder().Add(e);
  };
  cases.push_back(tarCase("TarNegativeBase256Size", sized(std::string(12, '\xff')),
                          "Damaged tar archive: negative size"));
  cases.push_back(tarCase("TarOverflowingBase256Size", sized("\x80" + std::string(11, '\xff')),
                          "Damaged tar archive: size out of range"));
  cases.push_back(tarCase("TarGarbageSize", sized("12x"), "Damaged tar archive: invalid size field"));
  TarEntry paxOut = tarEntry("fine", '0', "x");
  paxOut.pax = {"path=../x"};
  cases.push_back(tarCase("TarPaxPathEscapes", TarBuilder().Add(paxOut),
                          "archive entry escapes the destination: ../x"));
  // Lexically the text stays inside ("..\0" is a plain name), but the link
  // made would be cut at the NUL to "../../..", one level above.
  const std::string nulLink("../../..\0/a/y", 13);
  TarEntry paxNulLink = tarEntry("a/b/x", '2', "");
  paxNulLink.pax = {"linkpath=" + nulLink};
  cases.push_back(tarCase("TarPaxLinkWithNul", TarBuilder().Add(paxNulLink),
                          "archive symlink points outside the destination: a/b/x"));
  cases.push_back(zipCase("ZipLinkWithNul", ZipBuilder().Symlink("a/b/x", nulLink),
                          "archive symlink points outside the destination: a/b/x"));
  TarEntry paxBadSize = tarEntry("f", '0', "x");
  paxBadSize.pax = {"size=-1"};
  cases.push_back(tarCase("TarPaxNegativeSize", TarBuilder().Add(paxBadSize),
                          "Damaged tar archive: invalid size in extended header"));
  cases.push_back(tarCase("TarGnuLongNameTooLong",
                          TarBuilder().Add(tarEntry(std::string(70'000, 'n'), '0', "x", "", TarEntry::LongNames::gnu)),
                          "Damaged tar archive: long name record is too long"));
  cases.push_back(tarCase("TarPaxPathTooLong", TarBuilder().Add(tarEntry(std::string(70'000, 'n'), '0', "x")),
                          "Damaged tar archive: extended header path is too long"));

  // Links whose texts each stay inside, but one walks through another (made
  // before or after it) and out: judged on disk once all are made.
  cases.push_back(tarCase("TarLinkThroughEarlierLink", TarBuilder().Symlink("l", ".").Symlink("x", "l/.."),
                          "archive symlink points outside the destination: x"));
  cases.push_back(zipCase("ZipLinkThroughEarlierLink", ZipBuilder().Symlink("l", ".").Symlink("x", "l/.."),
                          "archive symlink points outside the destination: x"));
  cases.push_back(tarCase("TarLinkThroughLaterLink", TarBuilder().Symlink("x", "l/..").Symlink("l", "."),
                          "archive symlink points outside the destination: x"));
  // Nineteen directories down, "l/" plus twenty steps up reads as the
  // destination's "etc"; on disk it climbs one level past it, towards /etc.
  std::string deepDir;
  std::string deepText = "l/";
  for (int i = 0; i < 19; ++i) deepDir += "d/";
  for (int i = 0; i < 20; ++i) deepText += "../";
  cases.push_back(zipCase("ZipDeepLinkToEtc",
                          ZipBuilder().Symlink(deepDir + "l", ".").Symlink(deepDir + "x", deepText + "etc"),
                          "archive symlink points outside the destination: " + deepDir + "x"));
  TarBuilder chain;
  chain.Symlink("l0", ".");
  for (int i = 1; i < 30; ++i) chain.Symlink("l" + std::to_string(i), "l" + std::to_string(i - 1));
  chain.Symlink("x", "l29/..");
  cases.push_back(tarCase("TarChainOfLinks", chain, "archive symlink points outside the destination: x"));
  // Deeper than a lookup follows: refused rather than guessed at.
  TarBuilder longChain;
  longChain.Symlink("c0", ".");
  for (int i = 1; i < 50; ++i) longChain.Symlink("c" + std::to_string(i), "c" + std::to_string(i - 1));
  cases.push_back(tarCase("TarChainTooDeep", longChain, "archive symlink points outside the destination: c40"));

  // libzip would give "innocent .txt" for the stored "innocent\0.txt".
  HostileCase zipNul{"ZipNameWithNul",
                     [](ExtractFixture& f) {
                       const std::string path = f.tmp / "a.zip";
                       if (auto err = ZipBuilder().File("innocentX.txt", "x").WriteTo(path)) return err;
                       std::string bytes = TempDir::Read(path);
                       for (size_t at = 0; (at = bytes.find("innocentX", at)) != std::string::npos;) {
                         bytes[at + 8] = '\0';
                       }
                       std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                       auto err = Extract(path, f.dest, kNoLimit);
                       fs::remove(path);
                       return err;
                     },
                     "archive entry name contains a NUL byte"};
  cases.push_back(zipNul);

  // Both headers say 100 bytes; the stream holds 10,000.
  HostileCase zipUnderstated{"ZipUnderstatedSize",
                             [](ExtractFixture& f) {
                               const std::string path = f.tmp / "a.zip";
                               if (auto err = ZipBuilder().File("big.txt", std::string(10000, 'a')).WriteTo(path)) {
                                 return err;
                               }
                               std::string bytes = TempDir::Read(path);
                               auto setSize = [&](std::string_view signature, size_t offset) {
                                 for (size_t at = 0; (at = bytes.find(signature, at)) != std::string::npos; ++at) {
                                   bytes.replace(at + offset, 4, std::string("\x64\0\0\0", 4));
                                 }
                               };
                               setSize("PK\x03\x04", 22);
                               setSize("PK\x01\x02", 24);
                               std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
                               auto err = Extract(path, f.dest, kNoLimit);
                               fs::remove(path);
                               return err;
                             },
                             "not the 100 its header declares", /*substring=*/true};
  cases.push_back(zipUnderstated);

  // Streams cut short or ended wrongly.
  auto raw = [](std::string label, std::string tar, std::string want) {
    return HostileCase{std::move(label),
                       [tar](ExtractFixture& f) {
                         const std::string path = f.tmp / "a.tar.gz";
                         if (auto err = testkit::WriteGzip(path, tar)) return err;
                         auto err = Extract(path, f.dest, kNoLimit);
                         fs::remove(path);
                         return err;
                       },
                       std::move(want)};
  };
  const std::string two = TarBuilder().File("a", "1").File("b", "2").Tar();
  cases.push_back(raw("TarCutInHeader", two.substr(0, 1024 + 300), "Truncated tar archive"));
  cases.push_back(raw("TarCutInData", TarBuilder().File("a", std::string(2000, 'a')).Tar().substr(0, 1000),
                      "Truncated tar archive"));
  cases.push_back(raw("TarLoneZeroBlock", two.substr(0, 1024) + std::string(512, '\0') + two.substr(1024),
                      "Damaged tar archive: lone zero block"));
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Archives, HostileArchiveTest, testing::ValuesIn(hostileCases()), PrintLabel);

// A stream that stops where a header block would begin ends the archive,
// end blocks or not.
TEST(ExtractTest, TarStreamMayEndAtABlockBoundary) {
  const std::string two = TarBuilder().File("a", "1").File("b", "2").Tar();
  const struct {
    std::string label, tar;
    std::vector<std::string> want;
  } cases[] = {
      {"no end blocks", two.substr(0, two.size() - 1024), {"a", "b"}},
      {"one end block", two.substr(0, two.size() - 512), {"a", "b"}},
      {"empty stream", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture f;
    const std::string path = f.tmp / "a.tar.gz";
    ASSERT_FALSE(testkit::WriteGzip(path, c.tar));
    auto err = Extract(path, f.dest, kNoLimit);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(listing(f.dest), c.want);
  }
}

TEST(ExtractTest, LinkInsideIsCreated) {
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(TarBuilder().File("bin/tool", "#!").Symlink("lib/x", "../bin/tool")));
  EXPECT_TRUE(isLink(f.dest + "/lib/x"));
  EXPECT_EQ(TempDir::Read(f.dest + "/lib/x"), "#!");

  ExtractFixture z;
  ASSERT_FALSE(z.Unpack(ZipBuilder().File("bin/tool", "#!").Symlink("lib/x", "../bin/tool")));
  EXPECT_TRUE(isLink(z.dest + "/lib/x"));
  EXPECT_EQ(TempDir::Read(z.dest + "/lib/x"), "#!");
}

// A bundle's framework layout: links through links, all staying inside.
TEST(ExtractTest, LinksThroughLinksThatStayInsideAreKept) {
  const std::string fw = "App.app/Contents/Frameworks/K.framework/";
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(TarBuilder()
                            .File(fw + "Versions/A/K", "bin")
                            .Symlink(fw + "Versions/Current", "A")
                            .Symlink(fw + "K", "Versions/Current/K")
                            .Symlink(fw + "Up", "Versions/Current/../Current/../..")))
      << "refused";
  EXPECT_EQ(TempDir::Read(f.dest + "/" + fw + "K"), "bin");

  ExtractFixture z;
  ASSERT_FALSE(z.Unpack(ZipBuilder().Symlink("l", ".").Symlink("x", "l/l/l")));
}

TEST(ExtractTest, FileOverALinkIsRefused) {
  // The link stays inside, but a later file of the same name must not be
  // written through it.
  ExtractFixture f;
  auto err = f.Unpack(TarBuilder().File("target", "keep").Symlink("l", "target").File("l", "new"));
  ASSERT_TRUE(err);
  EXPECT_EQ(TempDir::Read(f.dest + "/target"), "keep");
}

TEST(ExtractTest, RepeatedNameReplacesTheFile) {
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(TarBuilder().File("a", "first").File("a", "second")));
  EXPECT_EQ(TempDir::Read(f.dest + "/a"), "second");
}

TEST(ExtractTest, AcceptsDotDotThatStaysInside) {
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(ZipBuilder().Dir("./").File("a/../b", "b")));
  EXPECT_THAT(listing(f.dest), testing::ElementsAre("b"));
}

// ---- modes ----

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ExtractTest, ZipModesFollowTheMakingSystem) {
  UmaskGuard mask(077);
  ExtractFixture f;
  ZipBuilder zip;
  zip.File("plain", "x", 0)
      .File("exec", "x", 0755)
      .File("setuid", "x", 04755)
      .File("sticky", "x", 01640)
      .Entry("mac", "x", ZipBuilder::kMacOS, (S_IFREG | 0700u) << 16)
      .Entry("dos-rw", "x", ZipBuilder::kDOS, 0x20)
      .Entry("dos-ro", "x", ZipBuilder::kDOS, 0x01)
      .Entry("ntfs-ro", "x", ZipBuilder::kNTFS, 0x01)
      .Entry("vfat-dir", "", ZipBuilder::kVFAT, 0x10)
      .Entry("amiga", "x", ZipBuilder::kAmiga, 0xFFFF0000u)
      .Entry("slashdir/", "", ZipBuilder::kUnix, (S_IFREG | 0600u) << 16);
  ASSERT_FALSE(f.Unpack(zip));
  struct Want {
    std::string name;
    uint32_t mode;
  };
  for (const Want& w : std::vector<Want>{{"plain", 0644},
                                         {"exec", 0755},
                                         {"setuid", 0755},
                                         {"sticky", 0640},
                                         {"mac", 0700},
                                         {"dos-rw", 0666},
                                         {"dos-ro", 0444},
                                         {"ntfs-ro", 0444},
                                         {"amiga", 0644}}) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(modeOf(f.dest + "/" + w.name), w.mode);
  }
  EXPECT_TRUE(fs::is_directory(f.dest + "/vfat-dir"));
  EXPECT_TRUE(fs::is_directory(f.dest + "/slashdir"));
}

TEST(ExtractTest, TarModesAreMaskedToPermissionBits) {
  UmaskGuard mask(077);
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(
      TarBuilder().File("plain", "x", 0).File("exec", "x", 0755).File("setuid", "x", 06755).Dir("d/", 0700)));
  EXPECT_EQ(modeOf(f.dest + "/plain"), 0644u);
  EXPECT_EQ(modeOf(f.dest + "/exec"), 0755u);
  EXPECT_EQ(modeOf(f.dest + "/setuid"), 0755u);
  EXPECT_TRUE(fs::is_directory(f.dest + "/d"));
}

// ---- the tar reader's own records ----

TEST(ExtractTest, TarLongNamesAndHeadersAreInterpreted) {
  const std::string deep = std::string(60, 'p') + "/" + std::string(60, 'q') + "/f\xc3\xbcr.txt";
  const std::string deepLink = "../" + std::string(120, 'r');
  ExtractFixture f;
  TarBuilder tar;
  tar.Global({"comment=ignored"})
      .Add(tarEntry(deep, '0', "pax"))
      .Add(tarEntry("g/" + deep, '0', "gnu", "", TarEntry::LongNames::gnu))
      .Add(tarEntry("ln/x", '2', "", deepLink, TarEntry::LongNames::gnu))
      .Add(tarEntry("old-dir/", '\0'))
      .Add(tarEntry("old-file", '\0', "old"));
  ASSERT_FALSE(f.Unpack(tar));
  EXPECT_EQ(TempDir::Read(f.dest + "/" + deep), "pax");
  EXPECT_EQ(TempDir::Read(f.dest + "/g/" + deep), "gnu");
  EXPECT_EQ(fs::read_symlink(f.dest + "/ln/x").string(), deepLink);
  EXPECT_TRUE(fs::is_directory(f.dest + "/old-dir"));
  EXPECT_EQ(TempDir::Read(f.dest + "/old-file"), "old");
  EXPECT_THAT(listing(f.dest), testing::Not(testing::Contains(testing::HasSubstr("Head"))));
}

TEST(ExtractTest, TarHeaderFieldsAreRead) {
  TarEntry binary = tarEntry("base256", '0', "hello");
  binary.rawSize = "\x80" + std::string(10, '\0') + "\x05";
  TarEntry prefixed = tarEntry("n.txt", '0', "prefixed");
  prefixed.prefix = "pre/fix";
  TarEntry paxSized = tarEntry("paxsize", '0', "abc");
  paxSized.declaredSize = 0;
  paxSized.pax = {"size=3", "LIBARCHIVE.xattr.big=" + std::string(200'000, 'x')};
  ExtractFixture f;
  ASSERT_FALSE(f.Unpack(TarBuilder().Add(binary).Add(prefixed).Add(paxSized).Dir("emptydir/")));
  EXPECT_EQ(TempDir::Read(f.dest + "/base256"), "hello");
  EXPECT_EQ(TempDir::Read(f.dest + "/pre/fix/n.txt"), "prefixed");
  EXPECT_EQ(TempDir::Read(f.dest + "/paxsize"), "abc");
  EXPECT_THAT(listing(f.dest), testing::ElementsAre("base256", "emptydir", "paxsize", "pre", "pre/fix",
                                                    "pre/fix/n.txt"));
}

// ---- the size budget ----

TEST(ExtractTest, BudgetIsSharedAndExact) {
  struct Case {
    std::string label;
    int64_t limit;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"exactly the limit", 1000, true},
                                         {"one byte over", 999, false}}) {
    SCOPED_TRACE(c.label);
    ExtractFixture zf;
    auto zerr = zf.Unpack(ZipBuilder().File("a", std::string(400, 'a')).File("b", std::string(600, 'b')),
                          c.limit);
    ExtractFixture tf;
    auto terr = tf.Unpack(TarBuilder().File("a", std::string(400, 'a')).File("b", std::string(600, 'b')),
                          c.limit);
    for (const auto& err : {zerr, terr}) {
      if (c.ok) {
        EXPECT_FALSE(err) << err.message();
      } else {
        EXPECT_EQ(err.message(), "archive expands beyond its size limit");
      }
    }
  }
}

TEST(ExtractTest, EmptyFileFailsOnceTheBudgetIsSpent) {
  ExtractFixture f;
  auto err = f.Unpack(TarBuilder().Dir("d/").File("a", std::string(10, 'a')).Symlink("l", "a").File("empty", ""),
                      10);
  EXPECT_EQ(err.message(), "archive expands beyond its size limit");
  EXPECT_TRUE(isLink(f.dest + "/l")) << "links do not count against the budget";
  EXPECT_FALSE(fs::exists(f.dest + "/empty"));
}

TEST(ExtractTest, ZipReportsTheFirstBadEntryInArchiveOrder) {
  // A large entry with damaged data, then a name that escapes: the walk
  // meets the escape long before the large entry is inflated, but the
  // damage comes first in the archive and is what is reported.
  ExtractFixture f;
  std::string big(8 << 20, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (char& c : big) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::string zip = f.tmp / "x.zip";
  ASSERT_FALSE(ZipBuilder().File("big", big).File("../escape", "x").WriteTo(zip));
  {
    std::fstream io(zip, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(static_cast<std::streamoff>(fs::file_size(zip) / 2));
    io.put('\x5a');
  }
  EXPECT_EQ(Extract(zip, f.dest, kNoLimit).message(), "CRC error");
  fs::remove(zip);
  EXPECT_THAT(f.Outside(), testing::IsEmpty());
}

TEST(ExtractLimitTest, TwentyTimesButAtLeastOneGiB) {
  EXPECT_EQ(ExtractLimit(10'000'000), int64_t{1} << 30);
  EXPECT_EQ(ExtractLimit(100'000'000), 2'000'000'000);
  EXPECT_EQ(ExtractLimit(0), int64_t{1} << 30);
  EXPECT_EQ(ExtractLimit(INT64_MAX / 3), INT64_MAX);
}

// ---- format detection ----

TEST(ExtractTest, FormatIsChosenByTheFirstBytes) {
  struct Case {
    std::string label;
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", "reading archive header: EOF"},
      {"three bytes", "PK\x03", "reading archive header: unexpected EOF"},
      {"text", "hello world", "unrecognised archive format (expected zip or gzipped tar)"},
      {"empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'),
       "unrecognised archive format (expected zip or gzipped tar)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ExtractFixture f;
    const std::string path = f.tmp.Write("archive", c.bytes);
    EXPECT_EQ(Extract(path, f.dest, kNoLimit).message(), c.want);
  }
}

TEST(ExtractTest, CorruptArchivesReachAnError) {
  ExtractFixture f;
  const std::string zip = f.tmp / "x.zip";
  ASSERT_FALSE(ZipBuilder().File("a", std::string(5000, 'z')).WriteTo(zip));
  fs::resize_file(zip, fs::file_size(zip) / 2);
  EXPECT_TRUE(Extract(zip, f.dest, kNoLimit));

  const std::string gz = f.tmp.Write("x.tgz", "\x1f\x8bnot really gzip");
  EXPECT_TRUE(Extract(gz, f.dest, kNoLimit));
}

// ---- the app bundle ----

TEST(AppBundleTest, FindsTheTopLevelBundle) {
  TempDir tmp;
  tmp.Write("stage/README.txt", "read me");
  fs::create_directories(tmp / "stage/Mirevant.app/Contents");
  fs::create_directory_symlink("Mirevant.app", tmp / "stage/A.app");
  tmp.Write("stage/B.app", "a file, not a bundle");
  auto got = AppBundle(tmp.path(), tmp / "stage");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "stage/Mirevant.app");

  fs::create_directories(tmp / "deeper/inner/Mirevant.app");
  got = AppBundle(tmp.path(), tmp / "deeper");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "download: the app archive contained no .app bundle");
}

}  // namespace
}  // namespace velko::download
