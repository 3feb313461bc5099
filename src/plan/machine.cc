/*
 * Builds the Machine that plans use: the detector supplies memory and chip name, free disk is
 * measured on the install root's volume, and then each default engine port is asked for its owner.
 */
#include "plan/machine.h"

#include "config/config.h"

namespace velko::plan {

core::Result<Machine> ProbeMachine(const core::Context& ctx, probes::Detector& detector,
                                   probes::Inspector& inspector, const platform::Paths& paths) {
  auto detected = detector.Detect(ctx);
  // A failed detection returns before the disk is queried.
  if (detected.Err) return core::Fail(detected.Err);
  auto free = platform::FreeDiskBytes(paths.Root);
  if (!free) return core::Fail(free.error());

  Machine m;
  m.TotalMemoryBytes = detected.Result.TotalMemoryBytes;
  m.FreeDiskBytes = *free;
  m.Name = detected.Result.Name;
  for (const auto& [engine, port] : config::DefaultPorts()) {
    // A port that cannot be asked about is simply not reported as taken.
    auto pid = inspector.PortOwner(ctx, static_cast<int>(port));
    // Only a positive process id counts as an owner, keyed by port number; an empty answer or a
    // failed query leaves the port out.
    if (pid.has_value() && *pid > 0) m.PortsInUse[static_cast<int>(port)] = *pid;
  }
  return m;
}

}  // namespace velko::plan
