// The opener and the privacy panes the suite needs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/runner.h"

namespace velko::probes {

/// Hands a URL or path to the system.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual core::Error Open(const core::Context& ctx, const std::string& target) = 0;
};

/// Opens through the system's "open" tool: System Settings panes, the
/// sign-in page, the apps.
class SystemOpener : public Opener {
 public:
  SystemOpener() = default;
  explicit SystemOpener(std::shared_ptr<platform::Runner> runner) : Runner(std::move(runner)) {}

  core::Error Open(const core::Context& ctx, const std::string& target) override;

  /// Absent means real child processes.
  std::shared_ptr<platform::Runner> Runner;
};

/// A privacy pane of System Settings that the suite asks the user to visit.
struct Permission {
  std::string ID;
  std::string Name;
  std::string Why;
  std::string URL;
};

/// Every pane, in the order they are shown.
const std::vector<Permission>& All();

/// The pane whose ID is exactly id.
std::optional<Permission> Find(const std::string& id);

}  // namespace velko::probes
