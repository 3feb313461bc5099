// The installer run: every selected component, the private runtimes, the
// two apps, the updater copy and velko.json, with progress events.
#include "install/installer.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

#include "build_settings.h"
#include "config/store.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "download/archive.h"
#include "install/removals.h"
#include "manifest/versions.h"
#include "platform/files.h"
#include "update/records.h"
#include "update/runtimes.h"
#include "update/updater.h"

namespace velko::install {

namespace {

void send(const core::Context& ctx, EventStream* stream, Event ev) {
  // A send gives up once ctx has ended; the run stops at its next check.
  if (stream) (void)stream->Send(ctx, std::move(ev));
}

Event rowEvent(const std::string& id) {
  Event ev;
  ev.ID = id;
  ev.Label = id;
  return ev;
}

Event finished(const std::string& id, const std::string& label, int64_t done, int64_t total,
               const std::string& skipped = "") {
  return Event{id, label, done, total, true, skipped, {}};
}

bool runtimeRow(const plan::Row& row) { return row.Selected && update::isRuntime(row); }

}  // namespace

std::shared_ptr<update::Downloads> Installer::fetch() const {
  if (downloads) return downloads;
  return std::make_shared<update::FetcherDownloads>(Fetcher);
}

core::Error Installer::Run(const core::Context& ctx, EventStream* stream, const plan::Plan& plan) const {
  core::Error err = run(ctx, stream, plan);
  if (err && stream) {
    Event last;
    last.ID = "velko.json";
    last.Err = err;
    (void)stream->Send(ctx, std::move(last));
  }
  return err;
}

core::Error Installer::fetchRow(const core::Context& ctx, EventStream* stream, const plan::Row& row) const {
  auto dest = Paths.Resolve(row.Path);
  if (!dest) return dest.error();
  auto report = [&](const download::Progress& p) {
    Event ev = rowEvent(row.ID);
    ev.Done = p.Done;
    ev.Total = p.Total;
    send(ctx, stream, std::move(ev));
  };
  if (row.Path.ends_with("/")) return fetch()->Archive(ctx, row.ID, row.artifact(), *dest, report);
  return fetch()->File(ctx, row.ID, row.artifact(), *dest, row.Kind == "engine" ? 0700 : 0600, report);
}

core::Error Installer::placeUpdater(const core::Context& ctx, EventStream* stream,
                                     const manifest::Manifest& release) const {
  const std::shared_ptr<platform::Runner> tools = runner ? runner : std::make_shared<platform::ExecRunner>();
  // This program's copy goes in unless the release's build is already there
  // or the updater in place is newer: an older installer run over a newer
  // install must not take away the updater, and the keys it trusts, that
  // came since.
  const bool releaseInPlace = release.Updater && update::CheckUpdater(Paths.Root, release).Current;
  if (!releaseInPlace) {
    // A copy of this very program needs no asking.
    bool ownCopy = false;
    if (auto own = installerExecutable(Self)) {
      auto ours = core::FileSHA256(*own);
      auto placed = core::FileSHA256(Paths.Updater());
      ownCopy = ours && placed && core::SameSHA256(*ours, *placed);
    }
    const std::string installed =
        ownCopy ? std::string() : update::InstalledUpdaterVersion(ctx, Paths.Root, *tools, AnswerLimit);
    if (installed.empty() || manifest::CompareVersions(installed, build::kVersion) <= 0) {
      if (auto err = installUpdater(Paths.Root, Self)) return err;
    }
  }
  if (!release.Updater) {
    send(ctx, stream, finished("updater", "updater", 0, 0));
    return {};
  }
  // The release names the updater the apps should run: it takes the place
  // of whatever is there unless it is that very build, verified and tried
  // like an update's.
  update::Updater u;
  u.Root = Paths.Root;
  u.Fetcher = Fetcher;
  u.Runner = tools;
  u.Manifest = release;
  u.downloads = downloads;
  u.AnswerLimit = AnswerLimit;
  const int64_t size = release.Updater->Bytes;
  auto report = [&](const download::Progress& p) {
    send(ctx, stream, Event{"updater", "updater", p.Done, size, false, "", {}});
  };
  if (auto err = u.ApplyUpdater(ctx, report)) return err;
  send(ctx, stream, finished("updater", "updater", size, size));
  return {};
}

core::Error Installer::run(const core::Context& ctx, EventStream* stream, const plan::Plan& plan) const {
  if (auto err = plan.CanInstall()) return err;
  if (!DryRun) {
    if (auto err = platform::EnsureRoot(Paths.Root)) return err;
    for (const auto& dir : {Paths.SlotsDir(), Paths.LogsDir()}) {
      if (auto err = platform::EnsurePrivateDir(dir)) return err;
    }
  }

  // Components, in plan order.
  for (const auto& row : plan.Rows) {
    if (auto err = ctx.Err()) return err;
    if (!row.Selected) {
      send(ctx, stream, finished(row.ID, row.ID, 0, 0, "turned off"));
    } else if (row.Status == plan::StatusPresent) {
      send(ctx, stream, finished(row.ID, row.ID, row.Bytes, row.Bytes, "already installed"));
    } else if (DryRun) {
      send(ctx, stream, finished(row.ID, row.ID, 0, row.Bytes, "dry run"));
    } else if (update::isRuntime(row)) {
      // Built with the private runtimes below.
    } else {
      if (auto err = fetchRow(ctx, stream, row)) return err;
      send(ctx, stream, finished(row.ID, row.ID, row.Bytes, row.Bytes));
    }
  }

  // Private runtimes.
  update::Engines engines;
  if (!DryRun) {
    std::vector<manifest::Dependency> runtimes;
    for (const auto& row : plan.Rows) {
      if (!runtimeRow(row)) continue;
      runtimes.push_back(row);
      Event ev;
      ev.ID = row.ID;
      ev.Label = row.ID + ": preparing private runtime";
      send(ctx, stream, std::move(ev));
    }
    auto report = [&](const download::Progress& p) {
      Event ev = rowEvent(p.ID);
      ev.Done = p.Done;
      ev.Total = p.Total;
      send(ctx, stream, std::move(ev));
    };
    const update::Runtimes builder(Paths.Root, fetch(), runner ? runner : std::make_shared<platform::ExecRunner>());
    if (auto err = builder.Install(ctx, runtimes, report, engines)) return err;
    for (const auto& row : plan.Rows) {
      if (runtimeRow(row)) send(ctx, stream, finished(row.ID, row.ID, 0, 0));
    }
  }

  // The Mirevant app.
  const manifest::Artifact& app = plan.Manifest.App;
  std::string appPath = "mirevant/Mirevant.app";
  if (DryRun) {
    send(ctx, stream, finished("mirevant", "Mirevant", 0, app.Bytes, "dry run"));
  } else {
    auto report = [&](const download::Progress& p) {
      send(ctx, stream, Event{"mirevant", "Mirevant", p.Done, p.Total, false, "", {}});
    };
    // Unpacked beside the root's "mirevant" and swapped in whole once it is
    // known to hold an app: a bad archive, a failure or a kill leaves the
    // installed app as it was.
    const std::string staging = Paths.AppInstallStaging();
    if (auto err = fetch()->Archive(ctx, "mirevant", app, staging, report)) return err;
    platform::RemoveOnExit remover(staging);
    auto bundle = download::AppBundle(Paths.Root, staging);
    if (!bundle) return bundle.error();
    // A fresh install starts a new history: a build kept from before the
    // app was removed is not one to roll back to. With a move's journal
    // present the app is only half moved, and the kept build may be the one
    // its recovery needs.
    if (!platform::Exists(Paths.MirevantDir()) && !platform::Exists(Paths.AppJournal())) {
      if (auto err = platform::RemoveAll(Paths.AppPrevious())) return err;
    }
    if (auto err = replacePath(staging, Paths.MirevantDir())) return err;
    appPath = core::path::Join("mirevant", core::path::Base(*bundle));
    if (auto err = update::WriteRecord(Paths.Root, app.URL, app.SHA256, app.Bytes, plan.Manifest.Version)) {
      return err;
    }
    send(ctx, stream, finished("mirevant", "Mirevant", app.Bytes, app.Bytes));
  }

  // The launcher and the updater.
  const manifest::Artifact& velko = plan.Manifest.Velko;
  std::string launcher = core::path::Join(platform::ApplicationsDir(), platform::kLauncherBundle);
  if (DryRun) {
    send(ctx, stream, finished("velko", "Velko", 0, velko.Bytes, "dry run"));
    send(ctx, stream, finished("updater", "updater", 0, 0, "dry run"));
  } else {
    auto placed = installVelko(ctx, velko, stream);
    if (!placed) return placed.error();
    launcher = *placed;
    if (auto err = update::WriteVelkoRecord(Paths.Root, velko.URL, velko.SHA256, velko.Bytes,
                                            plan.Manifest.Version)) {
      return err;
    }
    send(ctx, stream, finished("velko", "Velko", velko.Bytes, velko.Bytes));
    if (auto err = placeUpdater(ctx, stream, plan.Manifest)) return err;
  }

  // The configuration, last.
  plan::Derived derived = plan.Config(appPath, launcher, Server, Offline);
  if (derived.err) return derived.err;
  config::Config cfg = std::move(derived.cfg);
  for (const auto& [name, entry] : engines) cfg.Engines[name] = entry;
  if (DryRun) {
    send(ctx, stream, finished("velko.json", "velko.json", 0, 0, "dry run"));
    return {};
  }
  const config::Store store(Paths.VelkoJSON());
  // A save killed before its rename left its temporary beside velko.json;
  // nothing else ever renames it.
  for (const std::string& leftover : platform::Temporaries(Paths.Root, config::kSaveTemporaries)) {
    (void)::unlink(leftover.c_str());
  }
  if (auto err = store.Save(store.Adopt(std::move(cfg)))) return err;
  if (auto err = platform::RemoveAll(Paths.PartialDir())) return err;
  send(ctx, stream, finished("velko.json", "velko.json", 0, 0));
  return {};
}

}  // namespace velko::install
