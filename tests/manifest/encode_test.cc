// The encoder writes what the decoder reads: the two walk one field list,
// so a manifest survives the trip through its bytes unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/sha256.h"
#include "fixture.h"
#include "manifest/manifest.h"

namespace velko::manifest {
namespace {

using testing::kSHA;
using testing::kValidJSON;

// Every kind of field set, optional ones among them: a runtime, an updater,
// a zero rollout (present, unlike an absent one), texts the writer escapes.
Manifest Rich() {
  Parsed p = Parse(kValidJSON);
  EXPECT_FALSE(p.err) << p.err.message();
  Manifest m = p.manifest;
  m.Dependencies.push_back(testing::SpeechEngine());
  m.Dependencies.push_back(testing::ManagedSpeech());
  UpdaterBuild& u = m.Updater.emplace();
  u.URL = "https://dl.example/velko-installer";
  u.SHA256 = std::string(64, 'B');
  u.Bytes = 77;
  u.Version = "0.9.3";
  m.RolloutPercent = 0;
  m.Dependencies[1].Label = "Small <fast> & \"quick\" \u00e9\u2028";
  m.Dependencies[0].Check.Args = {"--version", "--json"};
  return m;
}

TEST(Encode, ParsingTheEncodingGivesTheManifestBack) {
  const Manifest m = Rich();
  ASSERT_FALSE(m.Validate()) << m.Validate().message();
  const std::string text = Encode(m);
  Parsed back = Parse(text);
  ASSERT_FALSE(back.err) << back.err.message() << "\n" << text;
  EXPECT_TRUE(back.manifest == m) << text;

  // Fields left at their zero value come back as they went.
  Manifest bare;
  Parsed empty = Parse(Encode(bare));
  EXPECT_TRUE(empty.manifest == bare) << Encode(bare);
}

TEST(Encode, IsStableOverADocumentAndItsOwnOutput) {
  const std::string once = Encode(Parse(kValidJSON).manifest);
  const std::string twice = Encode(Parse(once).manifest);
  EXPECT_EQ(once, twice);
  EXPECT_EQ(Encode(Rich()), Encode(Rich())) << "the same value gives the same bytes";
}

// The document's form: declaration order (a download's fields first),
// optional fields left out when empty and written when set, the rest
// always, two-space indent, one final newline.
TEST(Encode, WritesFieldsInDeclarationOrderAndLeavesOutEmptyOptionalOnes) {
  Manifest m;
  m.Schema = 1;
  m.Product = "mirevant";
  m.Version = "2.0.0";
  m.App = {"https://dl.example/a.zip", "ab", 1};
  m.Velko = {"https://dl.example/v.zip", "cd", 2};
  Dependency d;
  d.URL = "https://dl.example/t";
  d.SHA256 = "ef";
  d.Bytes = 3;
  d.ID = "t";
  d.Kind = "tool";
  d.Version = "1";
  d.Path = "tools/t";
  d.Check.Type = "file_exists";
  d.Without = "w";
  m.Dependencies = {d};
  m.Memory = {8, {4096, 1, 0}};
  m.RolloutPercent = 0;
  EXPECT_EQ(Encode(m), R"({
  "schema": 1,
  "product": "mirevant",
  "version": "2.0.0",
  "app": {
    "url": "https://dl.example/a.zip",
    "sha256": "ab",
    "bytes": 1
  },
  "velko": {
    "url": "https://dl.example/v.zip",
    "sha256": "cd",
    "bytes": 2
  },
  "dependencies": [
    {
      "url": "https://dl.example/t",
      "sha256": "ef",
      "bytes": 3,
      "id": "t",
      "kind": "tool",
      "required": false,
      "version": "1",
      "path": "tools/t",
      "check": {
        "type": "file_exists"
      },
      "without": "w"
    }
  ],
  "memory": {
    "minimum_gb": 8,
    "engine_args": {
      "ctx_size": 4096,
      "parallel": 1,
      "cache_ram": 0
    }
  },
  "rollout_percent": 0
}
)");
}

// The runtime directory's name hashes this form, so it is pinned byte for
// byte: members in their order, each download as url, sha256, bytes, no
// white space, "<", ">" and "&" escaped.
TEST(Encode, PythonRuntimeCompactFormNamesTheRuntimeDirectory) {
  PythonRuntime p = *testing::SpeechEngine().Python;
  p.Project = "Kokoro-FastAPI-0.2.4<&>";
  const std::string a = R"({"url":"https://dl.example/part","sha256":")" + kSHA + R"(","bytes":42})";
  EXPECT_EQ(EncodeCompact(p), R"({"uv":)" + a + R"(,"version":"3.12.7","project":"Kokoro-FastAPI-0.2.4\u003c\u0026\u003e",)" +
                                  R"("model":)" + a + R"(,"model_config":)" + a + R"(,"japanese_wheel":)" + a +
                                  R"(,"japanese_dictionary":)" + a + "}");
}

TEST(ForEachDownload, NamesEveryDownloadByItsPlaceInTheDocument) {
  Manifest m = Rich();
  m.ChatModels.push_back(m.Dependencies[2]);
  std::vector<std::string> places;
  ForEachDownload(m, [&](const std::string& at, Artifact& a) {
    places.push_back(at);
    a.Bytes = 1;
  });
  EXPECT_EQ(places, (std::vector<std::string>{
                        "app", "velko", "updater", "dependencies[0]", "dependencies[1]", "dependencies[2]",
                        "dependencies[3]", "dependencies[3].python_runtime.uv", "dependencies[3].python_runtime.model",
                        "dependencies[3].python_runtime.model_config", "dependencies[3].python_runtime.japanese_wheel",
                        "dependencies[3].python_runtime.japanese_dictionary", "dependencies[4]", "chat_models[0]"}));
  // The artifacts handed out are the manifest's own.
  EXPECT_EQ(m.App.Bytes, 1);
  EXPECT_EQ(m.Dependencies[3].Python->JapaneseDictionary.Bytes, 1);
  EXPECT_EQ(m.ChatModels[0].Bytes, 1);
}

}  // namespace
}  // namespace velko::manifest
