// The install root, the fixed locations under it, and the path-safety rules
// every writer obeys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::platform {

// The install root's layout: every name the program gives to something
// under the root (and the few beside an item it replaces elsewhere) comes
// from here, so that the writers, recovery, removals and the manifest's
// reserved places cannot disagree. docs/install-root.md describes each
// entry: who writes it, its format, and what recovery does with it.
//
// Items the updater replaces follow one rule: for an item at D/X its
// journal is D/.X.swap, its staging D/.X.incoming, the place a portable
// exchange sets it aside D/.X.exchange, its kept build D/X.previous, and
// where a rollback parks it D/X.replaced. The launcher lives outside the
// root, so its journal and staging are named after the root's "velko"
// directory and its kept build lies inside that directory.
struct Paths {
  std::string Root;  // absolute path of the install root

  // --- Top-level entries ---
  std::string VelkoDir() const;     // "velko": the launcher's directory
  std::string VelkoJSON() const;    // "velko.json": the shared configuration
  std::string MirevantDir() const;  // "mirevant": holds the app bundle
  std::string LogsDir() const;      // "logs"
  std::string PartialDir() const;   // ".partial": partial downloads
  std::string SlotsDir() const;     // "slots"
  std::string EnginesDir() const;   // "engines": engines and private runtimes
  std::string ModelsDir() const;    // "models"
  std::string ToolsDir() const;     // "tools"
  std::string RootLock() const;     // ".velko.lock": one run at a time changes the root

  // A save of velko.json writes ".velko-<digits>.json" beside it first; a
  // kill can leave one behind.
  std::string ConfigTemporary(const std::string& digits) const;
  // True for a name ConfigTemporary gives (digits, at least one).
  static bool IsConfigTemporary(std::string_view name);

  // --- The app ---
  std::string AppRecord() const;        // "mirevant/.installed.json": moves with the build
  std::string AppJournal() const;       // ".mirevant.swap"
  std::string AppIncoming() const;      // ".mirevant.incoming": the new build, then the old one
  std::string AppPrevious() const;      // "mirevant.previous": the build the last update replaced
  std::string AppReplaced() const;      // "mirevant.replaced": a rolled-back build on its way out
  std::string AppInstallStaging() const;  // ".partial/mirevant": an install unpacks the app here

  // --- The launcher (its bundle lives in the Applications folder) ---
  std::string LauncherRecord() const;   // "velko/.installed-velko.json"
  std::string LauncherJournal() const;  // ".velko.swap"
  std::string LauncherStaging() const;  // ".velko.incoming": holds the new bundle, then the old one
  // ".velko.incoming/<bundle's name>"
  std::string LauncherIncoming(const std::string& bundle) const;
  // "velko/<bundle's name>.previous"
  std::string LauncherPrevious(const std::string& bundle) const;
  std::string LauncherInstallStaging() const;  // ".partial/velko"
  // "velko/Velko.app": a launcher kept inside the root, which an install
  // that places one in the Applications folder removes.
  std::string LauncherInRoot() const;

  // --- The updater: the installer's copy the apps run ---
  std::string Updater() const;          // "velko/updater": a file, or a link into InstallerCopy
  std::string UpdaterRecord() const;    // "velko/.installed-updater.json"
  std::string UpdaterJournal() const;   // "velko/.updater.swap"
  std::string UpdaterIncoming() const;  // "velko/.updater.incoming"
  std::string UpdaterPrevious() const;  // "velko/updater.previous"
  std::string InstallerCopy() const;    // "velko/Velko Installer.app"

  // The journals of the app's, the launcher's and the updater's
  // replacement: while one is there, an interrupted run's move waits for
  // recovery.
  std::vector<std::string> Journals() const;

  // --- What the program remembers ---
  std::string RolloutID() const;     // "velko/.rollout-id"
  std::string DigestMemory() const;  // "velko/.digests/sha256.json"
  std::string Serials() const;       // "velko/.release-serials.json"
  // The lock a serial store at serials is changed under: "<serials>.lock".
  static std::string SerialsLock(const std::string& serials);

  // --- Downloads (in the fetcher's partial directory, PartialDir here) ---
  // "<dir>/<id with "/" as "_">.part"
  static std::string PartFile(const std::string& partialDir, const std::string& id);
  // "<part>.ranges": the received ranges of a download over several connections.
  static std::string RangesRecord(const std::string& part);
  // "<part>.verified": a download whose digest matched, before it is used.
  static std::string Verified(const std::string& part);

  // --- Inside a private runtime's directory ---
  static constexpr const char* kRuntimeMarker = ".verified-artifact";  // the runtime is whole
  static constexpr const char* kRuntimeBuildGroup = ".build-group";    // the group building it

  // "<path>.incoming": a file or link the installer places by copying is
  // made here first, then renamed over path. (Files written whole through
  // platform::AtomicFile take ".<name>.<digits>.incoming" instead.)
  static std::string TemporaryOf(const std::string& path);

  // --- The rule for items the updater replaces (D/X) ---
  static std::string JournalOf(const std::string& item);   // D/.X.swap
  static std::string StagingOf(const std::string& item);   // D/.X.incoming
  static std::string AsideOf(const std::string& item);     // D/.X.exchange
  static std::string PreviousOf(const std::string& item);  // D/X.previous
  static std::string ReplacedOf(const std::string& item);  // D/X.replaced

  // The top-level names the program keeps for itself, relative to the
  // root: no manifest may place anything there.
  static std::vector<std::string> Reserved();

  // The only way a manifest or configuration path becomes a file path.
  core::Result<std::string> Resolve(const std::string& relative) const;
};

// The current user's home directory, or "" when it cannot be determined.
std::string HomeDir();

// home (or the user's home when empty) joined with Library/Application Support/Velko.
std::string DefaultRoot(const std::string& home = "");

// Creates the install root, private to the user (0700, missing parents
// too), when it is missing. An existing root keeps the mode its user gave
// it: a root made read-only on purpose stays so. Links are refused.
core::Error EnsureRoot(const std::string& root);

// $VELKO_APPLICATIONS_DIR when set and non-empty, else ~/Applications, else "".
std::string ApplicationsDir();

// The launcher's bundle name in the Applications folder; a launcher archive
// must hold exactly this bundle.
inline constexpr const char* kLauncherBundle = "Velko.app";

// Fails when any existing component of path is a symbolic link.
core::Error RejectSymlinkComponents(const std::string& path);

// Bytes available to the user on the volume holding path, or its nearest
// existing ancestor.
core::Result<int64_t> FreeDiskBytes(const std::string& path);

}  // namespace velko::platform
