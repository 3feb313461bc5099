// The launcher's update: the same download, unpacking and assessment as
// Mirevant's, but the bundle itself is swapped wherever velko.json places it,
// and the old one is kept in the root's "velko" directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/store.h"
#include "core/format.h"
#include "core/paths.h"
#include "download/archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "update/apply.h"
#include "update/records.h"
#include "update/swap.h"
#include "update/updater.h"

namespace velko::update {

namespace {

// The launcher's move: the new bundle waits in the staging directory under
// the installed bundle's name, and the old one is kept in the root's
// "velko" directory.
Move launcherMove(const std::string& root, const std::string& bundle) {
  Move m;
  m.Journal = core::path::Join(root, ".velko.swap");
  m.Incoming = core::path::Join(root, ".velko.incoming", core::path::Base(bundle));
  m.Final = bundle;
  m.Previous = core::path::Join(platform::Paths{root}.VelkoDir(), core::path::Base(bundle) + ".previous");
  m.Stale = velkoRecordPath(root);
  m.RecordedDigest = [root] { return ReadVelkoRecord(root).Record.SHA256; };
  m.NameVersion = [root](const std::string& version) {
    return nameConfigVersion(root, version, [](config::Config& c) { return c.Velko ? &c.Velko->Version : nullptr; });
  };
  return m;
}

}  // namespace

Outcome Updater::ApplyVelko(const core::Context& ctx, const download::Report& report) const {
  Outcome out = applyLauncher(ctx, report);
  if (out.Err) return out;
  // The updater follows the launcher: new keys and fixes reach the machine
  // inside it.
  if (auto err = ApplyUpdater(ctx, report)) return {out.Status, err};
  AddUpdaterState(out.Status, Root, Manifest);
  return out;
}

Outcome Updater::applyLauncher(const core::Context& ctx, const download::Report& report) const {
  const platform::Paths paths{Root};
  // A move an earlier run left half done is finished or undone first, so
  // that the check sees the launcher as it stands.
  if (auto where = velkoBundle(Root)) {
    if (auto done = RecoverMove(launcherMove(Root, where->Path)); !done) {
      return {CheckVelko(Root, Manifest), done.error()};
    }
  }
  // 1. A launcher that is not there is not installed by an update.
  const UpdateStatus first = CheckVelko(Root, Manifest);
  if (first.State == kStateMissing) return {first, core::Error("update: " + first.Message)};
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };

  // 2. Where it lives.
  auto installed = velkoBundle(Root);
  if (!installed) return fail(installed.error());
  const std::string bundle = installed->Path;
  const std::string staging = core::path::Join(Root, ".velko.incoming");
  const Move move = launcherMove(Root, bundle);
  // Never under a running launcher.
  if (auto err = refuseIfRuns(ctx, bundle, "update: Velko is running")) return fail(err);

  // 3. The verified archive, gone again however this ends.
  const std::string archive = Fetcher.PartPath("velko-update") + ".verified";
  if (auto err = fetch()->File(ctx, "velko-update", Manifest.Velko, archive, 0600, report)) return fail(err);
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { (void)::unlink(path.c_str()); }
  } dropArchive{archive};

  // 4-7. Unpacked and assessed under the root.
  if (auto err = platform::RemoveAll(staging)) return fail(err);
  if (auto err = platform::EnsurePrivateDir(staging)) return fail(err);
  auto failStaged = [&](core::Error err) {
    // Once a move happened the staging directory may hold the old bundle:
    // the journal tells the next run what to do with it.
    if (!core::Is(err, platform::ErrMovedNotFlushed)) (void)platform::RemoveAll(staging);
    return fail(std::move(err));
  };
  if (auto err = download::Extract(archive, staging, maxExtracted(Manifest.Velko.Bytes))) {
    return failStaged(core::Wrapf(err, "update: {}", err));
  }
  auto fresh = download::AppBundle(Root, staging);
  if (!fresh) return failStaged(fresh.error());
  // The archive does not choose what is replaced in Applications.
  if (core::path::Base(*fresh) != platform::kLauncherBundle) {
    return failStaged(core::Errorf("update: the launcher archive holds {}, not {}",
                                   core::Quote(core::path::Base(*fresh)), platform::kLauncherBundle));
  }
  const std::string incoming = core::path::Join(Root, *fresh);
  if (auto err = assess(ctx, incoming)) return failStaged(err);

  // 8-10. The swap, in one step: the launcher's path names the old bundle or
  // the new one at every instant. The old bundle waits in the staging
  // directory until the new one is recorded, and only then becomes the
  // previous one. A rename across volumes fails here and changes nothing.
  // A root whose "velko" directory went missing still keeps the old launcher.
  if (auto err = platform::EnsurePrivateDir(paths.VelkoDir())) return failStaged(err);
  if (incoming != move.Incoming) {
    if (auto err = platform::Rename(incoming, move.Incoming)) return failStaged(err);
  }
  const bool swapped = platform::Exists(bundle);
  if (auto err = swapIn(move, swapped, Manifest.Velko.SHA256, Manifest.Version, first.InstalledVersion)) {
    return failStaged(err);
  }

  // 12-13. Recorded, and its version in velko.json. A failure puts the old
  // bundle back in one step, with the record and velko.json as they were.
  const std::vector<SavedFile> saved = {SavedFile::Of(velkoRecordPath(Root)), SavedFile::Of(paths.VelkoJSON())};
  auto undo = [&](core::Error err) {
    if (swapped) swapBack(move, staging, saved);
    return fail(std::move(err));
  };
  if (auto err = step("record")) return undo(err);
  if (auto err = WriteVelkoRecord(Root, Manifest.Velko.URL, Manifest.Velko.SHA256, Manifest.Velko.Bytes,
                                  Manifest.Version)) {
    return undo(err);
  }
  if (auto err = step("recorded")) return undo(err);
  const config::Store store(paths.VelkoJSON());
  config::Loaded loaded = store.Load();
  if (!loaded.err && loaded.cfg.Velko) {
    loaded.cfg.Velko->Version = Manifest.Version;
    if (auto err = store.Save(loaded.cfg)) return undo(err);
  }

  // The old bundle becomes the previous one. Should that fail, the journal
  // lets the next run finish it: the record names the new build, so the
  // update itself is done.
  // 11. The staging directory goes, unless the old bundle still waits in it
  // for the next run to keep it as the previous one.
  core::Error finished;
  if (swapped) finished = step("previous");
  if (swapped && !finished) finished = FinishUpdate(move);
  if (!finished) (void)platform::RemoveAll(staging);
  // 14. Checked again.
  return {CheckVelko(Root, Manifest), {}};
}

}  // namespace velko::update
