// Whole trees: removing one without ever following a link, and putting a
// complete new item in the place of an old one so that the final path names
// one or the other at every instant.
#pragma once

#include <string>

#include "core/error.h"

namespace velko::platform {

// Removes path with everything under it. Symbolic links are removed
// themselves, never followed, even when a directory is swapped for one while
// the tree is walked; a tree far deeper than a thread's stack is fine. A path
// that does not exist is not an error.
core::Error RemoveAll(const std::string& path);

// Clears debris at the path of a file the program keeps: anything but a
// regular file there (a link, removed itself and never what it points to; a
// directory, with everything in it; a fifo, a socket, a device) goes. A
// regular file or nothing at path is left as it is.
core::Error ClearNonRegular(const std::string& path);

// Puts the complete item at incoming (a file, a link or a directory) in the
// place of whatever is at final: a file or link is renamed over it; where a
// directory is involved the two are exchanged in one step and the old one is
// removed (or, where the file system cannot exchange, the old one is moved
// aside, the new one renamed in, and the old one put back if that fails).
// Both directories are flushed.
core::Error ReplacePath(const std::string& incoming, const std::string& final);

}  // namespace velko::platform
