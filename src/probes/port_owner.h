// The port-owner inspector: which process listens on a TCP port.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "platform/runner.h"

namespace velko::probes {

/// A running process as the inspector describes it.
struct Process {
  int PID = 0;
  std::string Executable;
  std::string ArgsFingerprint;
  uint64_t StartTime = 0;
};

class Inspector {
 public:
  virtual ~Inspector() = default;
  /// The id of the process listening on TCP `port`, or 0 when none does.
  virtual core::Result<int> PortOwner(const core::Context& ctx, int port) = 0;
  /// What is known about a process.
  virtual core::Result<probes::Process> Process(const core::Context& ctx, int pid) = 0;
};

/// Asks lsof. Process descriptions are not needed anywhere and answer
/// unsupported.
class DarwinInspector : public Inspector {
 public:
  DarwinInspector() = default;
  explicit DarwinInspector(std::shared_ptr<platform::Runner> runner) : Runner(std::move(runner)) {}

  core::Result<int> PortOwner(const core::Context& ctx, int port) override;
  core::Result<probes::Process> Process(const core::Context& ctx, int pid) override;

  /// Absent means real child processes.
  std::shared_ptr<platform::Runner> Runner;

 private:
  platform::Runner& runner();
  platform::ExecRunner exec_;
};

}  // namespace velko::probes
