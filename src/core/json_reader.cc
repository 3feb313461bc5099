/*
 * Reads JSON through nlohmann. Parse runs the library's SAX parser into BoundedDom, which passes
 * each event on to the library's DOM builder while limiting nesting and noting repeated keys, then
 * turns any failure into a SyntaxError with a line and column. ObjectReader reads typed fields
 * from one object for a shared Decoding: each accessor looks up its key, records it as seen when
 * reading is strict, checks the type and writes its output only on success. Once Decoding reports
 * failure, lookups return nothing, so later reads leave their outputs untouched. Closing a reader,
 * explicitly or in its destructor, reports in strict mode the first key no accessor asked for.
 */
#include "core/json_reader.h"

#include <algorithm>
#include <limits>
#include <set>

namespace velko::core::json {

namespace {

// The library's DOM builder, with a nesting limit, the error and its place
// kept, and optionally the first key an object names twice.
class BoundedDom {
 public:
  // The false turns off the builder's exceptions, so errors arrive through parse_error and false
  // returns instead of being thrown.
  BoundedDom(Json& root, bool uniqueKeys) : dom_(root, false), uniqueKeys_(uniqueKeys) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  // Each open object gets its own key set, so {"a":{"a":1}} is fine and only {"a":1,"a":2} records
  // a duplicate. The set is pushed before the depth check because end_object pops it.
  bool start_object(std::size_t n) {
    if (uniqueKeys_) keys_.emplace_back();
    return deeper() && dom_.start_object(n);
  }
  bool key(std::string& k) {
    // Only the first repeated key is kept, and parsing carries on. Parse reports it only after the
    // whole document has been read successfully.
    if (uniqueKeys_ && !keys_.empty() && !keys_.back().insert(k).second && duplicate_.empty()) duplicate_ = k;
    return dom_.key(k);
  }
  bool end_object() {
    // Every end event decrements, so depth_ counts containers that are open right now, with arrays
    // and objects counted together.
    --depth_;
    if (uniqueKeys_ && !keys_.empty()) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  // message_ keeps the library's sentence including its place, and reason_ keeps only the text
  // after "column N: ". Returning false ends the parse.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto close = what.find("] "); what.rfind("[json.exception", 0) == 0 && close != std::string::npos) {
      what.erase(0, close + 2);
    }
    message_ = what;
    // "parse error at line 3, column 1: syntax error ..." without its place.
    const size_t column = what.find("column");
    const size_t colon = column == std::string::npos ? std::string::npos : what.find(": ", column);
    reason_ = colon == std::string::npos ? what : what.substr(colon + 2);
    position_ = position;
    return false;
  }

  const std::string& message() const { return message_; }
  const std::string& reason() const { return reason_; }
  size_t position() const { return position_; }
  const std::string& duplicate() const { return duplicate_; }

 private:
  // When the limit stops the parse, parse_error is not the one that fails, so position_ stays 0
  // and the error carries no line or column.
  bool deeper() {
    if (++depth_ > kMaxDepth) {
      message_ = reason_ = "nesting deeper than " + std::to_string(kMaxDepth) + " levels";
      return false;
    }
    return true;
  }
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  bool uniqueKeys_;
  int depth_ = 0;
  std::string message_, reason_;
  size_t position_ = 0;  // characters read when the parser gave up; 0: no place
  std::vector<std::set<std::string>> keys_;
  std::string duplicate_;
};

// The library reports unsigned values as integers too, so the first branch only handles signed
// ones. Fractional numbers match neither branch and fail. For example, -1 into uint64_t fails the
// minimum check, and 3000000000 into int exceeds the maximum. out is untouched on failure.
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

tl::expected<Json, SyntaxError> Parse(std::string_view text, const ParseOptions& options) {
  Json root;
  BoundedDom sax(root, options.uniqueKeys);
  // options.whole is passed as the parser's strict flag, which makes anything but whitespace after
  // the first value an error.
  const bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                  options.whole);
  if (!ok) {
    SyntaxError e;
    // The fallback covers a parser that stops without having reported any message.
    e.message = sax.message().empty() ? std::string("invalid document") : sax.message();
    e.reason = sax.reason().empty() ? e.message : sax.reason();
    if (sax.position() > 0) {
      // The parser counts the characters it read; the last one read is the
      // one it could not take.
      const size_t end = std::min(sax.position() - 1, text.size());
      e.line = 1;
      e.column = 1;
      for (size_t i = 0; i < end; ++i) {
        if (text[i] == '\n') {
          ++e.line;
          e.column = 1;
        } else {
          ++e.column;
        }
      }
    }
    return tl::make_unexpected(std::move(e));
  }
  // A repeated key fails the parse after a complete read, and the built root is discarded.
  if (!sax.duplicate().empty()) {
    SyntaxError e;
    e.duplicate = sax.duplicate();
    e.message = e.reason = fmt::format("the key \"{}\" appears twice in one object", e.duplicate);
    return tl::make_unexpected(std::move(e));
  }
  return root;
}

