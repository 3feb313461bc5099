#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixture.h"
#include "manifest/manifest.h"

namespace velko::manifest {
namespace {

using testing::kSHA;
using testing::kValidJSON;

Manifest Valid() {
  Parsed p = Parse(kValidJSON);
  EXPECT_FALSE(p.err) << p.err.message();
  return p.manifest;
}

struct Case {
  const char* name;
  std::function<void(Manifest&)> mutate;
  std::string want;  // "" means valid
};

Dependency& llama(Manifest& m) { return m.Dependencies[0]; }
Dependency& qwen(Manifest& m) { return m.Dependencies[1]; }

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = Valid();
    c.mutate(m);
    const Manifest before = m;
    core::Error err = m.Validate();
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(m, before);
  }
}

TEST(Validate, ManifestRules) {
  RunCases({
      {"valid", [](Manifest&) {}, ""},
      {"schema 2", [](Manifest& m) { m.Schema = 2; }, "manifest: unsupported schema 2 (this installer understands 1)"},
      {"schema 0", [](Manifest& m) { m.Schema = 0; }, "manifest: unsupported schema 0 (this installer understands 1)"},
      {"no product", [](Manifest& m) { m.Product.clear(); }, "manifest: missing product"},
      {"no version", [](Manifest& m) { m.Version.clear(); }, "manifest: missing version"},
      {"app url", [](Manifest& m) { m.App.URL.clear(); }, "manifest: app has no url"},
      {"app sha", [](Manifest& m) { m.App.SHA256.clear(); }, "manifest: app has no sha256"},
      {"velko bytes", [](Manifest& m) { m.Velko.Bytes = -1; }, "manifest: velko declares a negative byte size"},
      {"velko zero bytes and odd sha pass", [](Manifest& m) { m.Velko.Bytes = 0, m.Velko.SHA256 = "xyz"; }, ""},
      {"rollout 0", [](Manifest& m) { m.RolloutPercent = 0; }, ""},
      {"rollout 100", [](Manifest& m) { m.RolloutPercent = 100; }, ""},
      {"rollout 101", [](Manifest& m) { m.RolloutPercent = 101; },
       "manifest: rollout_percent must be between 0 and 100"},
      {"rollout -1", [](Manifest& m) { m.RolloutPercent = -1; }, "manifest: rollout_percent must be between 0 and 100"},
      {"channel empty", [](Manifest& m) { m.Channel.clear(); }, ""},
      {"channel 20 chars", [](Manifest& m) { m.Channel = "a1234567890123456789"; }, ""},
      {"channel 21 chars", [](Manifest& m) { m.Channel = "a12345678901234567890"; },
       "manifest: channel must be a short lower-case word"},
      {"channel capital", [](Manifest& m) { m.Channel = "Beta"; }, "manifest: channel must be a short lower-case word"},
      {"channel leading hyphen", [](Manifest& m) { m.Channel = "-beta"; },
       "manifest: channel must be a short lower-case word"},
      {"channel trailing newline", [](Manifest& m) { m.Channel = "beta\n"; },
       "manifest: channel must be a short lower-case word"},
      {"minimum_gb", [](Manifest& m) { m.Memory.MinimumGB = 0; }, "manifest: memory.minimum_gb must be positive"},
      {"ctx_size", [](Manifest& m) { m.Memory.EngineArgs.CtxSize = 0; },
       "manifest: memory.engine_args.ctx_size must be positive"},
      {"parallel", [](Manifest& m) { m.Memory.EngineArgs.Parallel = -3; },
       "manifest: memory.engine_args.parallel must be positive"},
      {"cache_ram", [](Manifest& m) { m.Memory.EngineArgs.CacheRAM = -1; },
       "manifest: memory.engine_args.cache_ram must not be negative"},
      {"no dependencies", [](Manifest& m) { m.Dependencies.clear(); }, "manifest: no dependencies"},
      {"nothing required", [](Manifest& m) { llama(m).Required = false; },
       "manifest: no required dependency; Mirevant would not start"},
  });
}

