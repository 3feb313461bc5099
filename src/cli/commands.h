// The console commands that run without the wizard: the check and the
// uninstall. Each returns the process exit status.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "app/services.h"
#include "core/context.h"

namespace velko::cli {

// Prints the plan summary and tells by its status whether an installation
// could start: 0 when it could, 1 when it could not or the plan failed
// (also when ctx ended it).
int check(app::Services& service, const core::Context& ctx, std::ostream& out, std::ostream& err);

// Lists what the installer put under root, asks on in unless yes is set,
// and removes it. A dry run only lists. When ctx ends while the question
// waits, nothing is removed and the status is 1.
int uninstall(app::Services& service, const core::Context& ctx, const std::string& root, bool everything, bool yes,
              bool dryRun, std::istream& in, std::ostream& out, std::ostream& err);

// The first word of one line read from in: "" at the end of the input, on
// an empty line or on a read error.
std::string readAnswer(std::istream& in);

}  // namespace velko::cli
