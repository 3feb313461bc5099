// The install plan: what the installer intends to do on this Mac with one
// release. One row per component of the manifest, each with its state on
// disk and whether it will be installed, plus the machine's facts and
// whether the two apps are already there.
//
// A plan is a value: the wizard, the installer and the summary each work on
// their own copy. Only Toggle changes one in place.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "manifest/manifest.h"
#include "platform/paths.h"
#include "platform/runner.h"

namespace velko::plan {

/// A component's state on disk.
using Status = std::string;
inline const Status StatusMissing = "missing";              // not installed, or cannot be checked
inline const Status StatusPresent = "present";              // installed and matching the manifest
inline const Status StatusWrongVersion = "wrong version";   // something is there but does not match

/// Compute backend name. Nothing sets or reads it; it stays empty.
using Backend = std::string;

/// This Mac, as the machine probe measured it.
struct Machine {
  int64_t TotalMemoryBytes = 0;  // physical memory; 0 when unknown
  int64_t FreeDiskBytes = 0;     // bytes available on the install root's volume
  plan::Backend Backend;
  std::string Name;              // chip name
  std::map<int, int> PortsInUse;  // default engine port -> process id listening on it
};

/// One component: its manifest entry and what the plan does with it.
struct Row : manifest::Dependency {
  plan::Status Status;  // the component's state on disk
  std::string Note;     // why, when the status is not "present" (may be empty)
  bool Selected = false;  // will be installed (or kept)
  bool Locked = false;    // the user cannot change Selected; equals Required

  /// Bytes this row still has to download: 0 when it is off or present;
  /// otherwise its own bytes plus its Python runtime's five artifacts.
  int64_t DownloadBytes() const;
};

/// The chat engine's launch arguments and why they were chosen.
struct EngineChoice {
  manifest::EngineArgs Args;
  std::string Why;
};

/// velko.json as derived from a plan, with the result of its validation.
/// On a failure of the derivation itself the configuration is empty.
struct Derived {
  config::Config cfg;
  core::Error err;
};

struct Plan {
  manifest::Manifest Manifest;  // the release, chat models already among the dependencies
  std::vector<Row> Rows;        // one per dependency, in the manifest's order
  plan::Machine Machine;
  bool AppPresent = false;      // a Mirevant bundle is already installed
  bool VelkoPresent = false;    // a Velko launcher is already installed
  bool Interrupted = false;     // an interrupted update's journal waits for the next run
  platform::Paths Paths;        // the install root

  /// Flips a row's selection. Fails for an index out of range and for a
  /// required row, whose message says what would be lost.
  core::Error Toggle(int index);

  // Sizing and admission. Pure; recomputed on every call.

  /// Sizes of the app bundles still to fetch: the main app unless present,
  /// then the launcher unless present.
  std::vector<int64_t> bundles() const;
  /// Everything the installation downloads: bundles plus every row's.
  int64_t DownloadBytes() const;
  /// Downloads, 6 GiB per selected row with a Python runtime, and room for
  /// the largest single download while it is unpacked.
  int64_t DiskNeededBytes() const;
  core::Error MemoryError() const;
  core::Error DiskError() const;
  core::Error RequiredError() const;
  /// The first failure of: the release gate, required rows, memory, disk.
  core::Error CanInstall() const;

  /// The chat model the configuration is built around: the first required
  /// one, else the first one at all.
  std::optional<Row> ChatModel() const;
  /// The chat models that are selected or present, in row order.
  std::vector<Row> ChatModels() const;
  /// The first model that is not a chat model.
  std::optional<Row> SpeechModel() const;

  // Configuration from the plan.

  /// The chat engine's arguments, lowered from the manifest's when this
  /// machine's memory cannot hold its context, and one line saying why.
  EngineChoice EngineArgs() const;
  /// velko.json for this plan: app path relative to the root, launcher
  /// path, server address and whether the user is offline.
  Derived Config(const std::string& app, const std::string& launcher, const std::string& server,
                 bool offline) const;
};

/// The status check of each component, run against the install root.
struct Checker {
  std::string Root;                          // the install root
  std::shared_ptr<platform::Runner> Runner;  // absent means real child processes
  /// The digest memory a "file_sha256" check consults before hashing a file
  /// in full (platform::DigestMemoryPath of the root); empty means none.
  std::string Digests{};
  /// Whether a file hashed in full is remembered in Digests. Only for runs
  /// that may write (the installer's and the updater's own checks), never
  /// for the check command or a dry run.
  bool RememberDigests = false;

  struct Answer {
    plan::Status Status;
    std::string Note;
  };
  /// The component's state on disk and, when it is not "present", why.
  Answer Status(const core::Context& ctx, const manifest::Dependency& dep) const;
};

/// Builds the plan: checks every component in row order on the calling
/// task. It cannot fail; every problem ends up in a row's status and note.
Plan Build(const core::Context& ctx, const platform::Paths& paths, const Checker& checker,
           const plan::Machine& machine, const manifest::Manifest& manifest);

/// Why velko.json could not be derived from this release on any plan the
/// wizard can make of it (every row on, or only the required ones), on a
/// machine where nothing is installed yet, wherever it is installed; nothing
/// when it can. Checked as soon as a manifest is accepted, so that a release
/// the installer cannot finish is refused before anything is downloaded or
/// placed, and by the publishing tool before a release goes out.
core::Error ConfigError(const manifest::Manifest& manifest);

/// The one formatter of byte counts shown to people: "%d B" below 1024,
/// otherwise "%.1f %ciB" with the units K, M, G, T and P.
std::string HumanBytes(int64_t n);

/// The plan as plain text for the console check; every line ends in "\n".
std::string Summary(const Plan& plan);

/// The engine a path lies under: "engines/<name>/..." gives name, anything
/// else "".
std::string engineName(const std::string& path);

}  // namespace velko::plan
