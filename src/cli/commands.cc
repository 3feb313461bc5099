/*
 * Runs the console check and uninstall commands through app::Services and returns the exit status,
 * with one prefixed line on err for a failure. Uninstall lists Removals and sums their sizes, then
 * stops for a dry run, or asks through readAnswer unless yes is set. It then calls Uninstall with
 * the same flag, so what goes is what was listed.
 */
#include "cli/commands.h"

#include <fmt/format.h>

#include "core/context.h"
#include "core/format.h"
#include "core/text.h"
#include "plan/plan.h"

namespace velko::cli {

namespace {

constexpr char kFatal[] = "Velko installer: ";

}  // namespace

int check(app::Services& service, const core::Context& ctx, std::ostream& out, std::ostream& err) {
  auto plan = service.BuildPlan(ctx);
  if (!plan) {
    err << kFatal << core::Printable(plan.error().message()) << "\n";
    return 1;
  }
  out << plan::Summary(*plan);
  out.flush();
  // The reason, if any, already ends the summary.
  return plan->CanInstall() ? 1 : 0;
}

std::string readAnswer(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) {
    // A closed or failed input reads as no answer, and stays that way.
    if (in.eof() || in.fail()) return "";
  }
  std::string_view trimmed = core::TrimASCIISpace(line);
  // Keeps the first word after trimming: "  yes please\n" gives "yes", and a line of only spaces
  // trims to "" and stays "".
  return std::string(trimmed.substr(0, trimmed.find_first_of(" \t\n\r\v\f")));
}

int uninstall(app::Services& service, const core::Context& ctx, const std::string& root, bool everything, bool yes,
              bool dryRun, std::istream& in, std::ostream& out, std::ostream& err) {
  std::vector<install::Removal> items = service.Removals(everything);
  if (items.empty()) {
    out << "Nothing of Mirevant's is installed under " << root << "\n";
    return 0;
  }
  // Everything that would go is shown, with its size, before anything goes.
  int64_t total = 0;
  for (const install::Removal& r : items) {
    out << "  remove  " << core::PadRight(core::Printable(r.Label), 22) << " "
        << core::PadLeft(plan::HumanBytes(r.Bytes), 9) << "  " << core::Printable(r.Path) << "\n";
    // Only positive sizes are added, and a sum past INT64_MAX stays at INT64_MAX rather than
    // wrapping, so the total never prints negative.
    if (r.Bytes > 0 && __builtin_add_overflow(total, r.Bytes, &total)) total = INT64_MAX;
  }
  out << fmt::format("{} to free", plan::HumanBytes(total));
  if (dryRun) {
    out << " (dry run: nothing removed)\n";
    return 0;
  }
  out << "\n";
  if (!yes) {
    out << "Remove? [y/N] ";
    out.flush();
    const std::string answer = readAnswer(in);
    // Checked before the answer, since an interrupted read also yields "" and would otherwise be
    // taken as a refusal.
    if (core::Error stopped = ctx.Err()) {
      // Interrupted while asking: the answer line never came.
      out << "\n";
      out.flush();
      err << kFatal << stopped.message() << "\n";
      return 1;
    }
    // Only a lone y or Y removes; "yes" or an empty answer keeps everything.
    if (answer != "y" && answer != "Y") {
      out << "Kept.\n";
      return 0;
    }
  }
  install::UninstallResult removed = service.Uninstall(ctx, everything);
  if (removed.err) {
    // Flushed so the listing appears before the error line.
    out.flush();
    err << kFatal << core::Printable(removed.err.message()) << "\n";
    return 1;
  }
  out << fmt::format("Removed. {} freed.\n", plan::HumanBytes(removed.bytes));
  return 0;
}

}  // namespace velko::cli
