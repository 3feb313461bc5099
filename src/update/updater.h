// The updater: brings the installed app, the launcher and the updater
// itself to the builds a manifest names, and rolls the app back. Each
// operation verifies what it is given, then hands the move to the one
// journaled Replacement (update/replacement.h); what the app needs besides
// itself comes from Runtimes (update/runtimes.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "download/fetcher.h"
#include "manifest/manifest.h"
#include "platform/runner.h"
#include "platform/within.h"
#include "update/check.h"
#include "update/downloads.h"
#include "update/recovery.h"
#include "update/replacement.h"
#include "update/runtimes.h"

namespace velko::update {

class Updater {
 public:
  std::string Root;                          // the install root
  download::Fetcher Fetcher;                 // every download
  std::shared_ptr<platform::Runner> Runner;  // codesign, spctl, pgrep, uv and the new updater
  manifest::Manifest Manifest;               // the release
  int64_t RunningPID = 0;                    // the app process that asked for the update; 0 for none
  // How long a tool (codesign, spctl, pgrep) or a new updater build asked
  // for its version may take to answer.
  std::chrono::milliseconds AnswerLimit = platform::kAnswerLimit;

  // Downloads in Fetcher's place when set (tests).
  std::shared_ptr<update::Downloads> downloads;
  // Hears every step of every replacement (tests).
  update::StepHook stepHook;
  // What RecoverRoot did when the caller ran it already, under the root's
  // lock; without it every operation runs it first itself.
  std::optional<RootRecovery> Recovery;

  // Replaces the installed Mirevant with the manifest's build, its runtimes
  // and speech model first, keeping the old build as the previous one. The
  // status is a fresh check after the update, or the first check's with the
  // error.
  Outcome Apply(const core::Context& ctx, const download::Report& report) const;

  // Replaces the launcher bundle with the manifest's build, then the
  // updater with the manifest's (ApplyUpdater), the updater also when the
  // launcher is missing or its update fails; the launcher's error is then
  // the outcome's, with its status.
  Outcome ApplyVelko(const core::Context& ctx, const download::Report& report) const;

  // Brings velko/updater to the build the manifest names, when it names one
  // and the installed one is another: verified, tried with --version, then
  // replaced with the old one kept as updater.previous. The running process
  // may be that very file: it keeps the inode it started from.
  core::Error ApplyUpdater(const core::Context& ctx, const download::Report& report) const;

  // Puts Mirevant's previous build back, refused like an update while the
  // app runs. Without a whole previous build the state is "missing" with
  // ErrNoPrevious; otherwise the status is a check of the restored build.
  Outcome Rollback(const core::Context& ctx) const;

 private:
  Outcome applyLauncher(const core::Context& ctx, const download::Report& report) const;
  // Recovery, or RecoverRoot with this updater's root, runner and pid.
  core::Result<RootRecovery> recover(const core::Context& ctx) const;
  // ErrRunning when RunningPID lives or a process runs the installed bundle,
  // found from the root (and where velko.json names it).
  core::Error refuseIfRunning(const core::Context& ctx) const;
  // ErrRunning, worded by what, when a process runs the bundle at path.
  core::Error refuseIfRuns(const core::Context& ctx, const std::string& bundle, const std::string& what) const;
  // Gatekeeper and the maker's signing team vouch for the bundle.
  core::Error assess(const core::Context& ctx, const std::string& bundle) const;
  // Downloads the archive art under id, verified, and unpacks it into the
  // replacement's staging directory.
  core::Error stageArchive(const core::Context& ctx, const Replacement& r, const std::string& id,
                           const manifest::Artifact& art, const download::Report& report) const;
  // The downloads in use: downloads, or the fetcher.
  std::shared_ptr<update::Downloads> fetch() const;
};

// Where the installed updater stands against the manifest's build.
struct UpdaterState {
  std::string Installed;  // the recorded version; "" when no record names the file in place
  std::string Available;  // the manifest's; "" when it names no updater
  // Nothing to do: no updater named, or velko/updater is the build its
  // record names and that record names the manifest's build.
  bool Current = true;
};
UpdaterState CheckUpdater(const std::string& root, const manifest::Manifest& m);

// The version of velko/updater: its record's while the file is the build
// the record names, otherwise what the file says to --version within limit;
// "" when neither tells (no updater, or one that does not answer as this
// program does).
std::string InstalledUpdaterVersion(const core::Context& ctx, const std::string& root, platform::Runner& runner,
                                    std::chrono::milliseconds limit);

// A launcher status that also tells the updater's: with the updater not
// current the message says which updater build comes, in every state; a
// launcher up to date becomes update_available.
void AddUpdaterState(UpdateStatus& s, const std::string& root, const manifest::Manifest& m);

}  // namespace velko::update
