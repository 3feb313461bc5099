// What the app's update and rollback share with the launcher's: the
// sentinels callers test for, and the small checks around a bundle.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "platform/within.h"

namespace velko::platform {
class Runner;
}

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

// ErrRunning, with the process id, when runningPID lives or a process runs
// Mirevant's bundle under root: the one found from the root itself (a
// damaged velko.json must not turn the check off), and the one velko.json
// names when that is another. Without a runner only runningPID is asked
// about.
core::Error RefuseIfMirevantRuns(const core::Context& ctx, const std::string& root, platform::Runner* runner,
                                 int64_t runningPID, std::chrono::milliseconds limit = platform::kAnswerLimit);

// ErrRunning, worded by what, when a process runs the bundle at path (any
// output of pgrep at all counts: one that complains cannot tell either); a
// pgrep that does not answer within limit fails with platform::ErrNoAnswer.
core::Error RefuseIfRuns(const core::Context& ctx, platform::Runner* runner, const std::string& bundle,
                         const std::string& what, std::chrono::milliseconds limit = platform::kAnswerLimit);

// Fails with "update: " and the check's message when root has no
// velko.json that loads and places Mirevant: an update there could never
// be recorded, so it must build and write nothing.
core::Error RefuseWithoutMirevant(const std::string& root);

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
