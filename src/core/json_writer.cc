/*
 * Encodes JSON text by appending to a string. AppendString quotes and escapes one string. Writer
 * keeps a stack of open objects and arrays to decide where commas, newlines and indentation go.
 * Each value method first calls beforeValue, which puts a comma before every element of a level
 * but the first, and nothing between a key and its value. Callers must pair each Begin with its
 * End and follow each Key with exactly one value.
 */
#include "core/json_writer.h"

#include "core/format.h"

namespace velko::core::json {

void AppendString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto [r, n] = DecodeRune(s, i);
    // A one-byte U+FFFD stands for a byte that is not valid UTF-8; a real U+FFFD in the text is
    // three bytes and is copied as is.
    if (r == 0xFFFD && n == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, static_cast<size_t>(n)));
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
}

void Writer::newline() {
  out_ += '\n';
  // Indentation is two spaces per open level, so an indented {"a":1} comes out on three lines as
  // "{", then "  \"a\": 1", then "}".
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_) newline();
}

Writer& Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back(Level{false});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  // The newline comes after the pop, so the closing brace sits at the parent's depth, and an empty
  // object stays "{}" on one line.
  if (indent_ && !empty) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back(Level{true});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (indent_ && !empty) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  beforeValue();
  AppendString(out_, key);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

}  // namespace velko::core::json
