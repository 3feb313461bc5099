// Typed reading of decoded JSON into records. Include only from .cc files:
// it brings in the JSON library.
//
// A wrong JSON type for a field is an error naming the field; integer fields
// refuse fractions and values outside their range; null leaves a field as it
// was; absent optional integers stay absent. Keys match exactly. A strict
// reader also refuses keys nobody asked for.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::core::json {

using Json = nlohmann::json;

// Nesting deeper than this is refused while parsing.
inline constexpr int kMaxDepth = 256;

// Decodes the first JSON value of text; whatever follows it is not examined.
// Errors read "json: ..." and say where the input went wrong.
Result<Json> ParseFirst(std::string_view text);

// Decodes text as one whole JSON document: anything but white space after
// its value is an error too. For files only this program writes, where
// bytes after the value are damage.
Result<Json> ParseWhole(std::string_view text);

// The JSON type name used in messages ("string", "number", "object", ...).
std::string_view TypeName(const Json& j);

// Shared state of one decoding: the first error wins.
class Decoding {
 public:
  explicit Decoding(bool strict) : strict_(strict) {}
  bool strict() const { return strict_; }
  bool failed() const { return !err_.ok(); }
  const Error& err() const { return err_; }
  void fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

 private:
  bool strict_;
  Error err_;
};

// Reads the fields of one JSON object. `where` names the object in messages
// ("" for the top level, "artifacts[2]", "engines.llama").
class ObjectReader {
 public:
  ObjectReader(Decoding& d, const Json& obj, std::string where);
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // True when the value is an object (or null) and nothing has failed.
  bool ok() const { return !d_.failed(); }
  bool isNull() const { return obj_.is_null(); }
  bool has(std::string_view key) const;

  void String(std::string_view key, std::string& out);
  void Bool(std::string_view key, bool& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, int& out);
  void Uint(std::string_view key, uint64_t& out);
  void Double(std::string_view key, double& out);
  void OptInt(std::string_view key, std::optional<int64_t>& out);
  void OptInt(std::string_view key, std::optional<int>& out);
  void OptBool(std::string_view key, std::optional<bool>& out);
  void StringList(std::string_view key, std::vector<std::string>& out);
  void StringMap(std::string_view key, std::map<std::string, std::string>& out);
  // A nested object: fn reads it. Absent or null does not call fn.
  void Object(std::string_view key, const std::function<void(ObjectReader&)>& fn);
  // A map of objects keyed by text, in key order.
  void ObjectMap(std::string_view key, const std::function<void(const std::string&, ObjectReader&)>& fn);
  // An array of objects.
  void ObjectList(std::string_view key, const std::function<void(size_t, ObjectReader&)>& fn);
  // Marks a key as known without reading it (strict mode).
  void Skip(std::string_view key);
  // The raw value at key, or nullptr.
  const Json* Raw(std::string_view key);

  std::string pathOf(std::string_view key) const;
  void typeError(std::string_view key, const Json& value, std::string_view want);

 private:
  const Json* find(std::string_view key);
  Decoding& d_;
  const Json& obj_;
  std::string where_;
  std::vector<std::string> seen_;
};

}  // namespace velko::core::json
