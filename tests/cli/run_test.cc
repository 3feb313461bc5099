/*
 * Drives run, the entry point that parses flags and picks a mode, through an Env of callbacks that
 * Fake fills in to record what happened. Fake answers whether stdin is a terminal, the executable
 * path, the working directory and the console context, builds a Counting service whose Close calls
 * are tallied, and stands in for each mode by keeping its name, options, service and context.
 * runWith calls run with a fresh Env and captures stdout, stderr and the status. The tests cover
 * help and parse errors, version, dispatch, options and defaults, root resolution, the service's
 * lifetime, the console context, re-opening from the bundle and the wizard's outcomes.
 */
#include "cli/run.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "build_settings.h"
#include "platform/paths.h"

namespace velko::cli {
namespace {

// A fake environment that records which mode ran and with what.
struct Fake {
  bool terminal = true;
  // A path inside an app bundle's Contents/MacOS, which ReopensInTerminalOnlyFromTheBundle shows
  // is what lets run re-open itself in a terminal.
  core::Result<std::string> exe = std::string("/Applications/Velko Installer.app/Contents/MacOS/velko-installer");
  // Returned by openInTerminal; an empty error means the re-open succeeded.
  core::Error openErr;
  // Every path passed to openInTerminal, in call order.
  std::vector<std::string> opened;
  // Name of the mode that ran; stays empty when run stops before dispatch.
  std::string mode;
  options seen;
  // What the fake wizard returns to run.
  WizardOutcome wizardOutcome;
  bool ctxCancelledAfterWizard = false;
  // The context the wizard received, kept so a test can check afterwards whether run cancelled it.
  core::Context wizardCtx;
  core::Error buildErr;                 // the service cannot be built
  std::optional<service::Options> built;  // what the service was built from
  int closed = 0;                       // times the service was closed
  service::Service* given = nullptr;    // the service the mode received
  // Answer of workingDir, used by run to resolve a relative -root.
  core::Result<std::string> cwd = std::string("/home/ada/work");
  int consoleAsks = 0;                  // times the console context was asked for
  bool consoleBeforeService = false;    // it was asked for before the service was built
  // The console context and its cancel function; a test calls the second after the run to see the
  // mode's context end with it.
  std::pair<core::Context, core::CancelFunc> console = core::WithCancel(core::Background());
  core::Context modeCtx;                // the context a console mode received

  // A service whose closing is counted.
  struct Counting : service::Service {
    // Points at Fake::closed; the service is held by shared_ptr, so the count stays readable after
    // the service is gone.
    int* closed;
    explicit Counting(int* c) : closed(c) {}
    void Close() override { ++*closed; }
  };

