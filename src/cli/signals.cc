#include "cli/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/fd.h"
#include "platform/runner.h"

namespace velko::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the program by sig's default action, delivered to this thread.
[[noreturn]] void endBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);  // not reached: the default action of each is to end
}

core::Context startWatching() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kSignals) {
    struct sigaction now {};
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) continue;
    sigaddset(&set, sig);
  }
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // The watcher lives as long as the process: the program ends right after
  // its mode returns, and a signal until then still has to be taken.
  std::thread([set, cancel = std::move(cancel)] {
    bool first = true;
    for (;;) {
      int sig = 0;
      if (::sigwait(&set, &sig) != 0) continue;
      if (!first) {
        platform::EndLiveGroups();
        endBy(sig);
      }
      first = false;
      cancel();
      // Runs bound to another context than this one end as well: the mode
      // is on its way out, and their children must not outlive it.
      platform::EndLiveGroups();
    }
  }).detach();
  return ctx;
}

}  // namespace

core::Context CancelOnSignals() {
  static const core::Context ctx = startWatching();
  return ctx;
}

CancellableInput::CancellableInput(int fd, const core::Context& ctx) : fd_(fd), ctx_(ctx) {
  if (platform::OpenPipe(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
    return;
  }
  const int writeEnd = wake_[1];
  onCancel_ = ctx_.OnCancel([writeEnd] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(writeEnd, &c, 1);
  });
}

CancellableInput::~CancellableInput() {
  onCancel_.reset();  // no callback writes to the pipe after this
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

CancellableInput::int_type CancellableInput::underflow() {
  if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
  for (;;) {
    if (ctx_.Done()) return traits_type::eof();
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = ::poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return traits_type::eof();
    }
    if (fds[1].revents != 0 || ctx_.Done()) return traits_type::eof();
    const ssize_t got = ::read(fd_, buf_, sizeof buf_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return traits_type::eof();
    setg(buf_, buf_, buf_ + got);
    return traits_type::to_int_type(*gptr());
  }
}

}  // namespace velko::cli
