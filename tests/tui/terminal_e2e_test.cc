// The runtime in a real terminal: a small program under tmux.
#include <gtest/gtest.h>

#include <csignal>

#include "testkit/tmux.h"

namespace velko::tui {
namespace {

using testkit::Tmux;

// Searches the captured pane text as it is.
bool has(const std::string& screen, const std::string& text) { return screen.find(text) != std::string::npos; }

class TerminalRun : public ::testing::Test {
 protected:
  // Each test here skips itself when tmux is not installed, rather than failing.
  void SetUp() override {
    if (!Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TerminalRun, KeysSizesTitleAndRestore) {
  Tmux t;
  // Starts the demo in an 80x24 pane with truecolor set in its environment. "timer fired" marks
  // that start-up is over, so later checks see a settled screen.
  ASSERT_TRUE(t.Start({VELKO_TUI_DEMO}, 80, 24, {}, {"COLORTERM=truecolor"}));
  ASSERT_TRUE(t.WaitForText("timer fired")) << t.Capture();
  std::string screen = t.Capture();
  EXPECT_TRUE(has(screen, "demo size 80x24")) << screen;
  // Without a window style tmux does not answer the colour query.
  EXPECT_TRUE(has(screen, "background unknown")) << screen;
  // The over-wide last line is cut to the terminal's width, not wrapped.
  EXPECT_TRUE(has(screen, std::string(80, '='))) << screen;
  // While the demo runs, its title is set, the alternate screen is on and the cursor is hidden.
  // After it quits, "0 1" shows the last two put back.
  EXPECT_EQ(t.Display("#{pane_title} #{alternate_on} #{cursor_flag}"), "tui demo 1 0");

  // Keys are sent by tmux name, and the demo echoes them back in its own decoded names.
  t.Keys({"Up", "C-c", "BTab", "Home"});
  ASSERT_TRUE(t.WaitForText("<up> <ctrl+c> <shift+tab> <home>")) << t.Capture();
  t.Keys({"Escape"});
  ASSERT_TRUE(t.WaitForText("<esc>")) << t.Capture();
  t.Text("héllo");
  ASSERT_TRUE(t.WaitForText("field [héllo ]")) << t.Capture();
  // A bracketed paste arrives as one event and goes into the field whole.
  t.Run({"set-buffer", "-b", "p", "x q"});
  t.Run({"paste-buffer", "-p", "-b", "p", "-t", "t"});
  ASSERT_TRUE(t.WaitForText("<paste(x q)>")) << t.Capture();
  EXPECT_TRUE(has(t.Capture(), "field [héllox q ]"));
  t.Text("!");
  ASSERT_TRUE(t.WaitForText("commands 2")) << t.Capture();

  // A resize must reach the demo and widen the cut-off line to the new 100 columns.
  t.Resize(100, 30);
  ASSERT_TRUE(t.WaitForText("demo size 100x30")) << t.Capture();
  EXPECT_TRUE(has(t.Capture(), std::string(100, '=')));

  t.Text("q");
  ASSERT_TRUE(t.WaitForText("demo ended with 6 keys")) << t.Capture();
  EXPECT_EQ(t.Display("#{alternate_on} #{cursor_flag}"), "0 1");
}

TEST_F(TerminalRun, LightBackgroundAnswer) {
  Tmux t;
  ASSERT_TRUE(t.Start({VELKO_TUI_DEMO}, 80, 24, {"set -g window-style bg=#ffffff"}));
  ASSERT_TRUE(t.WaitForText("background light")) << t.Capture();
}

TEST_F(TerminalRun, DarkBackgroundAnswer) {
  Tmux t;
  ASSERT_TRUE(t.Start({VELKO_TUI_DEMO}, 80, 24, {"set -g window-style bg=#1e1e2e"}));
  ASSERT_TRUE(t.WaitForText("background dark")) << t.Capture();
}

TEST_F(TerminalRun, TerminateSignalRestoresTheTerminal) {
  Tmux t;
  ASSERT_TRUE(t.Start({VELKO_TUI_DEMO}, 80, 24));
  ASSERT_TRUE(t.WaitForText("timer fired")) << t.Capture();
  std::string pid = t.Display("#{pane_pid}");
  ASSERT_FALSE(pid.empty());
  // Sends SIGTERM to the pane's process. The demo must report the signal and still leave the
  // alternate screen and show the cursor again.
  ASSERT_EQ(::kill(std::stoi(pid), SIGTERM), 0);
  ASSERT_TRUE(t.WaitForText("demo: tui: interrupted by a signal")) << t.Capture();
  EXPECT_EQ(t.Display("#{alternate_on} #{cursor_flag}"), "0 1");
}

}  // namespace
}  // namespace velko::tui
