#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/sha256.h"
#include "download/archive.h"
#include "download/fetcher.h"
#include "net/client.h"
#include "testkit/archive_builder.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace velko::download {
namespace {

namespace fs = std::filesystem;
using testkit::HttpServer;
using testkit::TarBuilder;
using testkit::TempDir;
using testkit::ZipBuilder;


// An install root with an old "engine" directory in it, and an archive
// served on loopback.
struct ArchiveFixture {
  TempDir tmp;
  HttpServer srv;
  Fetcher f;
  const std::string dest = tmp / "root/engine";
  const std::string staging = tmp / "root/.engine.incoming";
  std::string bytes;

  ArchiveFixture() {
    f.HTTP = std::make_shared<net::Client>();
    f.PartialDir = tmp / "root/.partial";
    tmp.Write("root/engine/old.txt", "previous version");
  }

  void ServeTar(const TarBuilder& tar) {
    const std::string p = tmp / "built.tar.gz";
    ASSERT_FALSE(tar.WriteGz(p));
    Serve(TempDir::Read(p));
  }
  void Serve(std::string b) {
    bytes = std::move(b);
    srv.Serve("/engine.tgz", bytes);
  }
  core::Error Run(const std::string& digest) {
    return f.Archive(core::Background(), "engines/llama", srv.URL("/engine.tgz"), digest,
                     static_cast<int64_t>(bytes.size()), dest, nullptr);
  }
  core::Error Run() { return Run(core::SHA256Hex(bytes)); }
  std::string verified() const { return f.PartPath("engines/llama") + ".verified"; }
};

TEST(ArchiveTest, UnpacksAndReplacesTheDestination) {
  ArchiveFixture x;
  // A staging directory left by a crash is cleared first.
  x.tmp.Write("root/.engine.incoming/junk", "stale");
  x.ServeTar(TarBuilder().File("bin/run", "#!/bin/sh\necho 1\n", 0755).File("README", "hi"));
  auto err = x.Run();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(TempDir::Read(x.dest + "/bin/run"), "#!/bin/sh\necho 1\n");
  EXPECT_FALSE(fs::exists(x.dest + "/old.txt"));
  EXPECT_FALSE(fs::exists(x.dest + "/junk"));
  EXPECT_FALSE(fs::exists(x.staging));
  EXPECT_FALSE(fs::exists(x.verified()));
  EXPECT_FALSE(fs::exists(x.f.PartPath("engines/llama")));
  struct stat st {};
  ASSERT_EQ(::stat(x.dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the unpacked destination is private";
}

TEST(ArchiveTest, FailedUnpackingKeepsTheOldDestination) {
  struct Case {
    std::string label;
    std::function<void(ArchiveFixture&)> serve;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not an archive", [](ArchiveFixture& x) { x.Serve("just some text, not an archive"); },
       "download: engines/llama: unrecognised archive format (expected zip or gzipped tar)"},
      {"entry climbing out",
       [](ArchiveFixture& x) { x.ServeTar(TarBuilder().File("ok", "1").File("../../evil", "x")); },
       "download: engines/llama: archive entry escapes the destination: ../../evil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture x;
    c.serve(x);
    EXPECT_EQ(x.Run().message(), c.want);
    EXPECT_EQ(TempDir::Read(x.dest + "/old.txt"), "previous version");
    EXPECT_FALSE(fs::exists(x.staging));
    EXPECT_FALSE(fs::exists(x.verified())) << "the next attempt downloads again";
  }
}

TEST(ArchiveTest, DownloadErrorIsReturnedAsItIs) {
  ArchiveFixture x;
  x.Serve("some bytes");
  auto err = x.Run(std::string(64, '0'));
  EXPECT_TRUE(core::Is(err, ErrChecksum));
  EXPECT_THAT(err.message(), testing::StartsWith("download: checksum does not match"));
  EXPECT_EQ(TempDir::Read(x.dest + "/old.txt"), "previous version");
  EXPECT_FALSE(fs::exists(x.staging));
}

TEST(ArchiveTest, AppArchiveYieldsItsBundle) {
  ArchiveFixture x;
  const std::string zip = x.tmp / "app.zip";
  ASSERT_FALSE(ZipBuilder()
                   .File("notes.txt", "n")
                   .Dir("Mirevant.app/")
                   .File("Mirevant.app/Contents/MacOS/Mirevant", "bin", 0755)
                   .WriteTo(zip));
  x.Serve(TempDir::Read(zip));
  ASSERT_FALSE(x.Run());
  auto bundle = AppBundle(x.tmp / "root", x.dest);
  ASSERT_TRUE(bundle.has_value()) << bundle.error().message();
  EXPECT_EQ(*bundle, "engine/Mirevant.app");
}

}  // namespace
}  // namespace velko::download
