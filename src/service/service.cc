#include "service/service.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "config/store.h"
#include "core/url.h"
#include "install/installer.h"
#include "net/client.h"
#include "plan/machine.h"
#include "platform/digests.h"
#include "platform/runner.h"
#include "platform/self.h"
#include "probes/detector.h"
#include "probes/opener.h"
#include "probes/port_owner.h"
#include "signin/install_token.h"
#include "signin/keychain.h"
#include "update/recovery.h"
#include "core/text.h"

namespace velko::service {

using namespace std::chrono_literals;

namespace {

// Account results, by the way the token was obtained.
app::Account signedIn(std::string source) { return app::Account{true, false, std::move(source)}; }

constexpr char kFromKeychain[] = "a device token already on this Mac";
constexpr char kFromDownload[] = "the link this copy was downloaded from";
constexpr char kFromPassword[] = "Velko account";
constexpr char kFromBrowser[] = "approved in your browser";
constexpr char kOfflineByChoice[] = "offline, by choice";

// What the plan is made from besides the release: the root and the probes.
struct Planner {
  platform::Paths paths;
  std::shared_ptr<probes::Detector> detector;
  std::shared_ptr<probes::Inspector> inspector;
  std::shared_ptr<platform::Runner> runner;

  // The plan of release on this machine as it is now. Only a run that may
  // write (one holding the root's lock) adds what it hashes to the digest
  // memory; a plan for the screen or the check writes nothing.
  core::Result<plan::Plan> Build(const core::Context& ctx, const manifest::Manifest& release,
                                 bool rememberDigests) const {
    auto machine = plan::ProbeMachine(ctx, *detector, *inspector, paths);
    if (!machine) return core::Fail(machine.error());
    plan::Checker checker{paths.Root, runner};
    checker.Digests = paths.DigestMemory();
    checker.RememberDigests = rememberDigests;
    return plan::Build(ctx, paths, checker, *machine, release);
  }

