// The updater's own update: the installed apps run velko/updater, a copy of
// the installer. When the manifest names an updater build, it is verified
// like every artifact, smoke-run with --version, and put in place by the
// journaled replacement, the old one kept as velko/updater.previous.
#include <fmt/format.h>

#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/files.h"
#include "update/records.h"
#include "update/replacement.h"
#include "update/updater.h"

namespace velko::update {

UpdaterState CheckUpdater(const std::string& root, const manifest::Manifest& m) {
  UpdaterState s;
  if (!m.Updater) return s;
  s.Available = m.Updater->Version;
  ReadResult rec = ReadRecordFile(platform::Paths{root}.UpdaterRecord());
  if (rec.ok) s.Installed = rec.Record.Version;
  s.Current = rec.ok && core::SameSHA256(rec.Record.SHA256, m.Updater->SHA256);
  return s;
}

void AddUpdaterState(UpdateStatus& s, const std::string& root, const manifest::Manifest& m) {
  const UpdaterState u = CheckUpdater(root, m);
  if (u.Current || s.State == kStateMissing) return;
  if (s.State == kStateUpToDate) {
    s.State = kStateUpdateAvailable;
    s.Message.clear();
  }
  const std::string note = fmt::format("the updater {} becomes {}", u.Installed.empty() ? "in place" : u.Installed,
                                       u.Available);
  s.Message = s.Message.empty() ? note : s.Message + "; " + note;
}

core::Error Updater::ApplyUpdater(const core::Context& ctx, const download::Report& report) const {
  if (!Manifest.Updater) return {};
  const manifest::UpdaterBuild& build = *Manifest.Updater;
  const Replacement updater(Item::Updater(Root), stepHook);
  const Item& item = updater.item();
  // A replacement an earlier run left half done is finished or undone first.
  if (auto done = updater.Recover(); !done) return done.error();
  if (CheckUpdater(Root, Manifest).Current && platform::Exists(item.Final)) return {};

  if (auto err = platform::EnsurePrivateDir(platform::Paths{Root}.VelkoDir())) return err;
  // Verified like every artifact, straight to its staging name.
  if (auto err = updater.ClearStaging()) return err;
  if (auto err = fetch()->File(ctx, "updater-update", build, item.Incoming, 0755, report)) return err;
  // It must run, and be the build the manifest names, before it replaces
  // the one that works.
  auto refuse = [&](core::Error err) {
    updater.DropStaging();
    return err;
  };
  if (!Runner) return refuse(core::Error("update: no command runner to try the new updater"));
  platform::RunResult ran = Runner->Run(ctx, item.Incoming, {"--version"});
  const std::string expected = fmt::format("velko-installer {} ", build.Version);
  if (ran.Err || !ran.Output.starts_with(expected)) {
    std::string said(core::TrimSpace(ran.Output));
    if (said.empty() && ran.Err) said = ran.Err.message();
    return refuse(core::Errorf("update: the new updater does not run as version {}: {}", build.Version, said));
  }

  Build next;
  next.Record = {build.URL, build.SHA256, build.Bytes, build.Version, ""};
  next.Before = ReadRecordFile(item.Record).Record.Version;
  return updater.Update(next);
}

}  // namespace velko::update
