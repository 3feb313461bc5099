// The chat engine's arguments and velko.json, derived from a plan.
#include <algorithm>

#include "config/config.h"
#include "models/gguf.h"
#include "plan/plan.h"

namespace velko::plan {

namespace {

// The cache element size the sizing assumes: one byte, as q8_0 stores it.
constexpr int64_t kCacheElementBytes = 1;
constexpr const char* kCacheType = "q8_0";

// Order of chat models in the catalog, from the quickest to the most capable.
int levelRank(const std::string& level) {
  if (level == "base" || level.empty()) return 1;
  if (level == "smart") return 2;
  return 0;  // "fast", and any level not known here
}

}  // namespace

std::string engineName(const std::string& path) {
  std::string_view p = path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.find('/');
  if (slash == std::string_view::npos || p.substr(0, slash) != "engines") return "";
  std::string_view rest = p.substr(slash + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

EngineChoice Plan::EngineArgs() const {
  const manifest::EngineArgs& base = Manifest.Memory.EngineArgs;
  auto chat = ChatModel();
  if (!chat) return {base, "manifest default: the manifest names no GGUF chat model"};
  auto path = Paths.Resolve(chat->Path);
  if (!path) return {base, "manifest default: " + path.error().message()};

  int64_t n = models::DeriveContextSizeForModel(*path, Machine.TotalMemoryBytes, kCacheElementBytes);
  if (n == 0) return {base, fmt::format("manifest default {} ({} is not on disk yet)", base.CtxSize, chat->ID)};
  if (n < base.CtxSize) {
    manifest::EngineArgs lowered = base;
    lowered.CtxSize = n;
    return {lowered, fmt::format("lowered from the manifest's ceiling: {} and {} of memory hold {} at {} cache",
                                 chat->ID, HumanBytes(Machine.TotalMemoryBytes), n, kCacheType)};
  }
  return {base, fmt::format("manifest ceiling {} (this Mac could hold {}, the ceiling leaves memory for sound)",
                            base.CtxSize, n)};
}

namespace {

// velko.json for the plan's selected rows, with the chat engine's
// arguments given; not validated yet.
config::Config derive(const Plan& p, const manifest::EngineArgs& args, const std::string& app,
                      const std::string& launcher, const std::string& server, bool offline, core::Error& err) {
  config::Config c;
  c.Schema = 1;
  c.Slots = "slots";
  c.Logs = "logs";
  c.Root = p.Paths.Root;
  c.Mirevant = {app, p.Manifest.Version};
  c.Velko = config::Velko{launcher, p.Manifest.Version};
  c.Account.Offline = offline;
  c.Account.Server = offline ? "" : server;

  for (const auto& row : p.Rows) {
    if (row.Kind != "engine" || !row.Selected) continue;
    std::string name = engineName(row.Path);
    if (name.empty()) {
      err = core::Errorf("plan: engine {} is not installed under engines/", row.ID);
      return {};
    }
    config::Engine e;
    if (!row.Path.empty() && row.Path.back() == '/') {
      e.Binary = row.Path + (row.Binary.empty() ? "run" : row.Binary);
    } else {
      e.Binary = row.Path;
    }
    const auto& ports = config::DefaultPorts();
    if (auto it = ports.find(name); it != ports.end()) e.Port = it->second;
    if (row.Port != 0) e.Port = row.Port;
    if (name == "llama") e.Args = config::EngineArgs{args.CtxSize, args.Parallel, args.CacheRAM};
    if (!row.Required) e.Installed = true;
    c.Engines[name] = std::move(e);
  }

  auto chat = p.ChatModel();
  if (!chat) {
    err = core::Errorf("plan: the manifest names no chat model");
    return {};
  }
  c.Models.Chat = chat->Path;

  auto chats = p.ChatModels();
  if (chats.size() >= 2) {
    std::stable_sort(chats.begin(), chats.end(),
                     [](const Row& a, const Row& b) { return levelRank(a.Level) < levelRank(b.Level); });
    for (const auto& row : chats) {
      c.Models.Catalog.push_back({row.ID, row.Path, row.Label, row.Level, row.ID == chat->ID, row.KVBytesPerToken});
    }
  }

  if (auto speech = p.SpeechModel(); speech && speech->Selected) c.Models.Speech = speech->Path;
  return c;
}

}  // namespace

Derived Plan::Config(const std::string& app, const std::string& launcher, const std::string& server,
                     bool offline) const {
  core::Error err;
  config::Config c = derive(*this, EngineArgs().Args, app, launcher, server, offline, err);
  if (err) return {{}, err};
  err = config::Validate(c);
  return {std::move(c), err};
}

core::Error ConfigError(const manifest::Manifest& m) {
  // Nothing is installed yet and no root is chosen: the rows are all
  // missing, no model is on disk to size the chat engine by (so it gets the
  // manifest's arguments), and only the rules that hold wherever the
  // release is installed apply.
  Plan p;
  p.Manifest = m;
  for (const auto& dep : m.Dependencies) {
    Row row;
    static_cast<manifest::Dependency&>(row) = dep;
    row.Status = StatusMissing;
    row.Locked = dep.Required;
    p.Rows.push_back(std::move(row));
  }
  // Every row on covers each engine and model path a choice can add; only
  // the required ones is the fewest engines a choice can leave.
  for (bool all : {true, false}) {
    for (auto& row : p.Rows) row.Selected = all || row.Required;
    core::Error err;
    config::Config c = derive(p, m.Memory.EngineArgs, "mirevant/Mirevant.app", "/Applications/Velko.app", "", true, err);
    if (!err) err = config::ValidateForAnyRoot(c);
    if (err) return err;
  }
  return {};
}

}  // namespace velko::plan