TEST(Validate, DependencyRules) {
  RunCases({
      {"no id", [](Manifest& m) { qwen(m).ID.clear(); }, "manifest: dependency without an id"},
      {"duplicate id", [](Manifest& m) { m.Dependencies[2].ID = "llama"; }, "manifest: duplicate dependency id llama"},
      {"kind", [](Manifest& m) { llama(m).Kind = "Engine"; }, "manifest: dependency llama has unknown kind \"Engine\""},
      {"kind quoted", [](Manifest& m) { llama(m).Kind = "a\"\n"; },
       "manifest: dependency llama has unknown kind \"a\\\"\\n\""},
      {"port on model", [](Manifest& m) { qwen(m).Port = 8080; },
       "manifest: dependency qwen-small has invalid engine port"},
      {"port too high", [](Manifest& m) { llama(m).Port = 65536; }, "manifest: dependency llama has invalid engine port"},
      {"port negative", [](Manifest& m) { llama(m).Port = -1; }, "manifest: dependency llama has invalid engine port"},
      {"port 65535", [](Manifest& m) { llama(m).Port = 65535; }, ""},
      {"engine port 0", [](Manifest& m) { llama(m).Port = 0; }, ""},
      {"install_on_update engine dir", [](Manifest& m) { llama(m).InstallOnUpdate = true; }, ""},
      {"install_on_update single file engine",
       [](Manifest& m) {
         llama(m).InstallOnUpdate = true;
         llama(m).Path = "engines/llama-server";
         llama(m).Binary.clear();
       },
       "manifest: dependency llama is not an installable server runtime"},
      {"install_on_update outside engines/",
       [](Manifest& m) {
         llama(m).InstallOnUpdate = true;
         llama(m).Path = "tools/llama/";
       },
       "manifest: dependency llama is not an installable server runtime"},
      {"install_on_update engine without port",
       [](Manifest& m) {
         llama(m).InstallOnUpdate = true;
         llama(m).Port = 0;
       },
       "manifest: dependency llama is not an installable server runtime"},
      {"install_on_update plain model", [](Manifest& m) { qwen(m).InstallOnUpdate = true; },
       "manifest: dependency qwen-small is not an installable server runtime"},
      {"managed speech", [](Manifest& m) { m.Dependencies.push_back(testing::ManagedSpeech()); }, ""},
      {"no path", [](Manifest& m) { qwen(m).Path.clear(); }, "manifest: dependency qwen-small has no path"},
      {"absolute path", [](Manifest& m) { qwen(m).Path = "/etc/passwd"; },
       "manifest: qwen-small path must be relative to the root"},
      {"home path", [](Manifest& m) { qwen(m).Path = "~/x.gguf"; },
       "manifest: qwen-small path must be relative to the root"},
      {"dotdot inside", [](Manifest& m) { qwen(m).Path = "a/../b"; }, "manifest: qwen-small path escapes the root"},
      {"dotdot alone", [](Manifest& m) { qwen(m).Path = ".."; }, "manifest: qwen-small path escapes the root"},
      {"dotdot directory", [](Manifest& m) { llama(m).Path = "engines/../"; }, "manifest: llama path escapes the root"},
      {"dotdot-like names pass", [](Manifest& m) { qwen(m).Path = "a/..b/.../c.."; }, ""},
      {"empty and dot elements pass", [](Manifest& m) { qwen(m).Path = "./models//x.gguf"; }, ""},
      {"NUL", [](Manifest& m) { qwen(m).Path = std::string("models/x\0y", 10); },
       "manifest: qwen-small path contains a NUL byte"},
      {"binary on a file",
       [](Manifest& m) {
         qwen(m).Binary = "run";
       },
       "manifest: dependency qwen-small names a binary but is a single file"},
      {"binary directory", [](Manifest& m) { llama(m).Binary = "bin/"; },
       "manifest: dependency llama binary must be a file, not a directory"},
      {"binary escapes", [](Manifest& m) { llama(m).Binary = "../../bin/sh"; },
       "manifest: llama binary path escapes the root"},
      {"binary absolute", [](Manifest& m) { llama(m).Binary = "/bin/sh"; },
       "manifest: llama binary path must be relative to the root"},
      {"dependency url", [](Manifest& m) { qwen(m).URL.clear(); }, "manifest: qwen-small has no url"},
      {"dependency sha", [](Manifest& m) { qwen(m).SHA256.clear(); }, "manifest: qwen-small has no sha256"},
      {"dependency bytes", [](Manifest& m) { qwen(m).Bytes = -5; },
       "manifest: qwen-small declares a negative byte size"},
      {"hash a directory", [](Manifest& m) { llama(m).Check = {"file_sha256", {}, ""}; },
       "manifest: llama cannot hash a directory"},
      {"version-check a directory",
       [](Manifest& m) {
         llama(m).Binary.clear();
         llama(m).Check.Args.clear();
       },
       "manifest: llama cannot version-check a directory without a binary"},
      {"no args", [](Manifest& m) { llama(m).Check.Args.clear(); }, "manifest: llama binary_version check has no args"},
      {"nothing to match", [](Manifest& m) { llama(m).Check.Contains.clear(); },
       "manifest: llama binary_version check has nothing to match"},
      {"single file version check", [](Manifest& m) { qwen(m).Check = {"binary_version", {"-v"}, "1"}; }, ""},
      {"unknown check", [](Manifest& m) { qwen(m).Check.Type = "FILE_EXISTS"; },
       "manifest: qwen-small has unknown check type \"FILE_EXISTS\""},
      {"empty check", [](Manifest& m) { qwen(m).Check.Type.clear(); },
       "manifest: qwen-small has unknown check type \"\""},
      {"without", [](Manifest& m) { qwen(m).Without.clear(); },
       "manifest: dependency qwen-small does not say what is lost without it"},
  });
}

