// The wizard: one model value that the terminal runtime's loop owns, the
// messages that flow into it, and the handling of each.
//
// Every slow step runs as a background command on its own thread and returns
// one message carrying the generation of the operation that started it; a
// message of any other generation is stale and changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/services.h"
#include "core/context.h"
#include "install/event.h"
#include "plan/plan.h"
#include "probes/opener.h"
#include "signin/account.h"
#include "tui/menu.h"
#include "tui/msg.h"
#include "tui/spinner.h"
#include "tui/text_input.h"

namespace velko::app {

enum screen : uint8_t {
  screenSignIn = 0,
  screenPlan = 1,
  screenInstall = 2,
  screenPermissions = 3,
  screenLaunch = 4,
  screenUninstall = 5,
};

enum signInState : uint8_t {
  signInChecking = 0,  // looking for the sign-in the download carried
  signInRequired = 1,  // the user chooses browser, password or offline
  signInReady = 2,     // signed in or offline; Continue is offered
};

// The privacy panes the wizard shows, in order.
const std::vector<probes::Permission>& Permissions();

// Messages of the wizard's operations. Each carries the generation that was
// current when its operation began.
struct tokenRecoveredMsg {
  uint64_t generation = 0;
  Account account;
  core::Error err;
};
struct browserStartedMsg {
  uint64_t generation = 0;
  signin::Code code;
  core::Error err;
};
struct loggedInMsg {
  uint64_t generation = 0;
  Account account;
  core::Error err;
  bool browser = false;  // the answer of a browser approval
};
struct wentOfflineMsg {
  uint64_t generation = 0;
  Account account;
  core::Error err;
};
struct planBuiltMsg {
  uint64_t generation = 0;
  plan::Plan plan;
  core::Error err;
};
struct installEventMsg {
  uint64_t generation = 0;
  install::Event event;
  bool closed = false;  // the stream has ended; event is then empty
};
struct paneOpenedMsg {
  uint64_t generation = 0;
  std::string name;  // the pane's Name
  core::Error err;
};
struct launchedMsg {
  uint64_t generation = 0;
  core::Error err;
};
struct uninstalledMsg {
  uint64_t generation = 0;
  int64_t freed = 0;
  core::Error err;
};
struct resizeCommitMsg {
  uint64_t generation = 0;  // a resizeGeneration value
  int width = 0;
  int height = 0;
};

class Model;
Model NewWithContext(std::shared_ptr<Services> services, std::optional<core::Context> ctx);

class Model {
 public:
  // The start-up batch: the background-colour request, the spinner's tick
  // and the lookup of the download's sign-in.
  tui::Cmd Init() const;
  // The next model and the command to run.
  std::pair<Model, tui::Cmd> Update(const tui::Msg& msg) const;
  tui::Frame View() const;

  bool Launched() const { return launched; }
  int Cursor() const;
  std::string ScreenName() const;

  // Everything below is the wizard's own working, left open (like the
  // fields of a package-private record) so its tests can drive and read it.
  // Only the runtime's loop ever holds a Model.

  tui::Cmd update(const tui::Msg& msg);

  // Operations.
  std::pair<uint64_t, core::Context> begin();
  void finishOperation();
  void cancelOperation();
  void goTo(app::screen s);
  tui::Cmd startWith(tui::Cmd operation) const;

  // Keys.
  tui::Cmd key(const tui::KeyMsg& k);
  void move(int delta);
  void focusInput(int i);
  bool signInFieldFocused() const;
  tui::Cmd submitCredentials();
  tui::Cmd signInKey(const std::string& k);
  tui::Cmd planKey(const std::string& k);
  tui::Cmd permissionsKey(const std::string& k);
  tui::Cmd launchKey(const std::string& k);
  tui::Cmd uninstallKey(const std::string& k);
  int cursorOf(app::screen s) const;
  int boundedCursor(int rows) const;

  // Screen content.
  std::string title() const;
  std::string subtitle() const;
  std::vector<tui::Item> items() const;
  std::vector<tui::Item> signInItems() const;
  std::vector<tui::Item> planItems() const;
  std::vector<tui::Item> installItems() const;
  std::vector<tui::Item> permissionItems() const;
  std::vector<tui::Item> launchItems() const;
  std::vector<tui::Item> uninstallItems() const;
  std::vector<std::string> details() const;
  std::string help() const;
  void recordProgress(const install::Event& event);
  std::string installFailure() const;
  std::pair<int64_t, int64_t> overall() const;
  std::vector<int> sortedPorts() const;

  // Background commands.
  tui::Cmd recoverToken(uint64_t generation) const;
  tui::Cmd startBrowser(uint64_t generation, core::Context ctx) const;
  tui::Cmd waitBrowser(uint64_t generation, core::Context ctx, signin::Code code) const;
  tui::Cmd login(uint64_t generation, core::Context ctx, std::string email, std::string password) const;
  tui::Cmd goOffline(uint64_t generation, core::Context ctx) const;
  tui::Cmd buildPlan(uint64_t generation, core::Context ctx) const;
  tui::Cmd nextInstallEvent(uint64_t generation, std::shared_ptr<install::EventStream> stream) const;
  tui::Cmd openPane(uint64_t generation, core::Context ctx, probes::Permission pane) const;
  tui::Cmd launch(uint64_t generation, core::Context ctx) const;
  tui::Cmd uninstall(uint64_t generation, core::Context ctx, bool all) const;

  std::shared_ptr<Services> services;
  app::screen screen = screenSignIn;
  std::map<app::screen, int> cursors;
  int width = 0, height = 0;
  bool dark = true;
  bool busy = false;
  std::string notice;
  std::string errText;
  tui::Spinner spinner;
  signInState sign = signInChecking;
  Account account;
  tui::TextInput emailInput;
  tui::TextInput passwordInput;
  std::string loginError;
  int activeInput = 0;
  signin::Code browserCode;
  plan::Plan plan;
  bool planReady = false;
  std::map<std::string, install::Event> progress;
  std::vector<std::string> order;
  std::shared_ptr<install::EventStream> events;
  bool installing = false;
  bool installed = false;
  bool launched = false;
  bool uninstalling = false;
  bool uninstalled = false;
  int64_t freed = 0;
  // What the uninstall screen lists, without and with the engines and
  // models: walked when the screen is entered and after a removal, never
  // per frame.
  std::vector<install::Removal> removals[2];
  void walkRemovals();
  uint64_t generation = 0;
  core::CancelFunc opCancel;
  core::Context rootContext;
  uint64_t resizeGeneration = 0;
  int pendingWidth = 0, pendingHeight = 0;

 private:
  friend Model NewWithContext(std::shared_ptr<Services> services, std::optional<core::Context> ctx);
  Model() = default;
};

}  // namespace velko::app
