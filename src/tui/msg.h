// Messages and commands: the vocabulary between a model and the runtime.
//
// A message is any copyable value (std::any); a model's Update tests for the
// types it knows with std::any_cast and ignores the rest. A command runs on a
// thread of its own and returns exactly one message (or none, as an empty
// std::any); timers (Tick) are the exception, served by the runtime's one
// timer without a thread. The runtime understands a few messages itself: quitting,
// batches, timers and the background-colour request; everything else goes
// to the model.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace velko::tui {

using Msg = std::any;
// Runs off the update thread and returns one message. An empty function is
// "no command".
using Cmd = std::function<Msg()>;

// A key press. `name` is what models compare against: "enter", "esc", "tab",
// "shift+tab", "up", "down", "left", "right", "space", "backspace",
// "ctrl+c", "alt+x", or the typed character itself ("q", "é"). `text` is
// what the key inserts into a field: the typed character ("space" inserts
// " "), empty for keys that insert nothing. A bracketed paste arrives as one
// key with `paste` set, `text` the pasted content and `name` that content in
// square brackets, so that it never matches a single-key rule.
struct KeyMsg {
  std::string name;
  std::string text;
  bool paste = false;
};

// The terminal's size in cells, at start and after every change.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
};

// The terminal's background colour, each component 0..1.
struct BackgroundColorMsg {
  double r = 0, g = 0, b = 0;
  // HSL lightness (max + min) / 2 below one half.
  bool IsDark() const;
};

// Ends the program.
struct QuitMsg {};

// Runs every command concurrently; each returns its own message.
struct BatchMsg {
  std::vector<Cmd> cmds;
};

// Delivers fire() after `after` has passed, unless the program ends first.
// fire runs on the update thread: it should only build the message.
struct TimerMsg {
  std::chrono::steady_clock::duration after{};
  std::function<Msg()> fire;
};

// The command Tick returns. Called, it gives its TimerMsg like any command;
// the runtime recognises it and hands it straight to its one timer, so that a
// tick costs no thread.
struct TickCmd {
  TimerMsg timer;
  Msg operator()() const { return Msg(timer); }
};

// Asks the terminal for its background colour; the answer, if the terminal
// gives one, arrives as a BackgroundColorMsg.
struct RequestBackgroundColorMsg {};

// Commands.
Cmd Quit();
// Drops empty commands; none left gives no command, one gives itself.
Cmd Batch(std::vector<Cmd> cmds);
Cmd Tick(std::chrono::steady_clock::duration after, std::function<Msg()> fire);
Cmd RequestBackgroundColor();

// What a model's View returns: the text to draw and the terminal features
// the frame asks for.
struct Frame {
  std::string content;
  bool altScreen = false;
  std::string windowTitle;
};

}  // namespace velko::tui
