// The program's entry: parses the command line, chooses the mode and
// returns the process exit status.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "service/service.h"

namespace velko::cli {

// The parsed command line.
struct options {
  std::string root;
  std::string server;
  bool check = false;
  bool dryRun = false;
  bool uninstall = false;
  bool uninstallAll = false;
  bool yes = false;
  bool version = false;
  std::string checkUpdate;
  std::string updateApp;
  std::string rollback;
  std::string channel;
  bool jsonLines = false;
  int64_t runningPID = 0;
};

// The outcome of the wizard's terminal program.
struct WizardOutcome {
  core::Error err;      // the framework's failure
  bool launched = false;  // the final model launched the suite
};

// What run needs from the system, replaceable in tests.
struct Env {
  // Both standard input and standard output are terminals.
  std::function<bool()> isTerminal;
  // Absolute path of the running executable.
  std::function<core::Result<std::string>()> executable;
  // Runs the Terminal app on the executable and waits for it.
  std::function<core::Error(const std::string& executable)> openInTerminal;
  // The working directory, against which a relative root is taken.
  std::function<core::Result<std::string>()> workingDir;
  // The context the console modes run under. Asked for once, before the
  // service is built (so before the program starts any thread of its own),
  // and only for a console mode: the wizard keeps its own handling.
  std::function<core::Context()> consoleContext;

  // Builds the service every mode works through.
  std::function<core::Result<std::shared_ptr<service::Service>>(const service::Options&)> newService;

  // The console modes, each under the console context. Each returns the
  // exit status.
  using Mode = std::function<int(const options&, service::Service&, const core::Context& ctx, std::ostream& out,
                                 std::ostream& err)>;
  Mode check;
  Mode update;
  Mode uninstall;
  // The wizard shares the service: operations still winding down after the
  // UI has ended may use it until the process ends.
  std::function<WizardOutcome(const options&, const std::shared_ptr<service::Service>&, const core::Context& ctx)>
      wizard;
};

// The system's own environment: terminal test on the descriptors, the
// executable from the process, "/usr/bin/open" for the Terminal app, the
// process's working directory, a console context cancelled by SIGINT,
// SIGTERM and SIGHUP, the service with the system's collaborators, and the
// modes this build has.
Env SystemEnv();

// Runs the program with the arguments after its name.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Env& env);

// Re-opening in the Terminal app is allowed only for a program started with
// no arguments from inside "<name>.app/Contents/MacOS".
bool canReopen(const std::string& executable, size_t argCount);

}  // namespace velko::cli
