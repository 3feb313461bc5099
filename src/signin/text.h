// Text helpers of the sign-in module with the white-space and letter-case
// rules its inputs are written for (Unicode white space, simple lower-case
// mapping).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::signin {

// s without leading and trailing white space.
std::string_view trimSpace(std::string_view s);
// The non-empty pieces of s between runs of white space.
std::vector<std::string> fields(std::string_view s);
// s with every letter lower-cased; bytes that are not UTF-8 become U+FFFD
// unless s is pure ASCII.
std::string toLower(std::string_view s);

}  // namespace velko::signin
