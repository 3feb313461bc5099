#include "cli/update_command.h"

#include <signal.h>

#include <fmt/format.h>

#include "core/format.h"
#include "core/text.h"
#include "plan/plan.h"
#include "update/apply.h"
#include "update/events.h"

namespace velko::cli {

namespace {

constexpr char kMirevant[] = "mirevant";
constexpr char kVelko[] = "velko";

// Writes events as JSON lines or as lines for people. Write errors are
// ignored: the status is what the caller needs, and a closed pipe must not
// lose it.
struct Emitter {
  std::ostream& out;
  bool json;

  void operator()(const update::Event& e) const {
    if (json) {
      (void)update::Writer{&out}.Write(e);
      return;
    }
    // Texts from the manifest or the disk never drive the terminal; the
    // JSON lines are escaped by their writer.
    using core::Printable;
    std::string line;
    if (e.Event == update::kRefused) {
      line = "Refused: " + Printable(e.Reason) + "\n";
    } else if (e.Event == update::kProgress) {
      line = fmt::format("  {} of {}\n", plan::HumanBytes(e.Done), plan::HumanBytes(e.Total));
    } else if (e.Event == update::kError) {
      line = "Failed: " + Printable(e.Message) + "\n";
    } else {
      line = fmt::format("{}: {} (installed {}, available {}, {}{})\n", Printable(e.App), Printable(e.State),
                         Printable(e.InstalledVersion), Printable(e.AvailableVersion), plan::HumanBytes(e.Bytes),
                         e.Required ? ", required" : "");
    }
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    out.flush();
  }
};

void noteSignal(int) {}

}  // namespace

void surviveClosedPipe() {
  // A handler rather than SIG_IGN: an ignored signal stays ignored in every
  // program this one starts, a handled one is reset to the default there.
  struct sigaction sa {};
  sa.sa_handler = noteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  (void)sigaction(SIGPIPE, &sa, nullptr);
}

int updateCommand(service::Service& svc, const core::Context& ctx, std::ostream& out, std::ostream& err,
                  const options& o) {
  // A wrong name or an impossible action is a usage error, told before
  // anything is fetched.
  const std::string name = o.checkUpdate + o.updateApp + o.rollback;
  if (name != kMirevant && name != kVelko) {
    err << fmt::format("Velko installer: no app called {}; {} and {} can be updated\n", core::Quote(name), kMirevant,
                       kVelko);
    return 2;
  }
  if (name == kVelko && !o.rollback.empty()) {
    err << "Velko installer: the launcher has no rollback; install it again from the DMG\n";
    return 2;
  }

  // The action runs under the caller's context, so a signal stops it.
  const Emitter emit{out, o.jsonLines};
  const auto progressFor = [&emit](const std::string& app) {
    return [&emit, app](const download::Progress& p) { emit(update::ProgressEventFor(app, p.Done, p.Total)); };
  };
  update::Outcome result;
  const char* success = update::kDone;
  if (core::Error stopped = ctx.Err()) {
    // Interrupted before anything began (the rollback would not notice).
    result.Err = stopped;
  } else if (!o.checkUpdate.empty() && name == kVelko) {
    result = svc.CheckUpdateVelko(ctx);
    success = update::kStatus;
  } else if (!o.updateApp.empty() && name == kVelko) {
    result = svc.UpdateVelko(ctx, progressFor(kVelko));
  } else if (!o.checkUpdate.empty()) {
    result = svc.CheckUpdate(ctx);
    success = update::kStatus;
  } else if (!o.rollback.empty()) {
    if (svc.options().DryRun) {
      result.Status.App = kMirevant;
    } else {
      result = svc.Rollback(ctx, o.runningPID);
    }
  } else {
    result = svc.Update(ctx, o.runningPID, progressFor(kMirevant));
  }

  // A refusal has its own event and exit status: the app was running, and
  // a caller may ask again later.
  if (!result.Err) {
    emit(update::StatusEvent(success, result.Status));
    return 0;
  }
  if (core::Is(result.Err, update::ErrRunning)) {
    emit(update::RefusedEvent(result.Err.message()));
    return 3;
  }
  emit(update::ErrorEvent(result.Err.message()));
  return 1;
}

}  // namespace velko::cli
