// The wizard on the real terminal, for the program's entry.
#pragma once

#include "app/services.h"
#include "core/context.h"
#include "core/error.h"

namespace velko::app {

struct WizardResult {
  core::Error err;        // the terminal failed, or a signal ended the run
  bool launched = false;  // the suite was started; print the closing line
};

// Runs the wizard on standard input and output until it quits or ctx ends.
// Every operation it started is cancelled before this returns, and waited
// for only a few seconds: one that is slow to notice may still be calling
// services after the return, so services must stay alive (and usable) until
// the process ends.
WizardResult RunWizard(const core::Context& ctx, Services& services);

}  // namespace velko::app
