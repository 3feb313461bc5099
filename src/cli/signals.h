// Console modes end early on SIGINT, SIGTERM and SIGHUP the way the wizard
// does on Ctrl+C: the running operation's context is cancelled, its child
// processes end with their process groups, what it half built is removed,
// and the mode reports the failure and exits.
#pragma once

#include <istream>
#include <memory>
#include <streambuf>

#include "core/context.h"

namespace velko::cli {

// A context cancelled by the first SIGINT, SIGTERM or SIGHUP the process
// receives; the process groups of the command runner's runs under way get
// SIGKILL right after, whatever context they were bound to. A second one
// ends those groups again and the program at once by that signal's default
// action. A signal the process was started with ignored (as nohup does for
// SIGHUP) stays ignored.
//
// Nothing runs in a signal handler: the signals are blocked in the calling
// thread, and so in every thread it starts afterwards, and one thread of
// their own takes them with sigwait. Call it before any other thread
// exists; later calls return the same context. Child processes started by
// the command runner begin with an empty signal mask.
core::Context CancelOnSignals();

// Reads a descriptor until the end of its input or until ctx is done,
// whichever comes first: a prompt waiting for an answer must not outlive a
// cancelled mode.
class CancellableInput : public std::streambuf {
 public:
  CancellableInput(int fd, const core::Context& ctx);
  ~CancellableInput() override;
  CancellableInput(const CancellableInput&) = delete;
  CancellableInput& operator=(const CancellableInput&) = delete;

 protected:
  int_type underflow() override;

 private:
  int fd_;
  core::Context ctx_;
  int wake_[2] = {-1, -1};
  core::CallbackHandle onCancel_;
  char buf_[4096];
};

}  // namespace velko::cli
