// Runs argv[1] with the rest of its arguments through the command runner,
// for a test that kills the runner's process while its child runs.
//
// With "--on-terminal" first, runs the command on the controlling terminal
// instead and then says on it how the run ended and in what state the
// terminal came back: "run: ok" or "run: <error>", "terminal: ours" when
// its foreground is this process's group again, "echo: on" or "echo: off".
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "platform/runner.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool onTerminal = std::string(argv[1]) == "--on-terminal";
  const int first = onTerminal ? 2 : 1;
  if (argc <= first) return 2;
  const std::vector<std::string> args(argv + first + 1, argv + argc);
  if (!onTerminal) {
    auto res = velko::platform::ExecRunner().Run(velko::core::Background(), argv[first], args);
    return res.Err ? 1 : 0;
  }

  velko::platform::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return 3;
  velko::platform::RunOptions options;
  options.Mode = velko::platform::RunOptions::Streams::Terminal;
  options.Terminal = tty.get();
  auto res = velko::platform::ExecRunner().RunWith(velko::core::Background(), argv[first], args, options);
  struct termios t {};
  const bool echo = ::tcgetattr(tty.get(), &t) == 0 && (t.c_lflag & ECHO) != 0;
  std::printf("\nrun: %s\nterminal: %s\necho: %s\n", res.Err ? res.Err.message().c_str() : "ok",
              ::tcgetpgrp(tty.get()) == ::getpgrp() ? "ours" : "theirs", echo ? "on" : "off");
  return 0;
}
