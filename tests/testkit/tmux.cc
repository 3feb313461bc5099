/*
 * Drives a tmux server private to each object. Every command passes -L with a socket name built
 * from the process id and a per-process counter, so objects and test processes never share a
 * server. Commands run through capture, which forks tmux with standard output on a pipe and reads
 * it to the end. Start must come before the other calls, because it creates the single session,
 * named t, that they all target; the destructor kills the server and deletes the configuration
 * file Start wrote.
 */
#include "testkit/tmux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace velko::testkit {

namespace {

std::atomic<int> serial{0};

// Runs argv and returns its standard output; standard error is dropped.
std::string capture(const std::vector<std::string>& argv, int* status = nullptr) {
  // status receives the raw wait status, so callers test it with WIFEXITED and WEXITSTATUS.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return "";
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  // The pipe is read to its end before waitpid, so a child with more output than the pipe holds
  // cannot block forever.
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (status) *status = st;
  return text;
}

}  // namespace

bool Tmux::Available() {
  int status = 0;
  capture({"tmux", "-V"}, &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Tmux::Tmux() {
  // A pid of 4242 and the third object give a name ending in "-4242-3".
  socket_ = "velko-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  configPath_ = "/tmp/" + socket_ + ".conf";
}

Tmux::~Tmux() {
  Run({"kill-server"});
  ::unlink(configPath_.c_str());
}

std::string Tmux::Run(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"tmux", "-L", socket_};
  argv.insert(argv.end(), args.begin(), args.end());
  return capture(argv);
}

bool Tmux::Start(const std::vector<std::string>& command, int width, int height,
                 const std::vector<std::string>& config, const std::vector<std::string>& env) {
  {
    std::ofstream f(configPath_, std::ios::trunc);
    // remain-on-exit keeps the pane after the program ends, and status off keeps tmux's status
    // line from taking one of the height's rows.
    f << "set -g remain-on-exit on\n";
    f << "set -g status off\n";
    for (const auto& line : config) f << line << "\n";
  }
  // -d makes tmux return once the session exists, so the result tells whether the session was
  // created, not how the command ran.
  std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", configPath_, "new-session", "-d",
                                   "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height)};
  for (const auto& e : env) {
    argv.push_back("-e");
    argv.push_back(e);
  }
  argv.insert(argv.end(), command.begin(), command.end());
  int status = 0;
  capture(argv, &status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Tmux::Capture() const { return Run({"capture-pane", "-p", "-t", "t"}); }

std::string Tmux::Display(const std::string& format) const {
  std::string out = Run({"display-message", "-p", "-t", "t", format});
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void Tmux::Keys(const std::vector<std::string>& keys) const {
  for (const auto& k : keys) Run({"send-keys", "-t", "t", k});
}

// -l types the text as it is, so "Up" arrives as two letters rather than as a key.
void Tmux::Text(const std::string& text) const { Run({"send-keys", "-t", "t", "-l", text}); }

void Tmux::Resize(int width, int height) const {
  Run({"resize-window", "-t", "t", "-x", std::to_string(width), "-y", std::to_string(height)});
}

std::string Tmux::WaitFor(const std::function<bool(const std::string&)>& ready, bool& ok, int tries) const {
  std::string last;
  std::string previous;
  ok = false;
  for (int i = 0; i < tries; ++i) {
    last = Capture();
    // Needing two equal captures in a row means success comes no sooner than the second try, about
    // 50 ms in, and only once the screen has stopped changing. With the default 200 tries the wait
    // is at most about ten seconds plus the time the captures take.
    if (ready(last) && last == previous) {
      ok = true;
      return last;
    }
    previous = last;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

bool Tmux::WaitForText(const std::string& text, int tries) const {
  bool ok = false;
  WaitFor([&](const std::string& screen) { return screen.find(text) != std::string::npos; }, ok, tries);
  return ok;
}

}  // namespace velko::testkit
