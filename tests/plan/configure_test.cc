/*
 * Tests how a Plan turns its manifest, rows and machine into running settings: the engine name
 * taken from a path, the chat context size with a sentence saying where it came from, and the full
 * configuration with its engines, model catalog and account. ModelPlan backs a real GGUF file with
 * a sparse file, so model size is set cheaply. EnginePlan gives a fixed row layout that the Config
 * and ConfigError tests change by index. ConfigError judges the manifest alone and refuses a
 * release that no choice of rows could configure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixtures.h"
#include "plan/plan.h"
#include "testkit/gguf_builder.h"
#include "testkit/temp_dir.h"

namespace velko::plan {
namespace {

using namespace fixtures;

// The first segment must be exactly "engines" (case matters) and must have a name after it. A
// leading slash or doubled slashes are tolerated, and any other or missing segment gives an empty
// name.
TEST(EngineName, TakesTheDirectoryUnderEngines) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"engines/llama/", "llama"},     {"engines/llama/bin/server", "llama"}, {"/engines/voicevox//", "voicevox"},
      {"engines/", ""},                {"engines", ""},                       {"tools/llama/", ""},
      {"Engines/llama/", ""},          {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(engineName(c.path), c.want);
  }
}

// A plan whose chat model is a real GGUF file under a temporary root.
struct ModelPlan {
  testkit::TempDir root;
  Plan plan;

  // The chat model is required, selected and marked present. The machine reports 16 GiB, and the
  // manifest ceiling is ctxSize with the other two engine arguments fixed at 2 and 1024.
  explicit ModelPlan(int64_t ctxSize) {
    plan.Paths.Root = root.path();
    plan.Manifest = BaseManifest();
    plan.Manifest.Memory.EngineArgs = {ctxSize, 2, 1024};
    auto chat = Dep("qwen-chat", "model", "models/qwen.gguf", 1, true);
    plan.Manifest.Dependencies = {chat};
    plan.Rows = {MakeRow(chat, StatusPresent, true)};
    plan.Machine.TotalMemoryBytes = 16 * GiB;
  }

  // 65,536 bytes per token; a sparse file of the given size.
  void WriteModel(int64_t fileBytes) {
    // The builder writes only the header. The truncate that follows extends the file sparsely to
    // fileBytes, so a 12 GiB model costs no disk.
    std::string path = testkit::GGUFBuilder().Shape("llama", 32, 8, 128, 131072).WriteTo(root / "models/qwen.gguf");
    // An ASSERT failure here leaves only WriteModel, so the caller then reads a plan whose model
    // may be missing.
    ASSERT_EQ(::truncate(path.c_str(), fileBytes), 0);
  }
};

TEST(EngineArgs, ExplainsWhereTheContextCameFrom) {
  {
    SCOPED_TRACE("lowered");
    // The 1.5 GiB left over, divided by 65,536 bytes per token, gives 24,576 tokens. That is below
    // the ceiling of 32,768, so the context is lowered to it.
    ModelPlan m(32768);
    ::mkdir((m.root / "models").c_str(), 0700);
    // 16 GiB - 12 GiB - 2.5 GiB leaves room for 24,576 tokens.
    m.WriteModel(12 * GiB);
    auto got = m.plan.EngineArgs();
    EXPECT_EQ(got.Args, (manifest::EngineArgs{24576, 2, 1024}));
    EXPECT_EQ(got.Why, "lowered from the manifest's ceiling: qwen-chat and 16.0 GiB of memory hold 24576 at q8_0 cache");
  }
  {
    SCOPED_TRACE("ceiling kept");
    // A ceiling of 16,384 is already below the 24,576 that fits, so it is kept, and the reason
    // still reports what the machine could hold.
    ModelPlan m(16384);
    ::mkdir((m.root / "models").c_str(), 0700);
    m.WriteModel(12 * GiB);
    auto got = m.plan.EngineArgs();
    EXPECT_EQ(got.Args, (manifest::EngineArgs{16384, 2, 1024}));
    EXPECT_EQ(got.Why, "manifest ceiling 16384 (this Mac could hold 24576, the ceiling leaves memory for sound)");
  }
  {
    SCOPED_TRACE("not on disk");
    // No models directory is made and no file is written, so the size cannot be measured and the
    // manifest value stands.
    ModelPlan m(32768);
    auto got = m.plan.EngineArgs();
    EXPECT_EQ(got.Args, (manifest::EngineArgs{32768, 2, 1024}));
    EXPECT_EQ(got.Why, "manifest default 32768 (qwen-chat is not on disk yet)");
  }
  {
    SCOPED_TRACE("path escapes");
    ModelPlan m(32768);
    // The bad path is reported inside the reason instead of failing the call, and the manifest
    // default is still used.
    m.plan.Rows[0].Path = "../qwen.gguf";
    EXPECT_EQ(m.plan.EngineArgs().Why, "manifest default: platform: artifact path escapes the root: ../qwen.gguf");
  }
  {
    SCOPED_TRACE("no chat model");
    ModelPlan m(32768);
    // Only the rows are cleared and the manifest still lists the chat model, so the chat model is
    // looked up through the rows.
    m.plan.Rows.clear();
    auto got = m.plan.EngineArgs();
    EXPECT_EQ(got.Args, (manifest::EngineArgs{32768, 2, 1024}));
    EXPECT_EQ(got.Why, "manifest default: the manifest names no GGUF chat model");
  }
}

// A plan with engines, three chat models and a speech model.
Plan EnginePlan() {
  Plan p;
  p.Paths.Root = "/Users/ana/Library/Application Support/Velko";
  p.Manifest = BaseManifest();
  auto llama = Dep("llama", "engine", "engines/llama/", 1, true);
  auto whisper = Dep("whisper", "engine", "engines/whisper/", 1, false);
  whisper.Binary = "bin/server";
  auto tts = Dep("voicevox", "engine", "engines/voicevox/run.sh", 1, false);
  auto off = Dep("extra", "engine", "tools/extra/", 1, false);
  auto smart = Dep("smart", "model", "models/smart.gguf", 1, false);
  smart.Level = "smart";
  smart.Label = "Smart";
  smart.KVBytesPerToken = 98304;
  auto base = Dep("base", "model", "models/base.gguf", 1, true);
  auto fast = Dep("fast", "model", "models/fast.gguf", 1, false);
  fast.Level = "fast";
  auto speech = Dep("kokoro", "model", "models/kokoro.onnx", 1, false);
  // The order fixes the indexes the tests rely on: 3 is the unselected engine outside engines/, 4
  // to 6 are the three chat models, and 7 is the speech model.
  p.Rows = {MakeRow(llama, StatusMissing, true),  MakeRow(whisper, StatusMissing, true),
            MakeRow(tts, StatusMissing, true),    MakeRow(off, StatusMissing, false),
            MakeRow(smart, StatusMissing, true),  MakeRow(base, StatusMissing, true),
            MakeRow(fast, StatusPresent, false),  MakeRow(speech, StatusMissing, true)};
  // The manifest lists the same entries in the same order, so an index names the same dependency
  // in rows and manifest.
  for (const auto& r : p.Rows) p.Manifest.Dependencies.push_back(r);
  return p;
}

TEST(Config, DerivesEnginesModelsAndAccount) {
  Plan p = EnginePlan();
  // A port set on the row overrides the engine's default port.
  p.Rows[1].Port = 9000;
  auto got = p.Config("mirevant/Mirevant.app", "/Applications/Velko.app", "https://account.velko.example", false);
  ASSERT_FALSE(got.err) << got.err.message();
  const config::Config& c = got.cfg;
  EXPECT_EQ(c.Schema, 1);
  EXPECT_EQ(c.Root, p.Paths.Root);
  EXPECT_EQ(c.Slots, "slots");
  EXPECT_EQ(c.Logs, "logs");
  EXPECT_EQ(c.Mirevant.App, "mirevant/Mirevant.app");
  EXPECT_EQ(c.Mirevant.Version, "2.4.0");
  ASSERT_TRUE(c.Velko.has_value());
  EXPECT_EQ(c.Velko->App, "/Applications/Velko.app");
  EXPECT_EQ(c.Velko->Version, "2.4.0");
  EXPECT_FALSE(c.Account.Offline);
  EXPECT_EQ(c.Account.Server, "https://account.velko.example");
  EXPECT_FALSE(c.Account.SaveLogin.has_value());

  // The unselected "extra" engine is left out, so only the three selected engines appear.
  ASSERT_EQ(c.Engines.size(), 3u);
  const auto& llama = c.Engines.at("llama");
  // A directory path gets "run" appended. A path with its own Binary joins the two, and a file
  // path is used as it stands.
  EXPECT_EQ(llama.Binary, "engines/llama/run");
  EXPECT_EQ(llama.Port, 8080);
  ASSERT_TRUE(llama.Args.has_value());
  // Every model is missing from disk, so the context stays at the manifest value.
  EXPECT_EQ(llama.Args->CtxSize, 32768);
  EXPECT_EQ(llama.Args->Parallel, 1);
  EXPECT_FALSE(llama.Installed.has_value());

  const auto& whisper = c.Engines.at("whisper");
  EXPECT_EQ(whisper.Binary, "engines/whisper/bin/server");
  EXPECT_EQ(whisper.Port, 9000);
  EXPECT_FALSE(whisper.Args.has_value());
  EXPECT_EQ(whisper.Installed, std::optional<bool>(true));

  const auto& tts = c.Engines.at("voicevox");
  EXPECT_EQ(tts.Binary, "engines/voicevox/run.sh");
  EXPECT_EQ(tts.Port, 50021);

  EXPECT_EQ(c.Models.Chat, "models/base.gguf");
  EXPECT_EQ(c.Models.Speech, "models/kokoro.onnx");
  // Stable order by level: fast, no level, smart.
  ASSERT_EQ(c.Models.Catalog.size(), 3u);
  // The catalog is sorted stably by level, not in row order. It also holds "fast", which is
  // present but not selected.
  EXPECT_EQ(c.Models.Catalog[0].ID, "fast");
  EXPECT_EQ(c.Models.Catalog[1].ID, "base");
  EXPECT_TRUE(c.Models.Catalog[1].Base);
  EXPECT_FALSE(c.Models.Catalog[0].Base);
  EXPECT_EQ(c.Models.Catalog[2].ID, "smart");
  EXPECT_EQ(c.Models.Catalog[2].Label, "Smart");
  EXPECT_EQ(c.Models.Catalog[2].Level, "smart");
  EXPECT_EQ(c.Models.Catalog[2].KVBytesPerToken, 98304u);
  EXPECT_TRUE(config::Encode(c).has_value());
}

TEST(Config, OfflineSingleModelAndSpeechOff) {
  Plan p = EnginePlan();
  // Erasing index 6 before index 4 keeps index 4 pointing at "smart". In the other order, "fast"
  // would shift into the erased slot.
  p.Rows.erase(p.Rows.begin() + 6);  // fast
  p.Rows.erase(p.Rows.begin() + 4);  // smart
  p.Rows.back().Selected = false;    // speech model off
  auto got = p.Config("mirevant/Mirevant.app", "velko/Velko.app", "https://account.velko.example", true);
  ASSERT_FALSE(got.err) << got.err.message();
  EXPECT_TRUE(got.cfg.Account.Offline);
  EXPECT_EQ(got.cfg.Account.Server, "");
  EXPECT_TRUE(got.cfg.Models.Catalog.empty());
  EXPECT_EQ(got.cfg.Models.Speech, "");
}

TEST(Config, Failures) {
  struct Case {
    const char* name;
    std::function<void(Plan&)> change;
    std::string err;
    // An empty configuration shows as Schema 0. In the signed-in case the configuration is built
    // but still fails, so Schema stays 1.
    bool empty;  // the derivation itself failed: no configuration at all
  };
  const Case cases[] = {
      {"engine outside engines/", [](Plan& p) { p.Rows[3].Selected = true; },
       "plan: engine extra is not installed under engines/", true},
      {"no chat model",
       [](Plan& p) {
         // This removes all three GGUF chat models but keeps the speech model, so a model remains
         // but none can chat.
         p.Rows.erase(p.Rows.begin() + 4, p.Rows.begin() + 7);
       },
       "plan: the manifest names no chat model", true},
      {"engine checked before the chat model",
       [](Plan& p) {
         // Both faults are present and the engine error wins, which pins engine checks ahead of
         // the chat model lookup.
         p.Rows[3].Selected = true;
         p.Rows.erase(p.Rows.begin() + 4, p.Rows.begin() + 7);
       },
       "plan: engine extra is not installed under engines/", true},
      {"signed in without a server", [](Plan&) {}, "config: a signed-in account needs its server address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = EnginePlan();
    c.change(p);
    // The server is empty and offline is false. The cases that get past derivation therefore all
    // end on the missing server address.
    auto got = p.Config("mirevant/Mirevant.app", "velko/Velko.app", "", false);
    EXPECT_EQ(got.err.message(), c.err);
    EXPECT_EQ(got.cfg.Schema, c.empty ? 0 : 1);
  }
}

TEST(ConfigError, RefusesAReleaseNoChoiceOfRowsCouldConfigure) {
  struct Case {
    const char* name;
    std::function<void(manifest::Manifest&)> change;
    std::string err;
  };
  const Case cases[] = {
      {"configurable", [](manifest::Manifest&) {}, ""},
      {"no chat model",
       [](manifest::Manifest& m) { m.Dependencies.erase(m.Dependencies.begin() + 4, m.Dependencies.begin() + 7); },
       "plan: the manifest names no chat model"},
      // Off by default nowhere: every row on finds it.
      {"optional engine outside engines/",
       [](manifest::Manifest& m) { m.Dependencies[3].Path = "tools/extra/"; },
       "plan: engine extra is not installed under engines/"},
      // Only the required rows leave no engine at all.
      {"no required engine", [](manifest::Manifest& m) { m.Dependencies[0].Required = false; },
       "config: no engines; Mirevant would have nothing to start"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = EnginePlan();
    // Index 3 is swapped for an "extra" engine under engines/, so the unchanged manifest is
    // configurable and each case adds a single fault.
    p.Manifest.Dependencies.erase(p.Manifest.Dependencies.begin() + 3);  // the engine outside engines/
    p.Manifest.Dependencies.insert(p.Manifest.Dependencies.begin() + 3,
                                   Dep("extra", "engine", "engines/extra/", 1, false));
    c.change(p.Manifest);
    // A configurable manifest yields an empty message.
    EXPECT_EQ(ConfigError(p.Manifest).message(), c.err);
  }
}

}  // namespace
}  // namespace velko::plan
