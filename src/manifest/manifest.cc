#include "manifest/manifest.h"

#include <utility>

#include "core/format.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "manifest/patterns.h"
#include "manifest/schema.h"

namespace velko::manifest {

namespace {

using core::json::ObjectReader;

// Reads one object's fields the installer's way: every field may be absent,
// unknown keys are ignored, a wrong type is an error naming the key.
class Decoder {
 public:
  explicit Decoder(ObjectReader& r) : r_(r) {}

  void Field(const schema::Key& k, std::string& v) { r_.String(k.name, v); }
  void Field(const schema::Key& k, int64_t& v) { r_.Int(k.name, v); }
  void Field(const schema::Key& k, uint64_t& v) { r_.Uint(k.name, v); }
  void Field(const schema::Key& k, bool& v) { r_.Bool(k.name, v); }
  void Field(const schema::Key& k, std::optional<int64_t>& v) { r_.OptInt(k.name, v); }
  void Field(const schema::Key& k, std::vector<std::string>& v) { r_.StringList(k.name, v); }

  template <class R>
  void Object(const schema::Key& k, R& record) {
    r_.Object(k.name, [&](ObjectReader& o) {
      Decoder sub(o);
      schema::Fields(sub, record);
    });
  }

  template <class Holder>
  void Optional(const schema::Key& k, Holder& holder) {
    r_.Object(k.name, [&](ObjectReader& o) {
      Decoder sub(o);
      schema::Fields(sub, holder.emplace());
    });
  }

  void List(const schema::Key& k, std::vector<Dependency>& out) {
    // A component record is far larger than its smallest JSON form ("{}"),
    // so the list is sized once instead of doubling its way up.
    if (const core::json::Json* list = r_.Raw(k.name); list && list->is_array()) out.reserve(list->size());
    r_.ObjectList(k.name, [&](size_t, ObjectReader& o) {
      Decoder sub(o);
      schema::Fields(sub, out.emplace_back());
    });
  }

  void Download(const Artifact&) {}

 private:
  ObjectReader& r_;
};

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
      if (root.ok()) {
        Decoder decoder(root);
        schema::Fields(decoder, m);
      }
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