TEST(Validate, NoDependencyGoesWhereTheInstallerOrAnotherDependencyDoes) {
  const auto at = [](std::string path) { return [path](Manifest& m) { qwen(m).Path = path; }; };
  const auto ours = [](const char* path, const char* place) {
    return fmt::format("manifest: dependency qwen-small path \"{}\" overlaps \"{}\", which the installer keeps for itself",
                       path, place);
  };
  RunCases({
      {"the installer's own copy", at("velko/updater"), ours("velko/updater", "velko")},
      {"the app", at("mirevant/Mirevant.app/Contents/MacOS/Mirevant"),
       ours("mirevant/Mirevant.app/Contents/MacOS/Mirevant", "mirevant")},
      {"case folded", at("Mirevant/x"), ours("Mirevant/x", "mirevant")},
      {"cleaned first", at("./velko.json"), ours("./velko.json", "velko.json")},
      {"the previous build", at("mirevant.previous/x"), ours("mirevant.previous/x", "mirevant.previous")},
      {"partial downloads", at(".partial/llama.part"), ours(".partial/llama.part", ".partial")},
      {"the root's lock", at(".velko.lock"), ours(".velko.lock", ".velko.lock")},
      {"where an exchange sets the app aside", at(".mirevant.exchange/x"),
       ours(".mirevant.exchange/x", ".mirevant.exchange")},
      {"a velko.json temporary", at(".velko-123.json"), ours(".velko-123.json", ".velko-123.json")},
      {"not a velko.json temporary", at(".velko-x.json"), ""},
      {"the root itself",
       [](Manifest& m) {
         qwen(m).Path = "./";
         qwen(m).Check.Type = "file_exists";
       },
       ours("./", "velko")},
      {"another row's directory", at("engines/llama/bin/llama-server"),
       "manifest: dependency qwen-small path \"engines/llama/bin/llama-server\" overlaps the path of dependency llama"},
      {"a directory holding another row", at("engines"),
       "manifest: dependency qwen-small path \"engines\" overlaps the path of dependency llama"},
      {"the same file twice",
       [](Manifest& m) { m.Dependencies[2].Path = "models/qwen-small.gguf"; },
       "manifest: dependency qwen-big path \"models/qwen-small.gguf\" overlaps the path of dependency qwen-small"},
      {"a runtime's engine directory",
       [](Manifest& m) {
         m.Dependencies.push_back(testing::SpeechEngine());
         m.Dependencies.back().Path = "engines/kokoro/server/";
         qwen(m).Path = "engines/kokoro/" + testing::kSHA + "/run";
       },
       "manifest: dependency kokoro path \"engines/kokoro/server/\" overlaps the path of dependency qwen-small"},
      {"neighbours by name only", at("mirevantish/model.gguf"), ""},
      {"a sibling of a row", at("engines/llama2/model.gguf"), ""},
  });
}

