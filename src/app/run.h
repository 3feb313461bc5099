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
// Every operation it started is cancelled before this returns; services
// must outlive the call.
WizardResult RunWizard(const core::Context& ctx, Services& services);

}  // namespace velko::app
