// The running program's own file.
#pragma once

#include <string>

#include "core/result.h"

namespace velko::platform {

// Absolute path of the running executable, as the system started it; a
// program file replaced while it runs is still named by its old path.
core::Result<std::string> ExecutablePath();

// The absolute form of the path a program was started from: a relative one
// is joined to the directory the process started in, after dropping one
// leading "./". cwdErr is the error of reading that directory, if any.
core::Result<std::string> absoluteExecutable(const std::string& startedFrom, const std::string& startCwd,
                                             const core::Error& cwdErr);

}  // namespace velko::platform
