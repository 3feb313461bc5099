// The strict reading of a release description. The installer ignores keys
// it does not know and takes absent ones as empty, so a misspelt field in a
// description would silently become a different release ("requried" makes
// a component optional). Here every field must be known, of its kind, and
// the ones the manifest cannot do without must be there.
#include <algorithm>
#include <set>
#include <vector>

#include "core/format.h"
#include "manifest/manifest.h"
#include "publish/internal.h"

namespace velko::tools {

namespace detail {

namespace {

enum class Kind { Text, Integer, Count, Boolean, Object, Objects, Texts, Percent };

struct Shape;

struct Field {
  std::string_view name;
  Kind kind;
  bool required = false;
  const Shape* shape = nullptr;               // Object and Objects
  std::vector<std::string_view> values = {};  // the only texts allowed, when not empty
  std::string_view valueName = {};            // what such a text is called
};

struct Shape {
  std::vector<Field> fields;
  bool download = false;  // "file", or "url", "sha256" and "bytes"
};

const Shape& artifactShape() {
  static const Shape s{{{"file", Kind::Text}, {"url", Kind::Text}, {"sha256", Kind::Text}, {"bytes", Kind::Count}},
                       true};
  return s;
}

// The installer build the installed apps run as their updater; its version
// is what that build's --version names.
const Shape& updaterShape() {
  static const Shape s{{{"version", Kind::Text, true},
                        {"file", Kind::Text},
                        {"url", Kind::Text},
                        {"sha256", Kind::Text},
                        {"bytes", Kind::Count}},
                       true};
  return s;
}

const Shape& pythonShape() {
  static const Shape s{{{"uv", Kind::Object, true, &artifactShape()},
                        {"version", Kind::Text, true},
                        {"project", Kind::Text, true},
                        {"model", Kind::Object, true, &artifactShape()},
                        {"model_config", Kind::Object, true, &artifactShape()},
                        {"japanese_wheel", Kind::Object, true, &artifactShape()},
                        {"japanese_dictionary", Kind::Object, true, &artifactShape()}}};
  return s;
}

const Shape& checkShape() {
  static const Shape s{
      {{"type", Kind::Text, true, nullptr, {"file_exists", "file_sha256", "binary_version"}, "check type"},
       {"args", Kind::Texts},
       {"contains", Kind::Text}}};
  return s;
}

const Shape& dependencyShape() {
  static const Shape s{{{"id", Kind::Text, true},
                        {"kind", Kind::Text, true, nullptr, {"engine", "model", "tool"}, "kind"},
                        {"required", Kind::Boolean, true},
                        {"version", Kind::Text, true},
                        {"path", Kind::Text, true},
                        {"check", Kind::Object, true, &checkShape()},
                        {"without", Kind::Text, true},
                        {"binary", Kind::Text},
                        {"label", Kind::Text},
                        {"level", Kind::Text, false, nullptr, {"fast", "base", "smart"}, "level"},
                        {"kv_bytes_per_token", Kind::Count},
                        {"port", Kind::Integer},
                        {"install_on_update", Kind::Boolean},
                        {"python_runtime", Kind::Object, false, &pythonShape()},
                        {"file", Kind::Text},
                        {"url", Kind::Text},
                        {"sha256", Kind::Text},
                        {"bytes", Kind::Count}},
                       true};
  return s;
}

const Shape& engineArgsShape() {
  static const Shape s{
      {{"ctx_size", Kind::Integer, true}, {"parallel", Kind::Integer, true}, {"cache_ram", Kind::Integer, true}}};
  return s;
}

const Shape& memoryShape() {
  static const Shape s{{{"minimum_gb", Kind::Integer, true}, {"engine_args", Kind::Object, true, &engineArgsShape()}}};
  return s;
}

const Shape& releaseShape() {
  static const Shape s{{{"schema", Kind::Integer, true},
                        {"product", Kind::Text, true, nullptr, {"mirevant"}, "product"},
                        {"version", Kind::Text, true},
                        {"channel", Kind::Text},
                        {"app", Kind::Object, true, &artifactShape()},
                        {"velko", Kind::Object, true, &artifactShape()},
                        {"updater", Kind::Object, false, &updaterShape()},
                        {"dependencies", Kind::Objects, true, &dependencyShape()},
                        {"chat_models", Kind::Objects, false, &dependencyShape()},
                        {"memory", Kind::Object, true, &memoryShape()},
                        {"rollout_percent", Kind::Percent},
                        {"min_version", Kind::Text},
                        {"velko_min_version", Kind::Text}}};
  return s;
}

std::string_view kindText(Kind k) {
  switch (k) {
    case Kind::Text: return "must be text";
    case Kind::Integer: return "must be a whole number";
    case Kind::Count: return "must be a whole number, 0 or more";
    case Kind::Boolean: return "must be true or false";
    case Kind::Object: return "must be an object";
    case Kind::Objects: return "must be a list of objects";
    case Kind::Texts: return "must be a list of texts";
    case Kind::Percent: return "must be a whole number from 0 to 100, or null";
  }
  return "";
}

bool isInteger(const json& v) { return v.is_number_integer(); }

bool hasKind(const json& v, Kind k) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Integer: return isInteger(v);
    case Kind::Count: return v.is_number_unsigned() || (isInteger(v) && v.get<int64_t>() >= 0);
    case Kind::Boolean: return v.is_boolean();
    case Kind::Object: return v.is_object();
    case Kind::Objects:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
    case Kind::Texts:
      return v.is_array() && std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_string(); });
    case Kind::Percent: return v.is_null() || isInteger(v);
  }
  return false;
}

