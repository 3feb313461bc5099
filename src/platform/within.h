// A bound on the programs that should answer at once (a signature check, a
// process search, a build asked for its version): a program that hangs must
// not hold an install or an update, and the root's lock with it, for ever.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/runner.h"

namespace velko::platform {

/// How long such a program may take.
inline constexpr std::chrono::milliseconds kAnswerLimit{30'000};

/// The error of a run that limit ended: "<name> did not answer within 30 s".
extern const core::Sentinel ErrNoAnswer;

/// Runs name with args through runner, ended (its group killed, as the
/// runner ends a run whose context ended) once limit passes. A run that the
/// limit ended has an Err wrapping ErrNoAnswer; one that ctx itself ended
/// keeps the context's error.
RunResult RunWithin(Runner& runner, const core::Context& ctx, std::chrono::milliseconds limit,
                    const std::string& name, const std::vector<std::string>& args);

/// The limit as the messages say it: "30 s", "0.2 s".
std::string LimitText(std::chrono::milliseconds limit);

}  // namespace velko::platform
