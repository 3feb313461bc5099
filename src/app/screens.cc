// What each screen shows: subtitle, rows, detail lines and help, computed
// afresh from the model on every frame.
#include <fmt/format.h>

#include <limits>

#include "app/model.h"
#include "build_settings.h"
#include "core/format.h"
#include "core/text.h"
#include "core/url.h"

namespace velko::app {

namespace {

constexpr std::string_view kNothingGranted =
    "Nothing is granted here. Mirevant asks the first time it needs one, and its Setup screen shows which are on.";

// The host of the default account and manifest server (a build setting; it
// does not follow the server chosen on the command line).
std::string accountHost() {
  // If the build's default server does not parse as a URL, the setting is shown as it stands.
  auto u = core::url::Parse(build::kDefaultServer);
  return u ? u->Hostname() : std::string(build::kDefaultServer);
}

int64_t addSaturating(int64_t a, int64_t b) {
  int64_t out = 0;
  // On overflow the sum pins to the limit in b's direction. Example: max plus 1 gives max, and a
  // negative b that passes min gives min.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

int64_t totalBytes(const std::vector<install::Removal>& removals) {
  int64_t total = 0;
  // Summing through addSaturating keeps a very large reported size from wrapping to a negative
  // total.
  for (const auto& r : removals) total = addSaturating(total, r.Bytes);
  return total;
}

tui::Item row(std::string key, std::string label, std::string detail = "", std::string state = "") {
  tui::Item item;
  item.Key = std::move(key);
  item.Label = std::move(label);
  item.Detail = std::move(detail);
  item.State = std::move(state);
  return item;
}

// Callers check the total first: installItems only when Total > 0, and details only when total is
// not 0. Example: 30 of 120 gives 0.25.
double share(int64_t done, int64_t total) { return static_cast<double>(done) / static_cast<double>(total); }

}  // namespace

std::string Model::title() const {
  switch (screen) {
    case screenSignIn: return "SIGN IN";
    case screenPlan: return "PLAN";
    case screenInstall: return "INSTALL";
    case screenPermissions: return "PERMISSIONS";
    case screenLaunch: return "LAUNCH";
    case screenUninstall: return "UNINSTALL";
  }
  return "";
}

std::string Model::subtitle() const {
  switch (screen) {
    case screenSignIn:
      // Checks run in order, so an offline account gets its own subtitle before the signed-in one.
      if (sign == signInChecking) return "Looking for the sign-in this download carried.";
      if (sign == signInReady && account.Offline) return "Offline: no account, no token, nothing sent.";
      if (sign == signInReady) return "Signed in on this machine. Only a count of sessions is ever sent.";
      return "Sign in to Velko.";
    case screenPlan: return "Space toggles a row. Required rows stay on and say why.";
    case screenInstall: return "Downloads resume where they stopped. Ctrl+C stops and keeps what arrived.";
    case screenPermissions: return "Nothing is granted here. This opens the pane so you know where it is.";
    case screenLaunch: return "Installed. velko.json is written; Velko and Mirevant read it and nothing else.";
    case screenUninstall:
      if (uninstalled) return "Removed. Nothing outside the Velko folder was touched; the account stays signed in.";
      return "Removes only what this installer put under the Velko folder. Nothing else is touched.";
  }
  return "";
}

std::vector<tui::Item> Model::items() const {
  switch (screen) {
    case screenSignIn: return signInItems();
    case screenPlan: return planItems();
    case screenInstall: return installItems();
    case screenPermissions: return permissionItems();
    case screenLaunch: return launchItems();
    case screenUninstall: return uninstallItems();
  }
  return {};
}

std::vector<tui::Item> Model::signInItems() const {
  // While the downloaded sign-in is still being looked up, the screen lists no rows.
  if (sign == signInChecking) return {};
  if (sign == signInReady) {
    return {row("1", "Continue", "fetch the plan for this machine", account.Offline ? "offline" : "signed in")};
  }
  return {
      row("1", "Sign in with your browser", "opens " + accountHost() + "; approve this Mac there"),
      row("2", "Sign in here", "email and password"),
      row("3", "Install offline", "no account, nothing sent, ever"),
  };
}

std::vector<tui::Item> Model::planItems() const {
  std::vector<tui::Item> out;
  for (size_t i = 0; i < plan.Rows.size(); ++i) {
    const plan::Row& row = plan.Rows[i];
    tui::Item item;
    item.Key = std::to_string(i + 1);
    // A locked row shows [■] whatever Selected says, and its detail is prefixed with why it is
    // required.
    item.Marker = row.Locked ? "[■]" : row.Selected ? "[x]" : "[ ]";
    item.Label = core::Printable(row.ID);
    item.Detail = core::Printable(row.Locked ? "required — " + row.Without : row.Without);
    // A present row shows only "present"; any other row shows its size and its raw status.
    item.State = row.Status == plan::StatusPresent ? "present" : plan::HumanBytes(row.Bytes) + " · " + row.Status;
    out.push_back(std::move(item));
  }
  tui::Item installRow = row(">", "Install", "download and set everything up", plan::HumanBytes(plan.DownloadBytes()));
  // When CanInstall refuses, the Install row stays last but is disabled, and its detail becomes
  // the refusal.
  if (core::Error refused = plan.CanInstall()) {
    installRow.Disabled = true;
    installRow.State = "blocked";
    installRow.Detail = core::Printable(refused.message());
  }
  out.push_back(std::move(installRow));
  return out;
}

std::vector<tui::Item> Model::installItems() const {
  std::vector<tui::Item> out;
  // Rows follow order, the order in which IDs first arrived, rather than the map's sorted keys.
  for (const auto& id : order) {
    auto it = progress.find(id);
    if (it == progress.end()) continue;
    const install::Event& ev = it->second;
    tui::Item item;
    item.Key = " ";
    item.Label = core::Printable(ev.Label.empty() ? id : ev.Label);
    // State precedence: error, then skipped, then finished, then the root-lock wait, then a
    // progress bar when Total is known, otherwise "working".
    if (ev.Err) {
      item.State = "failed";
    } else if (!ev.Skipped.empty()) {
      item.State = ev.Skipped;
    } else if (ev.Finished) {
      item.State = "done";
    } else if (id == install::kRootLockRow) {
      // A wait shows no state: its text with the whole pid needs the room.
    } else if (ev.Total > 0) {
      double part = share(ev.Done, ev.Total);
      // Example: Done 30 of Total 120 gives part 0.25, an 8-cell bar and " 25%".
      item.State = tui::Bar(8, part) + " " + core::PadLeft(core::FormatFixed(100 * part, 0), 3) + "%";
    } else {
      item.State = "working";
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<tui::Item> Model::permissionItems() const {
  std::vector<tui::Item> out;
  const auto& panes = Permissions();
  // The panes are keyed from 1, and Continue always comes last with the key ">".
  for (size_t i = 0; i < panes.size(); ++i) out.push_back(row(std::to_string(i + 1), panes[i].Name));
  out.push_back(row(">", "Continue", "on to launching Velko"));
  return out;
}

std::vector<tui::Item> Model::launchItems() const {
  return {
      row("1", "Open Velko", "start the launcher now"),
      row("2", "Quit", "leave it installed and close"),
  };
}

std::vector<tui::Item> Model::uninstallItems() const {
  // After a removal only Quit remains, with the bytes that were freed.
  if (uninstalled) return {row("1", "Quit", plan::HumanBytes(freed) + " freed")};
  return {
      row("1", "Remove Mirevant", "Mirevant, Velko and velko.json; engines and models stay",
                plan::HumanBytes(totalBytes(removals[0]))),
      row("2", "Remove everything", "the app, the engines, the models, saved prefixes and logs",
                plan::HumanBytes(totalBytes(removals[1]))),
      row("3", "Back", "keep everything as it is"),
  };
}

std::vector<std::string> Model::details() const {
  switch (screen) {
    case screenSignIn:
      // Once signed in, the source line takes precedence. A non-empty UserCode means a browser
      // wait is running; loggedInMsg and cancelOperation clear it.
      if (sign == signInReady && !account.Source.empty()) return {"Source: " + core::Printable(account.Source)};
      if (!browserCode.UserCode.empty()) {
        return {"Waiting for your browser. Approve this Mac on " + accountHost() + ".",
                "Code: " + core::Printable(browserCode.UserCode),
                "No browser? Open " + core::Printable(browserCode.BrowserURL())};
      }
      if (sign == signInRequired) {
        std::vector<std::string> lines = {"Email: " + emailInput.View(), "Password: " + passwordInput.View()};
        if (!loginError.empty()) lines.push_back(core::Printable(loginError));
        return lines;
      }
      return {};
    case screenPlan: {
      if (!planReady) return {};
      std::vector<std::string> lines;
      lines.push_back(fmt::format("Download {} · disk needed {} · free {}", plan::HumanBytes(plan.DownloadBytes()),
                                  plan::HumanBytes(plan.DiskNeededBytes()),
                                  plan::HumanBytes(plan.Machine.FreeDiskBytes)));
      plan::EngineChoice engine = plan.EngineArgs();
      lines.push_back(fmt::format("Memory {} · engine ctx_size {}, parallel {} — {}",
                                  plan::HumanBytes(plan.Machine.TotalMemoryBytes), engine.Args.CtxSize,
                                  engine.Args.Parallel, core::Printable(engine.Why)));
      for (int port : sortedPorts()) {
        lines.push_back(fmt::format(
            "Port {} is held by process {}. Mirevant does not stop other programs; stop it before opening Mirevant.",
            port, plan.Machine.PortsInUse.at(port)));
      }
      return lines;
    }
    case screenInstall: {
      auto [done, total] = overall();
      // Nothing is reported until some row carries a Total.
      if (total == 0) return {};
      return {fmt::format("Overall {} {} of {}", tui::Bar(24, share(done, total)), plan::HumanBytes(done),
                          plan::HumanBytes(total))};
    }
    case screenPermissions: {
      int c = cursorOf(screenPermissions);
      // A cursor outside 0..2 reads as 0. Cursor 2, or any index past the pane list, shows only
      // the closing note.
      if (c < 0 || c > 2) c = 0;
      const auto& panes = Permissions();
      if (c == 2 || static_cast<size_t>(c) >= panes.size()) return {std::string(kNothingGranted)};
      return {panes[static_cast<size_t>(c)].Why, std::string(kNothingGranted)};
    }
    case screenLaunch: return {};
    case screenUninstall: {
      if (uninstalled) return {};
      int c = cursorOf(screenUninstall);
      // Cursor 0 lists removals[0], cursor 1 lists removals[1], and cursor 2 (Back) shows nothing.
      // Any other value reads as 0.
      if (c < 0 || c > 2) c = 0;
      if (c == 2) return {};
      const std::vector<install::Removal>& listed = removals[c == 1 ? 1 : 0];
      if (listed.empty()) return {"Nothing of Mirevant's is installed here."};
      std::vector<std::string> lines;
      for (const auto& r : listed) {
        // The label is padded to 22 and the size to 9, so sizes and paths form columns.
        lines.push_back(core::PadRight(core::Printable(r.Label), 22) + " " +
                        core::PadLeft(plan::HumanBytes(r.Bytes), 9) + "  " + core::Printable(r.Path));
      }
      return lines;
    }
  }
  return {};
}

std::string Model::help() const {
  // The browser wait's help wins over the field help, which wins over each screen's own help.
  if (screen == screenSignIn && !browserCode.UserCode.empty()) {
    return "This screen moves on by itself once you approve · Ctrl+C cancels";
  }
  if (screen == screenSignIn && signInFieldFocused()) {
    return "Enter moves to password, then signs in · Tab switches · Ctrl+C quits";
  }
  switch (screen) {
    case screenPlan: return "↑/↓ move · Space toggle · Enter on Install to begin · u uninstall · q quit";
    case screenInstall: return "Ctrl+C stops and keeps what has arrived";
    case screenPermissions: return "↑/↓ move · Enter opens the pane · Enter on Continue to go on · q quit";
    case screenUninstall:
      if (uninstalled) return "Enter or q closes the installer";
      return "↑/↓ move · Enter removes what the row says · Back or Esc returns · q quit";
    default: return "↑/↓ move · Enter select · q quit";
  }
}

void Model::recordProgress(const install::Event& event) {
  // Events without an ID are dropped. A new ID is appended to order, so rows keep their first-seen
  // order.
  if (event.ID.empty()) return;
  auto it = progress.find(event.ID);
  if (it == progress.end()) {
    order.push_back(event.ID);
  } else if (it->second.Finished && !event.Finished && !event.Err) {
    // A late progress report cannot take a finished row back to working.
    return;
  }
  // Each event replaces the row's whole record, so Done and Total are whatever the newest event
  // reports. An error also goes to errText.
  progress[event.ID] = event;
  if (event.Err) errText = event.Err.message();
}

std::string Model::installFailure() const {
  // The first failed row in order supplies the message.
  for (const auto& id : order) {
    auto it = progress.find(id);
    if (it != progress.end() && it->second.Err) return it->second.Err.message();
  }
  return "";
}

std::pair<int64_t, int64_t> Model::overall() const {
  int64_t done = 0, total = 0;
  for (const auto& id : order) {
    auto it = progress.find(id);
    if (it == progress.end()) continue;
    const install::Event& ev = it->second;
    // A finished row counts its full Total even if its last Done was short. Example: a finished
    // 100/100 row and a 40/200 row give 140 of 300.
    done = addSaturating(done, ev.Finished ? ev.Total : ev.Done);
    total = addSaturating(total, ev.Total);
  }
  return {done, total};
}

std::vector<int> Model::sortedPorts() const {
  std::vector<int> ports;
  // Ports come out in PortsInUse's iteration order.
  for (const auto& [port, pid] : plan.Machine.PortsInUse) ports.push_back(port);
  return ports;
}

tui::Frame Model::View() const {
  std::string status;
  // Later lines overwrite earlier ones: uninstalling wins over installing, which wins over busy.
  // With none of them set, the status is empty.
  if (busy || installing) status = spinner.View() + " Working…";
  if (installing) status = spinner.View() + " Installing…";
  if (uninstalling) status = spinner.View() + " Removing…";

  tui::Menu menu;
  menu.Title = title();
  menu.Subtitle = subtitle();
  // Texts from the server, the manifest or the disk never drive the terminal.
  menu.Notice = core::Printable(notice);
  menu.Error = core::Printable(errText);
  menu.Help = help();
  menu.Items = items();
  menu.Details = details();
  // The menu's highlight is the stored cursor of the current screen, 0 if it was never set.
  menu.Cursor = cursorOf(screen);
  menu.Width = width;
  menu.Height = height;
  menu.Status = status;
  menu.Dark = dark;
  return tui::Frame{tui::Render(menu), true, "Velko Installer"};
}

}  // namespace velko::app
