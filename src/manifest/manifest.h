// The release manifest: the JSON document that describes one release of the
// suite (the Mirevant app, the Velko launcher and every component placed
// under the install root), its decoding and its validation.
//
// The installer only reads manifests. A manifest comes from the network, so
// decoding refuses wrong types and out-of-range numbers with an error that
// names the key, and validation checks every component before anything else
// looks at it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace velko::manifest {

// The marker an unpublished release carries in a URL or checksum.
inline constexpr std::string_view kPlaceholder = "TODO-release";

// True when text still carries the unpublished-release marker.
bool IsPlaceholder(std::string_view text);

// True when name is a channel name: 1 to 20 lower-case letters, digits and
// hyphens, not starting with a hyphen.
bool ValidChannel(std::string_view name);

/// One downloadable file: keys "url", "sha256", "bytes".
struct Artifact {
  std::string URL;
  std::string SHA256;  // 64 hex digits, either case (core::Sha256Digest; enforced by the release gate)
  int64_t Bytes = 0;

  bool operator==(const Artifact&) const = default;
};

/// The installer build the installed apps run as their updater
/// (velko/updater), for this platform: "version" and the artifact fields.
struct UpdaterBuild : Artifact {
  std::string Version;  // "version": what its --version names

  bool operator==(const UpdaterBuild&) const = default;
};

/// How to tell whether a component is installed: "type", "args", "contains".
struct Check {
  std::string Type;               // "file_exists", "file_sha256" or "binary_version"
  std::vector<std::string> Args;  // binary_version: arguments to run the executable with
  std::string Contains;           // binary_version: text its output must contain

  bool operator==(const Check&) const = default;
};

/// The chat engine's settings: "ctx_size", "parallel", "cache_ram".
struct EngineArgs {
  int64_t CtxSize = 0;
  int64_t Parallel = 0;
  int64_t CacheRAM = 0;

  bool operator==(const EngineArgs&) const = default;
};

/// Memory floor and chat-engine defaults: "minimum_gb", "engine_args".
struct Memory {
  int64_t MinimumGB = 0;  // units of 2^30 bytes
  manifest::EngineArgs EngineArgs;

  bool operator==(const Memory&) const = default;
};

/// A private Python runtime for the speech-output engine.
struct PythonRuntime {
  Artifact UV;                  // "uv"
  std::string Version;          // "version": the Python version to install
  std::string Project;          // "project": the server project run in it
  Artifact Model;               // "model"
  Artifact ModelConfig;         // "model_config"
  Artifact JapaneseWheel;       // "japanese_wheel"
  Artifact JapaneseDictionary;  // "japanese_dictionary"

  bool operator==(const PythonRuntime&) const = default;
};

/// An optional value held on the heap, with the value semantics of
/// std::optional (copies copy the value, == compares values). A runtime
/// sits on one row of a release at most, so the other rows carry one
/// pointer instead of its whole space: a hostile list of empty rows then
/// costs half the memory while it is decoded.
template <class T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const T& v) : p_(std::make_unique<T>(v)) {}  // NOLINT: converts like std::optional
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;
  Boxed& operator=(const T& v) {
    p_ = std::make_unique<T>(v);
    return *this;
  }

  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }

  friend bool operator==(const Boxed& a, const Boxed& b) {
    return a.has_value() == b.has_value() && (!a.has_value() || *a == *b);
  }

 private:
  std::unique_ptr<T> p_;
};

