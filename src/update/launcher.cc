// The launcher's update: the same download, unpacking and assessment as
// Mirevant's, but the bundle itself is swapped wherever velko.json places it,
// and the old one is kept in the root's "velko" directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/store.h"
#include "core/paths.h"
#include "download/archive.h"
#include "platform/paths.h"
#include "update/apply.h"
#include "update/files.h"
#include "update/records.h"
#include "update/updater.h"

namespace velko::update {

Outcome Updater::ApplyVelko(const core::Context& ctx, const download::Report& report) const {
  const platform::Paths paths{Root};
  // 1. A launcher that is not there is not installed by an update.
  const UpdateStatus first = CheckVelko(Root, Manifest);
  if (first.State == kStateMissing) return {first, core::Error("update: " + first.Message)};
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };
  const auto rename = [this](const std::string& from, const std::string& to) -> core::Error {
    if (renameHook) return renameHook(from, to);
    if (::rename(from.c_str(), to.c_str()) == 0) return {};
    return core::FromErrorCode("rename", from + " " + to, std::error_code(errno, std::generic_category()));
  };

  // 2. Where it lives.
  auto installed = velkoBundle(Root);
  if (!installed) return fail(installed.error());
  const std::string bundle = installed->Path;

  // 3. The verified archive, gone again however this ends.
  const std::string archive = Fetcher.PartPath("velko-update") + ".verified";
  if (auto err = fetch()->File(ctx, "velko-update", Manifest.Velko, archive, 0600, report)) return fail(err);
  struct removeOnExit {
    std::string path;
    ~removeOnExit() { (void)::unlink(path.c_str()); }
  } dropArchive{archive};

  // 4-7. Unpacked and assessed under the root.
  const std::string staging = core::path::Join(Root, ".velko.incoming");
  if (auto err = RemoveTree(staging)) return fail(err);
  if (auto err = platform::EnsurePrivateDir(staging)) return fail(err);
  auto failStaged = [&](core::Error err) {
    (void)RemoveTree(staging);
    return fail(std::move(err));
  };
  if (auto err = download::Extract(archive, staging, maxExtracted(Manifest.Velko.Bytes))) {
    return failStaged(core::Wrapf(err, "update: {}", err));
  }
  auto fresh = download::AppBundle(Root, staging);
  if (!fresh) return failStaged(fresh.error());
  const std::string incoming = core::path::Join(Root, *fresh);
  if (auto err = assess(ctx, incoming)) return failStaged(err);

  // 8-10. The swap: the old bundle is kept one level deep.
  const std::string previous = core::path::Join(paths.VelkoDir(), core::path::Base(bundle) + ".previous");
  // A root whose "velko" directory went missing still keeps the old launcher.
  if (auto err = platform::EnsurePrivateDir(paths.VelkoDir())) return failStaged(err);
  if (auto err = RemoveTree(previous)) return failStaged(err);
  struct stat st {};
  const bool moved = ::lstat(bundle.c_str(), &st) == 0;
  if (moved) {
    if (auto err = rename(bundle, previous)) return failStaged(err);
  }
  if (auto err = rename(incoming, bundle)) {
    if (moved) (void)rename(previous, bundle);
    return failStaged(err);
  }
  // 11. The new launcher is in place.
  (void)RemoveTree(staging);

  // 12-13. Recorded, and its version in velko.json.
  if (auto err = WriteVelkoRecord(Root, Manifest.Velko.URL, Manifest.Velko.SHA256, Manifest.Velko.Bytes,
                                  Manifest.Version)) {
    return fail(err);
  }
  const config::Store store(paths.VelkoJSON());
  config::Loaded loaded = store.Load();
  if (!loaded.err && loaded.cfg.Velko) {
    loaded.cfg.Velko->Version = Manifest.Version;
    if (auto err = store.Save(loaded.cfg)) return fail(err);
  }
  // 14. Checked again.
  return {CheckVelko(Root, Manifest), {}};
}

}  // namespace velko::update
