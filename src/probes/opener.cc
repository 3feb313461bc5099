#include "probes/opener.h"

#include "core/format.h"

namespace velko::probes {

core::Error SystemOpener::Open(const core::Context& ctx, const std::string& target) {
  if (target.empty()) return core::Errorf("permissions: nothing to open");
  // Targets are URLs and absolute paths. One that begins with "-" (an
  // address from a server, say) would be taken as an option of the tool.
  if (target.front() == '-') {
    return core::Errorf("permissions: cannot open {}: it would be read as an option", core::Quote(target));
  }
  platform::ExecRunner exec;
  platform::Runner& run = Runner ? *Runner : exec;
  // The target is one argument of its own, so nothing in it is interpreted.
  auto res = run.Launch(ctx, "open", {target});
  if (!res.Err) return {};
  return core::Wrapf(res.Err, "permissions: open {}: {}: {}", target, res.Err, res.Output);
}

const std::vector<Permission>& All() {
  static const std::vector<Permission> table = {
      {"microphone", "Microphone",
       "Mirevant listens only while you hold the push-to-talk key; without this, you type instead.",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone"},
      {"automation", "Automation (Apple Events)",
       "Mirevant asks other apps to open files and windows for you; without this, it can only work inside its own window.",
       "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation"},
  };
  return table;
}

std::optional<Permission> Find(const std::string& id) {
  for (const auto& p : All()) {
    if (p.ID == id) return p;
  }
  return std::nullopt;
}

}  // namespace velko::probes
