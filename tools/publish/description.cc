// The strict reading of a release description. The installer ignores keys
// it does not know and takes absent ones as empty, so a misspelt field in a
// description would silently become a different release ("requried" makes
// a component optional). Here every field must be known, of its kind, and
// the ones the manifest cannot do without must be there. The fields are the
// manifest's own (manifest/schema.h), read with the program's JSON reader.
#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include "core/format.h"
#include "core/json_reader.h"
#include "manifest/manifest.h"
#include "manifest/schema.h"
#include "publish/internal.h"
#include "publish/publish.h"

namespace velko::tools {

namespace detail {

namespace {

using core::json::Json;
using core::json::ObjectReader;
using manifest::schema::Key;
using manifest::schema::Presence;
using manifest::schema::Range;

core::Error refuse(const std::string& path, std::string_view what) {
  return core::Errorf("release description: {}: {}", path, what);
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

constexpr std::string_view kText = "must be text";
constexpr std::string_view kTexts = "must be a list of texts";
constexpr std::string_view kObject = "must be an object";
constexpr std::string_view kObjects = "must be a list of objects";

// What a field must be, in the description's words.
std::string_view kindOf(const Key&, const std::string&) { return kText; }
std::string_view kindOf(const Key& k, const int64_t&) {
  return k.range == Range::NonNegative ? "must be a whole number, 0 or more" : "must be a whole number";
}
std::string_view kindOf(const Key&, const uint64_t&) { return "must be a whole number, 0 or more"; }
std::string_view kindOf(const Key&, const bool&) { return "must be true or false"; }
std::string_view kindOf(const Key&, const std::optional<int64_t>&) {
  return "must be a whole number from 0 to 100, or null";
}
std::string_view kindOf(const Key&, const std::vector<std::string>&) { return kTexts; }

// The description's words for the reader's errors. The reader in charge
// says what the value at hand must be; a list's element that is not of
// the list's kind is the list's fault.
class Decoding : public core::json::Decoding {
 public:
  Decoding() : core::json::Decoding(/*strict=*/true) { RefuseNull(); }

  core::Error WrongType(const std::string& path, const Json&, std::string_view) const override {
    return refuse(listPath(path), expect);
  }
  core::Error NotAnObject(const std::string& path, const Json&) const override {
    if (path.empty()) return core::Error("release description: not a JSON object");
    return refuse(listPath(path), expect);
  }
  core::Error UnknownField(const std::string& path, std::string_view key,
                           const std::vector<std::string>& known) const override {
    const std::string near = Nearest(key, std::vector<std::string_view>(known.begin(), known.end()));
    if (!near.empty()) return refuse(path, fmt::format("unknown field; did you mean {}?", core::Quote(near)));
    return refuse(path, fmt::format("unknown field; the fields here are {}", join(known)));
  }

  // What the value being read must be; the reader sets it before each read.
  std::string_view expect;

 private:
  std::string listPath(const std::string& path) const {
    const bool list = expect == kObjects || expect == kTexts;
    if (list && !path.empty() && path.back() == ']') return path.substr(0, path.rfind('['));
    return path;
  }
};

// Reads one object of the description by the manifest's field lists.
class Reader {
 public:
  Reader(Decoding& d, ObjectReader& r, std::map<std::string, std::string>& files) : d_(d), r_(r), files_(files) {}

  template <class T>
  void Field(const Key& k, T& v) {
    note(k, kindOf(k, v));
    read(k, v);
    if (!k.values.empty() && !d_.failed() && r_.has(k.name)) oneOf(k, v);
  }

  template <class R>
  void Object(const Key& k, R& record) {
    note(k, kObject);
    r_.Object(k.name, [&](ObjectReader& o) { nested(o, record); });
  }

  template <class Holder>
  void Optional(const Key& k, Holder& holder) {
    note(k, kObject);
    r_.Object(k.name, [&](ObjectReader& o) { nested(o, holder.emplace()); });
  }

  void List(const Key& k, std::vector<manifest::Dependency>& list) {
    note(k, kObjects);
    r_.ObjectList(k.name, [&](size_t, ObjectReader& o) { nested(o, list.emplace_back()); });
  }

  void Download(manifest::Artifact&) {
    download_ = true;
    d_.expect = kText;
    std::string file;
    r_.String("file", file);
    if (r_.has("file") && !d_.failed()) files_[r_.where()] = file;
  }

  // The checks that need the whole object: no key but the known ones (the
  // slip most worth a suggestion comes first), the required ones there,
  // and a download named one way only.
  void Finish() {
    r_.Close();
    if (d_.failed()) return;
    for (const auto& [key, kind] : fields_) {
      if (key.presence == Presence::Required && !r_.has(key.name)) {
        return d_.fail(refuse(r_.pathOf(key.name), fmt::format("missing ({})", kind.substr(8))));
      }
    }
    if (!download_) return;
    const std::string here = r_.where().empty() ? "the release" : r_.where();
    if (r_.has("file")) {
      for (const char* key : {"url", "sha256", "bytes"}) {
        if (r_.has(key)) {
          return d_.fail(refuse(here, fmt::format("names its \"file\" and its {} both; a download is one or the other",
                                                core::Quote(key))));
        }
      }
      return;
    }
    for (const char* key : {"url", "sha256", "bytes"}) {
      if (!r_.has(key)) {
        return d_.fail(
            refuse(here, "names no \"file\" (or, for a file hosted elsewhere, its \"url\", \"sha256\" and \"bytes\")"));
      }
    }
  }

 private:
  void note(const Key& k, std::string_view kind) {
    fields_.emplace_back(k, kind);
    d_.expect = kind;
  }

  template <class R>
  void nested(ObjectReader& o, R& record) {
    const std::string_view outer = d_.expect;
    Reader sub(d_, o, files_);
    manifest::schema::Fields(sub, record);
    sub.Finish();
    // The next element of a list is judged by the list's words again.
    d_.expect = outer;
  }

  void read(const Key& k, std::string& v) { r_.String(k.name, v); }
  void read(const Key& k, int64_t& v) {
    r_.Int(k.name, v);
    if (k.range == Range::NonNegative && v < 0 && !d_.failed()) d_.fail(refuse(r_.pathOf(k.name), d_.expect));
  }
  void read(const Key& k, uint64_t& v) { r_.Uint(k.name, v); }
  void read(const Key& k, bool& v) { r_.Bool(k.name, v); }
  void read(const Key& k, std::optional<int64_t>& v) { r_.OptInt(k.name, v); }
  void read(const Key& k, std::vector<std::string>& v) { r_.StringList(k.name, v); }

  void oneOf(const Key& k, const std::string& text) {
    if (std::find(k.values.begin(), k.values.end(), text) != k.values.end()) return;
    const std::vector<std::string> names(k.values.begin(), k.values.end());
    std::string msg = fmt::format("{} is not a {} ({})", core::Quote(text), k.valueName, join(names));
    const std::string near = Nearest(text, {k.values.begin(), k.values.end()});
    if (!near.empty()) msg += fmt::format("; did you mean {}?", core::Quote(near));
    d_.fail(refuse(r_.pathOf(k.name), msg));
  }
  template <class T>
  void oneOf(const Key&, const T&) {}

  Decoding& d_;
  ObjectReader& r_;
  std::map<std::string, std::string>& files_;
  std::vector<std::pair<Key, std::string_view>> fields_;
  bool download_ = false;
};

// Optimal string alignment distance: a swap of two neighbours is one slip.
size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string Nearest(std::string_view word, const std::vector<std::string_view>& names) {
  const size_t limit = std::max<size_t>(1, std::min<size_t>(3, word.size() / 3));
  std::string best;
  size_t bestDistance = limit + 1;
  for (auto name : names) {
    const size_t d = distance(word, name);
    if (d < bestDistance) {
      bestDistance = d;
      best = name;
    }
  }
  return best;
}

std::string ChannelOf(const manifest::Manifest& m) { return m.Channel.empty() ? "latest" : m.Channel; }

}  // namespace detail

core::Result<Release> ReadDescription(std::string_view text) {
  auto doc = core::json::Parse(text, {.whole = true, .uniqueKeys = true});
  if (!doc) {
    const core::json::SyntaxError& e = doc.error();
    if (!e.duplicate.empty()) {
      return core::Failf(
          "release description: the field {} appears twice in one object; the installer would keep only one",
          core::Quote(e.duplicate));
    }
    if (e.line == 0) return core::Failf("release description: not valid JSON: {}", e.reason);
    return core::Failf("release description: not valid JSON at line {}, column {}: {}", e.line, e.column, e.reason);
  }
  if (!doc->is_object()) return core::Failf("release description: not a JSON object");

  Release r;
  detail::Decoding decoding;
  bool minVersion = false, velkoMinVersion = false;
  {
    core::json::ObjectReader root(decoding, *doc, "");
    detail::Reader reader(decoding, root, r.Files);
    manifest::schema::Fields(reader, r.Manifest);
    reader.Finish();
    minVersion = root.has("min_version");
    velkoMinVersion = root.has("velko_min_version");
  }
  if (decoding.failed()) return core::Fail(decoding.err());

  const manifest::Manifest& m = r.Manifest;
  if (core::Error e = VersionError(m.Version)) return core::Fail(core::Wrapf(e, "release description: version: {}", e));
  for (const auto& [key, present, value] : {std::tuple{"min_version", minVersion, &m.MinVersion},
                                             std::tuple{"velko_min_version", velkoMinVersion, &m.VelkoMinVersion}}) {
    if (!present) continue;
    if (core::Error e = VersionError(*value)) return core::Fail(core::Wrapf(e, "release description: {}: {}", key, e));
  }
  const std::string channel = detail::ChannelOf(m);
  if (!manifest::ValidChannel(channel)) {
    return core::Failf(
        "release description: channel: {} is not a channel name (1 to 20 lower-case letters, digits "
        "and hyphens, not starting with a hyphen)",
        core::Quote(channel));
  }
  return r;
}

core::Error VersionError(std::string_view v) {
  // A number without a sign or leading zeros, small enough for any reader.
  auto number = [](std::string_view n) {
    if (n.empty() || n.size() > 9 || (n.size() > 1 && n[0] == '0')) return false;
    return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  const size_t dash = v.find('-');
  std::string_view head = v.substr(0, dash);
  bool ok = true;
  for (int i = 0; i < 3 && ok; ++i) {
    const size_t dot = head.find('.');
    ok = (i < 2) == (dot != std::string_view::npos) && number(head.substr(0, dot));
    head = dot == std::string_view::npos ? std::string_view() : head.substr(dot + 1);
  }
  if (ok && dash != std::string_view::npos) {
    // A label of letters and then, optionally, its number.
    std::string_view suffix = v.substr(dash + 1);
    size_t i = 0;
    while (i < suffix.size() && suffix[i] >= 'a' && suffix[i] <= 'z') ++i;
    ok = i > 0 && i <= 20 && (i == suffix.size() || number(suffix.substr(i)));
  }
  if (ok) return {};
  return core::Errorf(
      "{} does not follow the installer's version rule: three numbers joined by dots, such as 2.0.0, optionally "
      "followed by \"-\" and a pre-release label of lower-case letters and a number, such as 2.1.0-rc1 (the "
      "installer orders versions by these numbers, and a pre-release before its release)",
      core::Quote(v));
}

}  // namespace velko::tools
