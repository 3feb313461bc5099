#include "tui/program.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/fd.h"
#include "tui/input.h"
#include "tui/renderer.h"
#include "tui/terminal.h"

namespace velko::tui {

const core::Sentinel ErrInterrupted("tui: interrupted by a signal");

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kQueryBackground = "\x1b]11;?\x1b\\\x1b[c";
constexpr std::string_view kQuerySynchronized = "\x1b[?2026$p";
constexpr std::string_view kEnterAltScreen = "\x1b[?1049h\x1b[2J\x1b[H";
constexpr std::string_view kLeaveAltScreen = "\x1b[?1049l";
constexpr std::string_view kClearAltScreen = "\x1b[H\x1b[2J";
constexpr auto kFrameInterval = std::chrono::milliseconds(16);
// Bytes that are still undecided after this long are decoded as they are:
// that is how a lone ESC becomes the escape key.
constexpr int kEscapeTimeoutMs = 50;
// A paste or sequence that grows past this is decoded as it stands.
constexpr size_t kMaxPending = 1 << 20;
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Loop-internal messages from the input thread and the context.
struct SignalMsg {};
struct ResizeSignalMsg {};
struct ContextDoneMsg {};
struct InputClosedMsg {
  core::Error err;
};

struct Shared {
  std::mutex mu;
  std::condition_variable cv;        // new message
  std::condition_variable workersCv;  // a worker ended
  std::deque<Msg> queue;
  int running = 0;
  bool stopping = false;

  void Push(Msg m) {
    std::lock_guard lock(mu);
    if (stopping) return;
    queue.push_back(std::move(m));
    cv.notify_one();
  }

  std::optional<Msg> Pop(std::optional<Clock::time_point> until) {
    std::unique_lock lock(mu);
    auto ready = [&] { return !queue.empty(); };
    if (until) {
      if (!cv.wait_until(lock, *until, ready)) return std::nullopt;
    } else {
      cv.wait(lock, ready);
    }
    Msg m = std::move(queue.front());
    queue.pop_front();
    return m;
  }
};

// Runs fn on a thread of its own, counted so that exit can wait for it.
template <typename Fn>
void startWorker(const std::shared_ptr<Shared>& s, Fn fn) {
  {
    std::lock_guard lock(s->mu);
    if (s->stopping) return;
    ++s->running;
  }
  auto done = [s] {
    std::lock_guard lock(s->mu);
    --s->running;
    s->workersCv.notify_all();
  };
  try {
    std::thread([s, fn = std::move(fn), done]() mutable {
      try {
        fn();
      } catch (...) {
        // A command that throws returns no message.
      }
      done();
    }).detach();
  } catch (const std::system_error&) {
    done();
  }
}

void runCommand(const std::shared_ptr<Shared>& s, Cmd cmd) {
  if (!cmd) return;
  startWorker(s, [s, cmd = std::move(cmd)] {
    Msg m = cmd();
    if (m.has_value()) s->Push(std::move(m));
  });
}

// The runtime's one timer: deadlines kept in order and served by the loop
// itself between messages, so that a spinner left running for hours starts no
// thread at all. Timers still pending when the program ends never fire.
class Timers {
 public:
  void Add(TimerMsg t) { due_.emplace(Clock::now() + t.after, std::move(t.fire)); }

  // The earlier of until and the next deadline.
  std::optional<Clock::time_point> Next(std::optional<Clock::time_point> until) const {
    if (due_.empty()) return until;
    auto first = due_.begin()->first;
    return until && *until < first ? until : std::optional(first);
  }

  // Fires every timer whose deadline has passed, in deadline order, and
  // queues the messages they give.
  void FireDue(Shared& s) {
    auto now = Clock::now();
    while (!due_.empty() && due_.begin()->first <= now) {
      std::function<Msg()> fire = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      if (!fire) continue;
      try {
        Msg m = fire();
        if (m.has_value()) s.Push(std::move(m));
      } catch (...) {
        // A timer that throws delivers nothing.
      }
    }
  }

 private:
  std::multimap<Clock::time_point, std::function<Msg()>> due_;  // equal deadlines keep their order
};

void readInput(const std::shared_ptr<Shared>& s, int tty, int signals, int wake) {
  std::string pending;
  bool discardingPaste = false;
  char buf[4096];
  for (;;) {
    pollfd fds[3] = {{tty, POLLIN, 0}, {signals, POLLIN, 0}, {wake, POLLIN, 0}};
    int r = ::poll(fds, 3, pending.empty() ? -1 : kEscapeTimeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      s->Push(InputClosedMsg{core::SyscallError("tui: poll", errno)});
      return;
    }
    if (fds[2].revents != 0) return;
    if (fds[1].revents & POLLIN) {
      char sig[16];
      ssize_t n = ::read(signals, sig, sizeof sig);
      for (ssize_t i = 0; i < n; ++i) {
        if (sig[i] == 'W') s->Push(ResizeSignalMsg{});
        else s->Push(SignalMsg{});
      }
    }
    if (r == 0) {
      Decoded d = Decode(pending, true);
      for (auto& m : d.msgs) s->Push(std::move(m));
      pending.erase(0, d.consumed);
      continue;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(tty, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        s->Push(InputClosedMsg{n < 0 ? core::SyscallError("tui: read", errno)
                                     : core::Error("tui: the terminal closed its input")});
        return;
      }
      pending.append(buf, static_cast<size_t>(n));
      if (discardingPaste) {
        // The rest of an oversized paste is dropped up to its end marker,
        // never typed in as keys.
        size_t end = pending.find(kPasteEnd);
        if (end == std::string::npos) {
          size_t keep = std::min(pending.size(), kPasteEnd.size() - 1);
          pending.erase(0, pending.size() - keep);
          continue;
        }
        pending.erase(0, end + kPasteEnd.size());
        discardingPaste = false;
      }
      bool force = pending.size() > kMaxPending;
      size_t paste = pending.find(kPasteStart);
      if (force && paste != std::string::npos && pending.find(kPasteEnd, paste) == std::string::npos) {
        discardingPaste = true;
      }
      Decoded d = Decode(pending, force);
      for (auto& m : d.msgs) s->Push(std::move(m));
      pending.erase(0, d.consumed);
    }
  }
}

}  // namespace

