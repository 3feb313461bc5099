// The manifest's encoder and the walk over its downloads, both from the
// field lists the decoder reads by.
#include <utility>

#include "core/format.h"
#include "core/json_writer.h"
#include "manifest/manifest.h"
#include "manifest/schema.h"

namespace velko::manifest {

namespace {

using schema::Key;
using schema::Presence;

// A visitor for schema::Fields that writes each field it is handed; a field whose key is optional
// is left out when its value is empty (empty string or list, zero, false, absent), while a
// required key is always written, even empty.
class Encoder {
 public:
  explicit Encoder(core::json::Writer& w) : w_(w) {}

  void Field(const Key& k, const std::string& v) {
    if (omit(k, v.empty())) return;
    w_.Key(k.name).String(v);
  }
  void Field(const Key& k, int64_t v) {
    if (omit(k, v == 0)) return;
    w_.Key(k.name).Int(v);
  }
  void Field(const Key& k, uint64_t v) {
    if (omit(k, v == 0)) return;
    w_.Key(k.name).Uint(v);
  }
  void Field(const Key& k, bool v) {
    if (omit(k, !v)) return;
    w_.Key(k.name).Bool(v);
  }
  // A present zero is still written, since only absence counts as empty here; an absent value
  // under a required key becomes null.
  void Field(const Key& k, const std::optional<int64_t>& v) {
    if (omit(k, !v)) return;
    if (v) {
      w_.Key(k.name).Int(*v);
    } else {
      w_.Key(k.name).Null();
    }
  }
  void Field(const Key& k, const std::vector<std::string>& v) {
    if (omit(k, v.empty())) return;
    w_.Key(k.name).BeginArray();
    for (const std::string& s : v) w_.String(s);
    w_.EndArray();
  }

  template <class R>
  void Object(const Key& k, const R& record) {
    w_.Key(k.name);
    object(record);
  }

  // An absent record becomes null under a required key and is left out under an optional one.
  template <class Holder>
  void Optional(const Key& k, const Holder& holder) {
    if (!holder) {
      if (!omit(k, true)) w_.Key(k.name).Null();
      return;
    }
    Object(k, *holder);
  }

  void List(const Key& k, const std::vector<Dependency>& list) {
    if (omit(k, list.empty())) return;
    w_.Key(k.name).BeginArray();
    for (const Dependency& d : list) object(d);
    w_.EndArray();
  }

  // Downloads need nothing extra here: their fields reach the writer through Field like any other.
  void Download(const Artifact&) {}

  // Public so that Encode and EncodeCompact can start from a top-level record that has no key of
  // its own.
  template <class R>
  void object(const R& record) {
    w_.BeginObject();
    schema::Fields(*this, record);
    w_.EndObject();
  }

 private:
  static bool omit(const Key& k, bool empty) { return empty && k.presence == Presence::Optional; }
  core::json::Writer& w_;
};

// Walks the records the way the decoder does, keeping the place.
class Downloads {
 public:
  // fn_ is held by reference, so a walk must not outlive the function it was given; each nested
  // record gets a fresh walker with a longer place.
  Downloads(std::string where, const std::function<void(const std::string&, Artifact&)>& fn)
      : where_(std::move(where)), fn_(fn) {}

  template <class T>
  void Field(const Key&, T&) {}

  template <class R>
  void Object(const Key& k, R& record) {
    Downloads sub(at(k), fn_);
    schema::Fields(sub, record);
  }

  template <class Holder>
  void Optional(const Key& k, Holder& holder) {
    if (holder) Object(k, *holder);
  }

  // Each entry gets its index in the place, e.g. the third row of "dependencies" is
  // "dependencies[2]".
  void List(const Key& k, std::vector<Dependency>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      Downloads sub(fmt::format("{}[{}]", at(k), i), fn_);
      schema::Fields(sub, list[i]);
    }
  }

  void Download(Artifact& a) { fn_(where_, a); }

 private:
  // At the top level the place is the bare key, so "app" rather than ".app".
  std::string at(const Key& k) const { return where_.empty() ? std::string(k.name) : where_ + "." + std::string(k.name); }
  std::string where_;
  const std::function<void(const std::string&, Artifact&)>& fn_;
};

}  // namespace

std::string Encode(const Manifest& m) {
  core::json::Writer w(/*indent=*/true);
  Encoder e(w);
  e.object(m);
  // Encode ends with a newline; EncodeCompact adds none.
  return w.Take() + "\n";
}

std::string EncodeCompact(const PythonRuntime& p) {
  core::json::Writer w(/*indent=*/false);
  Encoder e(w);
  e.object(p);
  return w.Take();
}

void ForEachDownload(Manifest& m, const std::function<void(const std::string& path, Artifact& a)>& fn) {
  Downloads walk("", fn);
  schema::Fields(walk, m);
}

}  // namespace velko::manifest
