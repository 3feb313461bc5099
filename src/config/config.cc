/*
 * Reads, checks and writes the shared JSON configuration. Decode parses the first JSON value with
 * a strict reader, fills a Config through the read helpers and then runs Validate, returning the
 * configuration even when validation fails. Encode runs Validate first, then emits keys in a fixed
 * order and leaves out optional values that are at their empty or absent state. Validate and
 * ValidateForAnyRoot share one checker that returns the first broken rule, and both rely on
 * relative for every root-relative field.
 */
#include "config/config.h"

#include <fmt/format.h>

#include "core/format.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace velko::config {

const std::map<std::string, int64_t, std::less<>>& DefaultPorts() {
  // Built once, on the first call; the transparent comparator lets lookups take a string_view or
  // other string-like key without building a std::string.
  static const std::map<std::string, int64_t, std::less<>> ports{
      {"llama", 8080},
      {"voicevox", 50021},
  };
  return ports;
}

core::Error relative(std::string_view field, std::string_view value) {
  if (value.empty()) return core::Errorf("config: {} is empty", field);
  // Only the first character is tested, so "a/~b" passes while "~/x" and "/x" fail.
  if (value.front() == '/' || value.front() == '~') {
    return core::Errorf("config: {} must be relative to the root", field);
  }
  size_t start = 0;
  // Splits on each slash and rejects a part equal to "..": for "a/../b" the parts are "a", "..",
  // "b" and the second fails. Empty parts from "a//b" or a trailing slash pass, as do names like
  // "..." or "a.."; the loop ends one step after the last part, when start passes the size.
  while (start <= value.size()) {
    size_t end = value.find('/', start);
    if (end == std::string_view::npos) end = value.size();
    if (value.substr(start, end - start) == "..") {
      return core::Errorf("config: {} escapes the root", field);
    }
    start = end + 1;
  }
  return {};
}

namespace {

core::Error validateEngine(const std::string& name, const Engine& e) {
  if (auto err = relative("engines." + name + ".binary", e.Binary)) return err;
  // A port outside 1 to 65535 is refused unless it is 0 on an engine without a default port:
  // "llama" at 0 fails, an engine missing from DefaultPorts at 0 passes, and 70000 fails for any
  // engine.
  bool inRange = e.Port >= 1 && e.Port <= 65535;
  // Engines with a well-known port must listen somewhere; others may have none.
  bool needsPort = DefaultPorts().count(name) > 0;
  if (!inRange && (needsPort || e.Port != 0)) {
    return core::Errorf("config: engines.{}.port {} is out of range", name, e.Port);
  }
  if (e.Args) {
    const EngineArgs& a = *e.Args;
    // All three values go into the message even when only one is wrong; a CacheRAM of 0 is
    // accepted, a zero context size or parallelism is not.
    if (a.CtxSize < 1 || a.Parallel < 1 || a.CacheRAM < 0) {
      return core::Errorf("config: engines.{}.args are not usable: {}", name,
                          core::PlusV({{"CtxSize", std::to_string(a.CtxSize)},
                                       {"Parallel", std::to_string(a.Parallel)},
                                       {"CacheRAM", std::to_string(a.CacheRAM)}}));
    }
  }
  return {};
}

core::Error validate(const Config& c, bool root) {
  // Checks run in a fixed order and the first failure wins, so a file with several faults reports
  // only the earliest.
  if (c.Schema != 1) return core::Errorf("config: unsupported schema {}", c.Schema);
  // Only Validate passes root as true; ValidateForAnyRoot skips this check so a file can be judged
  // apart from where it is installed.
  if (root && (c.Root.empty() || c.Root.front() != '/')) return core::Error("config: root must be an absolute path");
  if (c.Mirevant.App.empty() || c.Mirevant.Version.empty()) {
    return core::Error("config: mirevant needs both an app path and a version");
  }
  if (auto err = relative("mirevant.app", c.Mirevant.App)) return err;
  if (c.Velko) {
    const std::string& app = c.Velko->App;
    if (app.empty() || c.Velko->Version.empty()) {
      return core::Error("config: velko needs both an app path and a version");
    }
    // A launcher path is either root-relative under the same rule as other paths, or absolute and
    // ending in ".app".
    if (app.front() != '/') {
      if (auto err = relative("velko.app", app)) return err;
    } else if (!std::string_view(app).ends_with(".app")) {
      return core::Error("config: velko.app must name an .app bundle");
    }
  }
  if (c.Engines.empty()) return core::Error("config: no engines; Mirevant would have nothing to start");
  for (const auto& [name, engine] : c.Engines) {
    if (auto err = validateEngine(name, engine)) return err;
  }
  // relative refuses an empty value, so the chat model, slots and logs are required, while the
  // speech model is checked only when set.
  if (auto err = relative("models.chat", c.Models.Chat)) return err;
  if (!c.Models.Speech.empty()) {
    if (auto err = relative("models.speech", c.Models.Speech)) return err;
  }
  if (auto err = relative("slots", c.Slots)) return err;
  if (auto err = relative("logs", c.Logs)) return err;
  // Exactly one must hold: offline with an empty server, or signed in with a non-empty one.
  if (c.Account.Offline && !c.Account.Server.empty()) {
    return core::Error("config: an offline account must not carry a server address");
  }
  if (!c.Account.Offline && c.Account.Server.empty()) {
    return core::Error("config: a signed-in account needs its server address");
  }
  return {};
}

}  // namespace

