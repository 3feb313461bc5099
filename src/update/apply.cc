// Mirevant's update: runtimes and speech model first, then the app archive,
// unpacked beside the installation, vouched for by Gatekeeper and the
// maker's signature, and swapped in with the old build kept as the previous
// one. Rollback swaps it back.
#include "update/apply.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "build_settings.h"
#include "config/store.h"
#include "core/paths.h"
#include "core/text.h"
#include "download/archive.h"
#include "platform/paths.h"
#include "update/files.h"
#include "update/records.h"
#include "update/updater.h"

namespace velko::update {

const core::Sentinel ErrRunning("update: Mirevant is running");
const core::Sentinel ErrNoPrevious("update: there is no previous build to roll back to");

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

core::Error renameError(const std::string& from, const std::string& to, int errnum) {
  return core::FromErrorCode("rename", from + " " + to, std::error_code(errnum, std::generic_category()));
}

core::Error systemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return renameError(from, to, errno);
  return {};
}

// Deletes a file on every way out of a scope.
struct removeOnExit {
  std::string path;
  ~removeOnExit() { (void)::unlink(path.c_str()); }
};

}  // namespace

std::string previousDir(const std::string& root) { return platform::Paths{root}.MirevantDir() + ".previous"; }

std::string replacedDir(const std::string& root) { return platform::Paths{root}.MirevantDir() + ".replaced"; }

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

std::string leadingPID(const std::string& output) {
  std::string_view s = core::TrimSpace(output);
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // A number must end at white space (or the end), not run into other text.
  if (n == 0 || (n < s.size() && s[n] != ' ' && s[n] != '\t' && s[n] != '\n' && s[n] != '\r')) return "";
  return std::string(s.substr(0, n));
}

core::Error Updater::refuseIfRunning(const core::Context& ctx, const UpdateStatus& status) const {
  if (RunningPID > 0 && processAlive(RunningPID)) {
    return core::Wrapf(ErrRunning, "{} (pid {})", ErrRunning, RunningPID);
  }
  if (status.State == kStateMissing || !Runner) return {};
  const platform::Paths paths{Root};
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (loaded.err) return {};
  auto bundle = paths.Resolve(loaded.cfg.Mirevant.App);
  if (!bundle) return {};
  // pgrep reads its argument as a regular expression: the path must match
  // itself only. Its exit status tells nothing (no match fails with no
  // output), and only a number counts as a process id, never an error text.
  platform::RunResult ran = Runner->Run(ctx, "pgrep", {"-f", literalPattern(*bundle)});
  const std::string pid = leadingPID(ran.Output);
  if (!pid.empty()) return core::Wrapf(ErrRunning, "{} (pid {})", ErrRunning, pid);
  return {};
}

core::Error Updater::assess(const core::Context& ctx, const std::string& bundle) const {
  if (!Runner) return core::Error("update: no command runner to assess the new build");
  platform::RunResult gate = Runner->Run(ctx, "spctl", {"--assess", "--type", "execute", bundle});
  if (gate.Err) {
    return core::Errorf("update: the new build is not accepted by Gatekeeper: {}", core::TrimSpace(gate.Output));
  }

  platform::RunResult sig = Runner->Run(ctx, "codesign", {"-dv", bundle});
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

Outcome Updater::Apply(const core::Context& ctx, const download::Report& report) const {
  const platform::Paths paths{Root};
  // 1. Nothing to do for a build that is up to date, whoever runs it.
  const UpdateStatus first = Check(Root, Manifest);
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };
  const auto rename = [this](const std::string& from, const std::string& to) {
    return renameHook ? renameHook(from, to) : systemRename(from, to);
  };

  // 2. Never under a running app.
  if (auto err = refuseIfRunning(ctx, first)) return fail(err);
  // 3-4. What the new build needs comes before the build itself.
  Engines engines;
  if (auto err = InstallRuntimes(ctx, report, engines)) return fail(err);
  auto speech = installSpeechModel(ctx, report);
  if (!speech) return fail(speech.error());

  // 5. The verified archive, gone again however this ends.
  const std::string archive = Fetcher.PartPath("mirevant-update") + ".verified";
  if (auto err = fetch()->File(ctx, "mirevant-update", Manifest.App, archive, 0600, report)) return fail(err);
  removeOnExit dropArchive{archive};

  // 6-9. Unpacked and assessed beside the installation.
  const std::string staging = core::path::Join(Root, ".mirevant.incoming");
  if (auto err = RemoveTree(staging)) return fail(err);
  if (auto err = platform::EnsurePrivateDir(staging)) return fail(err);
  auto failStaged = [&](core::Error err) {
    (void)RemoveTree(staging);
    return fail(std::move(err));
  };
  if (auto err = download::Extract(archive, staging, maxExtracted(Manifest.App.Bytes))) {
    return failStaged(core::Wrapf(err, "update: {}", err));
  }
  auto fresh = download::AppBundle(Root, staging);
  if (!fresh) return failStaged(fresh.error());
  if (auto err = assess(ctx, core::path::Join(Root, *fresh))) return failStaged(err);

  // 10-12. The swap: the old build becomes the previous one.
  const std::string app = paths.MirevantDir();
  const std::string previous = previousDir(Root);
  if (auto err = RemoveTree(previous)) return failStaged(err);
  const bool moved = exists(app);
  if (moved) {
    if (auto err = rename(app, previous)) return failStaged(err);
  }
  if (auto err = rename(staging, app)) {
    if (moved) (void)rename(previous, app);
    return failStaged(err);
  }

  // 13-15. Recorded, then checked again.
  auto placed = download::AppBundle(Root, app);
  if (!placed) return fail(placed.error());
  if (auto err = record(*placed, engines, *speech)) return fail(err);
  return {Check(Root, Manifest), {}};
}

Outcome Rollback(const std::string& root) {
  const std::string app = platform::Paths{root}.MirevantDir();
  const std::string previous = previousDir(root);
  const std::string replaced = replacedDir(root);
  if (!exists(previous)) {
    UpdateStatus s;
    s.App = "mirevant";
    s.State = kStateMissing;
    return {s, ErrNoPrevious};
  }
  (void)RemoveTree(replaced);
  const bool moved = exists(app);
  if (moved && ::rename(app.c_str(), replaced.c_str()) != 0) return {{}, renameError(app, replaced, errno)};
  if (::rename(previous.c_str(), app.c_str()) != 0) {
    core::Error err = renameError(previous, app, errno);
    if (moved) (void)::rename(replaced.c_str(), app.c_str());
    return {{}, err};
  }
  (void)RemoveTree(replaced);
  (void)::unlink(recordPath(root).c_str());
  return {Check(root, manifest::Manifest{}), {}};
}

}  // namespace velko::update
