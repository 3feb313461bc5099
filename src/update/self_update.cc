// The updater's own update: the installed apps run velko/updater, a copy of
// the installer. When the manifest names an updater build, it is verified
// like every artifact, smoke-run with --version, and swapped in one
// journaled step, the old one kept as velko/updater.previous. The running
// process may be that very file: it keeps the inode it started from.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "update/apply.h"
#include "update/records.h"
#include "update/swap.h"
#include "update/updater.h"

namespace velko::update {

std::string updaterPath(const std::string& root) {
  return core::path::Join(platform::Paths{root}.VelkoDir(), "updater");
}

std::string updaterRecordPath(const std::string& root) {
  return core::path::Join(platform::Paths{root}.VelkoDir(), ".installed-updater.json");
}

namespace {

Move updaterMove(const std::string& root) {
  const std::string dir = platform::Paths{root}.VelkoDir();
  Move m;
  m.Journal = core::path::Join(dir, ".updater.swap");
  m.Incoming = core::path::Join(dir, ".updater.incoming");
  m.Final = updaterPath(root);
  m.Previous = core::path::Join(dir, "updater.previous");
  // The record lives beside the file: an undone update must not leave it
  // naming the new build.
  m.Stale = updaterRecordPath(root);
  m.RecordedDigest = [root] { return ReadRecordFile(updaterRecordPath(root)).Record.SHA256; };
  return m;
}

}  // namespace

UpdaterState CheckUpdater(const std::string& root, const manifest::Manifest& m) {
  UpdaterState s;
  if (!m.Updater) return s;
  s.Available = m.Updater->Version;
  ReadResult rec = ReadRecordFile(updaterRecordPath(root));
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
  const Move move = updaterMove(Root);
  // A move an earlier run left half done is finished or undone first.
  if (auto done = RecoverMove(move); !done) return done.error();
  if (CheckUpdater(Root, Manifest).Current && platform::Exists(move.Final)) return {};

  if (auto err = platform::EnsurePrivateDir(platform::Paths{Root}.VelkoDir())) return err;
  // Verified like every artifact, straight to its staging name.
  if (auto err = platform::RemoveAll(move.Incoming)) return err;
  if (auto err = fetch()->File(ctx, "updater-update", build, move.Incoming, 0755, report)) return err;
  auto failStaged = [&](core::Error err) {
    if (!core::Is(err, platform::ErrMovedNotFlushed)) (void)platform::RemoveAll(move.Incoming);
    return err;
  };
  // It must run, and be the build the manifest names, before it replaces
  // the one that works.
  if (!Runner) return failStaged(core::Error("update: no command runner to try the new updater"));
  platform::RunResult ran = Runner->Run(ctx, move.Incoming, {"--version"});
  const std::string expected = fmt::format("velko-installer {} ", build.Version);
  if (ran.Err || !ran.Output.starts_with(expected)) {
    std::string said(core::TrimSpace(ran.Output));
    if (said.empty() && ran.Err) said = ran.Err.message();
    return failStaged(core::Errorf("update: the new updater does not run as version {}: {}", build.Version, said));
  }

  const bool swapped = platform::Exists(move.Final);
  const std::string before = ReadRecordFile(updaterRecordPath(Root)).Record.Version;
  if (auto err = swapIn(move, swapped, build.SHA256, build.Version, before)) return failStaged(err);
  Record rec{build.URL, build.SHA256, build.Bytes, build.Version, rfc3339(std::time(nullptr))};
  if (auto err = platform::WriteFileAtomic(updaterRecordPath(Root), encodeRecord(rec), 0600)) {
    if (swapped) swapBack(move, move.Incoming, {});
    return err;
  }
  // Should keeping the old one fail, the journal lets the next run do it.
  if (swapped && !step("updater previous")) (void)FinishUpdate(move);
  return {};
}

}  // namespace velko::update
