/*
 * Finds the process listening on a TCP port by running lsof under the answer limit and scanning
 * its output for the first whole positive number, which it returns as the pid, or 0 when none is
 * found. Process descriptions always fail as unsupported.
 */
#include "probes/port_owner.h"

#include <charconv>
#include <string_view>

#include "platform/within.h"

namespace velko::probes {

platform::Runner& DarwinInspector::runner() { return Runner ? *Runner : exec_; }

core::Result<int> DarwinInspector::PortOwner(const core::Context& ctx, int port) {
  if (port < 1 || port > 65535) return core::Failf("runtime: invalid port");
  // lsof exits non-zero when nothing listens, so only its output counts.
  auto res = platform::RunWithin(runner(), ctx, platform::kAnswerLimit, "lsof",
                                 {"-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"});
  std::string_view out = res.Output;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t i = 0;
  // Output is split on ASCII whitespace, and the first field that parses fully wins: "812\n913\n"
  // gives 812, while "x 40" skips "x" and gives 40.
  while (i < out.size()) {
    while (i < out.size() && space(out[i])) i++;
    size_t start = i;
    while (i < out.size() && !space(out[i])) i++;
    std::string_view field = out.substr(start, i - start);
    // An empty field means only trailing whitespace was left.
    if (field.empty()) break;
    if (field.front() == '+') field.remove_prefix(1);
    int pid = 0;
    auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), pid);
    if (ec == std::errc() && end == field.data() + field.size() && pid > 0) return pid;
  }
  return 0;
}

core::Result<probes::Process> DarwinInspector::Process(const core::Context&, int) {
  return core::Failf("runtime: process inspection is not supported");
}

}  // namespace velko::probes
