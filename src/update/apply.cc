// Mirevant's update: runtimes and speech model first, then the app archive,
// unpacked beside the installation, vouched for by Gatekeeper and the
// maker's signature, and put in place by the journaled replacement with the
// old build kept as the previous one. Rollback brings that one back.
#include "update/apply.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "build_settings.h"
#include "config/store.h"
#include "core/paths.h"
#include "core/text.h"
#include "download/archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "platform/within.h"
#include "update/records.h"
#include "update/recovery.h"
#include "update/replacement.h"
#include "update/runtimes.h"
#include "update/updater.h"

namespace velko::update {

const core::Sentinel ErrRunning("update: Mirevant is running");
const core::Sentinel ErrNoPrevious("update: there is no previous build to roll back to");

int64_t maxExtracted(int64_t declared) { return download::ExtractLimit(declared); }

bool processAlive(int64_t pid) {
  // An id beyond pid_t would wrap into some other process's id.
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
  // Refused for lack of permission: the process is there, it is another user's.
  return errno == EPERM;
}

std::string literalPattern(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': case '.': case '[': case ']': case '(': case ')': case '*':
      case '+': case '?': case '{': case '}': case '|': case '^': case '$':
        out += '\\';
        break;
      default: break;
    }
    out += c;
  }
  return out;
}

std::string firstWord(const std::string& output) {
  std::string_view s = core::TrimSpace(output);
  return std::string(s.substr(0, s.find_first_of(" \t\n\r\v\f")));
}

core::Error RefuseIfMirevantRuns(const core::Context& ctx, const std::string& root, platform::Runner* runner,
                                 int64_t runningPID, std::chrono::milliseconds limit) {
  if (runningPID > 0 && processAlive(runningPID)) {
    return core::Wrapf(ErrRunning, "{} (pid {})", ErrRunning, runningPID);
  }
  if (!runner) return {};
  const platform::Paths paths{root};
  std::vector<std::string> bundles;
  if (auto rel = download::AppBundle(root, paths.MirevantDir())) bundles.push_back(core::path::Join(root, *rel));
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (!loaded.err) {
    if (auto named = paths.Resolve(loaded.cfg.Mirevant.App)) {
      if (platform::Exists(*named) && std::find(bundles.begin(), bundles.end(), *named) == bundles.end()) {
        bundles.push_back(*named);
      }
    }
  }
  for (const std::string& bundle : bundles) {
    if (auto err = RefuseIfRuns(ctx, runner, bundle, ErrRunning.message(), limit)) return err;
  }
  return {};
}

core::Error RefuseIfRuns(const core::Context& ctx, platform::Runner* runner, const std::string& bundle,
                         const std::string& what, std::chrono::milliseconds limit) {
  if (!runner) return {};
  // pgrep reads its argument as a regular expression: the path must match
  // itself only. Its exit status tells nothing (no match fails with no
  // output); any output at all refuses, since a pgrep that complains could
  // not tell that the app is not running.
  platform::RunResult ran = platform::RunWithin(*runner, ctx, limit, "pgrep", {"-f", literalPattern(bundle)});
  const std::string pid = firstWord(ran.Output);
  if (!pid.empty()) return core::Wrapf(ErrRunning, "{} (pid {})", what, pid);
  // A search that never ended cannot tell that nothing runs there.
  if (core::Is(ran.Err, platform::ErrNoAnswer)) return core::Wrapf(ran.Err, "update: {}", ran.Err);
  return {};
}

core::Error RefuseWithoutMirevant(const std::string& root) {
  const platform::Paths paths{root};
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (!loaded.err && paths.Resolve(loaded.cfg.Mirevant.App)) return {};
  return core::Error("update: " + Check(root, manifest::Manifest{}).Message);
}

core::Error Updater::refuseIfRunning(const core::Context& ctx) const {
  return RefuseIfMirevantRuns(ctx, Root, Runner.get(), RunningPID, AnswerLimit);
}

core::Error Updater::refuseIfRuns(const core::Context& ctx, const std::string& bundle,
                                  const std::string& what) const {
  return RefuseIfRuns(ctx, Runner.get(), bundle, what, AnswerLimit);
}

core::Result<RootRecovery> Updater::recover(const core::Context& ctx) const {
  if (Recovery) return *Recovery;
  return RecoverRoot(ctx, Root, Runner, RunningPID);
}