/// One component. The download's keys ("url", "sha256", "bytes") stand in
/// the component's own object, so a Dependency is an Artifact: dep.URL reads
/// the download's address and a Dependency passes wherever an Artifact is
/// expected.
struct Dependency : Artifact {
  Boxed<PythonRuntime> Python;          // "python_runtime"
  bool InstallOnUpdate = false;         // "install_on_update"
  int64_t Port = 0;                     // "port": engines only
  std::string ID;                       // "id"
  std::string Kind;                     // "kind": "engine", "model" or "tool"
  bool Required = false;                // "required"
  std::string Version;                  // "version"
  std::string Path;                     // "path": relative to the root; "/" at the end means a directory
  manifest::Check Check;                // "check"
  std::string Without;                  // "without": what the user loses without it
  std::string Binary;                   // "binary": the executable inside a directory component
  std::string Label;                    // "label"
  std::string Level;                    // "level": "fast", "base" or "smart"
  uint64_t KVBytesPerToken = 0;         // "kv_bytes_per_token"

  bool operator==(const Dependency&) const = default;

  // The component's download.
  const manifest::Artifact& artifact() const { return *this; }

  // True when Path names a directory (an archive unpacked into it).
  bool IsDirectory() const;
  // The component's program relative to the root: Path followed by Binary
  // (or "run") for a directory, Path itself for a single file.
  std::string Executable() const;
  // True for a model whose file has the extension .gguf, in any case.
  bool IsChatModel() const;
  // True for a speech-recognition model the updater can place by itself: a
  // whisper size as Version and the path the updater would choose for it.
  bool IsManagedSpeech() const;
  // Checks that a Python runtime, when there is one, sits on the one engine
  // shape that can carry it. Empty when there is none or it fits.
  core::Error ValidatePython() const;
};

/// The document's top-level object.
struct Manifest {
  int64_t Schema = 0;                         // "schema": only 1 is understood
  std::string Product;                        // "product"
  std::string Version;                        // "version": the main app's version
  Artifact App;                               // "app"
  Artifact Velko;                             // "velko"
  std::optional<UpdaterBuild> Updater;        // "updater": absent leaves the installed updater as it is
  std::vector<Dependency> Dependencies;       // "dependencies", in plan order
  std::vector<Dependency> ChatModels;         // "chat_models": empty after Parse
  manifest::Memory Memory;                    // "memory"
  std::string Channel;                        // "channel"
  std::optional<int64_t> RolloutPercent;      // "rollout_percent": absent means every device
  std::string MinVersion;                     // "min_version"
  std::string VelkoMinVersion;                // "velko_min_version"

  bool operator==(const Manifest&) const = default;

  // The shape rules, in order; the first failure. Empty when valid.
  core::Error Validate() const;

  // MinimumGB in bytes; saturates instead of overflowing.
  int64_t MinimumBytes() const;
  // True when a device in rollout bucket (0 to 99) is offered this release.
  bool Offered(int64_t bucket) const;
  // True when an installed main app of that version must update.
  bool Requires(std::string_view installed) const;
  // True when an installed launcher of that version must update.
  bool RequiresVelko(std::string_view installed) const;
  // The release gate: refuses artifacts that are unpublished or malformed.
  // Empty when the release may be installed.
  core::Error ReleaseError() const;
};

/// A decoded manifest together with its validation error. On a decoding
/// error the manifest is empty; on a validation error it is the decoded
/// one. Callers treat any error as failure.
struct Parsed {
  Manifest manifest;
  core::Error err;
};

// Decodes the first JSON value of bytes, moves the optional chat models to
// the end of the component list, and validates the result.
Parsed Parse(std::string_view bytes);

// The manifest as its document: fields in declaration order, optional
// fields left out when empty, indented by two spaces, one final newline.
// Parse reads back the same record (chat models then among the components).
std::string Encode(const Manifest& m);

// A Python runtime as one compact object, the form whose SHA-256 names the
// runtime's directory.
std::string EncodeCompact(const PythonRuntime& p);

// Calls fn with every download of m and its place as decoding errors name
// it ("app", "dependencies[2]", "dependencies[5].python_runtime.uv"), in
// the order the document lists them.
void ForEachDownload(Manifest& m, const std::function<void(const std::string& path, Artifact& a)>& fn);

}  // namespace velko::manifest
