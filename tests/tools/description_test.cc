// The strict reading of a release description: the manifest's own fields,
// every mistake named by its place, in the maker's words.
#include <gtest/gtest.h>

#include <string>

#include "manifest/manifest.h"
#include "publish/publish.h"

namespace velko::tools {
namespace {

// Sixty-four hex characters, the length of a SHA-256 digest written in hex.
const std::string kSHA(64, 'c');

// A complete description that reads without error; each failing case below changes one piece of
// it. One download is given by url, sha256 and bytes instead of a file, and the optional chat
// model sits in its own list.
const std::string kDescription = R"({
  "schema": 1, "product": "mirevant", "version": "1.0.0", "channel": "beta",
  "app": {"file": "build/Mirevant.zip"},
  "velko": {"url": "https://cdn.example/Velko.zip", "sha256": ")" + kSHA + R"(", "bytes": 14},
  "dependencies": [
    {"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080, "file": "build/llama.tar.gz",
     "path": "engines/llama/", "check": {"type": "binary_version", "args": ["--version"], "contains": "b1"},
     "without": "Mirevant cannot answer."},
    {"id": "chat", "kind": "model", "required": true, "version": "1", "file": "build/chat.gguf", "label": "Chat",
     "level": "base", "path": "models/chat/base.gguf", "check": {"type": "file_sha256"}, "without": "No chat."}
  ],
  "chat_models": [
    {"id": "big", "kind": "model", "required": false, "version": "1", "file": "build/big.gguf",
     "path": "models/chat/big.gguf", "check": {"type": "file_exists"}, "without": "No big chat."}
  ],
  "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 4096, "parallel": 1, "cache_ram": 0}},
  "rollout_percent": null
})";

// Replaces only the first occurrence of from. When from is not there the test fails and the text
// comes back unchanged, so a mistyped case cannot quietly test the valid description.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReadDescription, GivesTheManifestAndTheFileOfEachDownload) {
  auto r = ReadDescription(kDescription);
  ASSERT_TRUE(r) << r.error().message();
  const manifest::Manifest& m = r->Manifest;
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.Channel, "beta");
  EXPECT_FALSE(m.RolloutPercent.has_value());
  ASSERT_EQ(m.Dependencies.size(), 2u);
  EXPECT_EQ(m.Dependencies[0].Check.Args, std::vector<std::string>{"--version"});
  ASSERT_EQ(m.ChatModels.size(), 1u) << "chat models stay where the maker put them";
  // A download hosted elsewhere is taken as written; the others name files.
  EXPECT_EQ(m.Velko, (manifest::Artifact{"https://cdn.example/Velko.zip", kSHA, 14}));
  // Only downloads given by "file" appear, keyed by their place in the description; the one given
  // by url has no entry.
  EXPECT_EQ(r->Files, (std::map<std::string, std::string>{{"app", "build/Mirevant.zip"},
                                                         {"dependencies[0]", "build/llama.tar.gz"},
                                                         {"dependencies[1]", "build/chat.gguf"},
                                                         {"chat_models[0]", "build/big.gguf"}}));
}

