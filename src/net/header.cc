/*
 * Header keeps its fields in one vector in insertion order, and each lookup walks the whole list
 * comparing names with core::EqualFoldASCII, so "Content-Type" and "content-type" name the same
 * field. Add appends; Set deletes every match and then appends, so the new field moves to the end.
 */
#include "net/header.h"

#include <algorithm>

#include "core/format.h"

namespace velko::net {

Header::Header(std::initializer_list<Field> fields) : fields_(fields) {}

void Header::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Header::Set(std::string name, std::string value) {
  // Del erases every field of the name, whatever its case, so Set never leaves an older duplicate
  // behind.
  Del(name);
  Add(std::move(name), std::move(value));
}

std::string Header::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (core::EqualFoldASCII(n, name)) return v;
  }
  // An absent field and a field with an empty value both give ""; only Has tells them apart.
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : fields_) {
    if (core::EqualFoldASCII(n, name)) out.push_back(v);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return core::EqualFoldASCII(f.first, name); });
}

void Header::AppendToLast(std::string_view more) {
  // With no field yet there is nothing to continue, so the line is dropped; otherwise "a" and "b"
  // become "a b".
  if (fields_.empty()) return;
  fields_.back().second.append(" ").append(more);
}

}  // namespace velko::net
