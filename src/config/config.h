// velko.json: the shared configuration that tells the Mirevant app and the
// Velko launcher where everything lives under the install root. Both apps
// read it; only this program writes it.
//
// Members are declared in the order their keys appear in the file. Every
// path except Root (and an absolute launcher path) is relative to the root.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::config {

// "mirevant": the main app bundle, relative to the root.
struct Mirevant {
  std::string App;      // "app"
  std::string Version;  // "version"
};

// "velko": the launcher bundle, relative to the root or an absolute path
// ending in ".app".
struct Velko {
  std::string App;      // "app"
  std::string Version;  // "version"
};

// "args": launch arguments of the chat engine.
struct EngineArgs {
  int64_t CtxSize = 0;   // "ctx_size": context length in tokens
  int64_t Parallel = 0;  // "parallel"
  int64_t CacheRAM = 0;  // "cache_ram"
};

// One entry of "engines".
struct Engine {
  std::string Binary;                          // "binary": root-relative executable
  int64_t Port = 0;                            // "port": omitted when 0
  std::optional<config::EngineArgs> Args;      // "args": chat engine only
  std::optional<bool> Installed;               // "installed": optional engine that was installed
};

// One entry of "models"."catalog".
struct ChatModel {
  std::string ID;                // "id"
  std::string Path;              // "path", root-relative
  std::string Label;             // "label", omitted when empty
  std::string Level;             // "level", omitted when empty
  bool Base = false;             // "base": the default chat model; omitted when false
  uint64_t KVBytesPerToken = 0;  // "kv_bytes_per_token", omitted when 0
};

// "models".
struct Models {
  std::string Chat;                        // "chat", root-relative
  std::string Speech;                      // "speech", omitted when empty
  std::vector<config::ChatModel> Catalog;  // "catalog", omitted when empty
};

// "account".
struct Account {
  bool Offline = false;            // "offline"
  std::string Server;              // "server": empty when offline
  std::optional<bool> SaveLogin;   // "save_login", omitted when absent
};

// "update".
struct Update {
  std::string Channel;  // "channel", omitted when empty
};

struct Config {
  int64_t Schema = 0;                           // "schema": always 1
  std::string Root;                             // "root": absolute install root
  config::Mirevant Mirevant;                    // "mirevant"
  std::optional<config::Velko> Velko;           // "velko", omitted when absent
  std::map<std::string, config::Engine> Engines;  // "engines": name -> engine
  config::Models Models;                        // "models"
  std::string Slots;                            // "slots": saved prompt prefixes
  std::string Logs;                             // "logs"
  config::Account Account;                      // "account"
  std::optional<config::Update> Update;         // "update", omitted when absent
};

// A decoded configuration handed back together with the result of its
// validation: callers may still look at a file that does not validate.
struct Loaded {
  Config cfg;
  core::Error err;
};

// The default ports of the engines that have one ("llama", "voicevox").
const std::map<std::string, int64_t, std::less<>>& DefaultPorts();

// The rule for root-relative paths; field names the value in messages.
core::Error relative(std::string_view field, std::string_view value);

// Checks every rule of the file; the first failure is returned.
core::Error Validate(const Config& c);

// Every rule but the one on the root itself: whether a release yields a
// sound file wherever it is installed.
core::Error ValidateForAnyRoot(const Config& c);

// The file's bytes: validated, indented by two spaces, engine names in
// ascending order, one trailing newline. The same value always gives the
// same bytes.
core::Result<std::string> Encode(const Config& c);

// Decodes the first JSON value of data strictly (an unknown key anywhere is
// an error naming it), then validates. A decoding error comes with an empty
// configuration.
Loaded Decode(std::string_view data);

}  // namespace velko::config
