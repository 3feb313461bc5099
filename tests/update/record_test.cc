#include <gtest/gtest.h>

#include <filesystem>

#include "config/store.h"
#include "core/paths.h"
#include "testkit/temp_dir.h"
#include "update/records.h"
#include "update/updater.h"

namespace velko::update {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;

// Downloads that write a line naming what was fetched.
class NamedDownloads : public Downloads {
 public:
  std::vector<std::string> calls;
  core::Error File(const core::Context&, const std::string& id, const manifest::Artifact&, const std::string& dest,
                   uint32_t, const download::Report&) override {
    calls.push_back(id);
    fs::create_directories(core::path::Dir(dest));
    FILE* f = std::fopen(dest.c_str(), "w");
    std::fputs(id.c_str(), f);
    std::fclose(f);
    return {};
  }
  core::Error Archive(const core::Context&, const std::string& id, const manifest::Artifact&, const std::string&,
                      const download::Report&) override {
    calls.push_back(id);
    return {};
  }
};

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

struct UpdaterFixture : ::testing::Test {
  TempDir tmp;
  Updater u;
  std::shared_ptr<NamedDownloads> fake = std::make_shared<NamedDownloads>();

  void SetUp() override {
    u.Root = tmp.path();
    u.downloads = fake;
    u.Manifest.Version = "2.4.0";
    u.Manifest.App = {"https://dl/app.zip", std::string(64, 'b'), 77};
    manifest::Dependency whisper;
    whisper.ID = "whisper";
    whisper.Kind = "model";
    whisper.Version = "base";
    whisper.SHA256 = std::string(64, 'c');
    whisper.Path = "models/whisper/" + whisper.SHA256 + "/base.bin";
    whisper.InstallOnUpdate = true;
    u.Manifest.Dependencies = {whisper};
  }
  config::Store store() const { return config::Store(tmp / "velko.json"); }
};

TEST_F(UpdaterFixture, RecordSavesVelkoJSONThenTheRecord) {
  ASSERT_FALSE(store().Save(validConfig(tmp.path())));
  fs::create_directories(tmp / "mirevant");
  Engines engines{{"voicevox", config::Engine{"engines/voicevox/new/run", 50021, {}, true}}};
  ASSERT_FALSE(u.record("mirevant/Mirevant.app", engines, "models/whisper/x/base.bin"));
  auto cfg = store().Load();
  ASSERT_FALSE(cfg.err) << cfg.err.message();
  EXPECT_EQ(cfg.cfg.Mirevant.App, "mirevant/Mirevant.app");
  EXPECT_EQ(cfg.cfg.Mirevant.Version, "2.4.0");
  EXPECT_EQ(cfg.cfg.Models.Speech, "models/whisper/x/base.bin");
  EXPECT_EQ(cfg.cfg.Engines["voicevox"].Binary, "engines/voicevox/new/run");
  EXPECT_EQ(cfg.cfg.Engines["llama"].Binary, "engines/llama/llama-server");  // untouched
  auto rec = ReadRecord(tmp.path());
  ASSERT_TRUE(rec.ok);
  EXPECT_EQ(rec.Record.SHA256, std::string(64, 'b'));
  EXPECT_EQ(rec.Record.Bytes, 77);
}

TEST_F(UpdaterFixture, RecordWritesNothingWithoutAReadableConfig) {
  fs::create_directories(tmp / "mirevant");
  EXPECT_TRUE(u.record("mirevant/Mirevant.app", {}, ""));
  EXPECT_FALSE(fs::exists(recordPath(tmp.path())));
}

TEST_F(UpdaterFixture, SpeechModelOnlyWhenTheUserHasOne) {
  ASSERT_FALSE(store().Save(validConfig(tmp.path())));
  auto none = u.installSpeechModel(core::Background(), nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(fake->calls.empty());

  auto c = validConfig(tmp.path());
  c.Models.Speech = "models/whisper/old/base.bin";
  ASSERT_FALSE(store().Save(c));
  auto got = u.installSpeechModel(core::Background(), nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, u.Manifest.Dependencies[0].Path);
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"whisper"}));
  EXPECT_EQ(TempDir::Read(tmp / *got), "whisper");

  fs::remove(tmp / "velko.json");
  EXPECT_FALSE(u.installSpeechModel(core::Background(), nullptr));
}

}  // namespace
}  // namespace velko::update