TEST(Validate, PythonRuntimeRules) {
  auto withSpeech = [](std::function<void(Dependency&)> f) {
    return [f](Manifest& m) {
      Dependency d = testing::SpeechEngine();
      f(d);
      m.Dependencies.push_back(d);
    };
  };
  const std::string invalid = "manifest: invalid Python runtime kokoro";
  RunCases({
      {"valid runtime", withSpeech([](Dependency&) {}), ""},
      {"not on update", withSpeech([](Dependency& d) { d.InstallOnUpdate = false; }), invalid},
      {"tool", withSpeech([](Dependency& d) { d.Kind = "tool"; d.Port = 0; d.InstallOnUpdate = false; }),
       "manifest: invalid Python runtime kokoro"},
      {"binary", withSpeech([](Dependency& d) { d.Binary = "bin/run"; }), invalid},
      {"python 3.11", withSpeech([](Dependency& d) { d.Python->Version = "3.11.9"; }), invalid},
      {"python 3.12.", withSpeech([](Dependency& d) { d.Python->Version = "3.12."; }), invalid},
      {"python 3.12.1a", withSpeech([](Dependency& d) { d.Python->Version = "3.12.1a"; }), invalid},
      {"python long patch", withSpeech([](Dependency& d) { d.Python->Version = "3.12." + std::string(100000, '7'); }),
       ""},
      {"project", withSpeech([](Dependency& d) { d.Python->Project = "Kokoro-FastAPI-1.2"; }), invalid},
      {"project suffix", withSpeech([](Dependency& d) { d.Python->Project = "Kokoro-FastAPI-1.2.3x"; }), invalid},
      {"uv placeholder", withSpeech([](Dependency& d) { d.Python->UV.URL = "https://dl.example/TODO-release"; }),
       "manifest: kokoro Python runtime has no release yet (still TODO-release)"},
      {"model size zero", withSpeech([](Dependency& d) { d.Python->Model.Bytes = 0; }),
       "manifest: kokoro Python runtime must declare a positive byte size"},
      {"dictionary sha", withSpeech([](Dependency& d) { d.Python->JapaneseDictionary.SHA256 = "abc"; }),
       "manifest: kokoro Python runtime sha256 must be 64 hex characters"},
      // D6 before D7, D7 before the path rules.
      {"runtime before artifacts",
       withSpeech([](Dependency& d) {
         d.Binary = "x";
         d.Python->UV.Bytes = 0;
       }),
       invalid},
      {"artifacts before path",
       withSpeech([](Dependency& d) {
         d.Python->UV.Bytes = 0;
         d.Path = "engines/../kokoro/";
       }),
       "manifest: kokoro Python runtime must declare a positive byte size"},
  });
}

