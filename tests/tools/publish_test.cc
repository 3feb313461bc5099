// The publishing tool: real files in, a release tree out whose manifest
// passes the installer's rules and whose signature the installer accepts.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/sha256.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "platform/runner.h"
#include "test_paths.h"
#include "testkit/minisign.h"
#include "testkit/temp_dir.h"

namespace velko {
namespace {

namespace fs = std::filesystem;

const std::string kPublish = std::string(VELKO_BUILD_DIR) + "/tools/publish";
constexpr char kBase[] = "http://127.0.0.1:8099";

platform::RunResult publish(const std::vector<std::string>& args) {
  platform::ExecRunner r;
  return r.Run(core::Background(), kPublish, args);
}

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
    in_.Write("build/Mirevant.zip", "app bytes");
    in_.Write("build/Velko.zip", "launcher bytes");
    in_.Write("build/audio-convert", "#!/bin/sh\necho audio-convert 1.0\n");
    description_ = in_.Write("release.json", description("1.0.0"));
  }

  static std::string description(const std::string& version) {
    return R"({"schema": 1, "product": "mirevant", "version": ")" + version + R"(", "channel": "beta",
      "app": {"file": "build/Mirevant.zip"}, "velko": {"file": "build/Velko.zip"},
      "dependencies": [{"id": "audio-convert", "kind": "tool", "required": true, "version": "1.0",
        "file": "build/audio-convert", "path": "tools/audio-convert", "check": {"type": "file_exists"},
        "without": "Mirevant cannot import audio."}],
      "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 4096, "parallel": 1, "cache_ram": 0}}})";
  }

  // The published channel's signature, verified as the installer would.
  core::Result<manifest::Signed> verify() const {
    auto keys = manifest::ParseReleaseKeys(key_.Public());
    return manifest::Verify(*keys, testkit::TempDir::Read(out_ / "manifests/beta.json"),
                            testkit::TempDir::Read(out_ / "manifests/beta.json.minisig"), "beta", manifest::Now(),
                            manifest::SerialStore{});
  }

  testkit::TempDir in_, out_;
  testkit::MinisignKey key_;
  std::string description_;
};

TEST_F(Publish, CopiesDigestsSignsAndCountsSerials) {
  auto r = publish({"--out", out_.path(), "--base-url", std::string(kBase) + "/", "--secret-key", key_.SecretFile(),
                    description_});
  ASSERT_FALSE(r.Err) << r.Output;
  manifest::Parsed p = manifest::Parse(testkit::TempDir::Read(out_ / "manifests/beta.json"));
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.manifest.App.URL, std::string(kBase) + "/artifacts/1.0.0/Mirevant.zip");
  EXPECT_EQ(p.manifest.App.SHA256, core::SHA256Hex("app bytes"));
  EXPECT_EQ(p.manifest.App.Bytes, 9);
  ASSERT_EQ(p.manifest.Dependencies.size(), 1u);
  EXPECT_EQ(p.manifest.Dependencies[0].SHA256, core::SHA256Hex("#!/bin/sh\necho audio-convert 1.0\n"));
  EXPECT_EQ(testkit::TempDir::Read(out_ / "artifacts/1.0.0/Velko.zip"), "launcher bytes");
  auto s = verify();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Serial, 1);
  // About 30 days from now.
  EXPECT_NEAR(static_cast<double>(s->Expires.Seconds - manifest::Now().Seconds), 30 * 86400.0, 120.0);

  // The next publication counts on; --resign renews serial and expiry only.
  in_.Write("release.json", description("1.1.0"));
  ASSERT_FALSE(publish({"--out", out_.path(), "--base-url", kBase, "--secret-key", key_.SecretFile(), description_}).Err);
  EXPECT_EQ(verify()->Serial, 2);
  const std::string manifest = testkit::TempDir::Read(out_ / "manifests/beta.json");
  r = publish({"--resign", "--out", out_.path(), "--channel", "beta", "--secret-key", key_.SecretFile(), "--valid-for",
               "2h"});
  ASSERT_FALSE(r.Err) << r.Output;
  s = verify();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Serial, 3);
  EXPECT_NEAR(static_cast<double>(s->Expires.Seconds - manifest::Now().Seconds), 7200.0, 120.0);
  EXPECT_EQ(testkit::TempDir::Read(out_ / "manifests/beta.json"), manifest);
  ASSERT_FALSE(publish({"--resign", "--out", out_.path(), "--channel", "beta", "--secret-key", key_.SecretFile(),
                        "--serial", "40"})
                   .Err);
  EXPECT_EQ(verify()->Serial, 40);

  // Published without a key, the old signature goes: it would not match.
  ASSERT_FALSE(publish({"--out", out_.path(), "--base-url", kBase, description_}).Err);
  EXPECT_FALSE(fs::exists(out_ / "manifests/beta.json.minisig"));
  // Nothing half-written is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(out_.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  }
}

TEST_F(Publish, WritesNothingTheInstallerWouldRefuse) {
  struct Case {
    std::string name, description, base, want;
  } cases[] = {
      {"non-loopback http", description("1.0.0"), "http://releases.velko.example",
       "the manifest does not validate: manifest: app uses http against a non-loopback host"},
      {"missing file", R"({"schema": 1, "version": "1.0.0", "app": {"file": "build/none.zip"}})", kBase,
       "open " + in_.path() + "/build/none.zip"},
      {"bad version", R"({"version": "../1"})", kBase, "version cannot name a directory"},
      {"empty artifact", R"({"schema": 1, "product": "mirevant", "version": "1.0.0",
        "app": {"file": "build/empty"}, "velko": {"file": "build/Velko.zip"},
        "dependencies": [{"id": "t", "kind": "tool", "required": true, "version": "1", "file": "build/Velko.zip",
          "path": "tools/t", "check": {"type": "file_exists"}, "without": "x"}],
        "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 4096, "parallel": 1, "cache_ram": 0}}})",
       kBase, "the manifest fails the release gate: manifest: the app bundle must declare a positive byte size"},
  };
  in_.Write("build/empty", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    in_.Write("bad.json", c.description);
    auto r = publish({"--out", out_.path(), "--base-url", c.base, "--secret-key", key_.SecretFile(), in_ / "bad.json"});
    EXPECT_TRUE(r.Err);
    EXPECT_NE(r.Output.find(c.want), std::string::npos) << r.Output;
    EXPECT_FALSE(fs::exists(out_ / "manifests/beta.json"));
    EXPECT_FALSE(fs::exists(out_ / "manifests/latest.json"));
  }
}

}  // namespace
}  // namespace velko
