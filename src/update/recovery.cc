/*
 * Brings an install root back to whole items after an interrupted run. RecoverRoot first removes
 * velko.json save temporaries. It then recovers the updater, the launcher and the app in that
 * order, each through its own Replacement. Last, it removes the verified archives of killed
 * updates. recoverItem chooses between full recovery and FinishCommitted. The first error returns
 * at once, and the notes gathered so far are lost with it.
 */
#include "update/recovery.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/store.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "update/apply.h"
#include "update/check.h"

namespace velko::update {

namespace {

// Recovers one item: in full, or only what leaves a running one in place.
core::Result<Recovered> recoverItem(const Replacement& r, bool running, std::vector<std::string>& notes) {
  auto done = running ? r.FinishCommitted() : r.Recover();
  if (!done) return done;
  // Only a dropped stale journal gets a note; every other outcome is reported through the returned
  // value alone.
  if (*done == Recovered::DroppedStale) {
    notes.push_back(fmt::format("removed {}: it does not describe what is installed",
                                r.item().Journal));
  }
  return done;
}

// The launcher's bundle: where velko.json places it, else where its
// journal says it was being replaced.
std::string launcherBundle(const std::string& root) {
  if (auto where = velkoBundle(root)) return where->Path;
  auto final = Replacement::JournaledFinal(platform::Paths{root}.LauncherJournal());
  // The journal's path is accepted only when it is absolute and ends in the launcher bundle's
  // name. Otherwise the empty string tells RecoverRoot that there is no launcher to recover.
  if (final && core::path::IsAbs(*final) && core::path::Base(*final) == platform::kLauncherBundle) return *final;
  return "";
}

}  // namespace

core::Result<RootRecovery> RecoverRoot(const core::Context& ctx, const std::string& root,
                                       std::shared_ptr<platform::Runner> runner, int64_t runningPID) {
  RootRecovery out;
  // A root that does not exist yields an empty RootRecovery, with nothing done.
  if (!platform::Exists(root)) return out;
  if (!runner) runner = std::make_shared<platform::ExecRunner>();
  const platform::Paths paths{root};

  // A save of velko.json that a kill cut short; recovery may save it anew.
  for (const std::string& leftover : platform::Temporaries(root, config::kSaveTemporaries)) {
    if (::unlink(leftover.c_str()) != 0 && errno != ENOENT) {
      return core::Fail(core::PathError("remove", leftover, errno));
    }
  }

  const Replacement updater(Item::Updater(root));
  // An item counts as interrupted when its journal or an aside of the installed item exists.
  // Otherwise only its staging name is removed, and errors are ignored.
  if (updater.Interrupted()) {
    auto done = recoverItem(updater, false, out.Notes);
    if (!done) return core::Fail(done.error());
    out.Updater = *done;
  } else {
    updater.DropStaging();
  }

  // With no known bundle and no launcher journal, the launcher staging directory is removed,
  // ignoring any error.
  if (const std::string bundle = launcherBundle(root); !bundle.empty()) {
    const Replacement launcher(Item::Launcher(root, bundle));
    if (launcher.Interrupted()) {
      // Any error RefuseIfRuns returns counts as running, so the launcher then gets only
      // FinishCommitted.
      const bool running = static_cast<bool>(RefuseIfRuns(ctx, runner.get(), bundle, "Velko is running"));
      auto done = recoverItem(launcher, running, out.Notes);
      if (!done) return core::Fail(done.error());
      out.Launcher = *done;
    } else {
      launcher.DropStaging();
    }
  } else if (!platform::Exists(paths.LauncherJournal())) {
    (void)platform::RemoveAll(paths.LauncherStaging());
  }

  const Replacement app(Item::App(root));
  if (app.Interrupted()) {
    const bool running = static_cast<bool>(RefuseIfMirevantRuns(ctx, root, runner.get(), runningPID));
    auto done = recoverItem(app, running, out.Notes);
    if (!done) return core::Fail(done.error());
    out.App = *done;
  } else {
    app.DropStaging();
  }

  // The verified archive of an update that was killed before it unpacked it.
  for (const char* id : {kAppUpdateDownload, kLauncherUpdateDownload}) {
    const std::string verified = platform::Paths::Verified(platform::Paths::PartFile(paths.PartialDir(), id));
    // An absent archive is not an error, so this runs on every call.
    if (auto err = platform::RemoveAll(verified)) return core::Fail(err);
  }
  return out;
}

void NoteInterrupted(UpdateStatus& s, bool interrupted) {
  if (!interrupted) return;
  // Message "x" becomes "x; " followed by kInterruptedNote, and an empty message becomes the note
  // alone.
  s.Message = s.Message.empty() ? kInterruptedNote : s.Message + "; " + kInterruptedNote;
}

}  // namespace velko::update
