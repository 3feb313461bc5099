// What the app's update and rollback share with the launcher's: the
// sentinels callers test for, and the small checks around a bundle.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

namespace velko::update {

// "update: Mirevant is running": the update was refused, nothing changed.
extern const core::Sentinel ErrRunning;
// "update: there is no previous build to roll back to".
extern const core::Sentinel ErrNoPrevious;

// The version of the build in dir (a Mirevant directory): its install
// record's, else its Info.plist's CFBundleShortVersionString, else "".
std::string bundleVersion(const std::string& root, const std::string& dir);

// Fails, saying why, unless dir holds a whole app bundle: the one AppBundle
// finds, with its Contents/Info.plist and its executable in Contents/MacOS.
core::Error wholeBundle(const std::string& root, const std::string& dir);

// True while a process with this id exists, also one that belongs to
// another user (signal 0 refused for lack of permission).
bool processAlive(int64_t pid);

// text as an extended regular expression that matches exactly text.
std::string literalPattern(const std::string& text);

// The first white-space-separated word of pgrep's output ("" for none).
std::string firstWord(const std::string& output);

// The extraction budget of an archive of the declared size.
int64_t maxExtracted(int64_t declared);

}  // namespace velko::update
