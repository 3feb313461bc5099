// What the wizard needs from the rest of the program, and the preview
// implementation that lets it be shown without a server or a disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "install/event.h"
#include "install/removals.h"
#include "plan/plan.h"
#include "signin/account.h"

namespace velko::app {

// The result of every sign-in operation.
struct Account {
  bool SignedIn = false;  // a device token is held for an account
  bool Offline = false;   // the user chose to install without an account
  std::string Source;     // where the sign-in came from
};

// The eleven operations the wizard calls. Every ctx is cancellable; the
// wizard always passes one.
class Services {
 public:
  virtual ~Services() = default;

  // The plan for this machine.
  virtual core::Result<plan::Plan> BuildPlan(const core::Context& ctx) = 0;
  // An account with Offline set.
  virtual core::Result<Account> GoOffline(const core::Context& ctx) = 0;
  // Returns at once; the producer sends events while it works, closes the
  // stream when it is done, and stops when ctx ends.
  virtual std::shared_ptr<install::EventStream> Install(const core::Context& ctx, const plan::Plan& plan,
                                                        bool offline) = 0;
  // Starts the suite; no error means it was started.
  virtual core::Error Launch(const core::Context& ctx) = 0;
  // Opens the System Settings pane of the privacy entry with this ID.
  virtual core::Error OpenPane(const core::Context& ctx, const std::string& id) = 0;
  // Signs in with the token the download carried; ErrNoInstallToken when
  // there is none.
  virtual core::Result<Account> RecoverToken(const core::Context& ctx) = 0;
  // What Uninstall with the same flag would remove. Called while drawing:
  // quick, and changes nothing.
  virtual std::vector<install::Removal> Removals(bool all) = 0;
  // Password sign-in.
  virtual core::Result<Account> SignIn(const core::Context& ctx, const std::string& email,
                                       const std::string& password) = 0;
  virtual core::Result<signin::Code> StartBrowserSignIn(const core::Context& ctx) = 0;
  // Removes what Removals with the same flag listed; the bytes freed come
  // back with the error that stopped it, if any.
  virtual install::UninstallResult Uninstall(const core::Context& ctx, bool all) = 0;
  // Blocks until the code is approved, refused or expired, or ctx ends.
  virtual core::Result<Account> WaitBrowserSignIn(const core::Context& ctx, const signin::Code& code) = 0;
};

// The preview: no server, no disk.
class NopServices : public Services {
 public:
  core::Result<plan::Plan> BuildPlan(const core::Context& ctx) override;
  core::Result<Account> GoOffline(const core::Context& ctx) override;
  std::shared_ptr<install::EventStream> Install(const core::Context& ctx, const plan::Plan& plan,
                                                bool offline) override;
  core::Error Launch(const core::Context& ctx) override;
  core::Error OpenPane(const core::Context& ctx, const std::string& id) override;
  core::Result<Account> RecoverToken(const core::Context& ctx) override;
  std::vector<install::Removal> Removals(bool all) override;
  core::Result<Account> SignIn(const core::Context& ctx, const std::string& email,
                               const std::string& password) override;
  core::Result<signin::Code> StartBrowserSignIn(const core::Context& ctx) override;
  install::UninstallResult Uninstall(const core::Context& ctx, bool all) override;
  core::Result<Account> WaitBrowserSignIn(const core::Context& ctx, const signin::Code& code) override;
};

}  // namespace velko::app
