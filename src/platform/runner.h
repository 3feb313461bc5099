// The one way child processes run: a named program with arguments, bound to
// a context, with its standard output and standard error collected (together
// unless asked apart), or handed this process's streams or its terminal.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "platform/fd.h"

namespace velko::platform {

// How a child ended, in the system's wording: "exit status 2",
// "signal: killed", "signal: segmentation fault (core dumped)".
std::string ExitText(const siginfo_t& info);

/// What a run hands back: everything the child wrote to standard output and
/// standard error, in the order written, and the run's error. The output is
/// kept even when the run failed, since callers often judge a failure by it.
struct RunResult {
  RunResult() = default;
  RunResult(std::string output, core::Error err = {}, std::string errorOutput = {})
      : Output(std::move(output)), Err(std::move(err)), ErrorOutput(std::move(errorOutput)) {}

  std::string Output;
  core::Error Err;
  /// Standard error on its own, for a run that asked for it apart
  /// (RunOptions::SeparateErrors); Output then holds standard output only.
  std::string ErrorOutput;
};

/// Runs programs. Tests and previews substitute their own.
class Runner {
 public:
  virtual ~Runner() = default;
  /// Runs `name` with `args`. A name without "/" is looked up along PATH.
  virtual RunResult Run(const core::Context& ctx, const std::string& name,
                        const std::vector<std::string>& args) = 0;

  /// Called once the child runs, before it is waited for, with the id of
  /// its process group.
  using Started = std::function<void(int group)>;

  /// Run, telling started the child's process group: a caller whose own
  /// death could leave the group behind records it where the next run finds
  /// it. A runner without real processes runs the command without telling.
  virtual RunResult RunTelling(const core::Context& ctx, const std::string& name,
                               const std::vector<std::string>& args, const Started& started) {
    (void)started;
    return Run(ctx, name, args);
  }

  /// Run, for a program whose job is to start another that outlives it (a
  /// browser, an app): what it leaves running is not ended with it.
  virtual RunResult Launch(const core::Context& ctx, const std::string& name, const std::vector<std::string>& args) {
    return Run(ctx, name, args);
  }
};

/// What a child reads and where it writes, for the runs that need more than
/// an empty input and one collected output.
struct RunOptions {
  enum class Streams {
    /// Standard input from Input (empty: nothing), standard output and
    /// standard error collected into the result.
    Collected,
    /// This process's own standard input, output and error: nothing is
    /// collected. For a tool whose messages are for whoever started us.
    Inherited,
    /// The terminal Terminal as standard input, output and error, and the
    /// child's group in the terminal's foreground while it runs, so that the
    /// child can ask its user itself (a password, without echo) and Ctrl+C
    /// reaches it rather than us. Afterwards the terminal is ours again,
    /// with the settings it had before, however the child ended (a program
    /// killed while echo was off would otherwise leave it off). Only a run
    /// whose group holds the terminal's foreground lends it; the child
    /// ignores the job-control stops, so a read it may not make fails
    /// instead of stopping it for good.
    Terminal,
  };
  Streams Mode = Streams::Collected;
  /// Collected: the bytes the child reads on standard input, then its end.
  /// A child that exits or stops reading before taking them all has had all
  /// it wanted; that is no error.
  std::string Input;
  /// Collected: standard error into RunResult::ErrorOutput instead of Output.
  bool SeparateErrors = false;
  /// Terminal: the open terminal the child uses (this call does not close it).
  int Terminal = -1;
  /// As for RunTelling.
  Runner::Started Started;
  /// The child starts something meant to outlive it: its group is neither
  /// ended when it exits nor by a signal's way out, and its output is read
  /// only until it exits (what it started may hold the pipe for good).
  bool Leaves = false;
};

/// Runs real child processes, never through a shell: the one way this
/// program and its tools start one.
///
/// Each child gets its own process group and, unless RunWith asks for other
/// streams, an empty standard input and one pipe for both standard output
/// and standard error. No member of the group outlives the run: once the
/// child exits, the whole group receives SIGKILL, so background work it
/// left cannot go on nor hold the output open, and the output is read to
/// its end at once. When the context ends the whole group receives SIGKILL;
/// if the child is still there 5 seconds later it is killed directly. A
/// process that left the group and holds the output is waited for at most 5
/// seconds after the child's exit. A deadline is the context's:
/// WithDeadline or WithTimeout.
///
/// A run killed from outside: a catchable signal's way out ends every live
/// group (EndLiveGroups); where the system has a parent-death signal
/// (Linux), SIGKILL of this process ends the child too, but not its own
/// children, so a caller whose children may work on records the group
/// where the next run finds it (see RunTelling).
///
/// Errors: none on exit status 0 with the output read to its end; "exit
/// status N"; "signal: killed" and the like; a start failure ("exec: \"x\":
/// executable file not found in $PATH", "fork/exec /path: permission
/// denied"); or the context's own error when the context ended the child, or
/// ended the run while a child that exited 0 still had output coming.
class ExecRunner : public Runner {
 public:
  RunResult Run(const core::Context& ctx, const std::string& name,
                const std::vector<std::string>& args) override;
  RunResult RunTelling(const core::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                       const Started& started) override;
  RunResult Launch(const core::Context& ctx, const std::string& name, const std::vector<std::string>& args) override;
  /// Run, with the streams and the start report options asks for.
  RunResult RunWith(const core::Context& ctx, const std::string& name, const std::vector<std::string>& args,
                    const RunOptions& options);
};

/// Sends SIGKILL to the process group of every run under way in this
/// process: for the way out of a process ended by a signal, whose runs
/// would otherwise leave their groups behind. Async-signal-safe.
void EndLiveGroups();

/// Finds a program the way the process starter does: a name containing "/"
/// is used as it stands; otherwise each PATH entry is tried in order (an
/// empty entry meaning the working directory) for an executable regular file.
core::Result<std::string> LookPath(const std::string& name);

/// A descriptor that poll(2) reports readable once the child pid has ended
/// (before it is reaped), so that one poll can wait for a child's output and
/// its end together; none, with errno set, where it cannot be had.
Fd WatchExit(pid_t pid);

}  // namespace velko::platform