core::Error Run(const core::Context& ctx, Program program, Options options) {
  auto opened = Terminal::Open(options.input, options.output);
  if (!opened) return opened.error();
  std::unique_ptr<Terminal> term = std::move(*opened);

  int wake[2];
  if (platform::OpenPipe(wake, O_CLOEXEC) != 0) return core::SyscallError("tui: pipe", errno);

  auto s = std::make_shared<Shared>();
  std::thread input(readInput, s, term->input(), term->SignalFd(), wake[0]);
  core::CallbackHandle onDone = ctx.OnCancel([s] { s->Push(ContextDoneMsg{}); });

  Renderer renderer;
  int width = 0, height = 0;
  term->Size(width, height);
  renderer.Resize(width, height);
  term->Write(kQuerySynchronized);

  bool altScreen = false;
  std::string title;
  auto draw = [&] {
    Frame f = program.view ? program.view() : Frame{};
    std::string out;
    if (f.altScreen != altScreen) {
      out += f.altScreen ? kEnterAltScreen : kLeaveAltScreen;
      altScreen = f.altScreen;
      renderer.Repaint();
    }
    if (f.windowTitle != title) {
      out += "\x1b]2;" + f.windowTitle + "\a";
      title = f.windowTitle;
    }
    out += renderer.Render(f.content);
    if (!out.empty()) term->Write(out);
  };

  Timers timers;
  // A timer command goes to the timer; every other command gets a thread.
  auto dispatch = [&](Cmd cmd) {
    if (auto* t = cmd.target<TickCmd>()) {
      timers.Add(std::move(t->timer));
      return;
    }
    runCommand(s, std::move(cmd));
  };

  if (program.init) dispatch(program.init());
  if (width > 0 && height > 0) s->Push(WindowSizeMsg{width, height});
  draw();

  core::Error result;
  bool dirty = false;
  auto nextFrame = Clock::now();
  for (bool done = false; !done;) {
    std::optional<Msg> got = s->Pop(timers.Next(dirty ? std::optional(nextFrame) : std::nullopt));
    if (got) {
      Msg& m = *got;
      dirty = true;
      if (m.type() == typeid(QuitMsg)) {
        done = true;
      } else if (auto* b = std::any_cast<BatchMsg>(&m)) {
        for (auto& c : b->cmds) dispatch(std::move(c));
      } else if (auto* t = std::any_cast<TimerMsg>(&m)) {
        timers.Add(std::move(*t));
      } else if (m.type() == typeid(RequestBackgroundColorMsg)) {
        term->Write(kQueryBackground);
      } else if (auto* r = std::any_cast<ModeReportMsg>(&m)) {
        if (r->mode == 2026 && (r->value == 1 || r->value == 2)) renderer.SetSynchronized(true);
      } else if (m.type() == typeid(DeviceAttributesMsg)) {
        // Only marks the end of the answers to our queries.
      } else if (m.type() == typeid(ResizeSignalMsg)) {
        term->Size(width, height);
        renderer.Resize(width, height);
        if (program.update) dispatch(program.update(Msg(WindowSizeMsg{width, height})));
      } else if (m.type() == typeid(SignalMsg)) {
        result = ErrInterrupted;
        done = true;
      } else if (m.type() == typeid(ContextDoneMsg)) {
        result = ctx.Err();
        done = true;
      } else if (auto* c = std::any_cast<InputClosedMsg>(&m)) {
        result = c->err;
        done = true;
      } else if (program.update) {
        dispatch(program.update(m));
      }
    }
    if (!done) timers.FireDue(*s);
    if (dirty && (done || Clock::now() >= nextFrame)) {
      draw();
      dirty = false;
      nextFrame = Clock::now() + kFrameInterval;
    }
  }

  {
    std::lock_guard lock(s->mu);
    s->stopping = true;
    s->workersCv.notify_all();
  }
  if (options.stopping) options.stopping();
  {
    std::unique_lock lock(s->mu);
    s->workersCv.wait_for(lock, options.drain, [&] { return s->running == 0; });
  }
  [[maybe_unused]] ssize_t w = ::write(wake[1], "x", 1);
  input.join();
  ::close(wake[0]);
  ::close(wake[1]);
  onDone.reset();
  // An alternate screen left with the last frame on it can hand part of that
  // frame to the shell's screen when the terminal was resized meanwhile
  // (tmux does); an empty one hands nothing.
  if (altScreen) term->Write(kClearAltScreen);
  term->Restore();
  return result;
}

}  // namespace velko::tui