core::Error Validate(const Config& c) { return validate(c, true); }

core::Error ValidateForAnyRoot(const Config& c) { return validate(c, false); }

namespace {

void writeApp(core::json::Writer& w, const std::string& app, const std::string& version) {
  w.BeginObject().Key("app").String(app).Key("version").String(version).EndObject();
}

void writeEngine(core::json::Writer& w, const Engine& e) {
  w.BeginObject();
  w.Key("binary").String(e.Binary);
  // Port 0 means none and is left out; installed is written only when set, whether true or false.
  if (e.Port != 0) w.Key("port").Int(e.Port);
  if (e.Args) {
    w.Key("args").BeginObject();
    w.Key("ctx_size").Int(e.Args->CtxSize);
    w.Key("parallel").Int(e.Args->Parallel);
    w.Key("cache_ram").Int(e.Args->CacheRAM);
    w.EndObject();
  }
  if (e.Installed) w.Key("installed").Bool(*e.Installed);
  w.EndObject();
}

void writeModels(core::json::Writer& w, const Models& m) {
  w.BeginObject();
  w.Key("chat").String(m.Chat);
  if (!m.Speech.empty()) w.Key("speech").String(m.Speech);
  if (!m.Catalog.empty()) {
    w.Key("catalog").BeginArray();
    for (const ChatModel& cm : m.Catalog) {
      w.BeginObject();
      w.Key("id").String(cm.ID);
      w.Key("path").String(cm.Path);
      if (!cm.Label.empty()) w.Key("label").String(cm.Label);
      if (!cm.Level.empty()) w.Key("level").String(cm.Level);
      if (cm.Base) w.Key("base").Bool(true);
      if (cm.KVBytesPerToken != 0) w.Key("kv_bytes_per_token").Uint(cm.KVBytesPerToken);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

core::Result<std::string> Encode(const Config& c) {
  if (auto err = Validate(c)) return core::Fail(err);
  core::json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("schema").Int(c.Schema);
  w.Key("root").String(c.Root);
  w.Key("mirevant");
  writeApp(w, c.Mirevant.App, c.Mirevant.Version);
  if (c.Velko) {
    w.Key("velko");
    writeApp(w, c.Velko->App, c.Velko->Version);
  }
  // std::map keeps the engine names in ascending byte order.
  w.Key("engines").BeginObject();
  for (const auto& [name, engine] : c.Engines) {
    w.Key(name);
    writeEngine(w, engine);
  }
  w.EndObject();
  w.Key("models");
  writeModels(w, c.Models);
  w.Key("slots").String(c.Slots);
  w.Key("logs").String(c.Logs);
  w.Key("account").BeginObject();
  w.Key("offline").Bool(c.Account.Offline);
  // server is written even when empty, as it is for an offline account.
  w.Key("server").String(c.Account.Server);
  if (c.Account.SaveLogin) w.Key("save_login").Bool(*c.Account.SaveLogin);
  w.EndObject();
  // An Update that is present is written even with an empty channel, as an empty object.
  if (c.Update) {
    w.Key("update").BeginObject();
    if (!c.Update->Channel.empty()) w.Key("channel").String(c.Update->Channel);
    w.EndObject();
  }
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

namespace {

using core::json::ObjectReader;

void readApp(ObjectReader& r, std::string& app, std::string& version) {
  r.String("app", app);
  r.String("version", version);
}

void readEngine(ObjectReader& r, Engine& e) {
  r.String("binary", e.Binary);
  r.Int("port", e.Port);
  // e.Args is assigned inside the callback, so it stays empty unless the reader runs it for an
  // args object.
  r.Object("args", [&](ObjectReader& a) {
    EngineArgs args;
    a.Int("ctx_size", args.CtxSize);
    a.Int("parallel", args.Parallel);
    a.Int("cache_ram", args.CacheRAM);
    e.Args = args;
  });
  r.OptBool("installed", e.Installed);
}

void readModels(ObjectReader& r, Models& m) {
  r.String("chat", m.Chat);
  r.String("speech", m.Speech);
  r.ObjectList("catalog", [&](size_t, ObjectReader& e) {
    ChatModel cm;
    e.String("id", cm.ID);
    e.String("path", cm.Path);
    e.String("label", cm.Label);
    e.String("level", cm.Level);
    e.Bool("base", cm.Base);
    e.Uint("kv_bytes_per_token", cm.KVBytesPerToken);
    m.Catalog.push_back(std::move(cm));
  });
}

void readConfig(ObjectReader& r, Config& c) {
  r.Int("schema", c.Schema);
  r.String("root", c.Root);
  r.Object("mirevant", [&](ObjectReader& m) { readApp(m, c.Mirevant.App, c.Mirevant.Version); });
  // Velko and Update are assigned inside their callbacks, so each stays empty unless the reader
  // runs the callback for that key.
  r.Object("velko", [&](ObjectReader& v) {
    config::Velko velko;
    readApp(v, velko.App, velko.Version);
    c.Velko = std::move(velko);
  });
  r.ObjectMap("engines", [&](const std::string& name, ObjectReader& e) {
    Engine engine;
    readEngine(e, engine);
    c.Engines[name] = std::move(engine);
  });
  r.Object("models", [&](ObjectReader& m) { readModels(m, c.Models); });
  r.String("slots", c.Slots);
  r.String("logs", c.Logs);
  r.Object("account", [&](ObjectReader& a) {
    a.Bool("offline", c.Account.Offline);
    a.String("server", c.Account.Server);
    a.OptBool("save_login", c.Account.SaveLogin);
  });
  r.Object("update", [&](ObjectReader& u) {
    config::Update update;
    u.String("channel", update.Channel);
    c.Update = std::move(update);
  });
}

}  // namespace

Loaded Decode(std::string_view data) {
  auto doc = core::json::ParseFirst(data);
  if (!doc) return Loaded{{}, core::Wrap(doc.error(), "config")};
  Config c;
  core::json::Decoding d(/*strict=*/true);
  {
    // The reader checks for unknown keys when it goes out of scope.
    ObjectReader r(d, *doc, "");
    // d is checked only after this scope closes, so both the errors found while reading and the
    // unknown keys reported when the reader is destroyed are seen.
    if (r.ok()) readConfig(r, c);
  }
  if (d.failed()) return Loaded{{}, core::Wrap(d.err(), "config")};
  // Unlike decoding errors, a validation error keeps the decoded configuration, so a caller can
  // still inspect it.
  core::Error err = Validate(c);
  return Loaded{std::move(c), std::move(err)};
}

}  // namespace velko::config
