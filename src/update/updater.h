// The updater: what the installed apps and the installer run share to bring
// components up to date. This file holds the updater record, its downloads,
// the private runtimes of the engines that need one and the last step of an
// app update.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "download/fetcher.h"
#include "manifest/manifest.h"
#include "platform/runner.h"
#include "update/check.h"

namespace velko::update {

// The two download calls the updater and the installer make. The fetcher
// serves them in the program; tests put their own in its place.
class Downloads {
 public:
  virtual ~Downloads() = default;
  virtual core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                           const std::string& dest, uint32_t mode, const download::Report& report) = 0;
  virtual core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                              const std::string& dest, const download::Report& report) = 0;
};

// Downloads through a fetcher.
class FetcherDownloads : public Downloads {
 public:
  explicit FetcherDownloads(download::Fetcher f) : f_(std::move(f)) {}
  core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                   const std::string& dest, uint32_t mode, const download::Report& report) override;
  core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                      const std::string& dest, const download::Report& report) override;

 private:
  download::Fetcher f_;
};

// Engine name -> the engine entry velko.json must name.
using Engines = std::map<std::string, config::Engine>;

// The name of the Japanese wheel inside a runtime.
inline constexpr const char* kJapaneseWheel = "pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";
// The marker that makes a runtime directory complete.
inline constexpr const char* kVerifiedMarker = ".verified-artifact";

struct Move;

// A file's bytes as they were before an update wrote it (none when it could
// not be read), so that a failed update can put them back.
struct SavedFile {
  std::string path;
  std::optional<std::string> bytes;
  static SavedFile Of(const std::string& path);
};

struct Updater {
  std::string Root;                          // the install root
  download::Fetcher Fetcher;                 // every download
  std::shared_ptr<platform::Runner> Runner;  // codesign and uv
  manifest::Manifest Manifest;               // the release
  int64_t RunningPID = 0;                    // the app process that asked for the update; 0 for none

  // Downloads in Fetcher's place when set (tests).
  std::shared_ptr<update::Downloads> downloads;

  // Installs every runtime dependency of the manifest that is not complete
  // yet, verifies it and puts its engine entry into engines.
  core::Error InstallRuntimes(const core::Context& ctx, const download::Report& report, Engines& engines) const;

  // Builds the Python environment of dep inside the runtime directory dir.
  core::Error setupPython(const core::Context& ctx, const std::string& dir, const download::Report& report,
                          const manifest::Dependency& dep) const;

  // Brings the managed speech model up to date when velko.json names one;
  // its root-relative path, or "" when nothing was installed.
  core::Result<std::string> installSpeechModel(const core::Context& ctx, const download::Report& report) const;

  // The last step of an app update: velko.json names the bundle (relative to
  // the root), the manifest's version, the engines and the speech model
  // (when not empty), and is saved before the install record is written.
  core::Error record(const std::string& bundle, const Engines& engines, const std::string& speech) const;

  // The downloads in use: downloads, or the fetcher.
  std::shared_ptr<update::Downloads> fetch() const;

  // --- App and launcher updates (apply.cc, launcher.cc) ---

  // Replaces the installed Mirevant with the manifest's build, keeping the
  // old one as the previous build. The status is a fresh check after the
  // update, or the first check's with the error.
  Outcome Apply(const core::Context& ctx, const download::Report& report) const;
  // Replaces the launcher bundle with the manifest's build, then the
  // updater with the manifest's (ApplyUpdater).
  Outcome ApplyVelko(const core::Context& ctx, const download::Report& report) const;
  Outcome applyLauncher(const core::Context& ctx, const download::Report& report) const;
  // ErrRunning when RunningPID lives or a process runs the installed bundle,
  // found from the root (and where velko.json names it).
  core::Error refuseIfRunning(const core::Context& ctx) const;
  // ErrRunning, worded by what, when a process runs the bundle at path.
  core::Error refuseIfRuns(const core::Context& ctx, const std::string& bundle, const std::string& what) const;
  // Gatekeeper and the maker's signing team vouch for the bundle.
  core::Error assess(const core::Context& ctx, const std::string& bundle) const;

  // Brings velko/updater to the build the manifest names, when it names one
  // and the installed one is another: verified, tried with --version, then
  // swapped in one journaled step with the old one kept as updater.previous.
  core::Error ApplyUpdater(const core::Context& ctx, const download::Report& report) const;

  // Puts Mirevant's previous build back, refused like an update while the
  // app runs. Without a whole previous build the state is "missing" with
  // ErrNoPrevious; otherwise the status is a check of the restored build.
  Outcome Rollback(const core::Context& ctx) const;

  // Puts the new item at m.Incoming in m.Final's place: one exchange,
  // written down in m's journal with the digest the new build's record will
  // name, when something is installed there (swapped), else a rename.
  // Nothing has moved when it fails.
  // The journal also names the versions velko.json must name when the move
  // is finished (next) or undone (before). Once the exchange happened, a
  // failure is ErrMovedNotFlushed and the journal stays.
  core::Error swapIn(const Move& m, bool swapped, const std::string& digest, const std::string& next,
                     const std::string& before) const;
  // Undoes swapIn after a later failure: the old item back in one step, the
  // new one removed with staging, and the saved files as they were.
  void swapBack(const Move& m, const std::string& staging, const std::vector<SavedFile>& saved) const;

  // Called before each step that moves an installed build, with the step's
  // name; an error fails that step (tests).
  std::function<core::Error(std::string_view step)> stepHook;
  core::Error step(std::string_view name) const;
  // A step right after a move: its failure is a failure after the move.
  core::Error movedStep(std::string_view name) const;
};

// velko/updater and its install record, velko/.installed-updater.json.
std::string updaterPath(const std::string& root);
std::string updaterRecordPath(const std::string& root);

// Where the installed updater stands against the manifest's build.
struct UpdaterState {
  std::string Installed;  // the recorded version; "" when none is recorded
  std::string Available;  // the manifest's; "" when it names no updater
  bool Current = true;    // nothing to do: no updater named, or the recorded one is it
};
UpdaterState CheckUpdater(const std::string& root, const manifest::Manifest& m);

// A launcher status that also tells the updater's: with the launcher up to
// date and the updater not, the state is update_available and the message
// says which updater build comes.
void AddUpdaterState(UpdateStatus& s, const std::string& root, const manifest::Manifest& m);

// True for a dependency InstallRuntimes handles.
bool isRuntime(const manifest::Dependency& dep);

// The runtime directory of dep relative to the root:
// engines/<name>/<sha256>[/<hash of the Python settings>], or an error
// naming what is wrong with dep.
core::Result<std::string> runtimeDir(const manifest::Dependency& dep);

// The compact JSON form of the Python settings whose SHA-256 names a
// runtime directory.
std::string pythonSettingsJSON(const manifest::PythonRuntime& p);

// text in single quotes for /bin/sh.
std::string shellQuote(const std::string& text);

// The start script of a Python runtime in dir with the project directory
// project. Its last line runs the interpreter through /usr/bin/env -u, or,
// when the project's path holds "=" (which env would take for an
// assignment), unsets the two variables in the shell and runs it directly.
std::string startScript(const std::string& dir, const std::string& project);

// The arguments of /usr/bin/env that run uv for a runtime in dir: the
// environment prefix, then cmd. A uv path holding "=" (which env would take
// for an assignment) is run as $0 of /bin/sh -c 'exec "$0" "$@"', placed
// between the assignments and the tool.
std::vector<std::string> uvCommand(const std::string& dir, const std::string& uv, const std::string& project,
                                   const std::vector<std::string>& cmd);

}  // namespace velko::update
