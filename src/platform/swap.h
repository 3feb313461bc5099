// Exchanging two items in one step, for the updater's moves of installed
// builds: the old build must stay whole and reachable, not be removed.
#pragma once

#include <string>

#include "core/error.h"

namespace velko::platform {

// Exchanges the items at a and b (both must exist) in one step, then flushes
// both directories. Where the file system cannot exchange, b is moved aside,
// a renamed to b and the old b renamed to a; a failure on the way puts
// things back as far as it can.
core::Error Exchange(const std::string& a, const std::string& b);

// Renames from to to, then flushes the directory that received it.
core::Error Rename(const std::string& from, const std::string& to);

}  // namespace velko::platform
