// The wizard's Update driven with messages: no terminal, no threads of its own.
#include <gtest/gtest.h>

#include "app/model.h"
#include "harness.h"
#include "signin/keychain.h"

namespace velko::app {
namespace {

using testing::Driver;
using testing::FakeServices;
using testing::IsQuit;
using testing::Results;

// Each test gets its own fake services, so recorded calls, deadlines and canned answers never
// carry over from one test to the next.
std::shared_ptr<FakeServices> fake() { return std::make_shared<FakeServices>(); }

// Past the start-up lookup, which found no token: the three sign-in rows.
Driver afterLookup(std::shared_ptr<FakeServices> s) {
  // The lookup answer carries generation 0, the one a fresh model starts with, so it is accepted;
  // the no-token error leaves the three sign-in rows with no error text.
  Driver d(s);
  d.Send(tokenRecoveredMsg{0, {}, signin::ErrNoInstallToken});
  return d;
}

// On the plan screen with the sample plan.
Driver onPlan(std::shared_ptr<FakeServices> s) {
  // The plan is set before the offline flow, because Continue builds the plan through the fake.
  s->planResult = testing::SamplePlan();
  Driver d = afterLookup(s);
  // Two downs from the first row reach the third row, install offline; Deliver lets the offline
  // answer arrive so that sign-in becomes ready and Continue appears.
  d.Press("down").Press("down").Press("enter").Deliver();  // offline
  d.Press("enter").Deliver();                               // continue
  // EXPECT and not ASSERT, because gtest's ASSERT macros only work in functions returning void.
  EXPECT_EQ(d.m.screen, screenPlan);
  return d;
}

TEST(Start, InitAsksForColourTicksAndLooksForTheDownloadsSignIn) {
  auto s = fake();
  Model m = NewWithContext(s, std::nullopt);
  // The model assumes a dark terminal until the terminal reports its background colour.
  EXPECT_TRUE(m.dark);
  EXPECT_EQ(m.sign, signInChecking);
  // Init returns one command; running it yields a single batch whose three commands are checked in
  // order.
  tui::Msg batch = m.Init()();
  auto* b = std::any_cast<tui::BatchMsg>(&batch);
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(b->cmds.size(), 3u);
  EXPECT_EQ(b->cmds[0]().type(), typeid(tui::RequestBackgroundColorMsg));
  EXPECT_EQ(b->cmds[1]().type(), typeid(tui::SpinnerTickMsg));
  // Running the third command performs the lookup at once against the fake, which has no token.
  auto found = std::any_cast<tokenRecoveredMsg>(b->cmds[2]());
  EXPECT_EQ(found.generation, 0u);
  EXPECT_TRUE(core::Is(found.err, signin::ErrNoInstallToken));
  // The start-up lookup does not set busy, unlike the operations the user starts.
  EXPECT_FALSE(m.busy);
}

// Three lookup outcomes: an account from the download (ready, with a notice and its source), no
// token (a normal first run, so no error is shown) and any other failure (its message becomes the
// error text).
TEST(Start, TokenLookupOutcomes) {
  {
    Driver d(fake());
    d.Send(tokenRecoveredMsg{0, Account{true, false, "download"}, {}});
    EXPECT_EQ(d.m.sign, signInReady);
    EXPECT_EQ(d.m.notice, "Signed in from this download.");
    EXPECT_TRUE(d.Shows("Source: download"));
  }
  {
    Driver d(fake());
    d.Send(tokenRecoveredMsg{0, {}, signin::ErrNoInstallToken});
    EXPECT_EQ(d.m.sign, signInRequired);
    EXPECT_EQ(d.m.errText, "");
    EXPECT_EQ(d.m.notice, "");
  }
  {
    Driver d(fake());
    d.Send(tokenRecoveredMsg{0, {}, core::Errorf("signin: server down")});
    EXPECT_EQ(d.m.sign, signInRequired);
    EXPECT_EQ(d.m.errText, "signin: server down");
  }
}

// Enter during the lookup starts the browser sign-in, which takes generation 1; the lookup answer
// stamped 0 is then out of date and dropped, so the sign-in stays checking and the checking line
// stays on screen.
TEST(Stale, LookupAnswerAfterAnOperationBeganIsIgnored) {
  auto s = fake();
  Driver d(s);
  // Enter while the lookup runs starts the browser sign-in.
  d.Press("enter");
  EXPECT_TRUE(d.m.busy);
  EXPECT_EQ(d.m.generation, 1u);
  d.Send(tokenRecoveredMsg{0, {}, signin::ErrNoInstallToken});
  EXPECT_EQ(d.m.sign, signInChecking);
  EXPECT_TRUE(d.Screen().find("Looking for the sign-in this download carried.") != std::string::npos);
}

// Ctrl+C while the plan is being built stops the operation instead of quitting; the build's answer
// delivered afterwards must neither move to the plan screen nor fill the plan.
TEST(Stale, PlanArrivingAfterCtrlCChangesNothing) {
  auto s = fake();
  s->planResult = testing::SamplePlan();
  Driver d = afterLookup(s);
  d.Send(tokenRecoveredMsg{0, Account{true, false, "download"}, {}});  // stale already: ignored
  // The sign-in is set ready by hand, since the answer above was ignored; Enter on Continue then
  // starts the plan build.
  d.m.sign = signInReady;
  d.Press("enter");  // continue: building the plan
  // The build command is kept because the Ctrl+C press replaces d.last; restoring it lets the
  // build's late answer be delivered.
  tui::Cmd building = d.last;
  ASSERT_TRUE(d.m.busy);
  d.Press("ctrl+c");
  EXPECT_FALSE(d.m.busy);
  EXPECT_EQ(d.m.notice, "Stopped. What is on disk is kept, and a later run resumes.");
  d.last = building;
  d.Deliver();
  EXPECT_EQ(d.m.screen, screenSignIn);
  EXPECT_FALSE(d.m.planReady);
  EXPECT_TRUE(d.m.plan.Rows.empty());
  EXPECT_FALSE(d.m.busy);
  // Nothing runs now: Ctrl+C quits.
  d.Press("ctrl+c");
  // With no operation running, Ctrl+C quits instead of cancelling.
  EXPECT_TRUE(IsQuit(d.last));
}

// Resize handling: the first size is taken at once; each later size only becomes pending and
// returns a 100 ms timer, and the width changes only when those timers fire.
TEST(Resize, FirstSizeAtOnceThenOnlyTheLastOfABurst) {
  Model m = NewWithContext(nullptr, std::nullopt);
  // The first size is applied immediately, so the first real frame is laid out for it.
  m = m.Update(tui::Msg(tui::WindowSizeMsg{100, 40})).first;
  EXPECT_EQ(m.width, 100);
  std::vector<tui::TimerMsg> timers;
  for (int w : {90, 91, 92}) {
    auto [next, cmd] = m.Update(tui::Msg(tui::WindowSizeMsg{w, 30}));
    m = next;
    // Every resize in the burst answers with a timer instead of applying its size.
    timers.push_back(std::any_cast<tui::TimerMsg>(cmd()));
    EXPECT_EQ(timers.back().after, std::chrono::milliseconds(100));
  }
  // During the burst the width stays at 100 and the last size, 92, is held as pending.
  EXPECT_EQ(m.width, 100);
  EXPECT_EQ(m.pendingWidth, 92);
  // Firing all three timers commits 92 × 30.
  for (auto& t : timers) m = m.Update(t.fire()).first;
  EXPECT_EQ(m.width, 92);
  EXPECT_EQ(m.height, 30);
  // An earlier commit arriving late does not undo the last one.
  m = m.Update(timers[0].fire()).first;
  EXPECT_EQ(m.width, 92);
}

TEST(Update, BackgroundColourAndSpinnerTicks) {
  Driver d(fake());
  // All three components at 1 count as light; at 0.1 the model goes back to dark.
  d.Send(tui::BackgroundColorMsg{1, 1, 1});
  EXPECT_FALSE(d.m.dark);
  d.Send(tui::BackgroundColorMsg{0.1, 0.1, 0.1});
  EXPECT_TRUE(d.m.dark);

  tui::Msg tick = d.m.spinner.Tick()();
  // A spinner tick while idle yields no command, so the spinner stops ticking when nothing runs.
  d.Send(tick);  // idle: dropped
  EXPECT_FALSE(d.last);
  d.Press("enter");  // busy now
  // Once busy, a tick answers with a timer for the next frame.
  d.Send(d.m.spinner.Tick()());
  ASSERT_TRUE(d.last);
  EXPECT_EQ(d.last().type(), typeid(tui::TimerMsg));
}

TEST(SignInForm, TypingNavigationAndSubmit) {
  auto s = fake();
  Driver d = afterLookup(s);
  d.Press("down");
  EXPECT_TRUE(d.m.emailInput.Focused());
  EXPECT_EQ(d.m.help(), "Enter moves to password, then signs in · Tab switches · Ctrl+C quits");
  // These keys act as shortcuts elsewhere (q, j, k, u), but with the email field focused they are
  // typed as text, the leading space included.
  for (const char* k : {" ", "q", "j", "k", "u", "@", "x"}) d.Press(k);
  EXPECT_EQ(d.m.emailInput.Value(), " qjku@x");
  EXPECT_EQ(d.m.screen, screenSignIn);
  // Enter in the email field only moves focus; the fake records no call.
  d.Press("enter");  // to the password, no submit
  EXPECT_TRUE(d.m.passwordInput.Focused());
  EXPECT_TRUE(s->calls.empty());  // nothing submitted
  for (const char* k : {"p", "w"}) d.Press(k);
  // The password is drawn as one star per typed character: two keys, two stars.
  EXPECT_TRUE(d.Shows("Password: **"));
  // Enter in the password field submits; the field is emptied at once, while the request is still
  // running.
  d.Press("enter");
  EXPECT_TRUE(d.m.busy);
  EXPECT_EQ(d.m.passwordInput.Value(), "");
  d.Deliver();
  // The leading space typed earlier is not in the submitted email, so the email is trimmed on
  // submit; the password goes as typed.
  EXPECT_EQ(s->email, "qjku@x");
  EXPECT_EQ(s->password, "pw");
  EXPECT_EQ(d.m.sign, signInReady);
  EXPECT_EQ(d.m.notice, "Signed in.");
  EXPECT_EQ(d.m.screen, screenSignIn);
  // One Continue row while the cursor still holds 1: nothing highlighted,
  // Enter acts on Continue.
  EXPECT_EQ(d.m.Cursor(), 1);
  EXPECT_FALSE(d.Shows("› 1  Continue"));
  d.Press("enter");
  // The last call is still SignIn: Enter only started the plan build, and the fake is reached once
  // the command runs on Deliver.
  EXPECT_EQ(s->calls.back(), "SignIn");
  d.Deliver();
  EXPECT_EQ(s->calls.back(), "BuildPlan");
}

TEST(SignInForm, LeavingAndComingBack) {
  Driver d = afterLookup(fake());
  // Down focuses the email field and "a" is typed into it.
  d.Press("down").Press("a");
  // Both arrows leave the form downwards.
  d.Press("up");
  // Cursor 2 is the install-offline row: leaving the form by either arrow lands there.
  EXPECT_EQ(d.m.Cursor(), 2);
  EXPECT_FALSE(d.m.emailInput.Focused());
  // k from the offline row moves back up onto the form, refocusing the field that was active.
  d.Press("k");  // back onto the form
  EXPECT_TRUE(d.m.emailInput.Focused());
  d.Press("down");
  EXPECT_EQ(d.m.Cursor(), 2);
  d.Press("k").Press("tab");
  EXPECT_TRUE(d.m.passwordInput.Focused());
  // Esc clears only the password field; the email keeps "a".
  d.Press("x").Press("esc");
  EXPECT_EQ(d.m.passwordInput.Value(), "");
  EXPECT_EQ(d.m.emailInput.Value(), "a");
  d.Press("shift+tab");
  EXPECT_TRUE(d.m.emailInput.Focused());
  d.Press("tab").Press("tab");  // tab in the password field leaves the form
  EXPECT_EQ(d.m.Cursor(), 2);
  // activeInput still holds 1, the password field, after the form is left, which is why k brings
  // focus back to the password.
  EXPECT_EQ(d.m.activeInput, 1);
  d.Press("k");  // the password field is active again on return
  EXPECT_TRUE(d.m.passwordInput.Focused());
}

TEST(SignInForm, MissingCredentials) {
  Driver d = afterLookup(fake());
  // Tab to the password, then Enter with both fields empty: the error is set and focus goes back
  // to the email, the first empty field.
  d.Press("down").Press("tab").Press("enter");
  EXPECT_EQ(d.m.loginError, "Enter your email and password.");
  EXPECT_TRUE(d.m.emailInput.Focused());
  EXPECT_FALSE(d.m.busy);
  // With only the email filled, focus goes to the empty password field and the error stays on
  // screen.
  d.Press("a").Press("tab").Press("enter");
  EXPECT_TRUE(d.m.passwordInput.Focused());
  EXPECT_TRUE(d.Shows("Enter your email and password."));
  d.Press("z");
  // Any typing clears the form's error.
  EXPECT_EQ(d.m.loginError, "");
}

// Each case is a login failure and whether the browser flow produced it. An expired code or a
// deadline on the browser flow becomes advice to choose the browser row again; the same expiry
// without the browser keeps its own message. Credential and lock errors go to loginError under the
// form; every other failure goes to errText.
TEST(SignIn, LoginAnswers) {
  struct Case {
    core::Error err;
    bool browser;
    std::string errText, loginError;
  } cases[] = {
      {signin::ErrExpired, true, "The code expired before it was approved. Choose Sign in with your browser again.", ""},
      {core::ErrDeadlineExceeded, true, "The code expired before it was approved. Choose Sign in with your browser again.", ""},
      {signin::ErrExpired, false, "signin: the device code expired", ""},
      {core::Wrap(signin::ErrBadCredentials, "service"), false, "", "service: That email and password don't match."},
      {signin::ErrLocked, true, "", signin::ErrLocked.message()},
      // Signed in, but no keychain to keep the token in: a sentence, not a status number.
      {signin::statusErrorCode("add", -25291), false,
       "the keychain is not available (Secret Service not running?)", ""},
      {core::Errorf("boom"), false, "boom", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    Driver d = afterLookup(fake());
    d.Press("down");
    // A password is set and an operation begun by hand so the test can check that any failure
    // clears the field and busy.
    d.m.passwordInput.SetValue("secret");
    // begin returns the generation the answer must carry to be accepted.
    auto [g, ctx] = d.m.begin();
    d.Send(loggedInMsg{g, {}, c.err, c.browser});
    EXPECT_EQ(d.m.errText, c.errText);
    EXPECT_EQ(d.m.loginError, c.loginError);
    EXPECT_FALSE(d.m.busy);
    EXPECT_EQ(d.m.passwordInput.Value(), "");
    // Whatever the failure, the sign-in falls back to required.
    EXPECT_EQ(d.m.sign, signInRequired);
  }
}

TEST(SignIn, BrowserFlowGoesStraightOnToThePlan) {
  auto s = fake();
  signin::Code code;
  code.UserCode = "AB CD";
  code.VerifyURL = "https://account.velko.example/verify";
  // A lifetime of 0 seconds exercises the minimum wait.
  code.ExpiresIn = 0;
  s->code = code;
  s->planResult = testing::SamplePlan();
  Driver d = afterLookup(s);
  // First Deliver: the browser start returns the code, and the model shows it while waiting as
  // generation 1.
  d.Press("enter").Deliver();  // browser row: the code arrives
  EXPECT_TRUE(d.m.busy);
  EXPECT_EQ(d.m.generation, 1u);
  EXPECT_TRUE(d.Shows("Waiting for your browser. Approve this Mac on account.velko.example."));
  EXPECT_TRUE(d.Shows("Code: AB CD"));
  EXPECT_TRUE(d.Shows("No browser? Open https://account.velko.example/verify?code=AB"));
  EXPECT_TRUE(d.Shows("This screen moves on by itself once you approve · Ctrl+C cancels"));
  auto started = core::Clock::now();
  // Second Deliver: the wait is approved; the fake has recorded the deadline the wait was given.
  d.Deliver();  // approved
  // A code that lives 0 seconds still gets 5 more.
  ASSERT_TRUE(s->waitDeadline.has_value());
  // The deadline lands between 4 and 5 seconds after the start, the minimum wait.
  EXPECT_GE(*s->waitDeadline - started, std::chrono::seconds(4));
  EXPECT_LE(*s->waitDeadline - started, std::chrono::seconds(5));
  // Approval starts the plan build as generation 2 straight away, staying busy and clearing the
  // shown code.
  EXPECT_EQ(d.m.generation, 2u);
  EXPECT_TRUE(d.m.busy);
  EXPECT_EQ(d.m.notice, "");
  EXPECT_TRUE(d.m.browserCode.UserCode.empty());
  d.Deliver();
  // Third Deliver: the plan arrives and the plan screen opens without another key.
  EXPECT_EQ(d.m.screen, screenPlan);
}

// Every operation that can hang is bounded; installation and removal end
// only by finishing or by Ctrl+C.
TEST(Operations, DeadlinesOfTheBackgroundCommands) {
  using std::chrono::seconds;
  auto s = fake();
  Model m = NewWithContext(s, std::nullopt);
  core::Context ctx = core::Background();
  struct Case {
    std::string call;
    tui::Cmd cmd;
    std::optional<seconds> limit;
  };
  // Each command is built here but not run; running it makes the fake record the deadline its
  // context carries, under the call's name.
  const Case cases[] = {
      {"RecoverToken", m.recoverToken(0), seconds(30)},
      {"StartBrowserSignIn", m.startBrowser(1, ctx), seconds(30)},
      {"SignIn", m.login(1, ctx, "me@example.com", "pw"), seconds(30)},
      {"GoOffline", m.goOffline(1, ctx), seconds(15)},
      {"BuildPlan", m.buildPlan(1, ctx), seconds(120)},
      {"OpenPane", m.openPane(1, ctx, Permissions()[0]), seconds(20)},
      {"Launch", m.launch(1, ctx), seconds(30)},
      {"Uninstall", m.uninstall(1, ctx, false), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto started = core::Clock::now();
    // The command runs to completion here, so the deadline was fixed between started and finished.
    c.cmd();
    auto finished = core::Clock::now();
    ASSERT_EQ(s->deadlines.count(c.call), 1u);
    const auto& deadline = s->deadlines[c.call];
    // Uninstall is the case with no deadline; it is checked for absence, not for a limit.
    ASSERT_EQ(deadline.has_value(), c.limit.has_value());
    if (!c.limit) continue;
    // Together with the next check, started + limit ≤ deadline ≤ finished + limit, so the deadline
    // is the limit added to a time inside the call: for BuildPlan, 120 s after some moment between
    // the two readings.
    EXPECT_GE(*deadline - started, *c.limit);
    EXPECT_LE(*deadline - finished, *c.limit);
  }
}

// The failure a message of an operation carries, for any operation.
core::Error errorOf(const tui::Msg& msg) {
  if (auto* m = std::any_cast<tokenRecoveredMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<browserStartedMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<loggedInMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<wentOfflineMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<planBuiltMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<paneOpenedMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<launchedMsg>(&msg)) return m->err;
  if (auto* m = std::any_cast<uninstalledMsg>(&msg)) return m->err;
  // An unknown type fails the test but still returns an empty error, so the caller's comparison
  // runs and reports as well.
  ADD_FAILURE() << "not an operation's message: " << msg.type().name();
  return {};
}

TEST(Operations, AWorkerThatThrowsAnswersWithItsOperationsError) {
  auto s = fake();
  Model m = NewWithContext(s, std::nullopt);
  core::Context ctx = core::Background();
  struct Case {
    std::string call;
    tui::Cmd cmd;
  };
  const Case cases[] = {
      {"RecoverToken", m.recoverToken(0)},
      {"StartBrowserSignIn", m.startBrowser(1, ctx)},
      {"WaitBrowserSignIn", m.waitBrowser(1, ctx, signin::Code{})},
      {"SignIn", m.login(1, ctx, "me@example.com", "pw")},
      {"GoOffline", m.goOffline(1, ctx)},
      {"BuildPlan", m.buildPlan(1, ctx)},
      {"OpenPane", m.openPane(1, ctx, Permissions()[0])},
      {"Launch", m.launch(1, ctx)},
      {"Uninstall", m.uninstall(1, ctx, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The fake throws from the named call; the command must catch it and answer with its own
    // message type, carrying an error that names the call.
    s->throwFrom = c.call;
    tui::Msg msg = c.cmd();
    EXPECT_EQ(errorOf(msg).message(), "app: the operation failed unexpectedly: boom in " + c.call);
  }
}

TEST(Operations, AFailedWorkerEndsTheSpinnerWithTheErrorOnScreen) {
  auto s = fake();
  s->throwFrom = "BuildPlan";
  Driver d = afterLookup(s);
  // Offline first, so Continue builds the plan with the fake, which then throws.
  d.Press("down").Press("down").Press("enter").Deliver();  // offline
  d.Press("enter");                                         // continue
  EXPECT_TRUE(d.m.busy);
  // The failed build ends busy, returns to the sign-in screen and shows the wrapped error.
  d.Deliver();
  EXPECT_FALSE(d.m.busy);
  EXPECT_EQ(d.m.screen, screenSignIn);
  EXPECT_TRUE(d.Shows("app: the operation failed unexpectedly: boom in BuildPlan")) << d.Screen();

  // An install whose event stream broke down ends as a failed install.
  auto s2 = fake();
  Driver f = onPlan(s2);
  // k from the top row reaches Install at the bottom; Enter starts the install.
  f.Press("k").Press("enter");
  ASSERT_TRUE(f.m.busy);
  install::Event broken;
  broken.Err = core::Errorf("app: the operation failed unexpectedly: boom");
  // An install event carrying an error ends the install as failed: not busy, not installed, still
  // on the install screen with the error text.
  f.Send(installEventMsg{f.m.generation, broken, true});
  EXPECT_FALSE(f.m.busy);
  EXPECT_FALSE(f.m.installed);
  EXPECT_EQ(f.m.screen, screenInstall);
  EXPECT_EQ(f.m.errText, "app: the operation failed unexpectedly: boom");
}

TEST(SignIn, BrowserStartFailure) {
  Driver d = afterLookup(std::make_shared<FakeServices>());
  // The fake is reached through the model's services pointer, since the Driver holds it here; its
  // code answer is set to a failure before Enter.
  static_cast<FakeServices*>(d.m.services.get())->code = core::Fail(core::Error("no account server in a preview"));
  d.Press("enter").Deliver();
  EXPECT_FALSE(d.m.busy);
  // A failed browser start ends busy and shows the failure's message.
  EXPECT_EQ(d.m.errText, "no account server in a preview");
}

TEST(Preview, OfflineThenContinueShowsABlockedInstallRow) {
  Driver d(nullptr);
  // With null services the model runs on preview services; Init's third command is the lookup,
  // whose answer leaves sign-in required with no error.
  d.Send(std::any_cast<tui::BatchMsg>(d.m.Init()()).cmds[2]());
  EXPECT_EQ(d.m.sign, signInRequired);
  EXPECT_EQ(d.m.errText, "");
  d.Press("down").Press("down").Press("enter").Deliver();
  EXPECT_EQ(d.m.notice, "Offline. Nothing will be sent, ever.");
  EXPECT_TRUE(d.Shows("Offline: no account, no token, nothing sent."));
  EXPECT_TRUE(d.Shows("1  Continue  fetch the plan for this machine"));
  // The cursor still holds 2 over a single row: nothing is highlighted
  // until "down" brings it onto the row.
  EXPECT_FALSE(d.Shows("› 1  Continue"));
  d.Press("down");
  // Down from 2 over a single row puts the cursor on row 0.
  EXPECT_EQ(d.m.Cursor(), 0);
  EXPECT_TRUE(d.Shows("› 1  Continue"));
  d.Press("enter").Deliver();
  EXPECT_EQ(d.m.screen, screenPlan);
  auto items = d.m.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Label, "Install");
  // The preview plan has only the Install row, disabled and marked blocked.
  EXPECT_TRUE(items[0].Disabled);
  EXPECT_EQ(items[0].State, "blocked");
  d.Press("enter");
  // Enter on the blocked row shows an error instead of starting, and the plan screen stays.
  EXPECT_FALSE(d.m.errText.empty());
  EXPECT_EQ(d.m.screen, screenPlan);
}

TEST(PlanKeys, ToggleAndRefusals) {
  auto s = fake();
  Driver d = onPlan(s);
  auto items = d.m.items();
  ASSERT_EQ(items.size(), 4u);
  // Markers: required rows are filled, selected rows crossed, unselected rows empty.
  EXPECT_EQ(items[0].Marker, "[■]");
  EXPECT_EQ(items[1].Marker, "[x]");
  EXPECT_EQ(items[2].Marker, "[ ]");
  // A required row's detail begins with "required — ".
  EXPECT_EQ(items[0].Detail.rfind("required — ", 0), 0u);
  EXPECT_EQ(items[1].State, "present");
  EXPECT_EQ(items[2].State, "2.0 GiB · missing");

  // Enter on a required row refuses with a notice naming what would be lost, not with an error.
  d.Press("enter");  // required row
  EXPECT_EQ(d.m.notice, "llama is required: without it, mirevant cannot do this");
  EXPECT_EQ(d.m.errText, "");
  // j twice reaches row 2; Space selects it and clears the notice.
  d.Press("j").Press("j").Press("space");
  EXPECT_TRUE(d.m.plan.Rows[2].Selected);
  EXPECT_EQ(d.m.notice, "");
  // x toggles the row as Space does.
  d.Press("x");
  EXPECT_FALSE(d.m.plan.Rows[2].Selected);
  // The fourth row is Install; Space there neither toggles nor starts anything.
  d.Press("j").Press("space");  // on Install: nothing
  EXPECT_EQ(d.m.screen, screenPlan);
  EXPECT_FALSE(d.m.busy);
  // u from the plan opens the uninstall screen.
  d.Press("u");
  EXPECT_EQ(d.m.screen, screenUninstall);
}

TEST(PlanKeys, InstallRefusedWhenTheDiskIsShort) {
  auto s = fake();
  Driver d = onPlan(s);
  // One free byte is less than any install needs, so Install is refused with an error starting
  // "this install needs ".
  d.m.plan.Machine.FreeDiskBytes = 1;
  d.Press("k").Press("enter");
  EXPECT_EQ(d.m.screen, screenPlan);
  EXPECT_EQ(d.m.errText.rfind("this install needs ", 0), 0u);
  // The last call is still BuildPlan, so the fake's install was never started.
  EXPECT_EQ(s->calls.back(), "BuildPlan");
}

TEST(Install, EventsRowsAndTheWayOut) {
  auto s = fake();
  Driver d = onPlan(s);
  d.Press("k").Press("enter");
  EXPECT_EQ(d.m.screen, screenInstall);
  EXPECT_TRUE(d.m.installing);
  // The install runs offline because the wizard went offline in onPlan.
  EXPECT_TRUE(s->installOffline);
  EXPECT_TRUE(d.Shows("Installing…"));
  EXPECT_FALSE(d.Shows("Working…"));
  // The install screen shows no detail lines while installing.
  EXPECT_EQ(d.m.details().size(), 0u);

  // Events are pushed into the fake's stream, and each Deliver reads one.
  s->stream->Send(core::Background(), testing::Ev("llama", "llama", 5, 10));
  d.Deliver();
  // 5 of 10 is 50%: half of the 8-cell row bar, and half of the 24-cell overall bar.
  EXPECT_TRUE(d.Shows("████░░░░  50%"));
  EXPECT_TRUE(d.Shows("Overall ████████████░░░░░░░░░░░░ 5 B of 10 B"));
  // Keys other than q and Ctrl+C are ignored; q does nothing while installing.
  d.Press("u");
  d.Press("q");
  // Neither key produced a command.
  EXPECT_FALSE(d.last);
  EXPECT_EQ(d.m.screen, screenInstall);
  // The ignored keys replaced d.last with nothing, so the read of the next event is put back by
  // hand to keep draining the stream.
  d.last = d.m.nextInstallEvent(d.m.generation, d.m.events);

  s->stream->Send(core::Background(), testing::Ev("llama", "llama", 10, 10, true));
  s->stream->Send(core::Background(), testing::Ev("voice", "", 0, 0, true, "already installed"));
  s->stream->Close();
  // Three Delivers: llama finished, voice already installed, then the closed stream, which ends
  // the install successfully and opens the permissions screen.
  d.Deliver().Deliver().Deliver();
  EXPECT_FALSE(d.m.installing);
  EXPECT_TRUE(d.m.installed);
  EXPECT_EQ(d.m.screen, screenPermissions);
  EXPECT_EQ(d.m.notice, "Installed.");
}

TEST(Install, FailureStaysAndCtrlCStops) {
  auto s = fake();
  Driver d = onPlan(s);
  d.Press("k").Press("enter");
  s->stream->Send(core::Background(), testing::Ev("llama", "llama", 3, 10));
  d.Deliver();
  // Ctrl+C during the install stops it but stays on the install screen with its rows kept.
  d.Press("ctrl+c");
  EXPECT_FALSE(d.m.installing);
  EXPECT_EQ(d.m.screen, screenInstall);
  EXPECT_TRUE(d.Shows("llama"));
  // The outstanding read answers late and is ignored.
  s->stream->Send(core::Background(), testing::Ev("voice", "voice", 1, 2));
  // The read pending at the cancel delivers a voice event that is dropped: only llama is recorded.
  d.Deliver();
  EXPECT_EQ(d.m.order.size(), 1u);
  d.Press("ctrl+c");
  // Nothing runs after the stop, so a second Ctrl+C quits.
  EXPECT_TRUE(IsQuit(d.last));

  auto s2 = fake();
  Driver f = onPlan(s2);
  f.Press("k").Press("enter");
  // A failure event for a row with no label, then the stream closes; two Delivers read both. The
  // row is shown by its ID and marked failed, and the install is not counted as installed.
  s2->stream->Send(core::Background(), testing::Ev("velko.json", "", 0, 0, false, "", core::Errorf("install: disk full")));
  s2->stream->Close();
  f.Deliver().Deliver();
  EXPECT_EQ(f.m.screen, screenInstall);
  EXPECT_FALSE(f.m.installed);
  EXPECT_EQ(f.m.errText, "install: disk full");
  EXPECT_TRUE(f.Shows("velko.json"));
  EXPECT_TRUE(f.Shows("failed"));
}

TEST(Install, RecordProgressRules) {
  Driver d(fake());
  // An event with an empty ID is ignored.
  d.m.recordProgress(testing::Ev("", "ignored"));
  EXPECT_TRUE(d.m.order.empty());
  d.m.recordProgress(testing::Ev("a", "A", 10, 10, true));
  // An empty label falls back to the ID, and 20 of 10 is not clamped: it shows as 200%.
  d.m.recordProgress(testing::Ev("b", "", 20, 10));
  d.m.recordProgress(testing::Ev("a", "A", 3, 10));  // late progress: dropped
  // Progress arriving after a row finished is dropped, so it stays finished.
  EXPECT_TRUE(d.m.progress["a"].Finished);
  d.m.screen = screenInstall;
  auto items = d.m.items();
  EXPECT_EQ(items[0].State, "done");
  EXPECT_EQ(items[1].Label, "b");
  EXPECT_EQ(items[1].State, "████████ 200%");
  // Overall sums the rows: done 10 + 20 = 30, total 10 + 10 = 20.
  EXPECT_EQ(d.m.overall(), (std::pair<int64_t, int64_t>{30, 20}));

  // Errors on both rows keep their order with no duplicates; errText holds the latest error and
  // installFailure the first.
  d.m.recordProgress(testing::Ev("a", "A", 0, 0, false, "", core::Errorf("first")));
  d.m.recordProgress(testing::Ev("b", "B", 0, 0, false, "", core::Errorf("second")));
  EXPECT_EQ(d.m.order, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.m.errText, "second");
  EXPECT_EQ(d.m.installFailure(), "first");
  items = d.m.items();
  EXPECT_EQ(items[0].State, "failed");
  EXPECT_EQ(items[1].State, "failed");
}

TEST(Install, PercentRoundsHalfToEven) {
  Driver d(fake());
  d.m.screen = screenInstall;
  d.m.recordProgress(testing::Ev("a", "A", 5, 1000));   // 0.5 % -> 0
  d.m.recordProgress(testing::Ev("b", "B", 15, 1000));  // 1.5 % -> 2
  auto items = d.m.items();
  // No cell of the bar is filled for either row, and the percentage is right-aligned in three
  // cells.
  EXPECT_EQ(items[0].State, "░░░░░░░░   0%");
  EXPECT_EQ(items[1].State, "░░░░░░░░   2%");
}

TEST(Permissions, PanesAndContinue) {
  auto s = fake();
  Driver d(s);
  // goTo opens the permissions screen directly, without an install.
  d.m.goTo(screenPermissions);
  auto panes = Permissions();
  ASSERT_EQ(panes.size(), 2u);
  // Each pane contributes one detail line; the first is its reason.
  EXPECT_EQ(d.m.details().size(), 2u);
  EXPECT_EQ(d.m.details()[0], panes[0].Why);
  // o opens the pane under the cursor; the fake records its ID and a notice names it.
  d.Press("o").Deliver();
  EXPECT_EQ(s->pane, panes[0].ID);
  EXPECT_EQ(d.m.notice, "Opened " + panes[0].Name + " in System Settings.");
  // The fake's next pane open fails; Enter on the second pane opens it too and shows the error.
  s->paneErr = core::Errorf("permissions: no pane");
  d.Press("j").Press("enter").Deliver();
  EXPECT_EQ(s->pane, panes[1].ID);
  EXPECT_EQ(d.m.errText, "permissions: no pane");
  // j past the two panes reaches the last row, whose detail is a general note.
  d.Press("j");
  EXPECT_EQ(d.m.details(),
            std::vector<std::string>{
                "Nothing is granted here. Mirevant asks the first time it needs one, and its Setup screen shows which are on."});
  d.Press("u");  // no uninstall from here
  EXPECT_EQ(d.m.screen, screenPermissions);
  // right moves on to the launch screen.
  d.Press("right");
  EXPECT_EQ(d.m.screen, screenLaunch);
}

TEST(Launch, QuitRowLaunchAndFailure) {
  {
    Driver d(fake());
    d.m.goTo(screenLaunch);
    // The second row quits without launching.
    d.Press("down").Press("enter");
    EXPECT_TRUE(IsQuit(d.last));
    EXPECT_FALSE(d.m.Launched());
  }
  {
    auto s = fake();
    Driver d(s);
    d.m.goTo(screenLaunch);
    // A failed launch stays on the launch screen with its error and Launched false.
    s->launchErr = core::Errorf("could not open Velko");
    d.Press("enter").Deliver();
    EXPECT_FALSE(d.m.Launched());
    EXPECT_EQ(d.m.errText, "could not open Velko");
    EXPECT_EQ(d.m.screen, screenLaunch);
    s->launchErr = {};
    d.Press("enter");
    // The launch command yields exactly one message: the launch's answer.
    auto msgs = Results(d.last);
    ASSERT_EQ(msgs.size(), 1u);
    d.Send(msgs[0]);
    // A successful launch marks the model launched and quits in the same update.
    EXPECT_TRUE(d.m.Launched());
    EXPECT_TRUE(IsQuit(d.last));
  }
}

TEST(Uninstall, RowsRemovalAndQuit) {
  auto s = fake();
  // Two removal lists: a partial one and everything, 3 MiB and 3 MiB + 1 KiB.
  s->some = {{"Mirevant", "/root/mirevant", 3 * 1024 * 1024}};
  s->everything = {{"Mirevant", "/root/mirevant", 3 * 1024 * 1024}, {"Engines", "/root/engines", 1024}};
  Driver d = onPlan(s);
  d.Press("u");
  auto items = d.m.items();
  EXPECT_EQ(items[0].State, "3.0 MiB");
  // 3 MiB + 1 KiB still shows as 3.0 MiB at one decimal.
  EXPECT_EQ(items[1].State, "3.0 MiB");
  // The details list the first row's entries: name padded to a column, size, then path.
  EXPECT_EQ(d.m.details(), std::vector<std::string>{"Mirevant                 3.0 MiB  /root/mirevant"});
  d.Press("j");
  EXPECT_EQ(d.m.details().size(), 2u);
  d.Press("j");
  EXPECT_TRUE(d.m.details().empty());
  d.Press("u");  // ignored here
  EXPECT_EQ(d.m.screen, screenUninstall);
  // u is ignored and the cursor stays on row 2.
  EXPECT_EQ(d.m.Cursor(), 2);
  d.Press("esc");
  EXPECT_EQ(d.m.screen, screenPlan);
  // u, j, Enter removes everything.
  d.Press("u").Press("j").Press("enter");
  EXPECT_TRUE(d.m.uninstalling);
  EXPECT_TRUE(d.Shows("Removing…"));
  d.Deliver();
  EXPECT_EQ(s->calls.back(), "Uninstall(all)");
  EXPECT_TRUE(d.m.uninstalled);
  EXPECT_FALSE(d.m.uninstalling);
  // After the removal the cursor is reset to 0 over the single remaining row.
  EXPECT_EQ(d.m.Cursor(), 0);
  ASSERT_EQ(d.m.items().size(), 1u);
  EXPECT_EQ(d.m.items()[0].Detail, "120.6 KiB freed");
  EXPECT_EQ(d.m.help(), "Enter or q closes the installer");
  // Esc after a removal no longer leads back to the plan.
  d.Press("esc");
  EXPECT_EQ(d.m.screen, screenUninstall);
  for (const char* k : {"enter", "right", "q"}) {
    // The Driver is copied so each key is tried from the same state.
    Driver e = d;
    e.Press(k);
    EXPECT_TRUE(IsQuit(e.last)) << k;
  }
}

TEST(Uninstall, TheListIsWalkedOnEntryAndAfterARemovalNeverPerFrame) {
  auto s = fake();
  s->some = {{"Mirevant", "/root/mirevant", 1024}};
  Driver d = onPlan(s);
  d.Press("u");
  // Entering the screen walks each removal list once.
  EXPECT_EQ(s->removalWalks, 2) << "one walk of each list";
  for (int i = 0; i < 5; ++i) (void)d.Screen();
  d.Press("j").Press("k");
  EXPECT_EQ(s->removalWalks, 2) << "frames and cursor moves walk nothing";

  // What the app wrote meanwhile is counted when the screen is entered again.
  s->some = {{"Mirevant", "/root/mirevant", 4096}};
  d.Press("esc").Press("u");
  // Entering again walks both lists again and picks up the new size: 4096 bytes shows as 4.0 KiB.
  EXPECT_EQ(s->removalWalks, 4);
  EXPECT_EQ(d.m.items()[0].State, "4.0 KiB");

  s->some.clear();
  d.Press("enter");
  d.Deliver();
  // The removal walks both lists again.
  EXPECT_EQ(s->removalWalks, 6) << "walked again after the removal";
  d.Press("esc");
  EXPECT_EQ(d.m.details(), std::vector<std::string>{});
}

TEST(Uninstall, NothingInstalled) {
  Driver d = onPlan(fake());
  d.Press("u");
  // With both lists empty, each row shows 0 B and the same explanatory line.
  EXPECT_EQ(d.m.items()[0].State, "0 B");
  EXPECT_EQ(d.m.items()[1].State, "0 B");
  EXPECT_EQ(d.m.details(), std::vector<std::string>{"Nothing of Mirevant's is installed here."});
  d.Press("j");
  EXPECT_EQ(d.m.details(), std::vector<std::string>{"Nothing of Mirevant's is installed here."});
}

TEST(Keys, QuitAndIgnoredKeys) {
  auto s = fake();
  Driver d = afterLookup(s);
  // u has no effect on the sign-in screen.
  d.Press("u");
  EXPECT_EQ(d.m.screen, screenSignIn);
  // q while an operation runs still quits.
  d.Press("down").Press("down").Press("enter");
  ASSERT_TRUE(d.m.busy);
  tui::Cmd offline = d.last;
  d.Press("k");
  // While busy, cursor keys are ignored.
  EXPECT_EQ(d.m.Cursor(), 2);  // ignored while busy
  d.Press("q");
  // q quits even while an operation runs, where Ctrl+C would cancel first.
  EXPECT_TRUE(IsQuit(d.last));
}

}  // namespace
}  // namespace velko::app