std::string join(const std::vector<std::string_view>& names) {
  std::string out;
  for (auto n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

std::string at(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

core::Error fail(const std::string& path, std::string_view what) {
  return core::Errorf("release description: {}: {}", path, what);
}

core::Error walk(const json& v, const Shape& shape, const std::string& path);

core::Error field(const json& v, const Field& f, const std::string& path) {
  if (!hasKind(v, f.kind)) return fail(path, kindText(f.kind));
  if (!f.values.empty()) {
    const std::string text = v.get<std::string>();
    if (std::find(f.values.begin(), f.values.end(), text) == f.values.end()) {
      std::string msg = fmt::format("{} is not a {} ({})", core::Quote(text), f.valueName, join(f.values));
      const std::string near = Nearest(text, f.values);
      if (!near.empty()) msg += fmt::format("; did you mean {}?", core::Quote(near));
      return fail(path, msg);
    }
  }
  if (f.kind == Kind::Object) return walk(v, *f.shape, path);
  if (f.kind == Kind::Objects) {
    for (size_t i = 0; i < v.size(); ++i) {
      if (core::Error e = walk(v[i], *f.shape, fmt::format("{}[{}]", path, i))) return e;
    }
  }
  return {};
}

core::Error walk(const json& v, const Shape& shape, const std::string& path) {
  std::vector<std::string_view> names;
  for (const Field& f : shape.fields) names.push_back(f.name);
  for (const auto& [key, item] : v.items()) {
    const std::string& name = key;  // clang 14 cannot capture a structured binding
    auto known = std::find_if(shape.fields.begin(), shape.fields.end(), [&](const Field& f) { return f.name == name; });
    if (known == shape.fields.end()) {
      const std::string near = Nearest(key, names);
      if (!near.empty()) return fail(at(path, key), fmt::format("unknown field; did you mean {}?", core::Quote(near)));
      return fail(at(path, key), fmt::format("unknown field; the fields here are {}", join(names)));
    }
    if (core::Error e = field(item, *known, at(path, key))) return e;
  }
  for (const Field& f : shape.fields) {
    if (f.required && !v.contains(f.name)) {
      return fail(at(path, f.name), fmt::format("missing ({})", kindText(f.kind).substr(8)));
    }
  }
  if (shape.download) {
    const std::string here = path.empty() ? "the release" : path;
    if (v.contains("file")) {
      for (const char* key : {"url", "sha256", "bytes"}) {
        if (v.contains(key)) {
          return fail(here, fmt::format("names its \"file\" and its {} both; a download is one or the other",
                                        core::Quote(key)));
        }
      }
    } else {
      for (const char* key : {"url", "sha256", "bytes"}) {
        if (!v.contains(key)) {
          return fail(here,
                      "names no \"file\" (or, for a file hosted elsewhere, its \"url\", \"sha256\" and \"bytes\")");
        }
      }
    }
  }
  return {};
}

// Records the first syntax error and where it is.
class SyntaxProbe : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    position_ = position;
    what_ = ex.what();
    return false;
  }

  std::size_t position_ = 0;
  std::string what_;
};

core::Error syntaxError(std::string_view text) {
  SyntaxProbe probe;
  json::sax_parse(text, &probe, nlohmann::detail::input_format_t::json, /*strict=*/true);
  // The parser counts the characters it read; the last one read is the
  // one it could not take.
  const size_t end = std::min(probe.position_ == 0 ? 0 : probe.position_ - 1, text.size());
  size_t line = 1, column = 1;
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  // "[json.exception.parse_error.101] parse error at line 3, column 1: syntax error ..."
  std::string what = probe.what_;
  if (size_t c = what.find("column"); c != std::string::npos && what.find(": ", c) != std::string::npos) {
    what = what.substr(what.find(": ", c) + 2);
  } else if (size_t b = what.find("] "); b != std::string::npos) {
    what = what.substr(b + 2);
  }
  return core::Errorf("release description: not valid JSON at line {}, column {}: {}", line, column, what);
}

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

core::Result<Description> ReadDescription(std::string_view text) {
  std::vector<std::set<std::string>> keys;
  std::string twice;
  auto noteKeys = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) keys.emplace_back();
    if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
    if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
        twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  Description d;
  d.doc = json::parse(text, noteKeys, /*allow_exceptions=*/false);
  if (d.doc.is_discarded()) return core::Fail(syntaxError(text));
  if (!d.doc.is_object()) return core::Failf("release description: not a JSON object");
  if (!twice.empty()) {
    return core::Failf(
        "release description: the field {} appears twice in one object; the installer would keep only one",
        core::Quote(twice));
  }
  if (core::Error e = walk(d.doc, releaseShape(), "")) return core::Fail(e);

  d.version = d.doc["version"].get<std::string>();
  if (core::Error e = VersionError(d.version)) return core::Fail(core::Wrapf(e, "release description: version: {}", e));
  for (const char* key : {"min_version", "velko_min_version"}) {
    if (!d.doc.contains(key)) continue;
    if (core::Error e = VersionError(d.doc[key].get<std::string>())) {
      return core::Fail(core::Wrapf(e, "release description: {}: {}", key, e));
    }
  }
  d.channel = d.doc.value("channel", "");
  if (d.channel.empty()) d.channel = "latest";
  if (!manifest::ValidChannel(d.channel)) {
    return core::Failf(
        "release description: channel: {} is not a channel name (1 to 20 lower-case letters, digits "
        "and hyphens, not starting with a hyphen)",
        core::Quote(d.channel));
  }
  return d;
}

}  // namespace detail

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
