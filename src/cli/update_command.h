// The update command that the installed apps run: check, update or roll
// back Mirevant or the launcher, reporting updater events as JSON lines or
// as short lines for people.
#pragma once

#include <ostream>

#include "cli/run.h"
#include "service/service.h"

namespace velko::cli {

// Runs the update flags of o against the service. Returns 0 on success, 1
// after an "error" event, 2 for an app name it does not accept or a launcher
// rollback (nothing done), 3 after a "refused" event. The action runs under
// ctx; once ctx has ended, no action starts.
int updateCommand(service::Service& svc, const core::Context& ctx, std::ostream& out, std::ostream& err,
                  const options& o);

// A caller that closes its end of our standard output early must not end the
// program before it can finish and report its status: writes to a closed
// pipe fail instead. Child processes still start with the default action.
void surviveClosedPipe();

}  // namespace velko::cli
