// The manifest's fields, listed once. The installer's decoder, the encoder
// and the publishing tool's strict reading of a release description all walk
// these lists, so a field added here reaches all three alike.
//
// A visitor V offers:
//   v.Field(key, value)       a text, a whole number, a switch, an optional
//                             whole number or a list of texts
//   v.Object(key, record)     a nested record that is always there
//   v.Optional(key, holder)   a nested record that may be absent
//   v.List(key, records)      a list of records
//   v.Download(artifact)      the object holding the next three fields is a
//                             download (the maker's description may name its
//                             file instead)
// and walks a record with Fields(v, record), record const or not.
#pragma once

#include <concepts>
#include <span>
#include <string_view>
#include <type_traits>

#include "manifest/manifest.h"

namespace velko::manifest::schema {

enum class Presence {
  Required,  // always written; a release description must name it
  Optional,  // may be absent: left out when empty; a description may leave it out
  Download,  // a download's url, sha256 or bytes: always written; a description
             // gives all three or names the download's "file"
};

// What a description may give beyond the JSON kind of the field.
enum class Range {
  Any,
  NonNegative,  // a whole number, 0 or more
  Percent,      // a whole number from 0 to 100, or null
};

struct Key {
  std::string_view name;
  Presence presence = Presence::Required;
  Range range = Range::Any;
  std::span<const std::string_view> values = {};  // the only texts allowed, when not empty
  std::string_view valueName = {};                // what such a text is called
};

inline constexpr std::string_view kProducts[] = {"mirevant"};
inline constexpr std::string_view kKinds[] = {"engine", "model", "tool"};
inline constexpr std::string_view kLevels[] = {"fast", "base", "smart"};
inline constexpr std::string_view kCheckTypes[] = {"file_exists", "file_sha256", "binary_version"};

// R, const when From is.
template <class From, class R>
using Like = std::conditional_t<std::is_const_v<From>, const R, R>;

template <class T, class R>
concept Is = std::same_as<std::remove_const_t<T>, R>;

// The fields are listed in declaration order, which is the order they are
// written in; an embedded download's fields come first.

template <class V, Is<Artifact> A>
void Fields(V& v, A& a) {
  v.Download(a);
  v.Field(Key{.name = "url", .presence = Presence::Download}, a.URL);
  v.Field(Key{.name = "sha256", .presence = Presence::Download}, a.SHA256);
  v.Field(Key{.name = "bytes", .presence = Presence::Download, .range = Range::NonNegative}, a.Bytes);
}

template <class V, Is<UpdaterBuild> U>
void Fields(V& v, U& u) {
  Fields(v, static_cast<Like<U, Artifact>&>(u));
  v.Field(Key{.name = "version"}, u.Version);
}

template <class V, Is<Check> C>
void Fields(V& v, C& c) {
  v.Field(Key{.name = "type", .values = kCheckTypes, .valueName = "check type"}, c.Type);
  v.Field(Key{.name = "args", .presence = Presence::Optional}, c.Args);
  v.Field(Key{.name = "contains", .presence = Presence::Optional}, c.Contains);
}

template <class V, Is<EngineArgs> E>
void Fields(V& v, E& e) {
  v.Field(Key{.name = "ctx_size"}, e.CtxSize);
  v.Field(Key{.name = "parallel"}, e.Parallel);
  v.Field(Key{.name = "cache_ram"}, e.CacheRAM);
}

template <class V, Is<Memory> M>
void Fields(V& v, M& m) {
  v.Field(Key{.name = "minimum_gb"}, m.MinimumGB);
  v.Object(Key{.name = "engine_args"}, m.EngineArgs);
}

template <class V, Is<PythonRuntime> P>
void Fields(V& v, P& p) {
  v.Object(Key{.name = "uv"}, p.UV);
  v.Field(Key{.name = "version"}, p.Version);
  v.Field(Key{.name = "project"}, p.Project);
  v.Object(Key{.name = "model"}, p.Model);
  v.Object(Key{.name = "model_config"}, p.ModelConfig);
  v.Object(Key{.name = "japanese_wheel"}, p.JapaneseWheel);
  v.Object(Key{.name = "japanese_dictionary"}, p.JapaneseDictionary);
}

template <class V, Is<Dependency> D>
void Fields(V& v, D& d) {
  Fields(v, static_cast<Like<D, Artifact>&>(d));
  v.Optional(Key{.name = "python_runtime", .presence = Presence::Optional}, d.Python);
  v.Field(Key{.name = "install_on_update", .presence = Presence::Optional}, d.InstallOnUpdate);
  v.Field(Key{.name = "port", .presence = Presence::Optional}, d.Port);
  v.Field(Key{.name = "id"}, d.ID);
  v.Field(Key{.name = "kind", .values = kKinds, .valueName = "kind"}, d.Kind);
  v.Field(Key{.name = "required"}, d.Required);
  v.Field(Key{.name = "version"}, d.Version);
  v.Field(Key{.name = "path"}, d.Path);
  v.Object(Key{.name = "check"}, d.Check);
  v.Field(Key{.name = "without"}, d.Without);
  v.Field(Key{.name = "binary", .presence = Presence::Optional}, d.Binary);
  v.Field(Key{.name = "label", .presence = Presence::Optional}, d.Label);
  v.Field(Key{.name = "level", .presence = Presence::Optional, .values = kLevels, .valueName = "level"}, d.Level);
  v.Field(Key{.name = "kv_bytes_per_token", .presence = Presence::Optional, .range = Range::NonNegative},
          d.KVBytesPerToken);
}

template <class V, Is<Manifest> M>
void Fields(V& v, M& m) {
  v.Field(Key{.name = "schema"}, m.Schema);
  v.Field(Key{.name = "product", .values = kProducts, .valueName = "product"}, m.Product);
  v.Field(Key{.name = "version"}, m.Version);
  v.Object(Key{.name = "app"}, m.App);
  v.Object(Key{.name = "velko"}, m.Velko);
  v.Optional(Key{.name = "updater", .presence = Presence::Optional}, m.Updater);
  v.List(Key{.name = "dependencies"}, m.Dependencies);
  v.List(Key{.name = "chat_models", .presence = Presence::Optional}, m.ChatModels);
  v.Object(Key{.name = "memory"}, m.Memory);
  v.Field(Key{.name = "channel", .presence = Presence::Optional}, m.Channel);
  v.Field(Key{.name = "rollout_percent", .presence = Presence::Optional, .range = Range::Percent}, m.RolloutPercent);
  v.Field(Key{.name = "min_version", .presence = Presence::Optional}, m.MinVersion);
  v.Field(Key{.name = "velko_min_version", .presence = Presence::Optional}, m.VelkoMinVersion);
}

}  // namespace velko::manifest::schema
