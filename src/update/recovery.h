// What every run that changes the install root does first, under the root's
// lock: it finishes or undoes whatever an interrupted run left of the app's,
// the launcher's and the updater's replacement, and clears what such a run
// leaves behind, so that every command starts from whole items whose
// records and velko.json name what is installed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "update/events.h"
#include "update/replacement.h"

namespace velko::platform {
class Runner;
}

namespace velko::update {

// The download identifiers of the app's and the launcher's update archives;
// a killed update can leave their verified files in the partial directory.
inline constexpr const char* kAppUpdateDownload = "mirevant-update";
inline constexpr const char* kLauncherUpdateDownload = "velko-update";

// What RecoverRoot found and did, item by item.
struct RootRecovery {
  Recovered App = Recovered::Nothing;
  Recovered Launcher = Recovered::Nothing;
  Recovered Updater = Recovered::Nothing;
  // One line for each journal that was dropped because it describes
  // nothing on disk, for the user: nothing else tells of it.
  std::vector<std::string> Notes;
};

// Recovers every replacement under root. An item whose bundle runs (the
// app: runningPID lives or pgrep finds its bundle; the launcher: pgrep
// finds it) only gets what never moves the installed item
// (Replacement::FinishCommitted); the rest waits for a run that finds it
// closed. The updater is recovered whole: a process running it keeps the
// file it started from. Then velko.json's save temporaries, the verified
// archives of killed updates and staging names no journal needs go.
// pgrep runs only for an item with something to recover; without a runner
// the system's own asks. The first error ends it.
core::Result<RootRecovery> RecoverRoot(const core::Context& ctx, const std::string& root,
                                       std::shared_ptr<platform::Runner> runner, int64_t runningPID);

// The note a check that takes no lock adds while an interrupted run's work
// waits for recovery.
inline constexpr const char* kInterruptedNote = "an interrupted update is finished by the next update";

// Adds kInterruptedNote to s's message when interrupted.
void NoteInterrupted(UpdateStatus& s, bool interrupted);

}  // namespace velko::update
