// A private tmux server for driving full-screen programs in a real terminal.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace velko::testkit {

class Tmux {
 public:
  // True when the tmux program can be run.
  static bool Available();

  // A server on its own socket; it is killed when the object goes.
  Tmux();
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  // Starts `command` (argv) in a detached session of width × height cells.
  // `config` lines are written to a configuration file read at start;
  // `env` entries ("NAME=value") are set in the session. The pane stays
  // after the program ends so its exit status can be read.
  bool Start(const std::vector<std::string>& command, int width, int height,
             const std::vector<std::string>& config = {}, const std::vector<std::string>& env = {});

  // Runs tmux with these arguments on this server; returns its output.
  std::string Run(const std::vector<std::string>& args) const;

  // The pane's text (one line per row, trailing blanks kept out).
  std::string Capture() const;
  // tmux's format expansion for the pane ("#{pane_title}").
  std::string Display(const std::string& format) const;
  // Named keys ("Escape", "Up", "C-c"), one send each.
  void Keys(const std::vector<std::string>& keys) const;
  // Literal text.
  void Text(const std::string& text) const;
  void Resize(int width, int height) const;

  // Polls every 50 ms, at most `tries` times, until `ready` holds for the
  // pane's text and two captures in a row are the same. Returns the last
  // capture; `ok` tells whether it was reached.
  std::string WaitFor(const std::function<bool(const std::string&)>& ready, bool& ok, int tries = 200) const;
  // WaitFor a text to appear.
  bool WaitForText(const std::string& text, int tries = 200) const;

 private:
  std::string socket_;
  std::string configPath_;
};

}  // namespace velko::testkit
