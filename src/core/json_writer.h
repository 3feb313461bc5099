// An ordered JSON writer: fields come out in the order they are written,
// either compact or indented by two spaces. Text is escaped the way the
// system's files expect: "<", ">" and "&" as \u003c \u003e \u0026, U+2028 and
// U+2029 escaped, invalid UTF-8 written as \ufffd. The same calls always
// give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velko::core::json {

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s);

class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Bool(bool v);
  Writer& Null();
  // A value already encoded as JSON, written as it is.
  Writer& Raw(std::string_view json);

  // The document so far (no trailing newline).
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool array;
    bool empty = true;
  };
  bool indent_;
  bool afterKey_ = false;
  std::vector<Level> stack_;
  std::string out_;
};

}  // namespace velko::core::json
