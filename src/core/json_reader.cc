#include "core/json_reader.h"

#include <algorithm>
#include <limits>

namespace velko::core::json {

namespace {

// The library's DOM builder, with a nesting limit and the error kept.
class BoundedDom {
 public:
  explicit BoundedDom(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return deeper() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    message_ = what;
    return false;
  }

  const std::string& message() const { return message_; }

 private:
  bool deeper() {
    if (++depth_ > kMaxDepth) {
      message_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  std::string message_;
};

template <typename T>
bool readInteger(const Json& v, T& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    auto x = v.get<int64_t>();
    if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return false;
    }
    out = static_cast<T>(x);
    return true;
  }
  if (v.is_number_unsigned()) {
    auto x = v.get<uint64_t>();
    if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(x);
    return true;
  }
  return false;
}

}  // namespace

namespace {

Result<Json> parse(std::string_view text, bool whole) {
  Json root;
  BoundedDom sax(root);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, whole);
  if (!ok) {
    return Fail(Error("json: " + (sax.message().empty() ? std::string("invalid document") : sax.message())));
  }
  return root;
}

}  // namespace

Result<Json> ParseFirst(std::string_view text) { return parse(text, false); }

Result<Json> ParseWhole(std::string_view text) { return parse(text, true); }

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    default: return "value";
  }
}

ObjectReader::ObjectReader(Decoding& d, const Json& obj, std::string where)
    : d_(d), obj_(obj), where_(std::move(where)) {
  if (!obj_.is_object() && !obj_.is_null()) {
    d_.fail(Error(fmt::format("json: cannot decode {} into {}", TypeName(obj_),
                              where_.empty() ? std::string("an object") : "\"" + where_ + "\" (object)")));
  }
}

ObjectReader::~ObjectReader() {
  if (!d_.strict() || d_.failed() || !obj_.is_object()) return;
  for (const auto& [key, value] : obj_.items()) {
    if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
      d_.fail(Error(fmt::format("json: unknown field \"{}\"", pathOf(key))));
      return;
    }
  }
}

std::string ObjectReader::pathOf(std::string_view key) const {
  if (where_.empty()) return std::string(key);
  return where_ + "." + std::string(key);
}

void ObjectReader::typeError(std::string_view key, const Json& value, std::string_view want) {
  std::string got(TypeName(value));
  if (value.is_number()) got.append(" ").append(value.dump());
  d_.fail(Error(fmt::format("json: cannot decode {} into \"{}\" ({})", got, pathOf(key), want)));
}

bool ObjectReader::has(std::string_view key) const {
  return obj_.is_object() && obj_.find(key) != obj_.end();
}

const Json* ObjectReader::find(std::string_view key) {
  if (d_.strict()) seen_.emplace_back(key);  // only strict reading looks back
  if (d_.failed() || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

void ObjectReader::Skip(std::string_view key) {
  if (d_.strict()) seen_.emplace_back(key);
}

const Json* ObjectReader::Raw(std::string_view key) { return find(key); }

void ObjectReader::String(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void ObjectReader::Bool(std::string_view key, bool& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::OptBool(std::string_view key, std::optional<bool>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  if (v && !readInteger(*v, out)) typeError(key, *v, "64-bit integer");
}

void ObjectReader::Int(std::string_view key, int& out) {
  const Json* v = find(key);
  if (v && !readInteger(*v, out)) typeError(key, *v, "integer");
}

void ObjectReader::Uint(std::string_view key, uint64_t& out) {
  const Json* v = find(key);
  if (v && !readInteger(*v, out)) typeError(key, *v, "unsigned 64-bit integer");
}

void ObjectReader::Double(std::string_view key, double& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_number()) return typeError(key, *v, "number");
  out = v->get<double>();
}

void ObjectReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const Json* v = find(key);
  if (!v) return;
  int64_t x = 0;
  if (!readInteger(*v, x)) return typeError(key, *v, "64-bit integer");
  out = x;
}

void ObjectReader::OptInt(std::string_view key, std::optional<int>& out) {
  const Json* v = find(key);
  if (!v) return;
  int x = 0;
  if (!readInteger(*v, x)) return typeError(key, *v, "integer");
  out = x;
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, *v, "array of strings");
  std::vector<std::string> list;
  list.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const Json& e = (*v)[i];
    if (!e.is_string()) return typeError(fmt::format("{}[{}]", key, i), e, "string");
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
}

void ObjectReader::StringMap(std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_object()) return typeError(key, *v, "object of strings");
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return typeError(fmt::format("{}.{}", key, k), e, "string");
    m.emplace(k, e.get<std::string>());
  }
  out = std::move(m);
}

void ObjectReader::Object(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  ObjectReader nested(d_, *v, pathOf(key));
  if (nested.ok()) fn(nested);
}

void ObjectReader::ObjectMap(std::string_view key,
                             const std::function<void(const std::string&, ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_object()) return typeError(key, *v, "object");
  for (const auto& [k, e] : v->items()) {
    ObjectReader nested(d_, e, pathOf(key) + "." + k);
    if (!nested.ok()) return;
    fn(k, nested);
  }
}

void ObjectReader::ObjectList(std::string_view key, const std::function<void(size_t, ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, *v, "array");
  for (size_t i = 0; i < v->size(); ++i) {
    ObjectReader nested(d_, (*v)[i], fmt::format("{}[{}]", pathOf(key), i));
    if (!nested.ok()) return;
    fn(i, nested);
  }
}

}  // namespace velko::core::json
