// Lexical path functions with the semantics the system's rules are written
// in: Clean collapses separators, drops "." and resolves ".." without looking
// at the file system; a trailing slash does not survive; "" cleans to ".".
// std::filesystem's lexically_normal differs and must not decide safety.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velko::core::path {

std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <typename... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}
// The last element ("." for "", "/" for a path of slashes).
std::string Base(std::string_view p);
// Everything but the last element, cleaned.
std::string Dir(std::string_view p);
// The extension of the last element, from its last dot ("" when none).
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// A path that, joined to base, names targ; an error when there is none.
Result<std::string> Rel(std::string_view base, std::string_view targ);
// Cleaned absolute form against the working directory.
Result<std::string> Abs(std::string_view p);

}  // namespace velko::core::path
