// The update operations: the manifest of the service's channel, handed to
// the updater with the install root, the downloader and the runner.
#include <sys/stat.h>

#include <cerrno>

#include "service/service.h"
#include "update/apply.h"
#include "update/updater.h"

namespace velko::service {

namespace {

update::Updater updaterFor(const Service& s, const manifest::Manifest& m, int64_t runningPID,
                           std::optional<update::RootRecovery> recovered) {
  update::Updater u;
  u.Root = s.paths().Root;
  u.Fetcher = s.fetcher();
  u.Runner = s.options().Runner;
  u.Manifest = m;
  u.RunningPID = runningPID;
  u.Recovery = std::move(recovered);
  return u;
}

}  // namespace

core::Result<update::RootRecovery> RecoverRoot(const core::Context& ctx, const Service& s, int64_t runningPID) {
  auto done = update::RecoverRoot(ctx, s.paths().Root, s.options().Runner, runningPID);
  if (done && s.options().OnNote) {
    for (const std::string& note : done->Notes) s.options().OnNote(note);
  }
  return done;
}

core::Result<platform::RootLock> LockRoot(const core::Context& ctx, const std::string& root,
                                          std::optional<std::chrono::milliseconds> wait,
                                          const std::function<void(int64_t pid)>& onWait, bool create) {
  struct stat st {};
  if (!create && ::lstat(root.c_str(), &st) != 0 && errno == ENOENT) return platform::RootLock();
  return platform::RootLock::Acquire(ctx, root, wait.value_or(platform::kRootLockWait), onWait);
}

core::Result<platform::RootLock> Service::lockRoot(const core::Context& ctx) const {
  return LockRoot(ctx, paths_.Root, opts_.LockWait, opts_.OnLockWait, false);
}

update::Outcome Service::CheckUpdate(const core::Context& ctx) {
  manifest::Parsed parsed = fetchManifest(ctx);
  if (parsed.err) return {{}, parsed.err};
  return {update::Check(paths_.Root, parsed.manifest), {}};
}

update::Outcome Service::Update(const core::Context& ctx, int64_t runningPID, const download::Report& progress) {
  std::optional<manifest::Signed> accepted;
  manifest::Parsed parsed = fetchManifest(ctx, &accepted);
  if (parsed.err) return {{}, parsed.err};
  if (opts_.DryRun) return {update::Check(paths_.Root, parsed.manifest), {}};
  // One run at a time changes the root; the lock holds until the end.
  // What an interrupted run left comes before anything else.
  auto lock = lockRoot(ctx);
  if (!lock) return {{}, lock.error()};
  auto recovered = RecoverRoot(ctx, *this, runningPID);
  if (!recovered) return {update::Check(paths_.Root, parsed.manifest), recovered.error()};
  // A root without Mirevant gets nothing written, the serial included.
  if (core::Error err = update::RefuseWithoutMirevant(paths_.Root)) {
    return {update::Check(paths_.Root, parsed.manifest), err};
  }
  // An update that acts on a signed manifest never accepts an older one again.
  if (core::Error err = raiseSerial(accepted)) return {{}, err};
  return updaterFor(*this, parsed.manifest, runningPID, *recovered).Apply(ctx, progress);
}

update::Outcome Service::CheckUpdateVelko(const core::Context& ctx) {
  manifest::Parsed parsed = fetchManifest(ctx);
  if (parsed.err) return {{}, parsed.err};
  update::UpdateStatus s = update::CheckVelko(paths_.Root, parsed.manifest);
  update::AddUpdaterState(s, paths_.Root, parsed.manifest);
  return {s, {}};
}

update::Outcome Service::UpdateVelko(const core::Context& ctx, const download::Report& progress) {
  std::optional<manifest::Signed> accepted;
  manifest::Parsed parsed = fetchManifest(ctx, &accepted);
  if (parsed.err) return {{}, parsed.err};
  if (opts_.DryRun) return {update::CheckVelko(paths_.Root, parsed.manifest), {}};
  auto lock = lockRoot(ctx);
  if (!lock) return {{}, lock.error()};
  auto recovered = RecoverRoot(ctx, *this, 0);
  if (!recovered) return {update::CheckVelko(paths_.Root, parsed.manifest), recovered.error()};
  if (core::Error err = raiseSerial(accepted)) return {{}, err};
  return updaterFor(*this, parsed.manifest, 0, *recovered).ApplyVelko(ctx, progress);
}

update::Outcome Service::Rollback(const core::Context& ctx, int64_t runningPID) {
  // A rollback needs no manifest: only the installed builds.
  auto lock = lockRoot(ctx);
  if (!lock) return {{}, lock.error()};
  auto recovered = RecoverRoot(ctx, *this, runningPID);
  if (!recovered) return {{}, recovered.error()};
  return updaterFor(*this, manifest::Manifest{}, runningPID, *recovered).Rollback(ctx);
}

}  // namespace velko::service
