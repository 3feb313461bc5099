// What the running process asks of the system about itself.
#pragma once

namespace velko::platform {

// Turns core dumps off for this process for good: the program holds the
// account token, and a dump would put it on disk. Programs it starts get
// their own settings back when they execute.
void DisableCoreDumps();

}  // namespace velko::platform
