// A small program on the terminal runtime, driven by the end-to-end test in
// a real terminal: it shows what the runtime delivered.
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <string_view>

#include "core/context.h"
#include "tui/program.h"
#include "tui/spinner.h"
#include "tui/text_input.h"

namespace velko::tui {
namespace {

struct CommandDoneMsg {
  int n;
};
struct TimerDoneMsg {};

struct Demo {
  std::deque<std::string> keys;
  int width = 0, height = 0, sizes = 0;
  std::string background = "unknown";
  int commands = 0;
  bool timer = false;
  TextInput field;
  // With --spinner: a spinner that runs until the program ends, for watching
  // the runtime over a long time.
  bool spinning = false;
  Spinner spinner{{"-", "\\", "|", "/"}, std::chrono::milliseconds(100)};

  Cmd Init() {
    field.placeholder = "type here";
    field.Focus();
    return Batch({RequestBackgroundColor(),
                  Tick(std::chrono::milliseconds(100), [] { return Msg(TimerDoneMsg{}); }),
                  spinning ? spinner.Tick() : Cmd()});
  }

  std::pair<Demo, Cmd> Update(const Msg& msg) const {
    Demo d = *this;
    if (auto* k = std::any_cast<KeyMsg>(&msg)) {
      if (k->name == "q") return {d, Quit()};
      d.keys.push_back(k->paste ? "paste(" + k->text + ")" : k->name);
      if (d.keys.size() > 6) d.keys.pop_front();
      if (k->name == "!") {
        int n = commands + 1;
        return {d, Batch({[n] { return Msg(CommandDoneMsg{n}); }, [n] { return Msg(CommandDoneMsg{n}); }})};
      }
      d.field = d.field.Update(msg).first;
    } else if (auto* w = std::any_cast<WindowSizeMsg>(&msg)) {
      d.width = w->width;
      d.height = w->height;
      ++d.sizes;
    } else if (auto* b = std::any_cast<BackgroundColorMsg>(&msg)) {
      d.background = b->IsDark() ? "dark" : "light";
    } else if (std::any_cast<CommandDoneMsg>(&msg)) {
      ++d.commands;
    } else if (std::any_cast<TimerDoneMsg>(&msg)) {
      d.timer = true;
    } else if (std::any_cast<SpinnerTickMsg>(&msg)) {
      auto [next, cmd] = spinner.Update(msg);
      d.spinner = std::move(next);
      return {d, cmd};
    }
    return {d, {}};
  }

  Frame View() const {
    std::string out = "demo size " + std::to_string(width) + "x" + std::to_string(height) + "\n";
    out += "background " + background + "\n";
    out += std::string("timer ") + (timer ? "fired" : "waiting") + "\n";
    out += "commands " + std::to_string(commands) + "\n";
    out += "field [" + field.View() + "]\n";
    if (spinning) out += "spinner " + spinner.View() + "\n";
    out += "keys";
    for (const auto& k : keys) out += " <" + k + ">";
    out += "\n" + std::string(200, '=');  // wider than any terminal: must be cut
    return Frame{out, true, "tui demo"};
  }
};

}  // namespace
}  // namespace velko::tui

// After the run the program waits for one line of input before it exits, so
// that the test can look at the restored terminal while the program lives
// (tmux may drop a dead pane's last output).
int main(int argc, char** argv) {
  velko::tui::Demo demo;
  demo.spinning = argc > 1 && std::string_view(argv[1]) == "--spinner";
  velko::core::Error err = velko::tui::RunModel(velko::core::Background(), demo);
  if (err) {
    fmt::print(stderr, "demo: {}\n", err.message());
  } else {
    fmt::print("demo ended with {} keys\n", demo.keys.size());
  }
  std::fflush(nullptr);
  std::getchar();
  return err ? 1 : 0;
}
