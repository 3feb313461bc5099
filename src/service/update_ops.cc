// The update operations: the manifest of the service's channel, handed to
// the updater with the install root, the downloader and the runner.
#include "service/service.h"
#include "update/updater.h"

namespace velko::service {

namespace {

update::Updater updaterFor(const Service& s, const manifest::Manifest& m, int64_t runningPID) {
  update::Updater u;
  u.Root = s.paths().Root;
  u.Fetcher = s.fetcher();
  u.Runner = s.options().Runner;
  u.Manifest = m;
  u.RunningPID = runningPID;
  return u;
}

}  // namespace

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
  // An update that acts on a signed manifest never accepts an older one again.
  if (core::Error err = raiseSerial(accepted)) return {{}, err};
  return updaterFor(*this, parsed.manifest, runningPID).Apply(ctx, progress);
}

update::Outcome Service::CheckUpdateVelko(const core::Context& ctx) {
  manifest::Parsed parsed = fetchManifest(ctx);
  if (parsed.err) return {{}, parsed.err};
  return {update::CheckVelko(paths_.Root, parsed.manifest), {}};
}

update::Outcome Service::UpdateVelko(const core::Context& ctx, const download::Report& progress) {
  std::optional<manifest::Signed> accepted;
  manifest::Parsed parsed = fetchManifest(ctx, &accepted);
  if (parsed.err) return {{}, parsed.err};
  if (opts_.DryRun) return {update::CheckVelko(paths_.Root, parsed.manifest), {}};
  if (core::Error err = raiseSerial(accepted)) return {{}, err};
  // The launcher is never refused for a running process.
  return updaterFor(*this, parsed.manifest, 0).ApplyVelko(ctx, progress);
}

update::Outcome Service::Rollback(const core::Context& ctx, int64_t runningPID) {
  // A rollback needs no manifest: only the installed builds.
  return updaterFor(*this, manifest::Manifest{}, runningPID).Rollback(ctx);
}

}  // namespace velko::service
