// The plan as the console check prints it.
#include "core/format.h"
#include "core/text.h"
#include "plan/plan.h"

namespace velko::plan {

namespace {

// "  %-8s %-18s %10s": the columns every component line starts with.
std::string columns(std::string_view action, std::string_view id, std::string_view size) {
  return "  " + core::PadRight(action, 8) + " " + core::PadRight(id, 18) + " " + core::PadLeft(size, 10);
}

// The action of everything the installation fetches.
constexpr std::string_view kInstall = "install";

}  // namespace

// Builds the text top to bottom: header, one line per row, the fixed bundle and updater lines, the
// engine settings, sizes, held ports, and a closing verdict from CanInstall.
std::string Summary(const Plan& plan) {
  // Texts from the manifest never drive the terminal.
  using core::Printable;
  std::string out = fmt::format("Mirevant {} into {}\n", Printable(plan.Manifest.Version), Printable(plan.Paths.Root));
  for (const auto& row : plan.Rows) {
    std::string_view action = "off";
    // Unselected rows read "off"; selected ones "present" or "install" by their status. The size
    // column shows the row's own Bytes, not its DownloadBytes with Python artifacts.
    if (row.Selected) action = row.Status == StatusPresent ? "present" : kInstall;
    out += columns(action, Printable(row.ID), HumanBytes(row.Bytes)) + "  " + row.Status + (row.Locked ? " (required)" : "") +
           "\n";
  }
  // Both bundle lines are printed on every run, whatever AppPresent and VelkoPresent say.
  out += columns(kInstall, "mirevant", HumanBytes(plan.Manifest.App.Bytes)) + "\n";
  out += columns(kInstall, "velko", HumanBytes(plan.Manifest.Velko.Bytes)) + "\n";
  out += columns("copy", "updater", "") + fmt::format("  this installer, as velko/{}\n", "updater");

  auto engine = plan.EngineArgs();
  out += fmt::format("Engine: ctx_size {}, parallel {}, cache_ram {} — {}\n", engine.Args.CtxSize,
                     engine.Args.Parallel, engine.Args.CacheRAM, Printable(engine.Why));
  out += fmt::format("Download {} · disk needed {} · free {} · memory {}\n",
                     HumanBytes(plan.DownloadBytes()), HumanBytes(plan.DiskNeededBytes()),
                     HumanBytes(plan.Machine.FreeDiskBytes), HumanBytes(plan.Machine.TotalMemoryBytes));
  // One line for each port held by another process.
  for (const auto& [port, pid] : plan.Machine.PortsInUse) {
    out += fmt::format(
        "Port {} is held by process {}. Mirevant does not stop other programs; stop it before opening Mirevant.\n",
        port, pid);
  }
  if (plan.Interrupted) out += "An interrupted update is finished by the next update or install.\n";
  // The verdict shows CanInstall's first error, cleaned by Printable, or the ready line.
  if (auto err = plan.CanInstall()) {
    out += fmt::format("Cannot install: {}\n", Printable(err.message()));
  } else {
    out += "Ready to install.\n";
  }
  return out;
}

}  // namespace velko::plan