// Wrong kinds of value, missing fields, misspelt names and broken JSON each give a message that
// starts with the path of the fault, such as dependencies[1].check.type.
TEST(ReadDescription, NamesEachMistakeByItsPlace) {
  const std::string p = "release description: ";
  // Each pair is a one-edit variant of kDescription and the start of the message it must give. The
  // first "\"required\": true" is in dependencies[0], and "\"base\"" appears only as a level. A
  // name close to none of the fields gets the whole field list instead of a suggestion.
  const std::pair<std::string, std::string> cases[] = {
      {replaced(kDescription, "\"required\": true", "\"requried\": true"),
       p + "dependencies[0].requried: unknown field; did you mean \"required\"?"},
      {replaced(kDescription, "\"channel\": \"beta\"", "\"zzz\": 1"),
       p + "zzz: unknown field; the fields here are schema, product, version, app, velko, updater, dependencies, "
           "chat_models, memory, channel, rollout_percent, min_version, velko_min_version"},
      {replaced(kDescription, "{\"file\": \"build/Mirevant.zip\"}", "{\"fiel\": \"build/Mirevant.zip\"}"),
       p + "app.fiel: unknown field; did you mean \"file\"?"},
      {replaced(kDescription, "\"base\"", "\"bsae\""),
       p + "dependencies[1].level: \"bsae\" is not a level (fast, base, smart); did you mean \"base\"?"},
      {replaced(kDescription, "\"file_sha256\"", "\"sha\""),
       p + "dependencies[1].check.type: \"sha\" is not a check type (file_exists, file_sha256, binary_version)"},
      {replaced(kDescription, "\"required\": true, ", ""), p + "dependencies[0].required: missing (true or false)"},
      {replaced(kDescription, "\"without\": \"No chat.\"", "\"without\": null"),
       p + "dependencies[1].without: must be text"},
      {replaced(kDescription, "\"schema\": 1", "\"schema\": 1.0"), p + "schema: must be a whole number"},
      {replaced(kDescription, "\"port\": 8080", "\"port\": \"8080\""), p + "dependencies[0].port: must be a whole number"},
      {replaced(kDescription, "\"bytes\": 14", "\"bytes\": -14"), p + "velko.bytes: must be a whole number, 0 or more"},
      {replaced(kDescription, "\"rollout_percent\": null", "\"rollout_percent\": \"half\""),
       p + "rollout_percent: must be a whole number from 0 to 100, or null"},
      {replaced(kDescription, "{\"file\": \"build/Mirevant.zip\"}", "\"Mirevant.zip\""), p + "app: must be an object"},
      {replaced(kDescription, "\"chat_models\": [", "\"chat_models\": [7, "), p + "chat_models: must be a list of objects"},
      {replaced(kDescription, "[\"--version\"]", "[\"--version\", 2]"),
       p + "dependencies[0].check.args: must be a list of texts"},
      {replaced(kDescription, "{\"file\": \"build/Mirevant.zip\"}",
                "{\"file\": \"build/Mirevant.zip\", \"bytes\": 1}"),
       p + "app: names its \"file\" and its \"bytes\" both; a download is one or the other"},
      {replaced(kDescription, "\"bytes\": 14", "\"size\": 14"),
       p + "velko.size: unknown field; the fields here are file, url, sha256, bytes"},
      {replaced(kDescription, ", \"bytes\": 14", ""),
       p + "velko: names no \"file\" (or, for a file hosted elsewhere, its \"url\", \"sha256\" and \"bytes\")"},
      {replaced(kDescription, "\"version\": \"1.0.0\"", "\"version\": \"1.0\""),
       p + "version: \"1.0\" does not follow the installer's version rule"},
      {replaced(kDescription, "\"channel\": \"beta\"", "\"channel\": \"Beta\""),
       p + "channel: \"Beta\" is not a channel name"},
      {replaced(kDescription, "\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"),
       p + "the field \"schema\" appears twice in one object; the installer would keep only one"},
      {replaced(kDescription, "\"cache_ram\": 0}", "\"cache_ram\": 0,}"), p + "not valid JSON at line 16, column 95: syntax error while parsing object key"},
      {kDescription + "\n{}", p + "not valid JSON at line 19, column 1: syntax error"},
      {"[" + kDescription + "]", p + "not a JSON object"},
      {std::string(300, '['), p + "not valid JSON: nesting deeper than 256 levels"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(want);
    auto r = ReadDescription(text);
    // ASSERT_FALSE ends the loop at the first case that reads without error.
    ASSERT_FALSE(r);
    // rfind(want, 0) == 0 holds only when the message starts with want, so more text may follow
    // it.
    EXPECT_EQ(r.error().message().rfind(want, 0), 0u) << r.error().message();
  }
}

}  // namespace
}  // namespace velko::tools
