/*
 * Tests Parse, which decodes a manifest document, folds the "chat_models" list onto the end of
 * Dependencies and then validates the result. A validation failure returns the error together with
 * the decoded manifest. A malformed document returns a "manifest: " error that names the bad
 * field's path, together with an empty manifest. Most cases derive a variant of the shared
 * kValidJSON with Edit, which swaps out one piece of text. The remaining tests cover Dependency's
 * path, chat-model and managed-speech helpers and ValidChannel.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "manifest/manifest.h"

namespace velko::manifest {
namespace {

using testing::kSHA;
using testing::kValidJSON;

// The valid document with one text replaced (which must occur in it).
std::string Edit(const std::string& from, const std::string& to) {
  // Only the first occurrence is replaced. A missing text fails the test, and the document is
  // returned unchanged.
  std::string doc = kValidJSON;
  size_t at = doc.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) doc.replace(at, from.size(), to);
  return doc;
}

TEST(Parse, DecodesEveryRecord) {
  Parsed p = Parse(kValidJSON);
  ASSERT_FALSE(p.err) << p.err.message();
  const Manifest& m = p.manifest;
  EXPECT_EQ(m.Schema, 1);
  EXPECT_EQ(m.Product, "mirevant");
  EXPECT_EQ(m.Version, "1.4.0");
  EXPECT_EQ(m.App, (Artifact{"https://dl.example/Mirevant.zip", kSHA, 1000}));
  EXPECT_EQ(m.Velko.Bytes, 500);
  EXPECT_EQ(m.Memory.MinimumGB, 16);
  EXPECT_EQ(m.Memory.EngineArgs, (EngineArgs{8192, 2, 0}));
  EXPECT_EQ(m.Channel, "beta");
  // The fixture has no rollout_percent, so the optional stays empty rather than zero.
  EXPECT_FALSE(m.RolloutPercent.has_value());
  EXPECT_EQ(m.MinVersion, "1.2.0");
  EXPECT_EQ(m.VelkoMinVersion, "0.5.0");

  ASSERT_EQ(m.Dependencies.size(), 3u);
  const Dependency& llama = m.Dependencies[0];
  EXPECT_EQ(llama.ID, "llama");
  EXPECT_EQ(llama.URL, "https://dl.example/llama.tar.gz");
  // artifact() gathers the dependency's own url, sha256 and bytes into one Artifact.
  EXPECT_EQ(llama.artifact(), (Artifact{"https://dl.example/llama.tar.gz", kSHA, 2000}));
  EXPECT_EQ(llama.Port, 8080);
  EXPECT_TRUE(llama.Required);
  EXPECT_EQ(llama.Check, (Check{"binary_version", {"--version"}, "b4000"}));
  EXPECT_EQ(llama.Binary, "bin/llama-server");
  EXPECT_FALSE(llama.Python.has_value());
  EXPECT_EQ(m.Dependencies[1].Label, "Small");
  EXPECT_EQ(m.Dependencies[1].KVBytesPerToken, 65536u);
  // The chat model list is folded into the end of the component list.
  EXPECT_EQ(m.Dependencies[2].ID, "qwen-big");
  EXPECT_EQ(m.Dependencies[2].Level, "smart");
  // After folding, ChatModels is emptied, so its one entry appears only as Dependencies[2].
  EXPECT_TRUE(m.ChatModels.empty());
}

TEST(Parse, PythonRuntime) {
  std::string art = R"({"url": "https://dl.example/a", "sha256": ")" + kSHA + R"(", "bytes": 7})";
  // The text ends by reopening {"id": "llama", so the edit below inserts kokoro before llama and
  // kokoro becomes Dependencies[0].
  std::string speech = R"({"id": "kokoro", "kind": "engine", "version": "0.2.4", "port": 8880,
    "install_on_update": true, "url": "https://dl.example/k.tar.gz", "sha256": ")" +
                       kSHA + R"(", "bytes": 10,
    "path": "engines/kokoro/", "binary": "run", "check": {"type": "file_exists"}, "without": "No voice.",
    "python_runtime": {"uv": )" + art + R"(, "version": "3.12.7", "project": "Kokoro-FastAPI-0.2.4",
      "model": )" + art + R"(, "model_config": )" + art + R"(, "japanese_wheel": )" +
                       art + R"(, "japanese_dictionary": )" + art + R"(}},
    {"id": "llama")";
  Parsed p = Parse(Edit(R"({"id": "llama")", speech));
  ASSERT_FALSE(p.err) << p.err.message();
  const Dependency& d = p.manifest.Dependencies[0];
  ASSERT_TRUE(d.Python.has_value());
  EXPECT_TRUE(d.InstallOnUpdate);
  EXPECT_EQ(d.Python->Version, "3.12.7");
  EXPECT_EQ(d.Python->Project, "Kokoro-FastAPI-0.2.4");
  for (const Artifact* a : {&d.Python->UV, &d.Python->Model, &d.Python->ModelConfig, &d.Python->JapaneseWheel,
                            &d.Python->JapaneseDictionary}) {
    EXPECT_EQ(*a, (Artifact{"https://dl.example/a", kSHA, 7}));
  }
}

TEST(Parse, RolloutPercentAbsentNullAndZeroDiffer) {
  EXPECT_FALSE(Parse(kValidJSON).manifest.RolloutPercent.has_value());
  // An explicit null reads the same as an absent member, while 0 is kept as a present value.
  Parsed null = Parse(Edit(R"("channel": "beta",)", R"("channel": "beta", "rollout_percent": null,)"));
  ASSERT_FALSE(null.err) << null.err.message();
  EXPECT_FALSE(null.manifest.RolloutPercent.has_value());
  Parsed zero = Parse(Edit(R"("channel": "beta",)", R"("channel": "beta", "rollout_percent": 0,)"));
  ASSERT_FALSE(zero.err) << zero.err.message();
  EXPECT_EQ(zero.manifest.RolloutPercent, 0);
}

TEST(Parse, OnlyTheFirstValueIsRead) {
  // Parsing stops after the first complete value, so the later schema 2 and the garbage after it
  // are never seen.
  Parsed p = Parse(kValidJSON + "\n{\"schema\": 2} trailing garbage ]]]");
  EXPECT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.manifest.Schema, 1);
}

TEST(Parse, UnknownKeysAreIgnored) {
  // "Schema" differs in case from "schema", so it is an unknown key and its string value is
  // ignored.
  Parsed p = Parse(Edit(R"("schema": 1,)", R"("schema": 1, "extra": {"deep": [1, 2, {"x": null}]}, "Schema": "no",)"));
  EXPECT_FALSE(p.err) << p.err.message();
}

TEST(Parse, ChatModels) {
  struct Case {
    const char* name;
    std::string from, to;
    std::string want;
  };
  // The first four cases each break one rule for a chat model: kind "model", not required, and a
  // path ending in .gguf that is not a directory. The null case passes because a null list is
  // accepted, and renaming the old list to "x" turns it into an unknown key.
  const std::vector<Case> cases = {
      {"kind engine", R"("id": "qwen-big", "kind": "model")", R"("id": "qwen-big", "kind": "engine")",
       "manifest: chat_models entry qwen-big must be an optional GGUF model row"},
      {"required", R"("id": "qwen-big", "kind": "model")", R"("id": "qwen-big", "kind": "model", "required": true)",
       "manifest: chat_models entry qwen-big must be an optional GGUF model row"},
      {"not gguf", R"("path": "models/qwen-big.GGUF")", R"("path": "models/qwen-big.bin")",
       "manifest: chat_models entry qwen-big must be an optional GGUF model row"},
      {"gguf directory", R"("path": "models/qwen-big.GGUF")", R"("path": "models/qwen-big.gguf/")",
       "manifest: chat_models entry qwen-big must be an optional GGUF model row"},
      // Once folded in, every component rule applies to a chat model.
      {"validated after folding", R"("id": "qwen-big")", R"("id": "llama")", "manifest: duplicate dependency id llama"},
      {"null list", R"("chat_models": [)", R"("chat_models": null, "x": [)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(Edit(c.from, c.to));
    EXPECT_EQ(p.err.message(), c.want);
  }
  // A chat model refused while folding gives back no manifest.
  EXPECT_EQ(Parse(Edit(R"("kind": "model", "version": "1",
     "url": "https://dl.example/qwen-big.GGUF")",
                       R"("kind": "tool", "version": "1",
     "url": "https://dl.example/qwen-big.GGUF")"))
                .manifest,
            Manifest{});
}

TEST(Parse, ValidationFailureKeepsTheDecodedManifest) {
  // Schema 2 decodes fine but fails validation, so the fields and the folded dependency count
  // survive.
  Parsed p = Parse(Edit(R"("schema": 1)", R"("schema": 2)"));
  EXPECT_EQ(p.err.message(), "manifest: unsupported schema 2 (this installer understands 1)");
  EXPECT_EQ(p.manifest.Schema, 2);
  EXPECT_EQ(p.manifest.Product, "mirevant");
  // The chat models were folded in before validation.
  EXPECT_EQ(p.manifest.Dependencies.size(), 3u);
}

TEST(Parse, MalformedDocumentsFailCleanly) {
  struct Case {
    const char* name;
    std::string doc;
    std::vector<std::string> mentions;  // texts the message must contain
  };
  // Each case must fail with the "manifest: " prefix and an empty manifest. Where mentions is set,
  // the message must also name the field path. 9223372036854775808 is one above the largest signed
  // 64-bit value. "dependencies an object" renames the real list to "x" and puts an object under
  // "dependencies" at the front by replacing the opening brace.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"truncated", kValidJSON.substr(0, kValidJSON.size() / 2), {}},
      {"not an object", "[1, 2]", {"array"}},
      {"a string", "\"manifest\"", {"string"}},
      {"bytes as text", Edit(R"("bytes": 1000)", R"("bytes": "1000")"), {"app.bytes"}},
      {"bytes above 64 bits", Edit(R"("bytes": 1000)", R"("bytes": 9223372036854775808)"), {"app.bytes"}},
      {"bytes far above", Edit(R"("bytes": 1000)", R"("bytes": 1e400)"), {}},
      {"port fraction", Edit(R"("port": 8080)", R"("port": 8080.5)"), {"dependencies[0].port"}},
      {"port as bool", Edit(R"("port": 8080)", R"("port": true)"), {"dependencies[0].port"}},
      {"schema as text", Edit(R"("schema": 1)", R"("schema": "1")"), {"schema"}},
      {"rollout as text", Edit(R"("channel": "beta",)", R"("channel": "beta", "rollout_percent": "50",)"),
       {"rollout_percent"}},
      {"rollout fraction", Edit(R"("channel": "beta",)", R"("channel": "beta", "rollout_percent": 50.5,)"),
       {"rollout_percent"}},
      {"kv negative", Edit(R"("kv_bytes_per_token": 65536)", R"("kv_bytes_per_token": -1)"),
       {"dependencies[1].kv_bytes_per_token"}},
      {"required as text", Edit(R"("required": true)", R"("required": "yes")"), {"dependencies[0].required"}},
      {"args not strings", Edit(R"("args": ["--version"])", R"("args": ["--version", 3])"), {"args[1]"}},
      {"check as text", Edit(R"("check": {"type": "file_sha256"})", R"("check": "file_sha256")"),
       {"dependencies[1].check"}},
      {"dependencies an object", Edit(R"("dependencies": [)", R"("x": [)").replace(0, 1, R"({"dependencies": {},)"),
       {"dependencies"}},
      {"dependency a number", Edit(R"("dependencies": [)", R"("dependencies": [7, )"), {"dependencies[0]"}},
      {"chat model entry wrong", Edit(R"("chat_models": [)", R"("chat_models": ["x", )"), {"chat_models[0]"}},
      {"memory engine args", Edit(R"("ctx_size": 8192)", R"("ctx_size": [8192])"), {"memory.engine_args.ctx_size"}},
      {"python runtime wrong", Edit(R"("path": "engines/llama/")", R"("python_runtime": 1, "path": "engines/llama/")"),
       {"python_runtime"}},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), {}},
      {"deep nesting in unknown key", "{\"x\": " + std::string(300, '[') + std::string(300, ']') + "}", {}},
      {"bad escape", R"({"product": "\uZZZZ"})", {}},
      {"NUL byte", std::string("{\"schema\": \0 1}", 15), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.doc);
    ASSERT_TRUE(p.err);
    EXPECT_EQ(p.err.message().rfind("manifest: ", 0), 0u) << p.err.message();
    for (const std::string& m : c.mentions) EXPECT_NE(p.err.message().find(m), std::string::npos) << p.err.message();
    EXPECT_EQ(p.manifest, Manifest{});
  }
}

TEST(Parse, HugeTextsAreKeptAsTheyAre) {
  // A 1 MiB id is kept whole. On failure only the first 200 characters of the message are printed.
  std::string id(1 << 20, 'x');
  Parsed p = Parse(Edit(R"("id": "qwen-small")", "\"id\": \"" + id + "\""));
  EXPECT_FALSE(p.err) << p.err.message().substr(0, 200);
  EXPECT_EQ(p.manifest.Dependencies[1].ID, id);
}

TEST(Dependency, PathOperations) {
  Dependency d;
  d.Path = "engines/llama/";
  // A trailing "/" makes the path a directory. Executable then joins Path with Binary, or with
  // "run" when Binary is empty.
  EXPECT_TRUE(d.IsDirectory());
  EXPECT_EQ(d.Executable(), "engines/llama/run");
  d.Binary = "bin/llama-server";
  EXPECT_EQ(d.Executable(), "engines/llama/bin/llama-server");
  d.Path = "tools/uv";
  EXPECT_FALSE(d.IsDirectory());
  // For a single-file path, Executable is the path itself. An empty path is not a directory.
  EXPECT_EQ(d.Executable(), "tools/uv");
  d.Path.clear();
  EXPECT_FALSE(d.IsDirectory());
}

TEST(Dependency, IsChatModel) {
  struct Case {
    std::string kind, path;
    bool want;
  };
  // The .gguf suffix matches in any letter case, and the path must not end in "/". Only kind
  // "model" qualifies, and a bare ".gguf" counts.
  for (const Case& c : std::vector<Case>{
           {"model", "models/a.gguf", true},
           {"model", "models/a.GGUF", true},
           {"model", "models/a.GgUf", true},
           {"model", "models/a.gguf.bin", false},
           {"model", "models/a.gguf/", false},
           {"model", "models.gguf/a", false},
           {"model", ".gguf", true},
           {"model", "models/a.ggu", false},
           {"engine", "models/a.gguf", false},
       }) {
    SCOPED_TRACE(c.kind + " " + c.path);
    Dependency d;
    d.Kind = c.kind;
    d.Path = c.path;
    EXPECT_EQ(d.IsChatModel(), c.want);
  }
}

TEST(Dependency, IsManagedSpeech) {
  EXPECT_TRUE(testing::ManagedSpeech().IsManagedSpeech());
  struct Case {
    const char* name;
    void (*mutate)(Dependency&);
  };
  // Each mutation breaks one condition of the managed-speech shape: the kind, an unrecognised or
  // doubled size, a hash in the path that no longer matches SHA256, or a path that does not start
  // at "models/whisper/".
  for (const Case& c : std::vector<Case>{
           {"engine", [](Dependency& d) { d.Kind = "engine"; }},
           {"large", [](Dependency& d) { d.Version = "large"; d.Path = "models/whisper/" + kSHA + "/large.bin"; }},
           {"double .en", [](Dependency& d) { d.Version = "small.en.en"; d.Path = "models/whisper/" + kSHA + "/small.en.en.bin"; }},
           {"other sha in path", [](Dependency& d) { d.SHA256 = std::string(64, 'b'); }},
           {"path prefix", [](Dependency& d) { d.Path = "x/" + d.Path; }},
       }) {
    SCOPED_TRACE(c.name);
    Dependency d = testing::ManagedSpeech();
    c.mutate(d);
    EXPECT_FALSE(d.IsManagedSpeech());
  }
  // The sizes accepted, each with a matching version and file name.
  for (std::string size : {"tiny", "base", "small", "medium", "tiny.en", "medium.en"}) {
    Dependency d = testing::ManagedSpeech();
    d.Version = size;
    d.Path = "models/whisper/" + kSHA + "/" + size + ".bin";
    EXPECT_TRUE(d.IsManagedSpeech()) << size;
  }
}

TEST(Dependency, ValidatePythonWithoutRuntimeIsFine) {
  Dependency d;
  // A dependency with no Python runtime passes, and so does the fixture's complete runtime.
  EXPECT_FALSE(d.ValidatePython());
  EXPECT_FALSE(testing::SpeechEngine().ValidatePython());
}

TEST(Channel, Names) {
  // The accepted names are 1 to 20 characters of lowercase ASCII letters, digits and hyphens,
  // starting with a letter or digit. The rejected ones break this through being empty, uppercase,
  // a leading hyphen, 21 characters, a space, a newline, a non-ASCII letter or an underscore.
  for (const char* ok : {"beta", "a", "0", "nightly-2", "a1234567890123456789"}) EXPECT_TRUE(ValidChannel(ok)) << ok;
  for (const char* bad : {"", "Beta", "-beta", "a12345678901234567890", "be ta", "beta\n", "bêta", "be_ta"}) {
    EXPECT_FALSE(ValidChannel(bad)) << bad;
  }
}

}  // namespace
}  // namespace velko::manifest
