// The keyboard: stopping, the sign-in form, and navigation.
#include <string>

#include "app/model.h"
#include "core/text.h"
#include "signin/account.h"

namespace velko::app {

using tui::Cmd;
using tui::Msg;

namespace {

// Enter and the right arrow both activate the highlighted row.
bool isActivate(const std::string& k) { return k == "enter" || k == "right"; }

}  // namespace

// Falls back to row 0 when the stored cursor is outside [0, rows). For example, cursor 5 with 3
// rows gives 0, and rows 0 always gives 0.
int Model::boundedCursor(int rows) const {
  int c = cursorOf(screen);
  return c >= 0 && c < rows ? c : 0;
}

Cmd Model::key(const tui::KeyMsg& k) {
  const std::string& name = k.name;
  if (name == "ctrl+c") {
    // While work runs, ctrl+c cancels that work and keeps the program open to show the notice. It
    // quits only when idle.
    if (busy || installing) {
      cancelOperation();
      notice = "Stopped. What is on disk is kept, and a later run resumes.";
      return {};
    }
    return tui::Quit();
  }
  // While a sign-in field holds focus, keys go to the form first, so "q", "j" and "k" are typed
  // into the field rather than acted on.
  if (signInFieldFocused()) {
    if (name == "up" || name == "down") {
      // Both leave the form downwards, to "Install offline".
      move(+1);
    } else if (name == "esc") {
      (activeInput == 0 ? emailInput : passwordInput).Reset();
      loginError.clear();
    } else if (name == "tab") {
      // Tab goes from the email field to the password field. From the password field it leaves the
      // form.
      if (activeInput == 0) focusInput(1);
      else move(+1);
    } else if (name == "enter") {
      // Enter submits only from the password field. From the email field it moves on to the
      // password.
      if (activeInput != 0) return submitCredentials();
      focusInput(1);
    } else if (name == "shift+tab") {
      focusInput(0);
    } else {
      // Any other key is text: Update returns a new field and a command, the old field is
      // replaced, and a stale error is dropped.
      tui::TextInput& field = activeInput == 0 ? emailInput : passwordInput;
      auto [next, cmd] = field.Update(Msg(k));
      field = std::move(next);
      loginError.clear();
      return cmd;
    }
    return {};
  }
  if (name == "q") {
    // While busy but not installing, q still quits.
    if (!installing) return tui::Quit();
    return {};
  }
  if (busy || installing) return {};
  if (name == "j" || name == "down") {
    move(+1);
    return {};
  }
  if (name == "k" || name == "up") {
    move(-1);
    return {};
  }
  if (name == "u" && (screen == screenPlan || screen == screenLaunch)) {
    goTo(screenUninstall);
    return {};
  }
  switch (screen) {
    case screenSignIn: return signInKey(name);
    case screenPlan: return planKey(name);
    case screenPermissions: return permissionsKey(name);
    case screenLaunch: return launchKey(name);
    case screenUninstall: return uninstallKey(name);
    case screenInstall: return {};
  }
  return {};
}

void Model::move(int delta) {
  int n = static_cast<int>(items().size());
  if (n == 0) return;
  // Moving wraps around. The % operator can give a negative result, for example (0 - 1) % 3 = -1,
  // so adding n turns that into 2.
  int c = (cursorOf(screen) + delta) % n;
  if (c < 0) c += n;
  cursors[screen] = c;
  // On this screen row 1 is the form. Landing on it focuses the last active field, and leaving it
  // blurs both fields so keys stop reaching them.
  if (screen == screenSignIn && sign == signInRequired) {
    if (c == 1) {
      focusInput(activeInput);
    } else {
      emailInput.Blur();
      passwordInput.Blur();
    }
  }
}

// The active field is recorded even when the form is not highlighted, so a later move back to row
// 1 restores it. Focus is given only on row 1 while sign-in is required.
void Model::focusInput(int i) {
  activeInput = i;
  emailInput.Blur();
  passwordInput.Blur();
  if (cursorOf(screenSignIn) == 1 && sign == signInRequired) {
    if (i != 0) passwordInput.Focus();
    else emailInput.Focus();
  }
}

bool Model::signInFieldFocused() const {
  return screen == screenSignIn && sign == signInRequired && !busy &&
         boundedCursor(static_cast<int>(signInItems().size())) == 1;
}

// The email is trimmed of ASCII space and the password is taken as typed. The password field is
// cleared before the login starts. When either is missing, focus goes to the email field if it is
// empty, otherwise to the password field.
Cmd Model::submitCredentials() {
  std::string email(core::TrimASCIISpace(emailInput.Value()));
  std::string password = passwordInput.Value();
  if (!email.empty() && !password.empty()) {
    passwordInput.Reset();
    loginError.clear();
    auto [g, ctx] = begin();
    return startWith(login(g, ctx, std::move(email), std::move(password)));
  }
  loginError = signin::ErrMissingCredentials.message();
  focusInput(email.empty() ? 0 : 1);
  return {};
}

Cmd Model::signInKey(const std::string& k) {
  if (!isActivate(k)) return {};
  int rows = static_cast<int>(signInItems().size());
  int i = rows == 0 ? 0 : boundedCursor(rows);
  static const std::vector<std::string> ready = {"continue"};
  static const std::vector<std::string> required = {"browser", "login", "offline"};
  // Actions map to rows by position. A cursor past the list does nothing.
  const auto& actions = sign == signInReady ? ready : required;
  if (i >= static_cast<int>(actions.size())) return {};
  const std::string& action = actions[static_cast<size_t>(i)];
  if (action == "browser") {
    auto [g, ctx] = begin();
    return startWith(startBrowser(g, ctx));
  }
  if (action == "login") return submitCredentials();
  if (action == "offline") {
    auto [g, ctx] = begin();
    return startWith(goOffline(g, ctx));
  }
  // The only remaining action is "continue", which builds the plan.
  auto [g, ctx] = begin();
  return startWith(buildPlan(g, ctx));
}

// Rows 0..r-1 are plan rows and row r is the install row. Toggle keys and activation act on a plan
// row. Activation on row r checks the plan and starts the install.
Cmd Model::planKey(const std::string& k) {
  int r = static_cast<int>(plan.Rows.size());
  int c = cursorOf(screenPlan);
  if (c < 0 || c > r) c = 0;
  bool toggleKey = k == "space" || k == " " || k == "x";
  if (toggleKey || (isActivate(k) && c < r)) {
    if (c == r) return {};
    if (core::Error err = plan.Toggle(c)) {
      // An explanation rather than a failure: shown as a notice.
      notice = err.message();
    } else {
      notice.clear();
      errText.clear();
    }
    return {};
  }
  if (!isActivate(k)) return {};
  if (core::Error err = plan.CanInstall()) {
    errText = err.message();
    return {};
  }
  auto [g, ctx] = begin();
  // These are set before the service starts, so keys are blocked and the install screen starts
  // empty.
  installing = true;
  progress.clear();
  order.clear();
  goTo(screenInstall);
  events = services->Install(ctx, plan, account.Offline);
  return startWith(nextInstallEvent(g, events));
}

// "o" also opens a pane. Rows 0 and 1 open the pane at that index, row 2 goes on to launch, and
// any other cursor counts as 0.
Cmd Model::permissionsKey(const std::string& k) {
  if (!isActivate(k) && k != "o") return {};
  int c = cursorOf(screenPermissions);
  if (c < 0 || c > 2) c = 0;
  if (c == 2) {
    goTo(screenLaunch);
    return {};
  }
  const auto& panes = Permissions();
  if (static_cast<size_t>(c) >= panes.size()) return {};
  auto [g, ctx] = begin();
  return startWith(openPane(g, ctx, panes[static_cast<size_t>(c)]));
}

Cmd Model::launchKey(const std::string& k) {
  if (!isActivate(k)) return {};
  // Row 1 quits; every other row launches.
  if (cursorOf(screenLaunch) == 1) return tui::Quit();
  auto [g, ctx] = begin();
  return startWith(launch(g, ctx));
}

Cmd Model::uninstallKey(const std::string& k) {
  // Once uninstalled, esc stays put and activation quits.
  if (k == "esc") {
    if (!uninstalled) goTo(screenPlan);
    return {};
  }
  if (!isActivate(k)) return {};
  if (uninstalled) return tui::Quit();
  // Rows 0 and 1 start the uninstall, with row 1 passed as true. Row 2 goes back to the plan.
  int c = boundedCursor(3);
  if (c == 2) {
    goTo(screenPlan);
    return {};
  }
  auto [g, ctx] = begin();
  uninstalling = true;
  return startWith(uninstall(g, ctx, c == 1));
}

}  // namespace velko::app
