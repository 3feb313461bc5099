// The installer run: carries out an install plan from start to end with
// progress events, and places the launcher and the installer's own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "download/fetcher.h"
#include "install/event.h"
#include "manifest/manifest.h"
#include "plan/plan.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/within.h"
#include "update/downloads.h"

namespace velko::install {

struct Installer {
  platform::Paths Paths;
  download::Fetcher Fetcher;
  std::string Server;   // "" when offline
  bool Offline = false;
  bool DryRun = false;
  std::string Self;     // the installer executable to keep; "" = the running program's own
  // Sends events to stream (when not null); on failure sends the final error event.
  core::Error Run(const core::Context& ctx, EventStream* stream, const plan::Plan& plan) const;

  // Seams for tests: downloads in Fetcher's place, the command runner of
  // the private runtimes and the updater (real child processes when empty),
  // and how long a program asked for its version may take.
  std::shared_ptr<update::Downloads> downloads;
  std::shared_ptr<platform::Runner> runner;
  std::chrono::milliseconds AnswerLimit = platform::kAnswerLimit;

  // The steps of Run; the first error.
  core::Error run(const core::Context& ctx, EventStream* stream, const plan::Plan& plan) const;
  // Downloads one plan row to its place.
  core::Error fetchRow(const core::Context& ctx, EventStream* stream, const plan::Row& row) const;
  // Puts the updater in place: the release's build when it names one, this
  // program's copy otherwise, never over a newer one.
  core::Error placeUpdater(const core::Context& ctx, EventStream* stream, const manifest::Manifest& release) const;
  // Places the launcher in the Applications folder; its final path.
  core::Result<std::string> installVelko(const core::Context& ctx, const manifest::Artifact& art,
                                         EventStream* stream) const;

  std::shared_ptr<update::Downloads> fetch() const;
};

// Keeps the installer executable exe ("" = the running program) under root
// as velko/updater: a plain copy, or, for an executable inside a bundle, a
// copy of the bundle as "Velko Installer.app" and a relative link into it.
core::Error installUpdater(const std::string& root, const std::string& exe);

// The installer executable exe ("" = the running program) with every link
// resolved: what installUpdater copies.
core::Result<std::string> installerExecutable(const std::string& exe);

// Removes every "Velko Installer*.app" in dir other than "Velko Installer.app"
// itself and keep.
core::Error removeOtherCopies(const std::string& dir, const std::string& keep);

// The application bundle that holds the executable path, when there is one.
std::pair<std::string, bool> bundleOf(const std::string& path);

// Copies source to dest (mode bits exactly) through its temporary name
// (platform::Paths::TemporaryOf).
core::Error placeFile(const std::string& source, const std::string& dest, mode_t mode);

// Copies the tree at source to dest through its temporary name, links kept
// as links.
core::Error copyTree(const std::string& source, const std::string& dest);

// Puts the complete item at incoming in the place of whatever is at final,
// so that final always names the old item or the new one; the old one is
// removed afterwards. Both directories are flushed.
core::Error replacePath(const std::string& incoming, const std::string& final);

}  // namespace velko::install
