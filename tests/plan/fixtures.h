// Small manifests and plans for the plan tests.
#pragma once

#include <string>

#include "manifest/manifest.h"
#include "plan/plan.h"

namespace velko::plan::fixtures {

// Binary units; sizes here are exact multiples, so printed sizes such as 16.0 GiB come out whole.
inline constexpr int64_t GiB = int64_t{1} << 30;
inline constexpr int64_t MiB = int64_t{1} << 20;

// A published artifact of n bytes.
inline manifest::Artifact Published(int64_t n) {
  return {"https://dl.velko.example/files/" + std::to_string(n), std::string(64, 'a'), n};
}

inline manifest::Dependency Dep(const std::string& id, const std::string& kind, const std::string& path,
                                int64_t bytes, bool required) {
  manifest::Dependency d;
  // Fills the Artifact base of the dependency, so its URL, digest and Bytes come from
  // Published(bytes) before the other fields are set.
  static_cast<manifest::Artifact&>(d) = Published(bytes);
  d.ID = id;
  d.Kind = kind;
  d.Path = path;
  d.Required = required;
  d.Version = "1.0";
  d.Check.Type = "file_exists";
  d.Without = "Mirevant cannot do this.";
  return d;
}

// A row as Build would make it.
inline Row MakeRow(const manifest::Dependency& d, const Status& status, bool selected) {
  Row r;
  static_cast<manifest::Dependency&>(r) = d;
  r.Status = status;
  r.Selected = selected;
  // Locked follows Required, as in the rows Build makes.
  r.Locked = d.Required;
  return r;
}

inline manifest::PythonRuntime Runtime() {
  manifest::PythonRuntime p;
  // These five artifacts total 381 MiB, which the sizing tests add to a row's download.
  p.UV = Published(10 * MiB);
  p.Version = "3.12.4";
  p.Project = "Kokoro-FastAPI-0.2.4";
  p.Model = Published(300 * MiB);
  p.ModelConfig = Published(1 * MiB);
  p.JapaneseWheel = Published(20 * MiB);
  p.JapaneseDictionary = Published(50 * MiB);
  return p;
}

inline manifest::Manifest BaseManifest() {
  manifest::Manifest m;
  m.Schema = 1;
  m.Product = "mirevant";
  m.Version = "2.4.0";
  m.App = Published(200 * MiB);
  m.Velko = Published(5 * MiB);
  m.Memory.MinimumGB = 16;
  // Engine arguments that the summary prints as ctx_size, parallel and cache_ram.
  m.Memory.EngineArgs = {32768, 1, 0};
  return m;
}

}  // namespace velko::plan::fixtures