  // Every callback captures this, so the Env must not outlive its Fake; runWith uses it within one
  // call.
  Env env() {
    Env e;
    e.isTerminal = [this] { return terminal; };
    e.executable = [this] { return exe; };
    e.openInTerminal = [this](const std::string& p) {
      opened.push_back(p);
      return openErr;
    };
    e.workingDir = [this] { return cwd; };
    e.consoleContext = [this] {
      ++consoleAsks;
      // Notes whether newService has run yet, to show the console context is asked for first.
      consoleBeforeService = !built;
      return console.first;
    };
    // Records the options, then fails with buildErr if it is set, or hands back a Counting service
    // tied to closed.
    e.newService = [this](const service::Options& o) -> core::Result<std::shared_ptr<service::Service>> {
      built = o;
      if (buildErr) return core::Fail(buildErr);
      return std::make_shared<Counting>(&closed);
    };
    // Makes a console mode callback that records its name, options, service and context and
    // returns status 0; it also checks the service is still open while the mode runs.
    auto mode_ = [this](std::string name) {
      return [this, name](const options& o, service::Service& svc, const core::Context& ctx, std::ostream&,
                          std::ostream&) {
        mode = name;
        modeCtx = ctx;
        seen = o;
        given = &svc;
        EXPECT_EQ(closed, 0) << "the service is closed after the mode, not before";
        return 0;
      };
    };
    e.check = mode_("check");
    e.update = mode_("update");
    e.uninstall = mode_("uninstall");
    // The wizard receives the shared_ptr rather than a reference, and a context that must still be
    // live when it starts.
    e.wizard = [this](const options& o, const std::shared_ptr<service::Service>& svc, const core::Context& ctx) {
      mode = "wizard";
      seen = o;
      given = svc.get();
      wizardCtx = ctx;
      EXPECT_FALSE(ctx.Done());
      return wizardOutcome;
    };
    return e;
  }
};

struct Outcome {
  int status;
  std::string out, err;
};

// Builds a fresh Env on each call, so every recorded value lands on fake.
Outcome runWith(Fake& fake, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  int status = run(args, out, err, fake.env());
  return {status, out.str(), err.str()};
}

// Computed once at start, since the default root comes from platform::DefaultRoot(""); flags are
// sorted by name, each followed by its help on a tab-indented line.
const std::string kUsage = [] {
  return "Usage: velko-installer [flags]\n\nInstalls Mirevant into " + platform::DefaultRoot("") +
         ".\n\nFlags:\n"
         "  -channel string\n"
         "    \twith the update flags: read the manifest feed for CHANNEL instead of velko.json's update.channel "
         "(default latest)\n"
         "  -check\n"
         "    \tvalidate the manifest and this machine, write nothing, and exit\n"
         "  -check-update string\n"
         "    \tcompare the installed APP with the manifest and exit (only mirevant)\n"
         "  -dry-run\n"
         "    \trun every screen but write nothing\n"
         "  -json\n"
         "    \twith the update flags: one JSON object per line on stdout (velko.updater.event.v1)\n"
         "  -rollback string\n"
         "    \tput APP's previous build back and exit\n"
         "  -root string\n"
         "    \tinstall into DIR instead of the standard root\n"
         "  -running-pid int\n"
         "    \twith -update: a Mirevant the caller knows to be open; the update is refused while it lives\n"
         "  -server string\n"
         "    \tuse URL as the account and manifest server\n"
         "  -uninstall\n"
         "    \tremove Mirevant, Velko and velko.json from the root, keeping engines and models, and exit\n"
         "  -uninstall-all\n"
         "    \tremove everything this installer put under the root, and exit\n"
         "  -update string\n"
         "    \treplace APP with the manifest's build, keeping the previous one, and exit\n"
         "  -version\n"
         "    \tprint the version and exit\n"
         "  -yes\n"
         "    \twith -uninstall or -uninstall-all: do not ask before removing\n";
}();

const std::string kNeedsTerminal =
    "velko-installer needs a terminal. Run it in one, or use --check to see what it would do.\n";

TEST(Run, HelpAndParseErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;  // printed before the usage
  };
  // Help exits 0 even after another flag, and every error exits 2; all print the usage on stderr
  // and nothing on stdout. A double dash works like a single one, three dashes or an empty name
  // are bad syntax, "-yes=" is an empty value rather than true, and 99999999999999999999 exceeds a
  // 64-bit integer, so it is out of range rather than a parse error.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"--check", "-h"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope\n"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope\n"},
      {{"-root"}, 2, "flag needs an argument: -root\n"},
      {{"-running-pid"}, 2, "flag needs an argument: -running-pid\n"},
      {{"-running-pid", "12x"}, 2, "invalid value \"12x\" for flag -running-pid: parse error\n"},
      {{"-running-pid=99999999999999999999"}, 2,
       "invalid value \"99999999999999999999\" for flag -running-pid: value out of range\n"},
      {{"-check=yes"}, 2, "invalid boolean flag check: parse error\n"},
      {{"-yes="}, 2, "invalid boolean flag yes: parse error\n"},
      {{"---check"}, 2, "bad flag syntax: ---check\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Fake fake;
    auto got = runWith(fake, c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, c.errPrefix + kUsage);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(fake.mode, "");
  }
}

// A value after a boolean flag, anything after --, and a lone - are all leftovers; the status is 2
// even when -version is given.
TEST(Run, LeftoverArgumentsAreRefusedEvenWithVersion) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"extra"}, {"-version", "extra"}, {"-check", "true"}, {"--", "-version"}, {"-"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fake fake;
    auto got = runWith(fake, args);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(got.err, "velko-installer takes no arguments\n");
    EXPECT_EQ(got.out, "");
  }
}

