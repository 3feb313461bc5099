#include <set>
#include <utility>
#include <vector>
#include <string>

#include "core/format.h"
#include "core/paths.h"
#include "manifest/manifest.h"
#include "manifest/patterns.h"
#include "manifest/rules.h"
#include "platform/paths.h"

namespace velko::manifest {

namespace {

using core::Errorf;

// The shape of a download. A URL still carrying the unpublished marker is
// let through here; the release gate refuses it when an installation is
// about to start.
core::Error checkArtifactShape(std::string_view name, const Artifact& a) {
  if (a.URL.empty()) return detail::errNoURL(name);
  if (a.SHA256.empty()) return Errorf("manifest: {} has no sha256", name);
  if (a.Bytes < 0) return Errorf("manifest: {} declares a negative byte size", name);
  if (!IsPlaceholder(a.URL)) return detail::checkURL(name, a.URL);
  return {};
}

// A path from the manifest stays below the install root. Empty and "."
// elements are harmless: resolving the path cleans them away.
core::Error checkRelativePath(std::string_view name, std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '~')) {
    return Errorf("manifest: {} path must be relative to the root", name);
  }
  std::string_view rest = path;
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  while (true) {
    size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return Errorf("manifest: {} path escapes the root", name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (path.find('\0') != std::string_view::npos) return Errorf("manifest: {} path contains a NUL byte", name);
  return {};
}

core::Error checkCheck(const Dependency& d) {
  const std::string& type = d.Check.Type;
  if (type == "file_exists") return {};
  if (type == "file_sha256") {
    if (d.IsDirectory()) return Errorf("manifest: {} cannot hash a directory", d.ID);
    return {};
  }
  if (type == "binary_version") {
    if (d.IsDirectory() && d.Binary.empty()) {
      return Errorf("manifest: {} cannot version-check a directory without a binary", d.ID);
    }
    if (d.Check.Args.empty()) return Errorf("manifest: {} binary_version check has no args", d.ID);
    if (d.Check.Contains.empty()) return Errorf("manifest: {} binary_version check has nothing to match", d.ID);
    return {};
  }
  return Errorf("manifest: {} has unknown check type {}", d.ID, core::Quote(type));
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The one shape of component the updater may install by itself: a managed
// speech model, or an engine directory under "engines/" that serves a port.
bool installableOnUpdate(const Dependency& d) {
  if (d.IsManagedSpeech()) return true;
  return d.Kind == "engine" && d.Port != 0 && d.IsDirectory() && startsWith(d.Path, "engines/");
}

core::Error checkDependency(const Dependency& d, std::set<std::string_view>& seen) {
  if (d.ID.empty()) return core::Error("manifest: dependency without an id");
  if (!seen.insert(d.ID).second) return Errorf("manifest: duplicate dependency id {}", d.ID);
  if (d.Kind != "engine" && d.Kind != "model" && d.Kind != "tool") {
    return Errorf("manifest: dependency {} has unknown kind {}", d.ID, core::Quote(d.Kind));
  }
  if (d.Port < 0 || d.Port > 65535 || (d.Port != 0 && d.Kind != "engine")) {
    return Errorf("manifest: dependency {} has invalid engine port", d.ID);
  }
  if (d.InstallOnUpdate && !installableOnUpdate(d)) {
    return Errorf("manifest: dependency {} is not an installable server runtime", d.ID);
  }
  if (auto err = d.ValidatePython()) return err;
  if (d.Python) {
    // The runtime is built by the updater without a later gate, so its
    // downloads are held to the release rules already here.
    const std::string name = d.ID + " Python runtime";
    for (const Artifact* a : {&d.Python->UV, &d.Python->Model, &d.Python->ModelConfig, &d.Python->JapaneseWheel,
                              &d.Python->JapaneseDictionary}) {
      if (auto err = detail::checkRelease(name, *a)) return err;
    }
  }
  if (d.Path.empty()) return Errorf("manifest: dependency {} has no path", d.ID);
  if (auto err = checkRelativePath(d.ID, d.Path)) return err;
  if (!d.Binary.empty()) {
    if (!d.IsDirectory()) return Errorf("manifest: dependency {} names a binary but is a single file", d.ID);
    if (d.Binary.back() == '/') return Errorf("manifest: dependency {} binary must be a file, not a directory", d.ID);
    if (auto err = checkRelativePath(d.ID + " binary", d.Binary)) return err;
  }
  if (auto err = checkArtifactShape(d.ID, d)) return err;
  if (auto err = checkCheck(d)) return err;
  if (d.Without.empty()) return Errorf("manifest: dependency {} does not say what is lost without it", d.ID);
  return {};
}

// A path as the places it claims are compared: cleaned, and with ASCII
// letters folded, since the Mac's file systems do not tell case apart.
std::string claimOf(std::string_view path) {
  std::string out = core::path::Clean(std::string(path));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// True when one claimed place is the other or lies inside it.
bool overlaps(std::string_view a, std::string_view b) {
  if (a == "." || b == ".") return true;
  if (a.size() > b.size()) std::swap(a, b);
  return b.substr(0, a.size()) == a && (b.size() == a.size() || b[a.size()] == '/');
}

// Every place a dependency claims: its path and, for a runtime the updater
// builds, the engine's whole directory, where its runtimes go.
std::vector<std::string> claimsOf(const Dependency& d) {
  std::vector<std::string> out{claimOf(d.Path)};
  if (installableOnUpdate(d) && !d.IsManagedSpeech()) {
    const std::string& path = out.front();
    const size_t second = path.find('/', path.find('/') + 1);
    if (second != std::string::npos) out.push_back(path.substr(0, second));
  }
  return out;
}

// No dependency may write where the installer keeps its own things or where
// another dependency goes: a row aimed at the installer's copy, the app or
// another row's files would be replaced, checked or run in their place.
core::Error checkPlaces(const std::vector<Dependency>& deps) {
  // The places under the root that the installer keeps for itself: its own
  // directories and files, the app's staging, previous and swap places,
  // the launcher's, and the temporaries a save of velko.json leaves.
  static const std::vector<std::string> reserved = platform::Paths::Reserved();
  std::vector<std::vector<std::string>> claims;
  claims.reserve(deps.size());
  for (const Dependency& d : deps) claims.push_back(claimsOf(d));
  for (size_t i = 0; i < deps.size(); ++i) {
    for (const std::string& mine : claims[i]) {
      std::vector<std::string_view> places(reserved.begin(), reserved.end());
      const std::string_view top = std::string_view(mine).substr(0, mine.find('/'));
      if (platform::Paths::IsConfigTemporary(top)) places.push_back(top);
      for (std::string_view place : places) {
        if (overlaps(mine, place)) {
          return Errorf("manifest: dependency {} path {} overlaps {}, which the installer keeps for itself",
                        deps[i].ID, core::Quote(deps[i].Path), core::Quote(std::string(place)));
        }
      }
      for (size_t j = 0; j < i; ++j) {
        for (const std::string& theirs : claims[j]) {
          if (overlaps(mine, theirs)) {
            return Errorf("manifest: dependency {} path {} overlaps the path of dependency {}", deps[i].ID,
                          core::Quote(deps[i].Path), deps[j].ID);
          }
        }
      }
    }
  }
  return {};
}

}  // namespace

core::Error Manifest::Validate() const {
  if (Schema != 1) return Errorf("manifest: unsupported schema {} (this installer understands {})", Schema, 1);
  if (Product.empty()) return core::Error("manifest: missing product");
  if (Version.empty()) return core::Error("manifest: missing version");
  if (auto err = checkArtifactShape("app", App)) return err;
  if (auto err = checkArtifactShape("velko", Velko)) return err;
  if (Updater) {
    if (auto err = checkArtifactShape("updater", *Updater)) return err;
    if (Updater->Version.empty() || Updater->Version.find_first_of(" \t\n\r") != std::string::npos) {
      return core::Error("manifest: updater has no version");
    }
  }
  if (RolloutPercent && (*RolloutPercent < 0 || *RolloutPercent > 100)) {
    return core::Error("manifest: rollout_percent must be between 0 and 100");
  }
  if (!Channel.empty() && !detail::matchChannel(Channel)) {
    return core::Error("manifest: channel must be a short lower-case word");
  }
  if (Memory.MinimumGB < 1) return core::Error("manifest: memory.minimum_gb must be positive");
  if (Memory.EngineArgs.CtxSize < 1) return core::Error("manifest: memory.engine_args.ctx_size must be positive");
  if (Memory.EngineArgs.Parallel < 1) return core::Error("manifest: memory.engine_args.parallel must be positive");
  if (Memory.EngineArgs.CacheRAM < 0) {
    return core::Error("manifest: memory.engine_args.cache_ram must not be negative");
  }
  if (Dependencies.empty()) return core::Error("manifest: no dependencies");

  std::set<std::string_view> seen;
  bool anyRequired = false;
  for (const Dependency& d : Dependencies) {
    if (auto err = checkDependency(d, seen)) return err;
    anyRequired = anyRequired || d.Required;
  }
  if (!anyRequired) return core::Error("manifest: no required dependency; Mirevant would not start");
  return checkPlaces(Dependencies);
}

}  // namespace velko::manifest
