/*
 * Puts the terminal into raw mode and keeps the process-wide state g, so that async signal
 * handlers can undo it. Graceful signals and SIGWINCH become bytes on a self-pipe read through
 * SignalFd, while fatal signals and std::terminate restore the terminal before dying. Open fills g
 * and then installs the handlers; Restore, guarded by restored_, undoes raw mode, reinstates the
 * previous handlers and closes the pipe.
 */
#include "tui/terminal.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>

#include "platform/fd.h"

namespace velko::tui {

// Alternate screen and the window title are the frame's to ask for; these
// are the parts every run has: hidden cursor and bracketed paste on start,
// and on the way out both undone, the title cleared, the alternate screen
// left (a no-op when it was never entered) and the cursor shown again.
const std::string_view kStartSequence = "\x1b[?25l\x1b[?2004h";
const std::string_view kEndSequence = "\x1b[?2004l\x1b]2;\a\x1b[?25h\x1b[?1049l";

namespace {

// What the signal handlers need, set up before they are installed.
struct Saved {
  // Set while raw mode is on; restoreRaw swaps it to false, so the terminal is restored once,
  // whichever of a handler, terminate or Restore gets there first.
  std::atomic<bool> active{false};
  // Set by the first terminating signal; any later one sees it set and dies at once.
  std::atomic<bool> terminating{false};
  int input = -1;
  int output = -1;
  termios mode{};
  int pipe[2] = {-1, -1};
  // Indexed by signal number; holds the handlers that Restore puts back.
  struct sigaction old[NSIG];
  std::terminate_handler oldTerminate = nullptr;
};
Saved g;

constexpr int kGraceful[] = {SIGTERM, SIGHUP, SIGINT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Async-signal-safe: write(2), tcflush(3) and tcsetattr(3) only.
void restoreRaw() {
  if (!g.active.exchange(false)) return;
  const char* p = kEndSequence.data();
  size_t n = kEndSequence.size();
  while (n > 0) {
    // Partial writes and EINTR are retried; any other failure gives up.
    ssize_t w = ::write(g.output, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<size_t>(w);
  }
  ::tcflush(g.input, TCIFLUSH);
  ::tcsetattr(g.input, TCSAFLUSH, &g.mode);
}

void dieBy(int sig) {
  int saved = errno;
  restoreRaw();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  errno = saved;
}

void onSignal(int sig) {
  int saved = errno;
  char byte = sig == SIGWINCH ? 'W' : 'T';
  if (sig != SIGWINCH && g.terminating.exchange(true)) {
    dieBy(sig);
    return;
  }
  // The pipe ends are -1 once Restore has closed them, and then no byte is written.
  if (g.pipe[1] >= 0) {
    [[maybe_unused]] ssize_t w = ::write(g.pipe[1], &byte, 1);
  }
  errno = saved;
}

void onFatal(int sig) { dieBy(sig); }

void onTerminate() {
  restoreRaw();
  if (g.oldTerminate) g.oldTerminate();
  std::abort();
}

void install(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  // SA_RESTART lets system calls interrupted by these signals resume instead of failing with
  // EINTR.
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, &g.old[sig]);
}

}  // namespace

core::Result<std::unique_ptr<Terminal>> Terminal::Open(int input, int output) {
  // Only one Terminal may be open at a time, because the signal state in g is process-wide.
  if (g.active.load()) return core::Failf("tui: the terminal is already in use");
  termios mode{};
  if (::tcgetattr(input, &mode) != 0) return core::Fail(core::SyscallError("tui: tcgetattr", errno));
  termios raw = mode;
  ::cfmakeraw(&raw);
  if (::tcsetattr(input, TCSAFLUSH, &raw) != 0) return core::Fail(core::SyscallError("tui: tcsetattr", errno));
  // If the pipe cannot be made, raw mode is undone before failing, so this error path does not
  // leave the terminal raw.
  if (platform::OpenPipe(g.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    int e = errno;
    ::tcsetattr(input, TCSAFLUSH, &mode);
    return core::Fail(core::SyscallError("tui: pipe", e));
  }
  g.input = input;
  g.output = output;
  g.mode = mode;
  g.terminating = false;
  g.active = true;
  for (int sig : kGraceful) install(sig, onSignal);
  install(SIGWINCH, onSignal);
  for (int sig : kFatal) install(sig, onFatal);
  g.oldTerminate = std::set_terminate(onTerminate);

  std::unique_ptr<Terminal> t(new Terminal(input, output));
  t->Write(kStartSequence);
  return t;
}

Terminal::~Terminal() { Restore(); }

int Terminal::SignalFd() const { return g.pipe[0]; }

void Terminal::Size(int& width, int& height) const {
  winsize ws{};
  // The output descriptor is asked first, and the input only if that fails; 0 × 0 is reported only
  // when both fail.
  if (::ioctl(output_, TIOCGWINSZ, &ws) != 0 && ::ioctl(input_, TIOCGWINSZ, &ws) != 0) {
    width = height = 0;
    return;
  }
  width = ws.ws_col;
  height = ws.ws_row;
}

void Terminal::Write(std::string_view s) const {
  while (!s.empty()) {
    ssize_t w = ::write(output_, s.data(), s.size());
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s.remove_prefix(static_cast<size_t>(w));
  }
}

void Terminal::Restore() {
  if (restored_) return;
  restored_ = true;
  restoreRaw();
  for (int sig : kGraceful) ::sigaction(sig, &g.old[sig], nullptr);
  ::sigaction(SIGWINCH, &g.old[SIGWINCH], nullptr);
  for (int sig : kFatal) ::sigaction(sig, &g.old[sig], nullptr);
  std::set_terminate(g.oldTerminate);
  ::close(g.pipe[0]);
  ::close(g.pipe[1]);
  // Setting the ends to -1 stops onSignal from writing into closed descriptors.
  g.pipe[0] = g.pipe[1] = -1;
}

}  // namespace velko::tui
