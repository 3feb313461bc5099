/*
 * Tests two things: that Runtimes installs the speech model only when velko.json names one, and
 * the order in which Updater::Apply saves velko.json and the install record. NamedDownloads takes
 * the place of real fetches, noting each id and writing that id as a file's content. SpeechFixture
 * publishes one whisper model that is marked for install on update. The Record tests run a full
 * Apply against testing::Suite, watching its step hook at chosen steps.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "config/store.h"
#include "core/paths.h"
#include "testkit/temp_dir.h"
#include "update/records.h"
#include "fixture.h"
#include "update/runtimes.h"
#include "update/updater.h"

namespace velko::update {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Downloads that write a line naming what was fetched.
class NamedDownloads : public Downloads {
 public:
  // Ids in the order requested, from both File and Archive calls.
  std::vector<std::string> calls;
  core::Error File(const core::Context&, const std::string& id, const manifest::Artifact&, const std::string& dest,
                   uint32_t, const download::Report&) override {
    calls.push_back(id);
    // The destination's directory may not exist yet, so it is made first.
    fs::create_directories(core::path::Dir(dest));
    // The file holds the id, so a test can read back which dependency landed at a path.
    FILE* f = std::fopen(dest.c_str(), "w");
    std::fputs(id.c_str(), f);
    std::fclose(f);
    return {};
  }
  // Notes the id but unpacks nothing.
  core::Error Archive(const core::Context&, const std::string& id, const manifest::Artifact&, const std::string&,
                      const download::Report&) override {
    calls.push_back(id);
    return {};
  }
};

// A config that saves and loads, with voicevox pointing at an older runtime directory.
config::Config validConfig(const std::string& root) {
  config::Config c;
  c.Schema = 1;
  c.Root = root;
  c.Mirevant = {"mirevant/Old.app", "2.3.0"};
  c.Engines["llama"] = config::Engine{"engines/llama/llama-server", 8080, config::EngineArgs{8192, 1, 0}, {}};
  c.Engines["voicevox"] = config::Engine{"engines/voicevox/old/run", 50021, {}, true};
  c.Models.Chat = "models/chat.gguf";
  c.Slots = "slots";
  c.Logs = "logs";
  c.Account.Offline = true;
  return c;
}

struct SpeechFixture : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<NamedDownloads> fake = std::make_shared<NamedDownloads>();
  std::vector<manifest::Dependency> deps;

  void SetUp() override {
    manifest::Dependency whisper;
    whisper.ID = "whisper";
    whisper.Kind = "model";
    whisper.Version = "base";
    whisper.SHA256 = std::string(64, 'c');
    // The model sits under a directory named by its hash, so a new build's path differs from the
    // user's old one.
    whisper.Path = "models/whisper/" + whisper.SHA256 + "/base.bin";
    whisper.InstallOnUpdate = true;
    deps = {whisper};
  }
  config::Store store() const { return config::Store(tmp / "velko.json"); }
  // Yields the installed model's relative path, or "" when nothing is installed, or an error when
  // velko.json cannot be loaded.
  core::Result<std::string> install() const {
    return Runtimes(tmp.path(), fake, nullptr).InstallSpeechModel(core::Background(), deps, nullptr);
  }
};

// Without Models.Speech nothing is fetched and the result is "". With one set, the whisper
// dependency is fetched to its own path.
TEST_F(SpeechFixture, SpeechModelOnlyWhenTheUserHasOne) {
  ASSERT_FALSE(store().Save(validConfig(tmp.path())));
  auto none = install();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(fake->calls.empty());

  auto c = validConfig(tmp.path());
  c.Models.Speech = "models/whisper/old/base.bin";
  ASSERT_FALSE(store().Save(c));
  auto got = install();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, deps[0].Path);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"whisper"}));
  // The file at the returned path holds "whisper", the id NamedDownloads wrote.
  EXPECT_EQ(TempDir::Read(tmp / *got), "whisper");

  // Without velko.json install fails instead of returning "".
  fs::remove(tmp / "velko.json");
  EXPECT_FALSE(install());
}

// The app's update records velko.json first and the install record last:
// the record is what says the new build is in place.
TEST(Record, VelkoJSONFirstThenTheRecord) {
  testing::Suite s;
  auto c = s.config();
  // voicevox starts on the old path, so the update must rewrite its Binary.
  c.Engines["voicevox"] = config::Engine{"engines/voicevox/old/run", 50021, {}, true};
  s.Save(c);
  // A runtime for voicevox comes with the build.
  testkit::TarBuilder engine;
  engine.File("run", "#!/bin/sh\n", 0755);
  ASSERT_FALSE(engine.WriteGz(s.tmp / "voicevox.tar.gz"));
  manifest::Dependency rt;
  // The served archive's hash names the directory the runtime unpacks to.
  static_cast<manifest::Artifact&>(rt) = s.Serve("voicevox.tar.gz", TempDir::Read(s.tmp / "voicevox.tar.gz"));
  rt.ID = "voicevox";
  rt.Kind = "engine";
  rt.Path = "engines/voicevox/";
  rt.Port = 50021;
  rt.InstallOnUpdate = true;
  s.m.Dependencies = {rt};

  Updater u = s.updater();
  bool sawSaved = false;
  // At Step::Saved, velko.json already says 2.0.0 while the record still holds the old hash.
  u.stepHook = [&](Step step) {
    if (step == Step::Saved) {
      sawSaved = true;
      EXPECT_EQ(s.Load().Mirevant.Version, "2.0.0");
      EXPECT_NE(ReadRecord(s.root).Record.SHA256, s.m.App.SHA256) << "the record comes last";
    }
    return core::Error();
  };
  Outcome out = u.Apply(core::Background(), nullptr);
  ASSERT_FALSE(out.Err) << out.Err.message();
  EXPECT_TRUE(sawSaved);
  const config::Config after = s.Load();
  EXPECT_EQ(after.Mirevant.App, "mirevant/Mirevant.app");
  EXPECT_EQ(after.Mirevant.Version, "2.0.0");
  // The Binary path is Path, then the archive hash, then the archive's own run file.
  EXPECT_EQ(after.Engines.at("voicevox").Binary, "engines/voicevox/" + rt.SHA256 + "/run");
  // llama is not a dependency of the build, so it keeps the Suite's path.
  EXPECT_EQ(after.Engines.at("llama").Binary, "engines/llama/run");  // untouched
  auto rec = ReadRecord(s.root);
  ASSERT_TRUE(rec.ok);
  EXPECT_EQ(rec.Record.SHA256, s.m.App.SHA256);
  EXPECT_EQ(rec.Record.Bytes, s.m.App.Bytes);
}

// A velko.json that no longer loads when the update comes to record the
// new build: nothing is recorded and the old build goes back.
TEST(Record, NothingWithoutAReadableConfig) {
  testing::Suite s;
  Updater u = s.updater();
  u.stepHook = [&](Step step) {
    // Writing "{" at Step::Record makes velko.json fail to load just before the record is written.
    if (step == Step::Record) s.tmp.Write("root/velko.json", "{");
    return core::Error();
  };
  Outcome out = u.Apply(core::Background(), nullptr);
  EXPECT_TRUE(out.Err);
  // The record still holds the hash of "app 1", and the bundle is back at 1.0.0.
  EXPECT_EQ(ReadRecord(s.root).Record.SHA256, core::SHA256Hex("app 1"));
  EXPECT_EQ(s.appVersion(), "1.0.0");
}

}  // namespace
}  // namespace velko::update
