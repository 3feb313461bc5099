/*
 * Tests the configuration model's three entry points. Validate checks its rules in a fixed order
 * and reports only the first one broken. Encode validates and then writes a deterministic indented
 * JSON form that leaves out empty optional members. Decode reads the first JSON value strictly,
 * refusing unknown keys at any depth, and still validates what it read. A single fully valid
 * configuration is the base, and each case changes one field, so a failure points at one rule;
 * Encode and Decode are also checked together by a byte-for-byte round trip.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velko::config {
namespace {

// A configuration that passes every rule; each case below breaks one.
Config validConfig() {
  // Schema 1 is accepted; 0, 2 and 3 are refused below.
  Config c;
  c.Schema = 1;
  c.Root = "/Users/ada/Library/Application Support/Velko";
  // App path then version; the app path must be relative to Root and stay inside it.
  c.Mirevant = {"mirevant/Mirevant.app", "1.4.0"};
  // The launcher is optional and may be absolute, but then it must name an .app bundle.
  c.Velko = config::Velko{"/Applications/Velko.app", "1.4.0"};
  // Fields in order are binary, port, args and installed; absent args and installed are left out
  // of the encoded file.
  c.Engines["voicevox"] = Engine{"engines/voicevox/run", 50021, std::nullopt, true};
  // Args are context size, parallel and cache RAM, the order used in Validate's messages.
  c.Engines["llama"] = Engine{"engines/llama/run", 8080, EngineArgs{32768, 1, 0}, std::nullopt};
  c.Models.Chat = "models/chat-base.gguf";
  c.Models.Speech = "models/speech.vvm";
  // Each entry is id, path, label, level, base and KV bytes per token; the second label carries <,
  // > and & so the encoding test can check how they are escaped.
  c.Models.Catalog = {
      ChatModel{"chat-fast", "models/chat-fast.gguf", "Fast", "fast", false, 0},
      ChatModel{"chat-base", "models/chat-base.gguf", "Base <default> & co", "", true, 98304},
  };
  c.Slots = "slots";
  c.Logs = "logs";
  // Offline flag, server and save_login; a signed-in account needs a server, and an offline one
  // must have none.
  c.Account = {false, "https://account.velko.example", true};
  c.Update = config::Update{"beta"};
  return c;
}

TEST(ValidateTest, AcceptsAValidConfiguration) {
  // Validate returns an error that tests false when every rule holds.
  EXPECT_FALSE(Validate(validConfig()));
}

TEST(ValidateTest, ReportsEachBrokenRule) {
  struct Case {
    const char* name;
    std::function<void(Config&)> breakIt;
    std::string want;
  };
  // The messages show the rules. Root must be absolute, and mirevant.app must be relative, with a
  // leading ~ counting as not relative. Ports outside 1 to 65535 are refused, and port 0 is
  // refused for llama but accepted for whisper further down. Context size and parallel must be
  // positive, and cache RAM must not be negative.
  const std::vector<Case> cases = {
      {"schema", [](Config& c) { c.Schema = 2; }, "config: unsupported schema 2"},
      {"empty root", [](Config& c) { c.Root = ""; }, "config: root must be an absolute path"},
      {"relative root", [](Config& c) { c.Root = "Velko"; }, "config: root must be an absolute path"},
      {"mirevant without version", [](Config& c) { c.Mirevant.Version = ""; },
       "config: mirevant needs both an app path and a version"},
      {"mirevant without app", [](Config& c) { c.Mirevant.App = ""; },
       "config: mirevant needs both an app path and a version"},
      {"absolute mirevant app", [](Config& c) { c.Mirevant.App = "/Applications/Mirevant.app"; },
       "config: mirevant.app must be relative to the root"},
      {"home mirevant app", [](Config& c) { c.Mirevant.App = "~/Mirevant.app"; },
       "config: mirevant.app must be relative to the root"},
      {"velko without version", [](Config& c) { c.Velko->Version = ""; },
       "config: velko needs both an app path and a version"},
      {"velko relative escaping", [](Config& c) { c.Velko->App = "velko/../../Velko.app"; },
       "config: velko.app escapes the root"},
      {"velko absolute not a bundle", [](Config& c) { c.Velko->App = "/Applications/Velko"; },
       "config: velko.app must name an .app bundle"},
      {"no engines", [](Config& c) { c.Engines.clear(); },
       "config: no engines; Mirevant would have nothing to start"},
      {"empty binary", [](Config& c) { c.Engines["llama"].Binary = ""; },
       "config: engines.llama.binary is empty"},
      {"llama without port", [](Config& c) { c.Engines["llama"].Port = 0; },
       "config: engines.llama.port 0 is out of range"},
      {"port too large", [](Config& c) { c.Engines["whisper"] = Engine{"engines/whisper/run", 65536, {}, {}}; },
       "config: engines.whisper.port 65536 is out of range"},
      {"negative port", [](Config& c) { c.Engines["whisper"] = Engine{"engines/whisper/run", -1, {}, {}}; },
       "config: engines.whisper.port -1 is out of range"},
      {"parallel 0", [](Config& c) { c.Engines["llama"].Args = EngineArgs{8192, 0, 0}; },
       "config: engines.llama.args are not usable: {CtxSize:8192 Parallel:0 CacheRAM:0}"},
      {"ctx_size 0", [](Config& c) { c.Engines["llama"].Args = EngineArgs{0, 1, 0}; },
       "config: engines.llama.args are not usable: {CtxSize:0 Parallel:1 CacheRAM:0}"},
      {"negative cache_ram", [](Config& c) { c.Engines["llama"].Args = EngineArgs{4096, 2, -1}; },
       "config: engines.llama.args are not usable: {CtxSize:4096 Parallel:2 CacheRAM:-1}"},
      {"chat escapes", [](Config& c) { c.Models.Chat = "../x.gguf"; }, "config: models.chat escapes the root"},
      {"chat empty", [](Config& c) { c.Models.Chat = ""; }, "config: models.chat is empty"},
      {"speech escapes", [](Config& c) { c.Models.Speech = "models/../../s.vvm"; },
       "config: models.speech escapes the root"},
      {"slots absolute", [](Config& c) { c.Slots = "/tmp/slots"; }, "config: slots must be relative to the root"},
      {"logs empty", [](Config& c) { c.Logs = ""; }, "config: logs is empty"},
      {"offline with server", [](Config& c) { c.Account.Offline = true; },
       "config: an offline account must not carry a server address"},
      {"signed in without server", [](Config& c) { c.Account.Server = ""; },
       "config: a signed-in account needs its server address"},
  };
  // Each case starts from a fresh valid copy, so exactly one rule is broken.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.breakIt(c);
    core::Error err = Validate(c);
    // The whole text is compared; an empty message means no error, which the lenient test relies
    // on.
    EXPECT_EQ(err.message(), tc.want);
  }
}

TEST(ValidateTest, AcceptsTheLenientCases) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
  };
  // Dot elements, doubled slashes and dots inside a name are not escapes; only a .. element
  // climbing above the root is. An absent launcher, an absent speech model and an offline account
  // without server or save_login are all allowed.
  const std::vector<Case> cases = {
      {"dot elements and repeated slashes", [](Config& c) { c.Models.Chat = "models/./x.gguf"; }},
      {"double slash", [](Config& c) { c.Slots = "a//slots"; }},
      {"dots inside a name", [](Config& c) { c.Logs = "logs..old"; }},
      {"engine without default port and no port", [](Config& c) { c.Engines["whisper"] = Engine{"engines/whisper/run", 0, {}, {}}; }},
      {"relative launcher", [](Config& c) { c.Velko->App = "velko/Velko.app"; }},
      {"no launcher", [](Config& c) { c.Velko.reset(); }},
      {"no speech model", [](Config& c) { c.Models.Speech = ""; }},
      {"offline without server", [](Config& c) { c.Account = {true, "", std::nullopt}; }},
      {"zero cache_ram", [](Config& c) { c.Engines["llama"].Args = EngineArgs{1, 1, 0}; }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Config c = validConfig();
    tc.change(c);
    EXPECT_EQ(Validate(c).message(), "");
  }
}

TEST(ValidateTest, ReportsTheFirstRuleInOrder) {
  // Each step breaks one more rule that comes earlier than the last one;
  // the reported message must always be the earliest broken rule.
  Config c = validConfig();
  c.Account.Server = "";
  EXPECT_EQ(Validate(c).message(), "config: a signed-in account needs its server address");
  c.Logs = "";
  EXPECT_EQ(Validate(c).message(), "config: logs is empty");
  c.Slots = "";
  EXPECT_EQ(Validate(c).message(), "config: slots is empty");
  c.Models.Speech = "/s";
  EXPECT_EQ(Validate(c).message(), "config: models.speech must be relative to the root");
  c.Models.Chat = "";
  EXPECT_EQ(Validate(c).message(), "config: models.chat is empty");
  c.Engines["llama"].Port = 0;
  EXPECT_EQ(Validate(c).message(), "config: engines.llama.port 0 is out of range");
  // Within one engine the binary is checked before the port, so .. now wins over port 0.
  c.Engines["llama"].Binary = "..";
  EXPECT_EQ(Validate(c).message(), "config: engines.llama.binary escapes the root");
  // Clearing all engines removes the llama rules along with them.
  c.Engines.clear();
  EXPECT_EQ(Validate(c).message(), "config: no engines; Mirevant would have nothing to start");
  c.Velko->App = "/x";
  EXPECT_EQ(Validate(c).message(), "config: velko.app must name an .app bundle");
  c.Mirevant.App = "..";
  EXPECT_EQ(Validate(c).message(), "config: mirevant.app escapes the root");
  c.Mirevant.Version = "";
  EXPECT_EQ(Validate(c).message(), "config: mirevant needs both an app path and a version");
  c.Root = "";
  EXPECT_EQ(Validate(c).message(), "config: root must be an absolute path");
  // Schema is the first check, and 0 is refused like any value other than 1.
  c.Schema = 0;
  EXPECT_EQ(Validate(c).message(), "config: unsupported schema 0");
}

TEST(EncodeTest, WritesTheFullFormat) {
  // Encode validates first and returns either the text or the validation error.
  auto out = Encode(validConfig());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const std::string want = R"({
  "schema": 1,
  "root": "/Users/ada/Library/Application Support/Velko",
  "mirevant": {
    "app": "mirevant/Mirevant.app",
    "version": "1.4.0"
  },
  "velko": {
    "app": "/Applications/Velko.app",
    "version": "1.4.0"
  },
  "engines": {
    "llama": {
      "binary": "engines/llama/run",
      "port": 8080,
      "args": {
        "ctx_size": 32768,
        "parallel": 1,
        "cache_ram": 0
      }
    },
    "voicevox": {
      "binary": "engines/voicevox/run",
      "port": 50021,
      "installed": true
    }
  },
  "models": {
    "chat": "models/chat-base.gguf",
    "speech": "models/speech.vvm",
    "catalog": [
      {
        "id": "chat-fast",
        "path": "models/chat-fast.gguf",
        "label": "Fast",
        "level": "fast"
      },
      {
        "id": "chat-base",
        "path": "models/chat-base.gguf",
        "label": "Base \u003cdefault\u003e \u0026 co",
        "base": true,
        "kv_bytes_per_token": 98304
      }
    ]
  },
  "slots": "slots",
  "logs": "logs",
  "account": {
    "offline": false,
    "server": "https://account.velko.example",
    "save_login": true
  },
  "update": {
    "channel": "beta"
  }
}
)";
  EXPECT_EQ(*out, want);
}

TEST(EncodeTest, LeavesOutEmptyOptionalMembers) {
  Config c = validConfig();
  c.Velko.reset();
  c.Update.reset();
  c.Models.Speech.clear();
  c.Models.Catalog.clear();
  // Offline with no server and no save_login: server is still written as an empty string, while
  // save_login is left out.
  c.Account = {true, "", std::nullopt};
  // A zero port is omitted, but installed is written whenever it holds a value, even false.
  c.Engines = {{"llama", Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt}},
               {"whisper", Engine{"engines/whisper/run", 0, std::nullopt, false}}};
  auto out = Encode(c);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Velko, update, the speech model and the empty catalog are left out entirely.
  EXPECT_EQ(*out, R"({
  "schema": 1,
  "root": "/Users/ada/Library/Application Support/Velko",
  "mirevant": {
    "app": "mirevant/Mirevant.app",
    "version": "1.4.0"
  },
  "engines": {
    "llama": {
      "binary": "engines/llama/run",
      "port": 8080
    },
    "whisper": {
      "binary": "engines/whisper/run",
      "installed": false
    }
  },
  "models": {
    "chat": "models/chat-base.gguf"
  },
  "slots": "slots",
  "logs": "logs",
  "account": {
    "offline": true,
    "server": ""
  }
}
)");
}

TEST(EncodeTest, IsDeterministicAndSortsEngines) {
  Config a = validConfig();
  Config b = validConfig();
  // Same engines, inserted in the other order.
  b.Engines.clear();
  b.Engines["zeta"] = Engine{"engines/zeta/run", 0, std::nullopt, std::nullopt};
  b.Engines["llama"] = a.Engines["llama"];
  b.Engines["voicevox"] = a.Engines["voicevox"];
  // zeta is added to a last, so a and b hold equal maps built in different orders.
  a.Engines["zeta"] = b.Engines["zeta"];
  auto first = Encode(a);
  auto second = Encode(a);
  auto other = Encode(b);
  ASSERT_TRUE(first && second && other);
  // Two encodings of one value, and of an equal value built differently, match byte for byte.
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(*first, *other);
  size_t llama = first->find("\"llama\"");
  size_t voicevox = first->find("\"voicevox\"");
  size_t zeta = first->find("\"zeta\"");
  // Engine names appear in ascending order in the output.
  EXPECT_LT(llama, voicevox);
  EXPECT_LT(voicevox, zeta);
}

TEST(EncodeTest, RefusesAnInvalidConfiguration) {
  Config c = validConfig();
  c.Schema = 3;
  auto out = Encode(c);
  // An invalid configuration produces no text, only the Validate message.
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "config: unsupported schema 3");
}

TEST(DecodeTest, RoundTripsTheEncodedFile) {
  auto bytes = Encode(validConfig());
  ASSERT_TRUE(bytes.has_value());
  // Loaded carries the decoded configuration and an error that tests false on success.
  Loaded got = Decode(*bytes);
  ASSERT_FALSE(got.err) << got.err.message();
  auto again = Encode(got.cfg);
  ASSERT_TRUE(again.has_value());
  // Decoding and re-encoding reproduces the exact bytes, so no field is lost or reordered.
  EXPECT_EQ(*again, *bytes);
}

TEST(DecodeTest, RefusesUnknownKeysNamingThem) {
  struct Case {
    const char* name;
    std::string from, to;  // replaced in a valid file
    std::string key;       // must be named in the error
  };
  const std::vector<Case> cases = {
      {"top level", "\"schema\": 1,", "\"schema\": 1, \"colour\": \"red\",", "colour"},
      {"misspelt engine key", "\"port\": 8080,", "\"prot\": 8080,", "prot"},
      {"inside engine args", "\"parallel\": 1,", "\"parallel\": 1, \"threads\": 4,", "threads"},
      {"inside a catalog entry", "\"level\": \"fast\"", "\"level\": \"fast\", \"size\": 3", "size"},
      {"inside account", "\"save_login\": true", "\"save_login\": true, \"token\": \"x\"", "token"},
      {"inside update", "\"channel\": \"beta\"", "\"channel\": \"beta\", \"rollout\": 5", "rollout"},
  };
  // Each case edits one substring of the valid encoding, so a failure isolates one key at one
  // nesting level.
  const std::string valid = *Encode(validConfig());
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string doc = valid;
    size_t at = doc.find(tc.from);
    ASSERT_NE(at, std::string::npos);
    doc.replace(at, tc.from.size(), tc.to);
    Loaded got = Decode(doc);
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err.message().starts_with("config: ")) << got.err.message();
    EXPECT_NE(got.err.message().find(tc.key), std::string::npos) << got.err.message();
    EXPECT_EQ(got.cfg.Schema, 0) << "a decoding error comes with an empty configuration";
  }
}

TEST(DecodeTest, DecodingErrorsAreWrapped) {
  struct Case {
    const char* name;
    std::string doc;
    std::string want;
  };
  // Decoding failures are prefixed "config: json: ", and type errors name the dotted path of the
  // field; a fraction such as 80.5 is refused for an integer port.
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema\": ", "config: json: "},
      {"wrong type", R"({"schema": "one"})", "config: json: cannot decode string into \"schema\""},
      {"fraction", R"({"engines": {"llama": {"port": 80.5}}})", "config: json: cannot decode number 80.5 into \"engines.llama.port\""},
      {"not an object", "[1]", "config: json: cannot decode array"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Loaded got = Decode(tc.doc);
    EXPECT_TRUE(got.err.message().starts_with(tc.want)) << got.err.message();
  }
}

TEST(DecodeTest, ReadsOnlyTheFirstValueAndReturnsInvalidRecords) {
  const std::string valid = *Encode(validConfig());
  // Text after the first complete JSON value is not parsed, so it causes no error.
  Loaded got = Decode(valid + "{ this is not examined");
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.cfg.Engines.at("llama").Args->CtxSize, 32768);

  // A file that decodes but does not validate comes back with its content.
  std::string offline = valid;
  // 16 is the length of the replaced text, quotes and space included.
  offline.replace(offline.find("\"offline\": false"), 16, "\"offline\": true");
  got = Decode(offline);
  // Validation runs after a successful decode. Its error comes back while cfg keeps every decoded
  // field, unlike a decoding error, which leaves cfg empty.
  EXPECT_EQ(got.err.message(), "config: an offline account must not carry a server address");
  EXPECT_EQ(got.cfg.Account.Server, "https://account.velko.example");
  EXPECT_EQ(got.cfg.Models.Catalog.size(), 2u);
}

}  // namespace
}  // namespace velko::config
