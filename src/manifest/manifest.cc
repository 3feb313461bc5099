#include "manifest/manifest.h"

#include <utility>

#include "core/format.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "manifest/patterns.h"

namespace velko::manifest {

namespace {

using core::json::ObjectReader;

void readArtifact(ObjectReader& r, Artifact& a) {
  r.String("url", a.URL);
  r.String("sha256", a.SHA256);
  r.Int("bytes", a.Bytes);
}

void readArtifactAt(ObjectReader& r, std::string_view key, Artifact& a) {
  r.Object(key, [&](ObjectReader& o) { readArtifact(o, a); });
}

void readDependency(ObjectReader& r, Dependency& d) {
  readArtifact(r, d);
  r.Object("python_runtime", [&](ObjectReader& o) {
    PythonRuntime& p = d.Python.emplace();
    readArtifactAt(o, "uv", p.UV);
    o.String("version", p.Version);
    o.String("project", p.Project);
    readArtifactAt(o, "model", p.Model);
    readArtifactAt(o, "model_config", p.ModelConfig);
    readArtifactAt(o, "japanese_wheel", p.JapaneseWheel);
    readArtifactAt(o, "japanese_dictionary", p.JapaneseDictionary);
  });
  r.Bool("install_on_update", d.InstallOnUpdate);
  r.Int("port", d.Port);
  r.String("id", d.ID);
  r.String("kind", d.Kind);
  r.Bool("required", d.Required);
  r.String("version", d.Version);
  r.String("path", d.Path);
  r.Object("check", [&](ObjectReader& o) {
    o.String("type", d.Check.Type);
    o.StringList("args", d.Check.Args);
    o.String("contains", d.Check.Contains);
  });
  r.String("without", d.Without);
  r.String("binary", d.Binary);
  r.String("label", d.Label);
  r.String("level", d.Level);
  r.Uint("kv_bytes_per_token", d.KVBytesPerToken);
}

void readDependencies(ObjectReader& r, std::string_view key, std::vector<Dependency>& out) {
  // A component record is far larger than its smallest JSON form ("{}"), so
  // the list is sized once instead of doubling its way up.
  if (const core::json::Json* list = r.Raw(key); list && list->is_array()) out.reserve(list->size());
  r.ObjectList(key, [&](size_t, ObjectReader& o) { readDependency(o, out.emplace_back()); });
}

void readManifest(ObjectReader& r, Manifest& m) {
  r.Int("schema", m.Schema);
  r.String("product", m.Product);
  r.String("version", m.Version);
  readArtifactAt(r, "app", m.App);
  readArtifactAt(r, "velko", m.Velko);
  r.Object("updater", [&](ObjectReader& o) {
    UpdaterBuild& u = m.Updater.emplace();
    readArtifact(o, u);
    o.String("version", u.Version);
  });
  readDependencies(r, "dependencies", m.Dependencies);
  readDependencies(r, "chat_models", m.ChatModels);
  r.Object("memory", [&](ObjectReader& o) {
    o.Int("minimum_gb", m.Memory.MinimumGB);
    o.Object("engine_args", [&](ObjectReader& e) {
      e.Int("ctx_size", m.Memory.EngineArgs.CtxSize);
      e.Int("parallel", m.Memory.EngineArgs.Parallel);
      e.Int("cache_ram", m.Memory.EngineArgs.CacheRAM);
    });
  });
  r.String("channel", m.Channel);
  r.OptInt("rollout_percent", m.RolloutPercent);
  r.String("min_version", m.MinVersion);
  r.String("velko_min_version", m.VelkoMinVersion);
}

}  // namespace

bool IsPlaceholder(std::string_view text) { return text.find(kPlaceholder) != std::string_view::npos; }

bool ValidChannel(std::string_view name) { return detail::matchChannel(name); }

bool Dependency::IsDirectory() const { return !Path.empty() && Path.back() == '/'; }

std::string Dependency::Executable() const {
  if (!IsDirectory()) return Path;
  return Path + (Binary.empty() ? std::string("run") : Binary);
}

bool Dependency::IsChatModel() const {
  // Only the ASCII letters of ".gguf" have case partners, so an ASCII
  // comparison is the whole of a case-insensitive one here.
  return Kind == "model" && core::EqualFoldASCII(core::path::Ext(Path), ".gguf");
}

bool Dependency::IsManagedSpeech() const {
  return Kind == "model" && detail::matchWhisperSize(Version) &&
         Path == "models/whisper/" + SHA256 + "/" + Version + ".bin";
}

core::Error Dependency::ValidatePython() const {
  if (!Python) return {};
  bool ok = InstallOnUpdate && Kind == "engine" && Binary == "run" && detail::matchPythonVersion(Python->Version) &&
            detail::matchServerProject(Python->Project);
  if (!ok) return core::Errorf("manifest: invalid Python runtime {}", ID);
  return {};
}

Parsed Parse(std::string_view bytes) {
  auto doc = core::json::ParseFirst(bytes);
  if (!doc) return {Manifest{}, core::Wrap(doc.error(), "manifest")};

  Manifest m;
  {
    core::json::Decoding decoding(/*strict=*/false);
    {
      ObjectReader root(decoding, *doc, "");
      if (root.ok()) readManifest(root, m);
    }
    if (decoding.failed()) return {Manifest{}, core::Wrap(decoding.err(), "manifest")};
  }
  // The document is no longer needed; only the records stay.
  *doc = core::json::Json();

  // Chat models are ordinary optional rows once they pass this test; a
  // required model can only be listed among the dependencies.
  m.Dependencies.reserve(m.Dependencies.size() + m.ChatModels.size());
  for (Dependency& c : m.ChatModels) {
    if (c.Required || !c.IsChatModel()) {
      return {Manifest{}, core::Errorf("manifest: chat_models entry {} must be an optional GGUF model row", c.ID)};
    }
    m.Dependencies.push_back(std::move(c));
  }
  m.ChatModels.clear();

  core::Error err = m.Validate();
  return {std::move(m), std::move(err)};
}

}  // namespace velko::manifest
