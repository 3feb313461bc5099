// The wizard's screens read as text at fixed sizes.
#include <gtest/gtest.h>

#include "app/model.h"
#include "harness.h"
#include "testkit/tmux.h"

namespace velko::app {
namespace {

using testing::Driver;
using testing::FakeServices;

Driver signInScreen() {
  // A model past a lookup that found no token, showing the three sign-in rows.
  Driver d(std::make_shared<FakeServices>());
  d.Send(tokenRecoveredMsg{0, {}, signin::ErrNoInstallToken});
  return d;
}

TEST(View, GoldenSignInScreen) {
  Driver d = signInScreen();
  // Down focuses the email field; three keys type "a@b".
  d.Press("down").Press("a").Press("@").Press("b");
  // At 80 columns the frame is 79 cells wide; the browser row's detail is cut with an ellipsis,
  // and the empty password field shows its placeholder.
  const std::string want =
      "╭─────────────────────────────────────────────────────────────────────────────╮\n"
      "│                                                                             │\n"
      "│  VELKO · SIGN IN                                                            │\n"
      "│  Sign in to Velko.                                                          │\n"
      "│                                                                             │\n"
      "│    1  Sign in with your browser  opens account.velko.example; approve thi…  │\n"
      "│  › 2  Sign in here  email and password                                      │\n"
      "│    3  Install offline  no account, nothing sent, ever                       │\n"
      "│                                                                             │\n"
      "│  Email: a@b                                                                 │\n"
      "│  Password: Password                                                         │\n"
      "│                                                                             │\n"
      "│  Enter moves to password, then signs in · Tab switches · Ctrl+C quits       │\n"
      "│                                                                             │\n"
      "╰─────────────────────────────────────────────────────────────────────────────╯";
  EXPECT_EQ(d.Screen(), want) << d.Screen();
  tui::Frame f = d.m.View();
  // The frame also asks for the alternate screen and sets the window title.
  EXPECT_TRUE(f.altScreen);
  EXPECT_EQ(f.windowTitle, "Velko Installer");
}

TEST(View, DarkUntilTheTerminalSaysLight) {
  Driver d = signInScreen();
  std::string dark = d.m.View().content;
  // Before any answer, the dark palette's border and background sequences are present.
  EXPECT_NE(dark.find("\x1b[38;2;131;182;255m╭"), std::string::npos);
  EXPECT_NE(dark.find("\x1b[48;2;32;41;56m"), std::string::npos);
  // After a light background, the light palette's sequences appear and the dark background is gone
  // entirely.
  d.Send(tui::BackgroundColorMsg{0.95, 0.95, 0.95});
  std::string light = d.m.View().content;
  EXPECT_NE(light.find("\x1b[38;2;49;94;168m╭"), std::string::npos);
  EXPECT_NE(light.find("\x1b[48;2;231;237;247m"), std::string::npos);
  EXPECT_EQ(light.find("\x1b[48;2;32;41;56m"), std::string::npos);
}

TEST(View, EnlargeMessageAndNoSizeYet) {
  Model m = NewWithContext(nullptr, std::nullopt);
  m = m.Update(tui::Msg(tokenRecoveredMsg{0, {}, signin::ErrNoInstallToken})).first;
  // No size known: laid out for 80 × 24, the rows filling the width.
  auto lines = tui::SplitLines(tui::StripStyles(m.View().content));
  // With no size known the layout is 80 × 24, so the top line is 80 − 1 = 79 cells.
  EXPECT_EQ(tui::Width(lines[0]), 79);
  m = m.Update(tui::Msg(tui::WindowSizeMsg{23, 40})).first;
  // 23 columns are too narrow: the whole content becomes one line asking to enlarge, cut to 23
  // cells with an ellipsis.
  EXPECT_EQ(m.View().content, "Velko — enlarge termin…");
}

TEST(View, PlanDetailsAndRowWindow) {
  auto s = std::make_shared<FakeServices>();
  plan::Plan p = testing::SamplePlan();
  // The ports are given out of order; the screen lists 8080 before 50021, by port number.
  p.Machine.PortsInUse = {{50021, 77}, {8080, 4242}};
  Driver d(s);
  d.m.plan = p;
  d.m.planReady = true;
  d.m.goTo(screenPlan);
  std::string screen = d.Screen();
  // Sizes are shown in binary units with one decimal.
  EXPECT_NE(screen.find("Download 225.0 MiB · disk needed 425.0 MiB · free 500.0 GiB"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Memory 32.0 GiB · engine ctx_size 32768, parallel 1 — "), std::string::npos) << screen;
  size_t first = screen.find("Port 8080 is held by process 4242.");
  size_t second = screen.find("Port 50021 is held by process 77.");
  EXPECT_NE(first, std::string::npos);
  EXPECT_LT(first, second);
  // The help line is one cell too wide for 80 columns: clipped like any line.
  EXPECT_NE(screen.find("↑/↓ move · Space toggle · Enter on Install to begin · u uninstall · q qu…  │"),
            std::string::npos);

  // Forty rows on a 24-line terminal with the plan's four detail lines:
  // avail = 24 − 5 − 9 = 10, nine rows shown around the cursor.
  for (int i = 0; i < 37; ++i) d.m.plan.Rows.push_back(d.m.plan.Rows[2]);
  // Cursor 20 is the 21st of 41 rows (4 sample rows and 37 copies); nine rows around it span 21 −
  // 4 = 17 to 21 + 4 = 25.
  d.m.cursors[screenPlan] = 20;
  screen = d.Screen();
  EXPECT_NE(screen.find("Items 17–25 of 41"), std::string::npos) << screen;
  // The frame fills exactly the 24 lines.
  EXPECT_EQ(tui::SplitLines(screen).size(), 24u);
}

TEST(View, TextsFromOutsideNeverDriveTheTerminal) {
  auto s = std::make_shared<FakeServices>();
  Driver d(s);
  d.m.plan = testing::SamplePlan();
  // Control bytes are put in two plan texts and in the error text.
  d.m.plan.Rows[0].ID = "row\x1B]0;owned\x07";
  d.m.plan.Rows[0].Without = "gone\x1B[2J";
  d.m.planReady = true;
  d.m.goTo(screenPlan);
  d.m.errText = "server said \x9B" "31m";
  const std::string screen = d.Screen();
  // Each control byte comes out as the same three-byte sequence, and the characters after it stay
  // as plain text.
  EXPECT_NE(screen.find("row\xEF\xBF\xBD]0;owned\xEF\xBF\xBD"), std::string::npos) << screen;
  EXPECT_NE(screen.find("gone\xEF\xBF\xBD[2J"), std::string::npos) << screen;
  EXPECT_NE(screen.find("server said \xEF\xBF\xBD" "31m"), std::string::npos) << screen;
  // Only the renderer's own sequences remain.
  const std::string raw = d.m.View().content;
  EXPECT_EQ(raw.find("\x1B]"), std::string::npos);
  EXPECT_EQ(raw.find("\x1B[2J"), std::string::npos);
  EXPECT_EQ(raw.find('\x07'), std::string::npos);
}

TEST(View, BusyLineFollowsTheOperation) {
  Driver d = signInScreen();
  d.Press("enter");
  // A running operation shows the spinner's first frame with a generic label.
  EXPECT_NE(d.Screen().find("⠋ Working…"), std::string::npos);
  d.m.uninstalling = true;
  // While uninstalling, the label changes to Removing.
  EXPECT_NE(d.Screen().find("⠋ Removing…"), std::string::npos);
}

// The wait for another run shows its text and the other run's pid whole,
// the largest pid there can be included, at 80 columns as at 110.
TEST(View, TheWaitForAnotherRunShowsItsWholePid) {
  const std::string wait = "waiting for another velko-installer working here (pid 4194304)";
  for (int width : {80, 110}) {
    SCOPED_TRACE(width);
    Driver d(std::make_shared<FakeServices>());
    d.m.width = width;
    d.m.goTo(screenInstall);
    d.m.installing = true;
    d.m.recordProgress(testing::Ev(install::kRootLockRow, wait));
    EXPECT_TRUE(d.Shows(wait)) << d.Screen();
    // Every line is exactly width − 1 cells, so the long pid line never widens or breaks the
    // frame.
    for (const std::string& line : tui::SplitLines(d.Screen())) EXPECT_EQ(tui::Width(line), width - 1) << line;
  }
}

// The wizard on its preview services in a real terminal.
TEST(WizardInTerminal, PreviewRunsToTheBlockedPlanAndQuits) {
  // The test needs tmux and is skipped without it.
  if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  testkit::Tmux t;
  // The preview binary runs at 80 × 24 on a white window with truecolor, so the terminal answers
  // with a light background.
  ASSERT_TRUE(t.Start({VELKO_WIZARD_PREVIEW}, 80, 24, {"set -g window-style bg=#ffffff"}, {"COLORTERM=truecolor"}));
  ASSERT_TRUE(t.WaitForText("Sign in to Velko.")) << t.Capture();
  // The title is set, the alternate screen is on (1) and the cursor is hidden (0).
  EXPECT_EQ(t.Display("#{pane_title} #{alternate_on} #{cursor_flag}"), "Velko Installer 1 0");
  // The light palette is in use once the terminal answered.
  bool ok = false;
  t.WaitFor([&](const std::string&) {
    // The pane is captured with its styles until the light border colour appears.
    return t.Run({"capture-pane", "-p", "-e", "-t", "t"}).find("38;2;49;94;168") != std::string::npos;
  }, ok);
  EXPECT_TRUE(ok) << t.Run({"capture-pane", "-p", "-e", "-t", "t"});

  // Down focuses the email field and the text is typed into it.
  t.Keys({"Down"});
  t.Text("me@example.com");
  ASSERT_TRUE(t.WaitForText("Email: me@example.com")) << t.Capture();
  // Down leaves the form for the offline row, and Enter goes offline.
  t.Keys({"Down", "Enter"});
  ASSERT_TRUE(t.WaitForText("Offline. Nothing will be sent, ever.")) << t.Capture();
  t.Keys({"Enter"});
  ASSERT_TRUE(t.WaitForText("VELKO · PLAN")) << t.Capture();
  EXPECT_NE(t.Capture().find("blocked"), std::string::npos);

  // After shrinking to 60 × 20, the top border is 59 cells wide; after growing to 100 × 30, it is
  // 99.
  t.Resize(60, 20);
  t.WaitFor([](const std::string& s) {
    auto lines = tui::SplitLines(s);
    return !lines.empty() && lines[0].find("╮") != std::string::npos && tui::Width(lines[0]) == 59;
  }, ok);
  EXPECT_TRUE(ok) << t.Capture();
  t.Resize(100, 30);
  t.WaitFor([](const std::string& s) {
    auto lines = tui::SplitLines(s);
    return !lines.empty() && lines[0].find("╮") != std::string::npos && tui::Width(lines[0]) == 99;
  }, ok);
  EXPECT_TRUE(ok) << t.Capture();

  // q on the plan screen quits, and the preview prints how the wizard ended.
  t.Text("q");
  ASSERT_TRUE(t.WaitForText("wizard ended: launched=false err=none")) << t.Capture();
  // On exit the alternate screen is off and the cursor is shown again.
  EXPECT_EQ(t.Display("#{alternate_on} #{cursor_flag}"), "0 1");
  // The shell's screen gets back nothing of the last frame, also after the
  // terminal grew while the wizard ran.
  EXPECT_EQ(t.Capture().find("VELKO"), std::string::npos) << t.Capture();
}

}  // namespace
}  // namespace velko::app