core::Error Updater::assess(const core::Context& ctx, const std::string& bundle) const {
  if (!Runner) return core::Error("update: no command runner to assess the new build");
  platform::RunResult gate =
      platform::RunWithin(*Runner, ctx, AnswerLimit, "spctl", {"--assess", "--type", "execute", bundle});
  if (core::Is(gate.Err, platform::ErrNoAnswer)) return core::Wrapf(gate.Err, "update: {}", gate.Err);
  if (gate.Err) {
    return core::Errorf("update: the new build is not accepted by Gatekeeper: {}", core::TrimSpace(gate.Output));
  }

  platform::RunResult sig = platform::RunWithin(*Runner, ctx, AnswerLimit, "codesign", {"-dv", bundle});
  if (core::Is(sig.Err, platform::ErrNoAnswer)) return core::Wrapf(sig.Err, "update: {}", sig.Err);
  constexpr std::string_view kKey = "TeamIdentifier=";
  std::string team = "none";
  size_t start = 0;
  while (start <= sig.Output.size()) {
    size_t end = sig.Output.find('\n', start);
    if (end == std::string::npos) end = sig.Output.size();
    std::string_view line = core::TrimSpace(std::string_view(sig.Output).substr(start, end - start));
    if (line.starts_with(kKey)) team = std::string(line.substr(kKey.size()));
    start = end + 1;
  }
  if (team == build::kTeamID) return {};
  return core::Errorf("update: the new build is not signed by Velko (team {})", team);
}

std::string bundleVersion(const std::string& root, const std::string& dir) {
  // The record the build was installed with, kept inside its directory.
  auto rec = ReadRecordFile(core::path::Join(dir, core::path::Base(platform::Paths{root}.AppRecord())));
  if (rec.ok && !rec.Record.Version.empty()) return rec.Record.Version;
  auto rel = download::AppBundle(root, dir);
  if (!rel) return "";
  auto info = platform::ReadSmallFile(core::path::Join(root, *rel, "Contents", "Info.plist"), 1 << 20);
  if (!info) return "";
  constexpr std::string_view kKey = "<key>CFBundleShortVersionString</key>";
  const size_t at = info->find(kKey);
  if (at == std::string::npos) return "";
  const size_t open = info->find("<string>", at + kKey.size());
  const size_t close = open == std::string::npos ? open : info->find("</string>", open);
  if (close == std::string::npos) return "";
  return std::string(core::TrimSpace(info->substr(open + 8, close - open - 8)));
}

core::Error wholeBundle(const std::string& root, const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return core::PathError("lstat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return core::Errorf("{} is not a directory", dir);
  auto rel = download::AppBundle(root, dir);
  if (!rel) return rel.error();
  const std::string bundle = core::path::Join(root, *rel);
  const std::string plist = core::path::Join(bundle, "Contents", "Info.plist");
  auto info = platform::ReadSmallFile(plist, 1 << 20);
  if (!info) return core::Errorf("{} has no Contents/Info.plist", bundle);
  // The executable the property list names, when it is written as XML;
  // otherwise any executable file in Contents/MacOS.
  const std::string macos = core::path::Join(bundle, "Contents", "MacOS");
  std::string name;
  constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  if (size_t at = info->find(kKey); at != std::string::npos) {
    const size_t open = info->find("<string>", at + kKey.size());
    const size_t close = open == std::string::npos ? open : info->find("</string>", open);
    if (close != std::string::npos) name = std::string(core::TrimSpace(info->substr(open + 8, close - open - 8)));
  }
  const auto executable = [](const std::string& path) {
    struct stat f {};
    return ::lstat(path.c_str(), &f) == 0 && S_ISREG(f.st_mode) && (f.st_mode & 0111) != 0;
  };
  if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..") {
    if (executable(core::path::Join(macos, name))) return {};
    return core::Errorf("{} has no executable Contents/MacOS/{}", bundle, name);
  }
  if (auto names = platform::ListDir(macos, platform::AtLink::Follow)) {
    for (const std::string& n : *names) {
      if (executable(core::path::Join(macos, n))) return {};
    }
  }
  return core::Errorf("{} has no executable in Contents/MacOS", bundle);
}

std::shared_ptr<Downloads> Updater::fetch() const {
  if (downloads) return downloads;
  return std::make_shared<FetcherDownloads>(Fetcher);
}

core::Error Updater::stageArchive(const core::Context& ctx, const Replacement& r, const std::string& id,
                                  const manifest::Artifact& art, const download::Report& report) const {
  // The verified archive is gone again however this ends.
  const std::string archive = platform::Paths::Verified(Fetcher.PartPath(id));
  if (auto err = fetch()->File(ctx, id, art, archive, 0600, report)) return err;
  platform::RemoveOnExit dropArchive(archive);
  if (auto err = r.ClearStaging()) return err;
  if (auto err = platform::EnsurePrivateDir(r.item().Staging)) return err;
  if (auto err = download::Extract(archive, r.item().Staging, maxExtracted(art.Bytes))) {
    r.DropStaging();
    return core::Wrapf(err, "update: {}", err);
  }
  return {};
}

