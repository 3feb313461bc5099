#include "platform/within.h"

#include <fmt/format.h>

namespace velko::platform {

const core::Sentinel ErrNoAnswer("did not answer in time");

std::string LimitText(std::chrono::milliseconds limit) {
  return fmt::format("{} s", std::chrono::duration<double>(limit).count());
}

RunResult RunWithin(Runner& runner, const core::Context& ctx, std::chrono::milliseconds limit,
                    const std::string& name, const std::vector<std::string>& args) {
  auto [bounded, cancel] = core::WithTimeout(ctx, limit);
  RunResult ran = runner.Run(bounded, name, args);
  const bool ended = bounded.Done() && !ctx.Done();
  cancel();
  // The limit is ours to report only when it, not the caller, ended the run.
  if (ran.Err && ended) {
    ran.Err = core::Wrapf(ErrNoAnswer, "{} did not answer within {}", name, LimitText(limit));
  }
  return ran;
}

}  // namespace velko::platform
