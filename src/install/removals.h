// Taking back what was installed: the list of what is there to remove, with
// the space each item takes, and its removal.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace velko::install {

struct Removal {
  std::string Label;  // what the item is, shown to the user
  std::string Path;   // removed with everything under it
  int64_t Bytes = 0;  // space the item takes (sizeOf)
};

// The items under root that exist, in removal order: an interrupted
// update's journals and their unfinished writes, the apps (with the
// launcher bundle velko.json names by an absolute path, and where an
// exchange set it aside), what updates keep and leave (incoming trees, the
// previous and replaced builds, set-aside builds, unsaved velko.json
// temporaries), what an install or a download left of the apps in the
// partial directory, with everything also the engines, models, tools (when
// everything in "tools" is private, as this program leaves it), saved prompt
// prefixes, logs and partial downloads, and velko.json last: until it goes,
// a later uninstall still finds the launcher it names. Everything ends
// with the root's lock.
std::vector<Removal> Removals(const std::string& root, bool everything);

// What an uninstall freed, with the error that stopped it. The count covers
// exactly the items removed (in a dry run, those that would have been).
struct UninstallResult {
  int64_t bytes = 0;
  core::Error err;
};

// Removes the items of Removals one by one, stopping at the first failure or
// at a cancellation between items. With everything, the process groups of
// killed runtime builds are ended first. When nothing of the program is
// left afterwards (everything was taken, or the apps were all there was),
// the root's lock goes too, and the root itself unless the user's own files
// keep it. A symbolic link among root's components refuses the whole
// operation. A dry run removes nothing.
UninstallResult Uninstall(const core::Context& ctx, const std::string& root, bool everything, bool dryRun);

// Uninstall with the removal of each item given: the tests use it to fail
// or cancel part-way.
using RemoveFunc = std::function<core::Error(const std::string& path)>;
UninstallResult uninstallWith(const core::Context& ctx, const std::string& root, bool everything, bool dryRun,
                              const RemoveFunc& remove);

// The bytes of every entry under path that is not a directory, links counted
// with their own size and never followed. Unreadable entries are skipped.
int64_t sizeOf(const std::string& path);

}  // namespace velko::install