Outcome Updater::Apply(const core::Context& ctx, const download::Report& report) const {
  const Replacement app(Item::App(Root), stepHook);
  // What earlier runs left is finished first; an app that runs is never
  // moved by that.
  if (auto recovered = recover(ctx); !recovered) return {Check(Root, Manifest), recovered.error()};
  // Nothing to do for a build that is up to date, whoever runs it.
  UpdateStatus first = Check(Root, Manifest);
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };
  if (auto err = RefuseWithoutMirevant(Root)) return fail(err);

  if (auto err = refuseIfRunning(ctx)) return fail(err);
  // Anything else an earlier run left half done is finished or undone, and
  // the update starts from the build that stays: the journal must name the
  // version velko.json names for it.
  auto recovered = app.Recover();
  if (!recovered) return fail(recovered.error());
  if (*recovered != Recovered::Nothing) {
    first = Check(Root, Manifest);
    if (first.State == kStateUpToDate) return {first, {}};
  }

  // What the new build needs comes before the build itself.
  const Runtimes runtimes(Root, fetch(), Runner);
  Engines engines;
  if (auto err = runtimes.Install(ctx, Manifest.Dependencies, report, engines)) return fail(err);
  auto speech = runtimes.InstallSpeechModel(ctx, Manifest.Dependencies, report);
  if (!speech) return fail(speech.error());

  // Unpacked and assessed beside the installation, before anything moves.
  if (auto err = stageArchive(ctx, app, kAppUpdateDownload, Manifest.App, report)) return fail(err);
  auto fresh = download::AppBundle(Root, app.item().Staging);
  core::Error bad = fresh ? assess(ctx, core::path::Join(Root, *fresh)) : fresh.error();
  if (bad) {
    app.DropStaging();
    return fail(bad);
  }

  Build build;
  build.Record = {Manifest.App.URL, Manifest.App.SHA256, Manifest.App.Bytes, Manifest.Version, ""};
  build.Before = first.InstalledVersion;
  build.NeedsConfig = true;
  // velko.json names the bundle where it now stands, and what it needs.
  build.Configure = [&](config::Config& c) -> core::Error {
    auto placed = download::AppBundle(Root, app.item().Final);
    if (!placed) return placed.error();
    c.Mirevant.App = *placed;
    if (!speech->empty()) c.Models.Speech = *speech;
    for (const auto& entry : engines) c.Engines[entry.first] = entry.second;
    return {};
  };
  if (auto err = app.Update(build)) return fail(err);
  return {Check(Root, Manifest), {}};
}

Outcome Updater::Rollback(const core::Context& ctx) const {
  const Replacement app(Item::App(Root), stepHook);
  const Item& item = app.item();
  const auto missing = [](core::Error err) {
    UpdateStatus s;
    s.App = "mirevant";
    s.State = kStateMissing;
    return Outcome{s, std::move(err)};
  };
  auto prior = recover(ctx);
  if (!prior) return {{}, prior.error()};
  // Never under a running app.
  UpdateStatus current = Check(Root, manifest::Manifest{});
  if (auto err = refuseIfRunning(ctx)) return {current, err};
  auto recovered = app.Recover();
  if (!recovered) return {{}, recovered.error()};
  // A rollback that an earlier run exchanged but could not report is done now.
  if (*recovered == Recovered::FinishedRollback || prior->App == Recovered::FinishedRollback) {
    return {Check(Root, manifest::Manifest{}), {}};
  }
  if (*recovered != Recovered::Nothing) current = Check(Root, manifest::Manifest{});

  // Only a whole build is put back; a damaged one stays where it is.
  if (!platform::Exists(item.Previous)) return missing(ErrNoPrevious);
  if (auto err = wholeBundle(Root, item.Previous)) {
    return missing(core::Wrapf(ErrNoPrevious, "{}: {}", ErrNoPrevious, err));
  }
  // velko.json names the restored build once it is in place, as after an
  // install of that version.
  const std::string restored = bundleVersion(Root, item.Previous);
  if (auto err = app.Rollback(restored, current.InstalledVersion)) return {{}, err};
  return {Check(Root, manifest::Manifest{}), {}};
}

}  // namespace velko::update
