// The service: the one object through which the console commands and the
// wizard reach everything else. Built once at start from Options; every
// collaborator left out is filled with the system's own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/services.h"
#include "core/context.h"
#include "core/result.h"
#include "download/fetcher.h"
#include "manifest/client.h"
#include "plan/plan.h"
#include "platform/lock.h"
#include "platform/paths.h"
#include "signin/account.h"
#include "update/check.h"
#include "update/recovery.h"

namespace velko::net {
class Client;
}
namespace velko::platform {
class Runner;
}
namespace velko::probes {
class Opener;
class Detector;
class Inspector;
}  // namespace velko::probes
namespace velko::signin {
class Keychain;
}

namespace velko::service {

// What callers may set; every field may be left empty.
struct Options {
  std::string Root;     // the install root; the standard one when empty
  std::string Server;   // the account and manifest server; required
  bool DryRun = false;  // write nothing
  std::string Channel;  // the manifest feed; velko.json's update channel when empty
  std::shared_ptr<net::Client> HTTP;
  std::shared_ptr<signin::Keychain> Keychain;
  std::shared_ptr<platform::Runner> Runner;
  std::shared_ptr<probes::Opener> Opener;
  std::shared_ptr<probes::Detector> Detector;
  std::shared_ptr<probes::Inspector> Inspector;
  std::string SelfPath;    // this program's file; found from the process when empty
  std::string Executable;  // the installer copy to keep as the updater; stays empty when not given
  // Release keys, as the build setting writes them (minisign public key
  // lines, comma-separated); the build's own when absent, none when empty.
  std::optional<std::string> ReleaseKeys;
  // How long a run that changes the root waits for another run working on
  // it; the standard wait when absent.
  std::optional<std::chrono::milliseconds> LockWait;
  // Told the other run's process id once when a run starts to wait for it.
  std::function<void(int64_t pid)> OnLockWait;
  // Told each note of the recovery a run does under the lock (a journal
  // that was dropped because it describes nothing installed).
  std::function<void(const std::string& note)> OnNote;
};

// The keychain service name the device token is stored under.
inline constexpr char kTokenService[] = "com.velko.device-token";

class Service : public app::Services {
 public:
  // Use New.
  Service() = default;

  // Releases idle connections. The service stays usable.
  virtual void Close();

  core::Result<plan::Machine> Machine(const core::Context& ctx);
  core::Result<plan::Plan> BuildPlan(const core::Context& ctx) override;

  // Sign-in.
  core::Result<app::Account> RecoverToken(const core::Context& ctx) override;
  core::Result<app::Account> SignIn(const core::Context& ctx, const std::string& email,
                                    const std::string& password) override;
  core::Result<signin::Code> StartDeviceCode(const core::Context& ctx);
  core::Result<signin::Code> StartBrowserSignIn(const core::Context& ctx) override;
  core::Result<app::Account> WaitBrowserSignIn(const core::Context& ctx, const signin::Code& code) override;
  core::Result<app::Account> PollDeviceToken(const core::Context& ctx, const std::string& deviceCode);
  core::Result<app::Account> GoOffline(const core::Context& ctx) override;

  // Installing, removing, the privacy panes and launching.
  std::shared_ptr<install::EventStream> Install(const core::Context& ctx, const plan::Plan& plan,
                                                bool offline) override;
  core::Error OpenPane(const core::Context& ctx, const std::string& key) override;
  std::vector<install::Removal> Removals(bool everything) override;
  install::UninstallResult Uninstall(const core::Context& ctx, bool everything) override;
  core::Error Launch(const core::Context& ctx) override;

  // --- Update operations (update_ops.cc) ---
  // Each fetches the manifest of the service's channel and hands it to the
  // updater; a fetch error comes back unchanged with an empty status. In a
  // dry run the updates only check. Virtual so that the update command can
  // be tested without a server.
  virtual update::Outcome CheckUpdate(const core::Context& ctx);
  virtual update::Outcome Update(const core::Context& ctx, int64_t runningPID, const download::Report& progress);
  virtual update::Outcome CheckUpdateVelko(const core::Context& ctx);
  virtual update::Outcome UpdateVelko(const core::Context& ctx, const download::Report& progress);
  // Puts Mirevant's previous build back; refused while the app runs.
  virtual update::Outcome Rollback(const core::Context& ctx, int64_t runningPID);
  // --- end of update operations ---

  // The options with their defaults filled in.
  const Options& options() const { return opts_; }
  const platform::Paths& paths() const { return paths_; }
  const std::string& keyAccount() const { return keyAccount_; }
  bool offline() const { return offline_; }
  const manifest::Client& manifests() const { return manifests_; }
  const download::Fetcher& fetcher() const { return fetcher_; }

 private:
  friend core::Result<std::shared_ptr<Service>> New(Options options);

  // Fetches the manifest; with release keys, what its signature vouches for
  // goes to accepted.
  manifest::Parsed fetchManifest(const core::Context& ctx, std::optional<manifest::Signed>* accepted = nullptr) const;
  // Raises the stored serial to that of an accepted signature, if any.
  core::Error raiseSerial(const std::optional<manifest::Signed>& accepted) const;
  // The install root's lock, for an operation that changes the root; held
  // until the result goes. Waits for another run as the options say.
  core::Result<platform::RootLock> lockRoot(const core::Context& ctx) const;

  Options opts_;
  platform::Paths paths_;
  signin::Client account_;
  manifest::Client manifests_;
  download::Fetcher fetcher_;
  std::string keyAccount_;
  bool offline_ = false;
  // What the signature of the manifest behind the last plan vouched for;
  // an installation of that plan raises the stored serial to it.
  std::optional<manifest::Signed> planSigned_;

};

// Builds the service, filling in every default in turn. Fails only for a
// missing server address or an unknown own executable.
core::Result<std::shared_ptr<Service>> New(Options options);

// Takes root's lock for an operation that changes it, waiting for another
// run up to wait (the standard wait when absent) and telling onWait its pid.
// A root that does not exist is created only when create is set; otherwise
// there is nothing to guard and the lock holds nothing. The lock holds until
// it goes.
core::Result<platform::RootLock> LockRoot(const core::Context& ctx, const std::string& root,
                                          std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(int64_t pid)>& onWait, bool create);

// update::RecoverRoot for the service's root, under its lock, each note
// told to options.OnNote.
core::Result<update::RootRecovery> RecoverRoot(const core::Context& ctx, const Service& s, int64_t runningPID);

// The feed: the Channel option, else velko.json's update channel, else "".
std::string channelFor(const Options& options);

// The keychain account of a server: its host and port, or the text itself
// when it names no host.
std::string hostOf(const std::string& server);

}  // namespace velko::service