Result<Json> ParseFirst(std::string_view text) {
  auto doc = Parse(text, ParseOptions{});
  // Only the message, which already names the place, survives into the Error. The reason, line and
  // column are dropped.
  if (!doc) return Fail(Error("json: " + doc.error().message));
  return std::move(*doc);
}

Result<Json> ParseWhole(std::string_view text) {
  ParseOptions options;
  options.whole = true;
  auto doc = Parse(text, options);
  if (!doc) return Fail(Error("json: " + doc.error().message));
  return std::move(*doc);
}

// Signed, unsigned and float all read as "number", which WrongType then qualifies with the value
// itself.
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

Error Decoding::WrongType(const std::string& path, const Json& value, std::string_view want) const {
  std::string got(TypeName(value));
  // A number shows its value: "json: cannot decode number 1.5 into \"a.b\" (integer)".
  if (value.is_number()) got.append(" ").append(value.dump());
  return Error(fmt::format("json: cannot decode {} into \"{}\" ({})", got, path, want));
}

Error Decoding::NotAnObject(const std::string& path, const Json& value) const {
  return Error(fmt::format("json: cannot decode {} into {}", TypeName(value),
                           path.empty() ? std::string("an object") : "\"" + path + "\" (object)"));
}

// The key and the list of known keys are accepted but not used in the text.
Error Decoding::UnknownField(const std::string& path, std::string_view, const std::vector<std::string>&) const {
  return Error(fmt::format("json: unknown field \"{}\"", path));
}

ObjectReader::ObjectReader(Decoding& d, const Json& obj, std::string where)
    : d_(d), obj_(obj), where_(std::move(where)) {
  // A null object is accepted and reads as empty, since find returns nothing for it and Close
  // skips it. Any other non-object fails at once.
  if (!obj_.is_object() && !obj_.is_null()) d_.fail(d_.NotAnObject(where_, obj_));
}

ObjectReader::~ObjectReader() { Close(); }

// Runs at most once, so an explicit Close followed by the destructor reports nothing twice. Only
// the first unseen key is reported, in the object's own iteration order.
void ObjectReader::Close() {
  if (closed_) return;
  closed_ = true;
  if (!d_.strict() || d_.failed() || !obj_.is_object()) return;
  for (const auto& [key, value] : obj_.items()) {
    if (std::find(seen_.begin(), seen_.end(), key) == seen_.end()) {
      std::vector<std::string> known;
      for (const std::string& k : seen_) {
        if (std::find(known.begin(), known.end(), k) == known.end()) known.push_back(k);
      }
      d_.fail(d_.UnknownField(pathOf(key), key, known));
      return;
    }
  }
}

// Builds dotted paths, so where_ "server" with key "port" gives "server.port". A top-level key
// stands alone.
std::string ObjectReader::pathOf(std::string_view key) const {
  if (where_.empty()) return std::string(key);
  return where_ + "." + std::string(key);
}

void ObjectReader::typeError(std::string_view key, const Json& value, std::string_view want) {
  d_.fail(d_.WrongType(pathOf(key), value, want));
}

bool ObjectReader::has(std::string_view key) const {
  return obj_.is_object() && obj_.find(key) != obj_.end();
}

