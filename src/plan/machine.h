// The machine probe run before every plan: memory, chip, free disk and the
// default engine ports some other process already listens on.
#pragma once

#include "core/context.h"
#include "core/result.h"
#include "plan/plan.h"
#include "platform/paths.h"
#include "probes/detector.h"
#include "probes/port_owner.h"

namespace velko::plan {

/// Measures this Mac. A failing memory query or free-disk query fails the
/// probe; a failing port query only loses that port's entry.
core::Result<Machine> ProbeMachine(const core::Context& ctx, probes::Detector& detector,
                                   probes::Inspector& inspector, const platform::Paths& paths);

}  // namespace velko::plan
