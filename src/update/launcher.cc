// The launcher's update: the same download, unpacking and assessment as
// Mirevant's, but the bundle is replaced wherever velko.json places it, and
// the old one is kept in the root's "velko" directory.
#include "config/store.h"
#include "core/format.h"
#include "core/paths.h"
#include "download/archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "update/apply.h"
#include "update/recovery.h"
#include "update/replacement.h"
#include "update/updater.h"

namespace velko::update {

Outcome Updater::ApplyVelko(const core::Context& ctx, const download::Report& report) const {
  Outcome out = applyLauncher(ctx, report);
  // New keys and fixes reach the machine inside the updater, so it moves
  // whatever became of the launcher: a launcher that is gone or that fails
  // its update must not hold the updater back. The launcher's failure stays
  // the run's.
  core::Error updaterErr = ApplyUpdater(ctx, report);
  if (out.Err) return out;
  if (updaterErr) return {out.Status, updaterErr};
  AddUpdaterState(out.Status, Root, Manifest);
  return out;
}

Outcome Updater::applyLauncher(const core::Context& ctx, const download::Report& report) const {
  const platform::Paths paths{Root};
  // What earlier runs left is finished first, so that the check sees the
  // launcher as it stands; a launcher that runs is never moved by that.
  if (auto recovered = recover(ctx); !recovered) return {CheckVelko(Root, Manifest), recovered.error()};
  // A launcher that is not there is not installed by an update.
  UpdateStatus first = CheckVelko(Root, Manifest);
  if (first.State == kStateMissing) return {first, core::Error("update: " + first.Message)};
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };

  auto installed = velkoBundle(Root);
  if (!installed) return fail(installed.error());
  const Replacement launcher(Item::Launcher(Root, installed->Path), stepHook);
  const Item& item = launcher.item();
  if (auto err = refuseIfRuns(ctx, item.Final, "update: Velko is running")) return fail(err);
  // Anything else an earlier run left half done is finished or undone, and
  // the update starts from the launcher that stays.
  auto recovered = launcher.Recover();
  if (!recovered) return fail(recovered.error());
  if (*recovered != Recovered::Nothing) {
    first = CheckVelko(Root, Manifest);
    if (first.State == kStateMissing) return {first, core::Error("update: " + first.Message)};
    if (first.State == kStateUpToDate) return {first, {}};
  }

  // Unpacked and assessed under the root, before anything moves.
  if (auto err = stageArchive(ctx, launcher, kLauncherUpdateDownload, Manifest.Velko, report)) return fail(err);
  auto failStaged = [&](core::Error err) {
    launcher.DropStaging();
    return fail(std::move(err));
  };
  auto fresh = download::AppBundle(Root, item.Staging);
  if (!fresh) return failStaged(fresh.error());
  // The archive does not choose what is replaced in Applications.
  if (core::path::Base(*fresh) != platform::kLauncherBundle) {
    return failStaged(core::Errorf("update: the launcher archive holds {}, not {}",
                                   core::Quote(core::path::Base(*fresh)), platform::kLauncherBundle));
  }
  const std::string incoming = core::path::Join(Root, *fresh);
  if (auto err = assess(ctx, incoming)) return failStaged(err);
  // A rename across volumes fails here and changes nothing. A root whose
  // "velko" directory went missing still keeps the old launcher.
  if (auto err = platform::EnsurePrivateDir(paths.VelkoDir())) return failStaged(err);
  if (incoming != item.Incoming) {
    if (auto err = platform::Rename(incoming, item.Incoming)) return failStaged(err);
  }

  Build build;
  build.Record = {Manifest.Velko.URL, Manifest.Velko.SHA256, Manifest.Velko.Bytes, Manifest.Version, ""};
  build.Before = first.InstalledVersion;
  if (auto err = launcher.Update(build)) return fail(err);
  return {CheckVelko(Root, Manifest), {}};
}

}  // namespace velko::update