// -version wins over a mode and needs neither a terminal nor the service; nothing is opened or
// dispatched.
TEST(Run, VersionNeedsNothingElse) {
  Fake fake;
  fake.terminal = false;
  auto got = runWith(fake, {"--version", "--uninstall"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, std::string("velko-installer ") + build::kVersion + " (" + build::kRevision + ")\n");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(fake.mode, "");
  EXPECT_TRUE(fake.opened.empty());
}

TEST(Run, ModeDispatchAndTerminalDecision) {
  struct Case {
    std::vector<std::string> args;
    bool terminal;
    std::string mode;  // "" when it stops before dispatch
    int status;
    std::string err;
  };
  // When -check and -uninstall are both given, check runs. The update flags, and -uninstall with
  // -yes or -dry-run, run without a terminal; -uninstall alone would ask, so it needs one, and
  // -yes=false does not count as -yes.
  const Case cases[] = {
      {{"-check"}, false, "check", 0, ""},
      {{"-check", "-uninstall"}, false, "check", 0, ""},
      {{"-check-update", "mirevant"}, false, "update", 0, ""},
      {{"--update=mirevant", "--json"}, false, "update", 0, ""},
      {{"-rollback", "velko"}, false, "update", 0, ""},
      {{"-update="}, true, "wizard", 0, ""},  // an empty value is not an update
      {{"-update="}, false, "", 2, kNeedsTerminal},
      {{"-uninstall", "-yes"}, false, "uninstall", 0, ""},
      {{"-uninstall-all", "-dry-run"}, false, "uninstall", 0, ""},
      {{"-uninstall"}, false, "", 2, kNeedsTerminal},
      {{"-uninstall"}, true, "uninstall", 0, ""},
      {{"-dry-run"}, false, "", 2, kNeedsTerminal},
      {{"-yes=false", "-uninstall"}, false, "", 2, kNeedsTerminal},
      {{}, true, "wizard", 0, ""},
      {{"-dry-run", "-root", "/tmp/r"}, true, "wizard", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + (c.terminal ? " tty" : " pipe"));
    Fake fake;
    fake.terminal = c.terminal;
    auto got = runWith(fake, c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(fake.mode, c.mode);
    EXPECT_EQ(got.err, c.err);
    EXPECT_TRUE(fake.opened.empty());
  }
}

TEST(Run, OptionsReachTheModeWithDefaults) {
  Fake fake;
  // -running-pid=0x10 is read as hex, 16, and --dry-run=T is a true boolean; root and server, left
  // unset, take DefaultRoot("") and build::kDefaultServer.
  auto got = runWith(fake, {"--update", "mirevant", "-json", "-running-pid=0x10", "-channel", "beta", "--dry-run=T"});
  ASSERT_EQ(got.status, 0);
  EXPECT_EQ(fake.seen.updateApp, "mirevant");
  EXPECT_TRUE(fake.seen.jsonLines);
  EXPECT_EQ(fake.seen.runningPID, 16);
  EXPECT_EQ(fake.seen.channel, "beta");
  EXPECT_TRUE(fake.seen.dryRun);
  EXPECT_EQ(fake.seen.root, platform::DefaultRoot(""));
  EXPECT_EQ(fake.seen.server, build::kDefaultServer);

  Fake given;
  runWith(given, {"-root=/r", "-server", "https://example.test", "-check"});
  EXPECT_EQ(given.seen.root, "/r");
  EXPECT_EQ(given.seen.server, "https://example.test");
}

TEST(Run, ServiceIsBuiltFromTheOptionsAndClosedOnEveryWayOut) {
  // For each mode, wizard included, the service is built once, handed to the mode and closed
  // exactly once after the mode returns.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-check"}, {"-update", "mirevant"}, {"-uninstall", "-yes"}, {}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fake fake;
    auto got = runWith(fake, args);
    EXPECT_EQ(got.status, 0);
    ASSERT_TRUE(fake.built);
    EXPECT_NE(fake.given, nullptr);
    EXPECT_EQ(fake.closed, 1);
  }

  Fake given;
  runWith(given, {"-root", "/r", "-server", "https://example.test", "-channel", "beta", "-dry-run", "-check"});
  ASSERT_TRUE(given.built);
  EXPECT_EQ(given.built->Root, "/r");
  EXPECT_EQ(given.built->Server, "https://example.test");
  EXPECT_EQ(given.built->Channel, "beta");
  EXPECT_TRUE(given.built->DryRun);
  EXPECT_FALSE(given.built->Keychain) << "everything else is left to the service's defaults";
  EXPECT_EQ(given.built->SelfPath, "");

  Fake failing;
  // When the service cannot be built no mode runs, and the error goes to stderr with status 1.
  failing.buildErr = core::Errorf("cannot find executable path");
  auto got = runWith(failing, {"-check"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Velko installer: cannot find executable path\n");
  EXPECT_EQ(failing.mode, "");
}

TEST(Run, ARelativeRootIsTakenAgainstTheWorkingDirectory) {
  struct Case {
    std::string root, want;
  };
  // Relative roots are joined to the working directory and cleaned: "." and trailing slashes drop,
  // ".." removes one part and doubled slashes collapse; so "../other/./r" from the fake working
  // directory gives its parent's other/r.
  const Case cases[] = {
      {"./try", "/home/ada/work/try"},
      {"try/", "/home/ada/work/try"},
      {"../other/./r", "/home/ada/other/r"},
      {".", "/home/ada/work"},
      {"/abs//r/../s/", "/abs/s"},
  };
  for (const auto& c : cases) {
    // Both a checking and an uninstalling mode, since the resolved path must reach the service's
    // Root and the mode's options alike.
    for (const char* mode : {"-check", "-uninstall-all"}) {
      SCOPED_TRACE(c.root + " " + std::string(mode));
      Fake fake;
      auto got = runWith(fake, {"-root", c.root, mode, "-yes"});
      EXPECT_EQ(got.status, 0) << got.err;
      ASSERT_TRUE(fake.built);
      EXPECT_EQ(fake.built->Root, c.want);
      EXPECT_EQ(fake.seen.root, c.want);
    }
  }

  Fake lost;
  // A relative root with no working directory fails before the service is built or any mode runs.
  lost.cwd = core::Fail(core::SyscallError("getwd", ENOENT));
  auto got = runWith(lost, {"-root", "try", "-check"});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Velko installer: getwd: no such file or directory\n");
  EXPECT_FALSE(lost.built);
  EXPECT_EQ(lost.mode, "");

  Fake absolute;
  absolute.cwd = core::Fail(core::SyscallError("getwd", ENOENT));
  EXPECT_EQ(runWith(absolute, {"-root", "/r", "-check"}).status, 0) << "an absolute root needs no working directory";
}

TEST(Run, ConsoleModesRunUnderTheConsoleContext) {
  // Every console mode, prompting or not, asks for the console context once, before the service is
  // built.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-check"},
                                               {"-check-update", "mirevant"},
                                               {"-rollback", "mirevant"},
                                               {"-uninstall", "-yes"},
                                               {"-uninstall-all", "-dry-run"},
                                               {"-uninstall"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Fake fake;
    ASSERT_EQ(runWith(fake, args).status, 0);
    EXPECT_EQ(fake.consoleAsks, 1);
    EXPECT_TRUE(fake.consoleBeforeService) << "before the service can start a thread";
    EXPECT_FALSE(fake.modeCtx.Done());
    // Cancels the console context only after run has returned, so the check below sees whether the
    // mode's context ends with it.
    fake.console.second();
    EXPECT_TRUE(fake.modeCtx.Done()) << "the mode was given the console context itself";
  }

  Fake wizard;
  ASSERT_EQ(runWith(wizard, {}).status, 0);
  EXPECT_EQ(wizard.mode, "wizard");
  EXPECT_EQ(wizard.consoleAsks, 0) << "the wizard keeps its own signal handling";
  Fake version;
  runWith(version, {"-version"});
  EXPECT_EQ(version.consoleAsks, 0);
}

TEST(Run, ReopensInTerminalOnlyFromTheBundle) {
  struct Case {
    std::string exe;
    bool allowed;
  };
  // Only an executable directly inside Contents/MacOS under a directory whose name ends in .app
  // counts as the bundle; even a bare ".app" qualifies.
  const Case cases[] = {
      {"/Applications/Velko Installer.app/Contents/MacOS/velko-installer", true},
      {"/x/.app/Contents/MacOS/velko-installer", true},
      {"/x/app/Contents/MacOS/velko-installer", false},
      {"/x/Thing.app/Contents/Resources/velko-installer", false},
      {"/x/Thing.app/MacOS/velko-installer", false},
      {"/usr/local/bin/velko-installer", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe);
    Fake fake;
    fake.terminal = false;
    fake.exe = c.exe;
    // No terminal and no flags: inside the bundle run re-opens its own executable path in a
    // terminal and returns 0 without running the wizard.
    auto got = runWith(fake, {});
    if (c.allowed) {
      EXPECT_EQ(got.status, 0);
      EXPECT_EQ(got.err, "");
      ASSERT_EQ(fake.opened.size(), 1u);
      EXPECT_EQ(fake.opened[0], c.exe);
    } else {
      EXPECT_EQ(got.status, 2);
      EXPECT_EQ(got.err, kNeedsTerminal);
      EXPECT_TRUE(fake.opened.empty());
    }
    EXPECT_EQ(fake.mode, "");
  }
}

TEST(Run, ReopenFailures) {
  Fake fails;
  fails.terminal = false;
  // A failed re-open or an unknown executable path is an error with status 1, not the
  // needs-a-terminal refusal.
  fails.openErr = core::Errorf("exit status 1");
  auto got = runWith(fails, {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Velko installer: exit status 1\n");

  Fake noPath;
  noPath.terminal = false;
  noPath.exe = core::Fail(core::Errorf("cannot find executable path"));
  got = runWith(noPath, {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "Velko installer: cannot find executable path\n");
  EXPECT_TRUE(noPath.opened.empty());

  // With arguments the program never re-opens itself, from the bundle or not.
  Fake args;
  args.terminal = false;
  got = runWith(args, {"-uninstall"});
  EXPECT_EQ(got.status, 2);
  EXPECT_EQ(got.err, kNeedsTerminal);
  EXPECT_TRUE(args.opened.empty());
}

TEST(Run, WizardOutcomes) {
  Fake launched;
  // On launch run prints one line on stdout; an error outweighs launched, and a wizard that
  // neither launched nor failed prints nothing. In the first two cases the wizard's context is
  // cancelled once it returns.
  launched.wizardOutcome.launched = true;
  auto got = runWith(launched, {});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "Velko is installed and starting.\n");
  EXPECT_TRUE(launched.wizardCtx.Done()) << "the wizard's context is cancelled once the UI ends";

  Fake failed;
  failed.wizardOutcome.err = core::Errorf("could not open terminal");
  failed.wizardOutcome.launched = true;
  got = runWith(failed, {});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "Velko installer: could not open terminal\n");
  EXPECT_TRUE(failed.wizardCtx.Done());

  Fake quiet;
  got = runWith(quiet, {});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "");
}

}  // namespace
}  // namespace velko::cli
