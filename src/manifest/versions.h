// The order of version texts such as "1.2.0", "1.2.0-rc2" and "1.10".
#pragma once

#include <string_view>

namespace velko::manifest {

// -1, 0 or 1 as a is older than, the same as, or newer than b.
//
// The part before the first "-" is compared element by element at the dots,
// as integers (a missing or non-numeric element counts as 0, a huge one as
// the largest integer). A release without a suffix is newer than any
// pre-release of the same core; two suffixes compare by their text label
// first and then by their trailing number ("rc2" < "rc10", "beta9" < "rc1").
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace velko::manifest
