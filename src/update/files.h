// File helpers the updater and the installer share: whole-file replacement
// that a crash cannot tear, and removal of a tree.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace velko::update {

// Replaces the file at path with data: the bytes go to path + ".incoming"
// (a leftover of that name removed first, the new file created exclusively
// without following links), are flushed, get mode, and are renamed over
// path; then the directory is flushed. Readers see the old file or the new
// one, never part of one. A failure removes the ".incoming" file.
core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// True when anything is at path itself (a link is not followed).
bool Exists(const std::string& path);

// Removes path with everything under it; links are removed, never followed.
// A path that does not exist is not an error.
core::Error RemoveTree(const std::string& path);

// The whole content of a small regular file (links not followed), at most
// limit bytes; anything longer is an error.
core::Result<std::string> ReadSmallFile(const std::string& path, size_t limit);

}  // namespace velko::update
