// The letter-case rule of the sign-in module's inputs (simple lower-case
// mapping); their white-space rule is core::TrimSpace and core::Fields.
#pragma once

#include <string>
#include <string_view>

namespace velko::signin {

// s with every letter lower-cased; bytes that are not UTF-8 become U+FFFD
// unless s is pure ASCII.
std::string toLower(std::string_view s);

}  // namespace velko::signin
