// Typed reading of decoded JSON into records: the one way the program reads
// JSON. Include only from .cc files: it brings in the JSON library.
//
// A wrong JSON type for a field is an error naming the field; integer fields
// refuse fractions and values outside their range; null leaves a field as it
// was; absent optional integers stay absent. Keys match exactly. A strict
// reader also refuses keys nobody asked for. A decoding may word its errors
// for its readers (a maker's release description speaks to a person, with
// suggestions) and may refuse null where a value is not optional.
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

struct ParseOptions {
  bool whole = false;       // nothing but white space may follow the value
  bool uniqueKeys = false;  // an object may not name a key twice
};

// Why a document did not parse.
struct SyntaxError {
  std::string message;    // the whole story, as ParseFirst words it after "json: "
  std::string reason;     // the parser's words without the place
  size_t line = 0;        // the line and column (from 1) of the character the
  size_t column = 0;      // parser could not take; 0 when no place applies
  std::string duplicate;  // with uniqueKeys: the first key named twice
};

// Decodes text as ParseFirst does, within options. A key named twice is
// reported only for a document that is otherwise well formed.
tl::expected<Json, SyntaxError> Parse(std::string_view text, const ParseOptions& options);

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
  virtual ~Decoding() = default;
  Decoding(const Decoding&) = delete;
  Decoding& operator=(const Decoding&) = delete;

  bool strict() const { return strict_; }
  bool failed() const { return !err_.ok(); }
  const Error& err() const { return err_; }
  void fail(Error e) {
    if (err_.ok()) err_ = std::move(e);
  }

  // From now on null stands for an absent value only where the value is
  // optional (OptInt, OptBool); anywhere else it is of the wrong type.
  void RefuseNull() { nullAbsent_ = false; }
  bool nullAbsent() const { return nullAbsent_; }

  // The words of the errors. path is the value's place ("artifacts[2].url");
  // want is what the reader expected, in the default words ("string",
  // "64-bit integer"); known lists the keys the reader asked for, in order.
  virtual Error WrongType(const std::string& path, const Json& value, std::string_view want) const;
  // A nested record that is not an object; path is "" at the top level.
  virtual Error NotAnObject(const std::string& path, const Json& value) const;
  virtual Error UnknownField(const std::string& path, std::string_view key,
                             const std::vector<std::string>& known) const;

 private:
  bool strict_;
  bool nullAbsent_ = true;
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

  // Refuses, in strict mode, the keys nobody has asked for so far; the
  // reader's end does it otherwise. Later reads are not looked back at.
  void Close();

  // The object's place in messages and the place of one of its keys.
  const std::string& where() const { return where_; }
  std::string pathOf(std::string_view key) const;
  void typeError(std::string_view key, const Json& value, std::string_view want);

 private:
  const Json* find(std::string_view key);
  Decoding& d_;
  const Json& obj_;
  std::string where_;
  std::vector<std::string> seen_;
  bool closed_ = false;
};

}  // namespace velko::core::json
