// HTTP header fields: an ordered list of name/value pairs whose names are
// compared without regard to letter case.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::net {

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Field> fields);

  // Appends a value, keeping earlier ones of the same name.
  void Add(std::string name, std::string value);
  // Replaces every value of the name with this one.
  void Set(std::string name, std::string value);
  // The first value of the name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);

  const std::vector<Field>& Fields() const { return fields_; }
  // Appends a folded continuation line to the last field's value.
  void AppendToLast(std::string_view more);
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

}  // namespace velko::net
