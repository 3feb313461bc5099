// What a Mirevant build needs besides itself: the private runtimes of the
// engines that need one (an engine archive unpacked into a directory named
// after its exact content, with a Python environment built by uv where the
// engine needs one, verified and then marked whole) and the managed speech
// model. An install and an app update both bring them through Runtimes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "download/fetcher.h"
#include "manifest/manifest.h"
#include "platform/runner.h"
#include "update/downloads.h"

namespace velko::update {

// Engine name -> the engine entry velko.json must name.
using Engines = std::map<std::string, config::Engine>;

class Runtimes {
 public:
  // The runtimes under root, fetched through downloads; runner verifies
  // signatures and runs uv (none refuses every runtime that needs it).
  Runtimes(std::string root, std::shared_ptr<Downloads> downloads, std::shared_ptr<platform::Runner> runner);

  // Installs every runtime among deps (isRuntime) that is not whole yet,
  // verifies it and puts its engine entry into engines. A directory left
  // by an interrupted build is built again from nothing, once the process
  // group that was building it has ended.
  core::Error Install(const core::Context& ctx, const std::vector<manifest::Dependency>& deps,
                      const download::Report& report, Engines& engines) const;

  // Brings the managed speech model among deps up to date when velko.json
  // names one; its root-relative path, or "" when nothing was installed.
  core::Result<std::string> InstallSpeechModel(const core::Context& ctx,
                                               const std::vector<manifest::Dependency>& deps,
                                               const download::Report& report) const;

 private:
  // Builds the Python environment of dep inside the runtime directory dir.
  core::Error setupPython(const core::Context& ctx, const std::string& dir, const download::Report& report,
                          const manifest::Dependency& dep) const;

  std::string root_;
  std::shared_ptr<Downloads> downloads_;
  std::shared_ptr<platform::Runner> runner_;
};

// Ends the process group every unfinished runtime under root's engines
// recorded while it was being built (a killed build's uv and what it
// started), so that nothing writes into a runtime about to be removed or
// built again. Runtimes without a record, and groups that are gone or no
// longer work there, are left alone; the first group that does not end is
// the error.
core::Error EndLeftoverBuilds(const std::string& root);

// The name of the Japanese wheel inside a runtime.
inline constexpr const char* kJapaneseWheel = "pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";

// True for a dependency Runtimes::Install handles.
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
