/*
 * Implements the preview services with no server and no disk. Each operation returns at once, with
 * an empty or fixed value or with an error, so the wizard can be shown and stepped through.
 */
#include "app/services.h"

#include "signin/install_token.h"

namespace velko::app {

namespace {
constexpr const char* kNoServer = "no account server in a preview";
}

core::Result<plan::Plan> NopServices::BuildPlan(const core::Context&) { return plan::Plan{}; }

core::Result<Account> NopServices::GoOffline(const core::Context&) { return Account{false, true, "offline"}; }

std::shared_ptr<install::EventStream> NopServices::Install(const core::Context&, const plan::Plan&, bool) {
  auto stream = std::make_shared<install::EventStream>(0);
  // Closed before it is returned, so whoever reads it sees the end of the install with no events.
  stream->Close();
  return stream;
}

core::Error NopServices::Launch(const core::Context&) { return {}; }

core::Error NopServices::OpenPane(const core::Context&, const std::string&) { return {}; }

core::Result<Account> NopServices::RecoverToken(const core::Context&) {
  // The preview carries no download token, so recovery always reports that one is missing.
  return core::Fail(signin::ErrNoInstallToken);
}

std::vector<install::Removal> NopServices::Removals(bool) { return {}; }

core::Result<Account> NopServices::SignIn(const core::Context&, const std::string& email,
                                          const std::string& password) {
  // Only empty fields are refused; any other pair signs in, with nothing checked.
  if (email.empty() || password.empty()) return core::Fail(signin::ErrMissingCredentials);
  return Account{true, false, "Velko account"};
}

core::Result<signin::Code> NopServices::StartBrowserSignIn(const core::Context&) {
  return core::Fail(core::Error(kNoServer));
}

install::UninstallResult NopServices::Uninstall(const core::Context&, bool) { return {}; }

core::Result<Account> NopServices::WaitBrowserSignIn(const core::Context&, const signin::Code&) {
  return core::Fail(core::Error(kNoServer));
}

}  // namespace velko::app