  // The plan drawn earlier, made again once the root is ours: another run
  // may have changed the root meanwhile (a model removed), and a row the
  // drawn plan calls installed must not be skipped for it. The user's
  // switches on the rows they may switch carry over.
  core::Result<plan::Plan> Again(const core::Context& ctx, const plan::Plan& drawn) const {
    auto fresh = Build(ctx, drawn.Manifest, true);
    if (!fresh) return fresh;
    for (plan::Row& row : fresh->Rows) {
      if (row.Locked) continue;
      auto was = std::find_if(drawn.Rows.begin(), drawn.Rows.end(),
                              [&](const plan::Row& r) { return r.ID == row.ID; });
      if (was != drawn.Rows.end()) row.Selected = was->Selected;
    }
    return fresh;
  }
};

Planner plannerOf(const Service& s) {
  return Planner{s.paths(), s.options().Detector, s.options().Inspector, s.options().Runner};
}

}  // namespace

std::string channelFor(const Options& options) {
  if (!options.Channel.empty()) return options.Channel;
  config::Loaded loaded = config::Store(platform::Paths{options.Root}.VelkoJSON()).Load();
  if (loaded.err || !loaded.cfg.Update) return "";
  return loaded.cfg.Update->Channel;
}

std::string hostOf(const std::string& server) {
  auto u = core::url::Parse(server);
  if (u && !u->Host.empty()) return u->Host;
  return server;
}

core::Result<std::shared_ptr<Service>> New(Options o) {
  if (o.Root.empty()) o.Root = platform::DefaultRoot("");
  if (o.Server.empty()) return core::Fail(core::Error("service: no server address"));
  // A test run must never touch the user's real keychain.
  if (!o.Keychain) {
    const char* test = std::getenv("VELKO_TEST");
    if (test != nullptr && std::string_view(test) == "1") {
      o.Keychain = signin::NewMemoryKeychain();
    } else {
      o.Keychain = std::make_shared<signin::SystemKeychain>();
    }
  }
  if (!o.Runner) o.Runner = std::make_shared<platform::ExecRunner>();
  if (!o.Opener) o.Opener = std::make_shared<probes::SystemOpener>(o.Runner);
  if (!o.Detector) o.Detector = std::make_shared<probes::AppleDetector>(o.Runner);
  if (!o.Inspector) o.Inspector = std::make_shared<probes::DarwinInspector>(o.Runner);
  // Executable stays as given: only an installer that was told its own
  // copy keeps one. One HTTP client serves every request: limits on the
  // handshake and on waiting for response headers, none on the whole
  // exchange, which may be a download of many gigabytes.
  if (!o.HTTP) {
    net::Client::Options http;
    http.ConnectTimeout = 15s;
    http.ResponseHeaderTimeout = 30s;
    http.Timeout = 0ms;
    o.HTTP = std::make_shared<net::Client>(http);
  }
  // This program's own file carries the install token of its download.
  if (o.SelfPath.empty()) {
    auto self = platform::ExecutablePath();
    if (!self) return core::Fail(self.error());
    o.SelfPath = *self;
  }
  const std::string channel = channelFor(o);
  // The release keys; none leaves manifests unsigned.
  if (!o.ReleaseKeys) o.ReleaseKeys = std::string(manifest::BuiltInReleaseKeys());
  auto keys = manifest::ParseReleaseKeys(*o.ReleaseKeys);
  if (!keys) return core::Fail(core::Wrapf(keys.error(), "service: {}", keys.error()));

  auto s = std::make_shared<Service>();
  s->opts_ = o;
  s->paths_ = platform::Paths{o.Root};
  s->account_ = signin::Client{o.Server, o.HTTP};
  s->manifests_ = manifest::Client{o.Server, *o.HTTP, channel};
  s->manifests_.Keys = std::move(*keys);
  s->manifests_.Serials = s->paths_.Serials();
  s->fetcher_ = download::Fetcher{o.HTTP, s->paths_.PartialDir(), 3, std::chrono::milliseconds(1000)};
  // Every file the fetcher verifies and places is remembered, so a later
  // plan need not hash it again.
  s->fetcher_.Digests = s->paths_.DigestMemory();
  s->keyAccount_ = hostOf(o.Server);
  s->offline_ = false;
  return s;
}

void Service::Close() {
  if (opts_.HTTP) opts_.HTTP->Close();
}

core::Result<plan::Machine> Service::Machine(const core::Context& ctx) {
  return plan::ProbeMachine(ctx, *opts_.Detector, *opts_.Inspector, paths_);
}

manifest::Parsed Service::fetchManifest(const core::Context& ctx, std::optional<manifest::Signed>* accepted) const {
  manifest::Signed vouched;
  manifest::Parsed parsed = manifests_.Fetch(ctx, &vouched);
  // A release whose velko.json cannot be built is refused before any plan
  // or update acts on it.
  if (!parsed.err) parsed.err = plan::ConfigError(parsed.manifest);
  if (accepted != nullptr) {
    *accepted = std::nullopt;
    if (!parsed.err && !manifests_.Keys.empty()) *accepted = vouched;
  }
  return parsed;
}

core::Error Service::raiseSerial(const std::optional<manifest::Signed>& accepted) const {
  if (!accepted) return {};
  return manifest::SerialStore::Raise(manifests_.Serials, *accepted);
}

core::Result<plan::Plan> Service::BuildPlan(const core::Context& ctx) {
  planSigned_ = std::nullopt;
  std::optional<manifest::Signed> accepted;
  manifest::Parsed parsed = fetchManifest(ctx, &accepted);
  if (parsed.err) return core::Fail(parsed.err);
  planSigned_ = accepted;
  // The plan only reads the digest memory: the check and a dry run write
  // nothing.
  return plannerOf(*this).Build(ctx, parsed.manifest, false);
}

// --- Sign-in ---

core::Result<app::Account> Service::RecoverToken(const core::Context& ctx) {
  // A token kept from an earlier run is not checked with the server: an
  // offline start must still find its account.
  auto stored = opts_.Keychain->Get(kTokenService, keyAccount_);
  if (stored && !stored->empty()) return signedIn(kFromKeychain);
  // An install token carried by the download, whatever stops the search
  // meaning that there is none.
  auto whereFroms = signin::ReadDownloadWhereFroms(opts_.SelfPath);
  if (!whereFroms) return core::Fail(signin::ErrNoInstallToken);
  auto installToken = signin::InstallTokenFromWhereFroms(*whereFroms);
  if (!installToken) return core::Fail(signin::ErrNoInstallToken);
  // The install token is single-use: the device token it is exchanged for
  // is what is kept.
  auto token = account_.ExchangeInstallToken(ctx, *installToken);
  if (!token) return core::Fail(token.error());
  if (auto err = opts_.Keychain->Set(kTokenService, keyAccount_, *token)) return core::Fail(err);
  return signedIn(kFromDownload);
}

core::Result<app::Account> Service::SignIn(const core::Context& ctx, const std::string& email,
                                           const std::string& password) {
  signin::MachineDescription me = signin::ThisMachine();
  auto token = account_.Login(ctx, email, password, me.Name, me.OS, me.Arch);
  if (!token) return core::Fail(token.error());
  if (auto err = opts_.Keychain->Set(kTokenService, keyAccount_, *token)) return core::Fail(err);
  return signedIn(kFromPassword);
}

core::Result<signin::Code> Service::StartDeviceCode(const core::Context& ctx) {
  signin::MachineDescription me = signin::ThisMachine();
  return account_.StartDeviceCode(ctx, me.Name, me.OS, me.Arch);
}

core::Result<signin::Code> Service::StartBrowserSignIn(const core::Context& ctx) {
  auto code = StartDeviceCode(ctx);
  if (!code) return code;
  const std::string address = code->BrowserURL();
  // The address and the user code are on the screen as well, so a browser
  // that does not open is no failure.
  const char* browser = std::getenv("BROWSER");
  if (browser != nullptr && *browser != '\0') {
    (void)opts_.Runner->Launch(ctx, browser, {address});
  } else {
    (void)opts_.Opener->Open(ctx, address);
  }
  return code;
}

core::Result<app::Account> Service::WaitBrowserSignIn(const core::Context& ctx, const signin::Code& code) {
  for (;;) {
    auto account = PollDeviceToken(ctx, code.DeviceCode);
    if (account || !core::Is(account.error(), signin::ErrPending)) return account;
    if (auto err = ctx.SleepFor(code.Interval())) return core::Fail(err);
  }
}

core::Result<app::Account> Service::PollDeviceToken(const core::Context& ctx, const std::string& deviceCode) {
  auto token = account_.PollDeviceToken(ctx, deviceCode);
  if (!token) return core::Fail(token.error());
  if (auto err = opts_.Keychain->Set(kTokenService, keyAccount_, *token)) return core::Fail(err);
  return signedIn(kFromBrowser);
}

core::Result<app::Account> Service::GoOffline(const core::Context&) {
  // A dry run keeps the stored token. Without any keychain there is no
  // token to forget, and going offline needs none.
  if (!opts_.DryRun) {
    auto err = opts_.Keychain->Delete(kTokenService, keyAccount_);
    if (err && !core::Is(err, signin::ErrNoKeychain)) return core::Fail(err);
  }
  offline_ = true;
  return app::Account{false, true, kOfflineByChoice};
}

// --- Installing, removing, panes, launching ---

std::shared_ptr<install::EventStream> Service::Install(const core::Context& ctx, const plan::Plan& plan,
                                                       bool offline) {
  // The installer works on its own copy of the plan, which the wizard may
  // change meanwhile, and reports into a small queue.
  plan::Plan copy = plan;
  auto stream = std::make_shared<install::EventStream>(16);
  // One task runs the installation and closes the queue when it returns.
  install::Installer installer;
  installer.Paths = paths_;
  installer.Fetcher = fetcher_;
  installer.Server = offline ? "" : opts_.Server;
  installer.Offline = offline;
  installer.DryRun = opts_.DryRun;
  installer.Self = opts_.Executable;
  // An installation that went through raises the stored serial to the one
  // its manifest was signed with; a dry run only looked.
  std::optional<manifest::Signed> accepted = opts_.DryRun ? std::nullopt : planSigned_;
  const std::string serials = manifests_.Serials;
  // The root's lock is taken on the task, so the wizard can draw while it
  // waits for another run; a dry run changes nothing and takes none.
  std::function<core::Result<platform::RootLock>()> lock;
  if (!opts_.DryRun) {
    // A wait for another run shows on a row of its own.
    lock = [root = paths_.Root, wait = opts_.LockWait, ctx, stream] {
      bool waited = false;
      auto taken = LockRoot(ctx, root, wait, [&](int64_t pid) {
        waited = true;
        install::Event ev;
        ev.ID = install::kRootLockRow;
        ev.Label = fmt::format("waiting for another velko-installer working here (pid {})", pid);
        (void)stream->Send(ctx, std::move(ev));
      }, true);
      if (taken && waited) {
        install::Event ev;
        ev.ID = install::kRootLockRow;
        ev.Label = "waited for another velko-installer";
        ev.Finished = true;
        (void)stream->Send(ctx, std::move(ev));
      }
      return taken;
    };
  }
  std::thread([installer = std::move(installer), ctx, stream, copy = std::move(copy), accepted, serials, lock,
               planner = plannerOf(*this), runner = opts_.Runner] {
    core::Error failure;  // one the installer has not reported itself
    // The row it shows on: the run's last step, or the wait for the root.
    std::string failedRow = "velko.json";
    try {
      platform::RootLock held;
      if (lock) {
        auto taken = lock();
        if (!taken) {
          failure = taken.error();
          failedRow = install::kRootLockRow;
        } else {
          held = std::move(*taken);
          // What an interrupted run left is finished or undone first, and a
          // journal dropped for describing nothing installed is told once.
          auto recovered = update::RecoverRoot(ctx, installer.Paths.Root, runner, 0);
          if (!recovered) failure = recovered.error();
          for (const std::string& note : recovered ? recovered->Notes : std::vector<std::string>{}) {
            install::Event ev;
            ev.ID = "recovery";
            ev.Label = note;
            ev.Finished = true;
            (void)stream->Send(ctx, std::move(ev));
          }
        }
      }
      // Under the lock the plan is made again; a dry run changes nothing
      // and installs the plan as drawn.
      std::optional<plan::Plan> fresh;
      if (!failure && lock) {
        auto again = planner.Again(ctx, copy);
        if (!again) {
          failure = again.error();
        } else {
          fresh = std::move(*again);
        }
      }
      if (!failure) {
        core::Error err = installer.Run(ctx, stream.get(), fresh ? *fresh : copy);
        if (!err && accepted) failure = manifest::SerialStore::Raise(serials, *accepted);
      }
    } catch (const std::exception& e) {
      failure = core::Errorf("service: the installation failed unexpectedly: {}", e.what());
    } catch (...) {
      failure = core::Error("service: the installation failed unexpectedly");
    }
    if (failure) {
      // Under the run's last step, as the installer reports its own, so
      // the wizard shows it on a row.
      install::Event failed;
      failed.ID = failedRow;
      failed.Err = failure;
      (void)stream->Send(ctx, std::move(failed));
    }
    stream->Close();
  }).detach();
  // The wizard reads the events while the installation runs.
  return stream;
}

core::Error Service::OpenPane(const core::Context& ctx, const std::string& key) {
  auto pane = probes::Find(key);
  if (!pane) return core::Error("service: no such permission " + key);
  return opts_.Opener->Open(ctx, pane->URL);
}

std::vector<install::Removal> Service::Removals(bool everything) {
  // Walked afresh on every call: the wizard asks once each time its
  // uninstall screen is entered, and after its own changes.
  return install::Removals(paths_.Root, everything);
}

install::UninstallResult Service::Uninstall(const core::Context& ctx, bool everything) {
  platform::RootLock held;
  if (!opts_.DryRun) {
    auto lock = lockRoot(ctx);
    if (!lock) {
      install::UninstallResult refused;
      refused.err = lock.error();
      return refused;
    }
    held = std::move(*lock);
    if (auto recovered = RecoverRoot(ctx, *this, 0); !recovered) return install::UninstallResult{0, recovered.error()};
  }
  install::UninstallResult result = install::Uninstall(ctx, paths_.Root, everything, opts_.DryRun);
  return result;
}

core::Error Service::Launch(const core::Context& ctx) {
  config::Loaded loaded = config::Store(paths_.VelkoJSON()).Load();
  if (loaded.err) return core::Wrapf(loaded.err, "service: reading {}: {}", "velko.json", loaded.err);
  // The launcher when it has a section, else the app.
  std::string target = loaded.cfg.Velko ? loaded.cfg.Velko->App : loaded.cfg.Mirevant.App;
  // A path that is not absolute lies under the root.
  if (target.empty() || target.front() != '/') {
    auto resolved = paths_.Resolve(target);
    if (!resolved) return resolved.error();
    target = *resolved;
  }
  platform::RunResult ran = opts_.Runner->Launch(ctx, "open", {target});
  if (!ran.Err) return {};
  return core::Wrapf(ran.Err, "service: open {}: {}: {}", target, ran.Err, core::TrimSpace(ran.Output));
}

}  // namespace velko::service
