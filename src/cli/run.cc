#include "cli/run.h"

#include <termios.h>
#include <unistd.h>

#include <sstream>

#include <fmt/format.h>

#include <iostream>

#include "app/run.h"
#include "build_settings.h"
#include "cli/commands.h"
#include "cli/signals.h"
#include "cli/update_command.h"
#include "core/flags.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/self.h"

namespace velko::cli {

namespace path = core::path;
using core::FlagSet;

namespace {

// Every error that ends the program is one line with this prefix.
constexpr char kFatal[] = "Velko installer: ";

constexpr char kNeedsTerminal[] =
    "velko-installer needs a terminal. Run it in one, or use --check to see what it would do.";

void registerFlags(FlagSet& fs, options& o) {
  fs.String(&o.root, "root", "install into DIR instead of the standard root");
  fs.String(&o.server, "server", "use URL as the account and manifest server");
  fs.Bool(&o.check, "check", "validate the manifest and this machine, write nothing, and exit");
  fs.Bool(&o.dryRun, "dry-run", "run every screen but write nothing");
  fs.Bool(&o.uninstall, "uninstall",
          "remove Mirevant, Velko and velko.json from the root, keeping engines and models, and exit");
  fs.Bool(&o.uninstallAll, "uninstall-all", "remove everything this installer put under the root, and exit");
  fs.Bool(&o.yes, "yes", "with -uninstall or -uninstall-all: do not ask before removing");
  fs.Bool(&o.version, "version", "print the version and exit");
  fs.String(&o.checkUpdate, "check-update", "compare the installed APP with the manifest and exit (only mirevant)");
  fs.String(&o.updateApp, "update", "replace APP with the manifest's build, keeping the previous one, and exit");
  fs.String(&o.rollback, "rollback", "put APP's previous build back and exit");
  fs.Bool(&o.jsonLines, "json",
          "with the update flags: one JSON object per line on stdout (velko.updater.event.v1)");
  fs.Int64(&o.runningPID, "running-pid",
           "with -update: a Mirevant the caller knows to be open; the update is refused while it lives");
  fs.String(&o.channel, "channel",
            "with the update flags: read the manifest feed for CHANNEL instead of velko.json's update.channel (default latest)");
}

// The terminal driver answers the request for its attributes.
bool isTTY(int fd) {
  struct termios t;
  return tcgetattr(fd, &t) == 0;
}

// The new copy's messages, and the open tool's own, are for whoever started
// this one: the tool writes where we would.
core::Error openTerminal(const std::string& executable) {
  platform::RunOptions options;
  options.Mode = platform::RunOptions::Streams::Inherited;
  return platform::ExecRunner().RunWith(core::Background(), "/usr/bin/open", {"-a", "Terminal", executable}, options).Err;
}

// The directory the process works in, as an absolute path.
core::Result<std::string> workingDirectory() { return path::Abs("."); }

// Closes the service on every way out of run.
struct Closer {
  std::shared_ptr<service::Service> svc;
  ~Closer() {
    if (svc) svc->Close();
  }
};

}  // namespace

bool canReopen(const std::string& executable, size_t argCount) {
  if (argCount != 0) return false;
  std::string macos = path::Dir(executable);
  std::string contents = path::Dir(macos);
  std::string bundle = path::Base(path::Dir(contents));
  return path::Base(macos) == "MacOS" && path::Base(contents) == "Contents" && bundle.size() >= 4 &&
         bundle.ends_with(".app");
}

Env SystemEnv() {
  Env env;
  env.isTerminal = [] { return isTTY(STDIN_FILENO) && isTTY(STDOUT_FILENO); };
  env.executable = platform::ExecutablePath;
  env.openInTerminal = openTerminal;
  env.workingDir = workingDirectory;
  env.consoleContext = CancelOnSignals;
  env.newService = service::New;
  env.check = [](const options&, service::Service& svc, const core::Context& ctx, std::ostream& out,
                 std::ostream& err) { return check(svc, ctx, out, err); };
  env.update = [](const options& o, service::Service& svc, const core::Context& ctx, std::ostream& out,
                  std::ostream& err) {
    surviveClosedPipe();
    return updateCommand(svc, ctx, out, err, o);
  };
  env.uninstall = [](const options& o, service::Service& svc, const core::Context& ctx, std::ostream& out,
                     std::ostream& err) {
    // The answer is read from the descriptor so that a signal can end the
    // wait for it.
    CancellableInput input(STDIN_FILENO, ctx);
    std::istream in(&input);
    return uninstall(svc, ctx, svc.paths().Root, o.uninstallAll, o.yes, o.dryRun, in, out, err);
  };
  env.wizard = [](const options&, const std::shared_ptr<service::Service>& svc, const core::Context& ctx) {
    // The service outlives the UI: an operation still winding down after the
    // wizard has returned may reach it until the process ends.
    static std::vector<std::shared_ptr<service::Service>> keep;
    keep.push_back(svc);
    auto result = app::RunWizard(ctx, *svc);
    return WizardOutcome{result.err, result.launched};
  };
  return env;
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Env& env) {
  options o;
  FlagSet fs("velko-installer");
  registerFlags(fs, o);
  fs.SetUsage([&fs](std::ostream& w) {
    w << "Usage: velko-installer [flags]\n\nInstalls Mirevant into " << platform::DefaultRoot("") << ".\n\nFlags:\n";
    fs.PrintDefaults(w);
  });

  switch (fs.Parse(args, err)) {
    case FlagSet::Outcome::Help: return 0;
    case FlagSet::Outcome::Error: return 2;
    case FlagSet::Outcome::Parsed: break;
  }
  // Everything is a flag: a stray word is more likely a mistyped flag than
  // something to act on.
  if (!fs.Args().empty()) {
    err << "velko-installer takes no arguments\n";
    return 2;
  }
  // The version line stands alone, so scripts can read it.
  if (o.version) {
    out << fmt::format("velko-installer {} ({})\n", build::kVersion, build::kRevision);
    return 0;
  }
  // The console modes that ask nothing run without a terminal; the rest
  // need one.
  const bool updateCommand = !o.checkUpdate.empty() || !o.updateApp.empty() || !o.rollback.empty();
  const bool headless = o.check || updateCommand || ((o.uninstall || o.uninstallAll) && (o.yes || o.dryRun));
  // Started from the bundle without a terminal (a double click), the
  // program opens itself in the Terminal app instead.
  if (!headless && !env.isTerminal()) {
    auto exe = env.executable();
    // Arguments rule out re-opening whatever the executable's path.
    if (!args.empty() || (exe && !canReopen(*exe, args.size()))) {
      err << kNeedsTerminal << "\n";
      return 2;
    }
    core::Error failure = exe ? env.openInTerminal(*exe) : exe.error();
    if (failure) {
      err << kFatal << failure.message() << "\n";
      return 1;
    }
    return 0;
  }
  // A relative root is taken against the working directory now, so every
  // later step (and every tool run in another directory) names the same
  // place.
  if (o.root.empty()) {
    o.root = platform::DefaultRoot("");
  } else if (!path::IsAbs(o.root)) {
    auto wd = env.workingDir();
    if (!wd) {
      err << kFatal << wd.error().message() << "\n";
      return 1;
    }
    o.root = path::Join(*wd, o.root);
  } else {
    o.root = path::Clean(o.root);
  }
  if (o.server.empty()) o.server = build::kDefaultServer;
  // The console modes' context comes first: it must exist before any thread.
  const bool console = o.check || updateCommand || o.uninstall || o.uninstallAll;
  const core::Context consoleCtx = console ? env.consoleContext() : core::Background();
  service::Options so;
  so.Root = o.root;
  so.Server = o.server;
  so.DryRun = o.dryRun;
  so.Channel = o.channel;
  if (console) {
    // A console mode says why it waits; the wizard's screen has no room for
    // a stray line and shows its own working state.
    so.OnLockWait = [&err, root = o.root](int64_t pid) {
      err << fmt::format("Waiting for another velko-installer working on {} (pid {})...\n",
                         core::Printable(root), pid);
      err.flush();
    };
    so.OnNote = [&err](const std::string& note) {
      err << kFatal << core::Printable(note) << "\n";
      err.flush();
    };
  }
  auto built = env.newService(so);
  if (!built) {
    err << kFatal << core::Printable(built.error().message()) << "\n";
    return 1;
  }
  // Idle connections are released on every way out from here on.
  Closer closer{*built};
  service::Service& svc = **built;

  // One mode per run; the console modes before the wizard.
  if (o.check) return env.check(o, svc, consoleCtx, out, err);
  if (updateCommand) return env.update(o, svc, consoleCtx, out, err);
  if (o.uninstall || o.uninstallAll) return env.uninstall(o, svc, consoleCtx, out, err);

  // The wizard's background work is cancelled once the UI has ended, so no
  // task outlives the screen it reports to.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  WizardOutcome outcome = env.wizard(o, *built, ctx);
  cancel();
  if (outcome.err) {
    err << kFatal << core::Printable(outcome.err.message()) << "\n";
    return 1;
  }
  if (outcome.launched) out << "Velko is installed and starting.\n";
  return 0;
}

}  // namespace velko::cli
