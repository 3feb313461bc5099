/*
 * Runs the installer wizard as a message loop. Update copies the model, lets update change the
 * copy according to the message's type, and hands both the copy and the next command back to the
 * runtime. Slow work (token recovery, sign-in, plan building, install streaming, opening panes,
 * launch and uninstall) runs as commands built below. Each command is wrapped by answering, so it
 * yields one message tagged with the generation that begin handed out. update drops any message
 * whose generation no longer matches, so begin, finishOperation and cancelOperation, which share
 * generation and opCancel, must bracket every operation. Window sizes are debounced through a
 * separate resizeGeneration counter.
 */
#include "app/model.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "signin/install_token.h"
#include "signin/keychain.h"

namespace velko::app {

using tui::Cmd;
using tui::Msg;
using namespace std::chrono_literals;

namespace {

// Braille frames at twelve a second.
const std::vector<std::string> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::chrono::nanoseconds kSpinnerInterval{83333333};

// Within a burst of size changes only the last one, this long after it,
// takes effect.
constexpr auto kResizeSettle = 100ms;

// Deadlines of the background commands.
constexpr auto kRecoverTokenLimit = 30s;
constexpr auto kStartBrowserLimit = 30s;
constexpr auto kLoginLimit = 30s;
constexpr auto kGoOfflineLimit = 15s;
constexpr auto kBuildPlanLimit = 120s;
constexpr auto kOpenPaneLimit = 20s;
constexpr auto kLaunchLimit = 30s;
// A browser approval may wait for the code's lifetime and this much more.
constexpr auto kBrowserGrace = 5s;
// A code's lifetime comes from the server; anything beyond this is taken as
// this, which keeps the deadline arithmetic in range.
constexpr int64_t kLongestCodeSeconds = 10LL * 365 * 24 * 3600;

// Runs fn under a context with the deadline, released as soon as fn returns.
template <typename Fn>
auto withDeadline(const core::Context& parent, core::Clock::duration limit, Fn fn) {
  // The child context ends at the deadline or when cancel is called, whichever comes first.
  // Cancelling as soon as fn returns means nothing derived from ctx outlives this call.
  auto [ctx, cancel] = core::WithTimeout(parent, limit);
  auto result = fn(ctx);
  cancel();
  return result;
}

// A background command whose work, should it throw, still answers for its
// operation: failed turns the exception into the operation's message, so
// the operation ends with the failure on the screen and the spinner stops.
template <typename Work, typename Failed>
Cmd answering(Work work, Failed failed) {
  // Both callables are moved into the command, so it owns them. failed must build the same message
  // type that work returns, so update's handler sees the failure as an ordinary answer with err
  // set.
  return [work = std::move(work), failed = std::move(failed)]() -> Msg {
    try {
      return work();
    } catch (const std::exception& e) {
      return failed(core::Errorf("app: the operation failed unexpectedly: {}", e.what()));
    } catch (...) {
      // An exception not derived from std::exception has no what(), so only the fixed text is
      // reported.
      return failed(core::Error("app: the operation failed unexpectedly"));
    }
  };
}

}  // namespace

const std::vector<probes::Permission>& Permissions() { return probes::All(); }

// A null services pointer becomes NopServices and a missing context becomes Background, so the
// commands can call services and derive contexts without checking first.
Model NewWithContext(std::shared_ptr<Services> services, std::optional<core::Context> ctx) {
  Model m;
  m.dark = true;
  m.services = services ? std::move(services) : std::make_shared<NopServices>();
  m.rootContext = ctx ? *ctx : core::Background();
  m.emailInput.prompt = "";
  m.emailInput.placeholder = "Email";
  m.emailInput.charLimit = 254;
  m.emailInput.width = 32;
  m.passwordInput.prompt = "";
  m.passwordInput.placeholder = "Password";
  m.passwordInput.charLimit = 256;
  // The password field masks echoed characters; the email field echoes them normally.
  m.passwordInput.echo = tui::TextInput::Echo::Password;
  m.passwordInput.width = 32;
  m.spinner = tui::Spinner(kSpinnerFrames, kSpinnerInterval);
  return m;
}

Cmd Model::Init() const {
  // recoverToken takes the current generation (0 on a fresh model) without calling begin, so busy
  // stays false and update drops the spinner's first tick. If the user starts any operation first,
  // begin moves generation to 1 and the recovered sign-in is ignored.
  return tui::Batch({tui::RequestBackgroundColor(), spinner.Tick(), recoverToken(generation)});
}

std::pair<Model, Cmd> Model::Update(const Msg& msg) const {
  // The receiver stays const: the copy is changed by update and returned, which is how the runtime
  // receives the new state.
  Model next = *this;
  Cmd cmd = next.update(msg);
  return {std::move(next), std::move(cmd)};
}

int Model::Cursor() const { return cursorOf(screen); }

std::string Model::ScreenName() const {
  switch (screen) {
    case screenSignIn: return "sign-in";
    case screenPlan: return "plan";
    case screenInstall: return "install";
    case screenPermissions: return "permissions";
    case screenLaunch: return "launch";
    case screenUninstall: return "uninstall";
  }
  return "unknown";
}

// A screen that was never visited has no entry and reads as row 0.
int Model::cursorOf(app::screen s) const {
  auto it = cursors.find(s);
  return it == cursors.end() ? 0 : it->second;
}

// ---- Operations ----

std::pair<uint64_t, core::Context> Model::begin() {
  // The previous operation's context is cancelled and generation is bumped, so at most one
  // operation is live. Example: generation goes from 3 to 4, and a planBuiltMsg tagged 3 then
  // changes nothing.
  if (opCancel) opCancel();
  ++generation;
  busy = true;
  errText.clear();
  notice.clear();
  // The context hangs from rootContext, so ending the wizard's context ends it too. opCancel is
  // the only handle that can cancel it.
  auto [ctx, cancel] = core::WithCancel(rootContext);
  opCancel = cancel;
  return {generation, ctx};
}

// Releases the context but leaves generation alone, so other messages already tagged with this
// generation still match.
void Model::finishOperation() {
  if (opCancel) {
    opCancel();
    opCancel = nullptr;
  }
  busy = false;
}

// Unlike finishOperation, this bumps generation so any answer still in flight becomes stale. It
// also clears the install, uninstall and browser-wait state so the screen stops showing them.
void Model::cancelOperation() {
  if (opCancel) opCancel();
  opCancel = nullptr;
  ++generation;
  busy = false;
  installing = false;
  uninstalling = false;
  browserCode = signin::Code{};
}

// Each entry starts at row 0 and clears the old notice and error. A caller that wants a notice on
// the new screen sets it after goTo, as the install path does.
void Model::goTo(app::screen s) {
  screen = s;
  cursors[s] = 0;
  notice.clear();
  errText.clear();
  if (s == screenUninstall) walkRemovals();
}

// removals[0] holds Removals(false) and removals[1] holds Removals(true). The uninstall rows and
// details pick one of them by cursor.
void Model::walkRemovals() {
  if (!services) return;
  removals[0] = services->Removals(false);
  removals[1] = services->Removals(true);
}

// The spinner runs while the operation does.
Cmd Model::startWith(Cmd operation) const { return tui::Batch({spinner.Tick(), std::move(operation)}); }

// ---- Update ----

Cmd Model::update(const Msg& msg) {
  // The first size, while width or height is still 0, applies at once. Every later size only
  // schedules a commit tagged with a new resizeGeneration.
  if (const auto* size = std::any_cast<tui::WindowSizeMsg>(&msg)) {
    if (width != 0 && height != 0) {
      pendingWidth = size->width;
      pendingHeight = size->height;
      ++resizeGeneration;
      // Example: sizes arriving at 0ms and 40ms get generations 5 and 6. The commit tagged 5 fires
      // at 100ms and is ignored; the commit tagged 6 fires at 140ms and applies.
      resizeCommitMsg commit{resizeGeneration, size->width, size->height};
      return tui::Tick(kResizeSettle, [commit] { return Msg(commit); });
    }
    width = size->width;
    height = size->height;
    return {};
  }
  if (const auto* m = std::any_cast<resizeCommitMsg>(&msg)) {
    if (m->generation == resizeGeneration) {
      width = m->width;
      height = m->height;
    }
    return {};
  }
  if (const auto* m = std::any_cast<tui::BackgroundColorMsg>(&msg)) {
    dark = m->IsDark();
    return {};
  }
  if (std::any_cast<tui::SpinnerTickMsg>(&msg)) {
    // While idle the tick is dropped and no new tick is scheduled, which stops the spinner's loop.
    // startWith restarts the loop with a fresh Tick.
    if (!busy) return {};
    auto [next, cmd] = spinner.Update(msg);
    spinner = std::move(next);
    return cmd;
  }
  if (const auto* k = std::any_cast<tui::KeyMsg>(&msg)) return key(*k);

  if (const auto* m = std::any_cast<tokenRecoveredMsg>(&msg)) {
    if (m->generation != generation) return {};
    if (!m->err) {
      account = m->account;
      sign = signInReady;
      notice = "Signed in from this download.";
    } else if (core::Is(m->err, signin::ErrNoInstallToken)) {
      sign = signInRequired;
    } else {
      sign = signInRequired;
      errText = m->err.message();
    }
    return {};
  }
  if (const auto* m = std::any_cast<browserStartedMsg>(&msg)) {
    if (m->generation != generation) return {};
    if (m->err) {
      finishOperation();
      errText = m->err.message();
      return {};
    }
    // The approval continues the same operation under a context that lives
    // as long as the code does.
    if (opCancel) opCancel();
    // The server's lifetime is clamped to 0..kLongestCodeSeconds so that seconds(expires) plus the
    // grace stays in range. Example: ExpiresIn 600 gives a 605s deadline, and a negative value
    // gives 5s.
    int64_t expires = std::clamp<int64_t>(m->code.ExpiresIn, 0, kLongestCodeSeconds);
    // The wait hangs from rootContext, replacing the start's context cancelled just above. It
    // keeps the same generation, so the wait's loggedInMsg still matches.
    auto [ctx, cancel] = core::WithTimeout(rootContext, std::chrono::seconds(expires) + kBrowserGrace);
    opCancel = cancel;
    browserCode = m->code;
    return waitBrowser(generation, ctx, m->code);
  }
  if (const auto* m = std::any_cast<loggedInMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    passwordInput.Reset();
    browserCode = signin::Code{};
    const core::Error& err = m->err;
    // A browser wait that outlived its code is reported as expiry, whether the server said the
    // code expired or the context's deadline passed.
    if (m->browser && (core::Is(err, signin::ErrExpired) || core::Is(err, core::ErrDeadlineExceeded))) {
      errText = "The code expired before it was approved. Choose Sign in with your browser again.";
    } else if (core::Is(err, signin::ErrBadCredentials) || core::Is(err, signin::ErrMissingCredentials) ||
               core::Is(err, signin::ErrUnverified) || core::Is(err, signin::ErrLocked)) {
      // Credential problems go to loginError, which is shown under the fields, and focus moves to
      // input 1.
      loginError = err.message();
      focusInput(1);
    } else if (err) {
      errText = err.message();
      focusInput(1);
    } else {
      account = m->account;
      sign = signInReady;
      focusInput(0);
      loginError.clear();
      notice = "Signed in.";
      // A browser sign-in goes straight on to building the plan under a new operation. A password
      // sign-in stays on this screen with Continue offered.
      if (m->browser) {
        auto [g, ctx] = begin();
        return startWith(buildPlan(g, ctx));
      }
    }
    return {};
  }
  if (const auto* m = std::any_cast<wentOfflineMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    if (m->err) {
      errText = m->err.message();
    } else {
      account = m->account;
      sign = signInReady;
      notice = "Offline. Nothing will be sent, ever.";
    }
    return {};
  }
  if (const auto* m = std::any_cast<planBuiltMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    if (m->err) {
      errText = m->err.message();
    } else {
      plan = m->plan;
      planReady = true;
      goTo(screenPlan);
    }
    return {};
  }
  if (const auto* m = std::any_cast<installEventMsg>(&msg)) {
    if (m->generation != generation) return {};
    // Each event re-arms nextInstallEvent with the same generation, so the stream is read one
    // event per command until it closes.
    if (!m->closed) {
      recordProgress(m->event);
      return nextInstallEvent(generation, events);
    }
    installing = false;
    finishOperation();
    // A stream that broke down ends the run with its own failure.
    if (m->event.Err) errText = m->event.Err.message();
    // Moving to permissions needs both no failed row and no stream error. Otherwise the run ends
    // on the install screen with the error shown.
    if (installFailure().empty() && !m->event.Err) {
      installed = true;
      goTo(screenPermissions);
      notice = "Installed.";
    }
    return {};
  }
  if (const auto* m = std::any_cast<paneOpenedMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    if (m->err) {
      errText = m->err.message();
    } else {
      notice = "Opened " + m->name + " in System Settings.";
    }
    return {};
  }
  if (const auto* m = std::any_cast<launchedMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    if (m->err) {
      errText = m->err.message();
      return {};
    }
    launched = true;
    // A successful launch ends the program; RunWizard then reads Launched.
    return tui::Quit();
  }
  if (const auto* m = std::any_cast<uninstalledMsg>(&msg)) {
    if (m->generation != generation) return {};
    finishOperation();
    uninstalling = false;
    // What is left is counted again.
    walkRemovals();
    if (m->err) {
      errText = m->err.message();
    } else {
      uninstalled = true;
      freed = m->freed;
      // After a removal only one row, Quit, remains, so the cursor is put back on it.
      cursors[screenUninstall] = 0;
    }
    return {};
  }
  return {};
}

// ---- Background commands ----
//
// Each captures what it needs (the services handle, a context, the
// generation, its arguments) when it is created, and answers with one
// message.

Cmd Model::recoverToken(uint64_t g) const {
  return answering(
      [svc = services, root = rootContext, g] {
        // Recovery has its own deadline but hangs from rootContext rather than from an operation's
        // context. opCancel therefore cannot stop it; only the generation check discards its
        // answer.
        auto r = withDeadline(root, kRecoverTokenLimit, [&](const core::Context& ctx) { return svc->RecoverToken(ctx); });
        tokenRecoveredMsg m{g, {}, {}};
        if (r) m.account = *r;
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(tokenRecoveredMsg{g, {}, std::move(err)}); });
}

Cmd Model::startBrowser(uint64_t g, core::Context ctx) const {
  return answering(
      [svc = services, ctx, g] {
        auto r =
            withDeadline(ctx, kStartBrowserLimit, [&](const core::Context& c) { return svc->StartBrowserSignIn(c); });
        browserStartedMsg m{g, {}, {}};
        if (r) m.code = *r;
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(browserStartedMsg{g, {}, std::move(err)}); });
}

Cmd Model::waitBrowser(uint64_t g, core::Context ctx, signin::Code code) const {
  return answering(
      [svc = services, ctx, g, code] {
        // There is no withDeadline here: the handler of browserStartedMsg already gave ctx the
        // code's lifetime plus the grace.
        auto r = svc->WaitBrowserSignIn(ctx, code);
        loggedInMsg m{g, {}, {}, true};
        if (r) m.account = *r;
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(loggedInMsg{g, {}, std::move(err), true}); });
}

Cmd Model::login(uint64_t g, core::Context ctx, std::string email, std::string password) const {
  return answering(
      [svc = services, ctx, g, email = std::move(email), password = std::move(password)] {
        auto r =
            withDeadline(ctx, kLoginLimit, [&](const core::Context& c) { return svc->SignIn(c, email, password); });
        loggedInMsg m{g, {}, {}, false};
        if (r) m.account = *r;
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(loggedInMsg{g, {}, std::move(err), false}); });
}

Cmd Model::goOffline(uint64_t g, core::Context ctx) const {
  return answering(
      [svc = services, ctx, g] {
        auto r = withDeadline(ctx, kGoOfflineLimit, [&](const core::Context& c) { return svc->GoOffline(c); });
        wentOfflineMsg m{g, {}, {}};
        if (r) m.account = *r;
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(wentOfflineMsg{g, {}, std::move(err)}); });
}

Cmd Model::buildPlan(uint64_t g, core::Context ctx) const {
  return answering(
      [svc = services, ctx, g] {
        auto r = withDeadline(ctx, kBuildPlanLimit, [&](const core::Context& c) { return svc->BuildPlan(c); });
        planBuiltMsg m{g, {}, {}};
        if (r) m.plan = std::move(*r);
        else m.err = r.error();
        return Msg(std::move(m));
      },
      [g](core::Error err) { return Msg(planBuiltMsg{g, {}, std::move(err)}); });
}

Cmd Model::nextInstallEvent(uint64_t g, std::shared_ptr<install::EventStream> stream) const {
  return answering(
      [stream = std::move(stream), g] {
        // A null stream reads as closed at once. Receive returning no event also marks the end of
        // the stream.
        std::optional<install::Event> ev = stream ? stream->Receive() : std::nullopt;
        if (!ev) return Msg(installEventMsg{g, {}, true});
        return Msg(installEventMsg{g, std::move(*ev), false});
      },
      // The stream is of no more use: the run ends with the failure.
      [g](core::Error err) {
        // A thrown failure is delivered as a closed event with Err set, which the handler shows
        // and treats as a failed run.
        install::Event failed;
        failed.Err = std::move(err);
        return Msg(installEventMsg{g, std::move(failed), true});
      });
}

Cmd Model::openPane(uint64_t g, core::Context ctx, probes::Permission pane) const {
  return answering(
      [svc = services, ctx, g, pane] {
        core::Error err =
            withDeadline(ctx, kOpenPaneLimit, [&](const core::Context& c) { return svc->OpenPane(c, pane.ID); });
        // OpenPane answers with a bare error; the pane's Name travels in the message so the
        // handler can build its notice.
        return Msg(paneOpenedMsg{g, pane.Name, err});
      },
      [g, name = pane.Name](core::Error err) { return Msg(paneOpenedMsg{g, name, std::move(err)}); });
}

Cmd Model::launch(uint64_t g, core::Context ctx) const {
  return answering(
      [svc = services, ctx, g] {
        core::Error err = withDeadline(ctx, kLaunchLimit, [&](const core::Context& c) { return svc->Launch(c); });
        return Msg(launchedMsg{g, err});
      },
      [g](core::Error err) { return Msg(launchedMsg{g, std::move(err)}); });
}

Cmd Model::uninstall(uint64_t g, core::Context ctx, bool all) const {
  return answering(
      [svc = services, ctx, g, all] {
        // Uninstall has no deadline of its own and is bounded only by the operation's context; the
        // bytes it reports become freed.
        install::UninstallResult r = svc->Uninstall(ctx, all);
        return Msg(uninstalledMsg{g, r.bytes, r.err});
      },
      [g](core::Error err) { return Msg(uninstalledMsg{g, 0, std::move(err)}); });
}

}  // namespace velko::app