TEST(Validate, URLRules) {
  auto appURL = [](std::string url) { return [url](Manifest& m) { m.App.URL = url; }; };
  RunCases({
      {"https", appURL("https://dl.example:8443/a.zip"), ""},
      {"upper-case scheme", appURL("HTTPS://dl.example/a.zip"), ""},
      {"http loopback v4", appURL("http://127.0.0.1:8080/a.zip"), ""},
      {"http localhost", appURL("http://localhost/a.zip"), ""},
      {"http loopback v6", appURL("http://[::1]:9000/a.zip"), ""},
      {"http elsewhere", appURL("http://dl.example/a.zip"), "manifest: app uses http against a non-loopback host"},
      {"http upper-case localhost", appURL("http://LOCALHOST/a.zip"),
       "manifest: app uses http against a non-loopback host"},
      {"http other loopback address", appURL("http://127.0.0.2/a.zip"),
       "manifest: app uses http against a non-loopback host"},
      {"http lookalike", appURL("http://localhost.dl.example/a.zip"),
       "manifest: app uses http against a non-loopback host"},
      {"ftp", appURL("ftp://dl.example/a.zip"), "manifest: app uses unsupported url scheme \"ftp\""},
      {"file", appURL("file:///etc/passwd"), "manifest: app uses unsupported url scheme \"file\""},
      {"no scheme", appURL("dl.example/a.zip"), "manifest: app uses unsupported url scheme \"\""},
      {"unparsable", appURL("https://dl.example:port/a.zip"),
       "manifest: app has an unparsable url: parse \"https://dl.example:port/a.zip\": invalid port \":port\" after "
       "host"},
      {"control character", [](Manifest& m) { m.Velko.URL = "https://dl.example/\n"; },
       "manifest: velko has an unparsable url: parse \"https://dl.example/\\n\": net/url: invalid control character "
       "in URL"},
      {"placeholder skips the url rules", appURL("http://dl.example/TODO-release"), ""},
      {"dependency url", [](Manifest& m) { qwen(m).URL = "http://dl.example/q.gguf"; },
       "manifest: qwen-small uses http against a non-loopback host"},
  });
}

TEST(Validate, UnparsableURLWrapsTheParserError) {
  Manifest m = Valid();
  m.App.URL = "https://[::1/a";
  core::Error err = m.Validate();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.cause());
  EXPECT_EQ(err.message(), "manifest: app has an unparsable url: " + err.cause().message());
}

TEST(Validate, FirstFailureWins) {
  RunCases({
      {"schema before everything",
       [](Manifest& m) {
         m.Schema = 3;
         m.Product.clear();
         m.Dependencies.clear();
       },
       "manifest: unsupported schema 3 (this installer understands 1)"},
      {"app before velko",
       [](Manifest& m) {
         m.App.SHA256.clear();
         m.Velko.URL.clear();
       },
       "manifest: app has no sha256"},
      {"artifact url before sha",
       [](Manifest& m) {
         m.App.SHA256.clear();
         m.App.URL.clear();
       },
       "manifest: app has no url"},
      {"manifest rules before dependencies",
       [](Manifest& m) {
         m.Memory.EngineArgs.CacheRAM = -1;
         llama(m).ID.clear();
       },
       "manifest: memory.engine_args.cache_ram must not be negative"},
      {"dependencies in order",
       [](Manifest& m) {
         llama(m).Without.clear();
         qwen(m).ID.clear();
       },
       "manifest: dependency llama does not say what is lost without it"},
      {"dependency rules before the required rule",
       [](Manifest& m) {
         llama(m).Required = false;
         m.Dependencies[2].Without.clear();
       },
       "manifest: dependency qwen-big does not say what is lost without it"},
      {"kind before port", [](Manifest& m) { qwen(m).Kind = "x", qwen(m).Port = 1; },
       "manifest: dependency qwen-small has unknown kind \"x\""},
      {"path before binary and artifact",
       [](Manifest& m) {
         llama(m).Path = "/abs/";
         llama(m).Binary = "../x";
         llama(m).URL.clear();
       },
       "manifest: llama path must be relative to the root"},
      {"binary before artifact",
       [](Manifest& m) {
         llama(m).Binary = "/x";
         llama(m).URL.clear();
       },
       "manifest: llama binary path must be relative to the root"},
      {"artifact before check",
       [](Manifest& m) {
         qwen(m).Bytes = -1;
         qwen(m).Check.Type = "x";
       },
       "manifest: qwen-small declares a negative byte size"},
      {"check before without",
       [](Manifest& m) {
         qwen(m).Check.Type = "x";
         qwen(m).Without.clear();
       },
       "manifest: qwen-small has unknown check type \"x\""},
      {"escape before NUL", [](Manifest& m) { qwen(m).Path = std::string("../\0", 4); },
       "manifest: qwen-small path escapes the root"},
  });
}

}  // namespace
}  // namespace velko::manifest
