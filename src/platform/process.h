// What the running process asks of the system about itself and about the
// processes it started.
#pragma once

#include <string>

#include "core/error.h"

namespace velko::platform {

// Turns core dumps off for this process for good: the program holds the
// account token, and a dump would put it on disk. Programs it starts get
// their own settings back when they execute.
void DisableCoreDumps();

// Ends the process group a killed run of this program left working in dir.
// Only a group that still has a running member, one of which works in dir
// (its working directory lies under dir, or its command line names dir or a
// path under it), is ended: every member gets SIGKILL, and the call returns
// once none of them runs any more. A group that is gone, has nothing to do
// with dir, is this process's own, or is 0 or 1 is left alone. Fails when
// the group cannot be signalled or does not end within a few seconds.
core::Error EndLeftoverGroup(int group, const std::string& dir);

}  // namespace velko::platform