const Json* ObjectReader::find(std::string_view key) {
  // The key is recorded before the failure and absence checks, so asking for an absent key still
  // marks it as known for Close.
  if (d_.strict()) seen_.emplace_back(key);  // only strict reading looks back
  if (d_.failed() || !obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  // With nullAbsent on, a null field is treated as missing. With it off, null reaches the caller,
  // and that is why the Opt accessors check for null again.
  if (it == obj_.end() || (it->is_null() && d_.nullAbsent())) return nullptr;
  return &*it;
}

void ObjectReader::Skip(std::string_view key) {
  // Marks a key as accepted without reading it, so strict Close does not report it.
  if (d_.strict()) seen_.emplace_back(key);
}

const Json* ObjectReader::Raw(std::string_view key) { return find(key); }

void ObjectReader::String(std::string_view key, std::string& out) {
  const Json* v = find(key);
  if (!v) return;
  // A null field only reaches here when nullAbsent is off, and it is reported as a type error.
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
  if (!v || v->is_null()) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void ObjectReader::Int(std::string_view key, int64_t& out) {
  const Json* v = find(key);
  // Floats and out-of-range values are type errors, and out keeps its previous value.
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
  // Any number is accepted, integers included. Integers beyond 2^53 lose precision in the
  // conversion.
  if (!v->is_number()) return typeError(key, *v, "number");
  out = v->get<double>();
}

void ObjectReader::OptInt(std::string_view key, std::optional<int64_t>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  int64_t x = 0;
  if (!readInteger(*v, x)) return typeError(key, *v, "64-bit integer");
  out = x;
}

void ObjectReader::OptInt(std::string_view key, std::optional<int>& out) {
  const Json* v = find(key);
  if (!v || v->is_null()) return;
  int x = 0;
  if (!readInteger(*v, x)) return typeError(key, *v, "integer");
  out = x;
}

void ObjectReader::StringList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, *v, "array of strings");
  // The list is built aside, so a bad element at "tags[2]" leaves out unchanged and the error path
  // is where_.tags[2].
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
    // The path becomes key.k, which pathOf prefixes again with where_.
    if (!e.is_string()) return typeError(fmt::format("{}.{}", key, k), e, "string");
    m.emplace(k, e.get<std::string>());
  }
  out = std::move(m);
}

void ObjectReader::Object(std::string_view key, const std::function<void(ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  // Only reachable with nullAbsent off. Unlike the constructor, an explicit null here is an error
  // rather than an empty object.
  if (v->is_null()) return d_.fail(d_.NotAnObject(pathOf(key), *v));  // null refused
  // The nested reader's destructor runs Close after fn, so unknown fields inside are checked when
  // fn returns.
  ObjectReader nested(d_, *v, pathOf(key));
  if (nested.ok()) fn(nested);
}

void ObjectReader::ObjectMap(std::string_view key,
                             const std::function<void(const std::string&, ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_object()) return typeError(key, *v, "object");
  for (const auto& [k, e] : v->items()) {
    const std::string at = pathOf(key) + "." + k;
    // With nullAbsent on, a null entry is read as an empty object instead. The first failing entry
    // stops the loop before later ones are visited.
    if (e.is_null() && !d_.nullAbsent()) return d_.fail(d_.NotAnObject(at, e));
    ObjectReader nested(d_, e, at);
    if (!nested.ok()) return;
    fn(k, nested);
  }
}

void ObjectReader::ObjectList(std::string_view key, const std::function<void(size_t, ObjectReader&)>& fn) {
  const Json* v = find(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, *v, "array");
  for (size_t i = 0; i < v->size(); ++i) {
    // Element paths look like "items[0]", and each nested reader checks its own unknown fields as
    // it goes out of scope.
    const std::string at = fmt::format("{}[{}]", pathOf(key), i);
    if ((*v)[i].is_null() && !d_.nullAbsent()) return d_.fail(d_.NotAnObject(at, (*v)[i]));
    ObjectReader nested(d_, (*v)[i], at);
    if (!nested.ok()) return;
    fn(i, nested);
  }
}

}  // namespace velko::core::json
