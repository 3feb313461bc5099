// Mirevant's update: runtimes and speech model first, then the app archive,
// unpacked beside the installation, vouched for by Gatekeeper and the
// maker's signature, and swapped in with the old build kept as the previous
// one. Rollback swaps it back.
#include "update/apply.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <functional>
#include <limits>
#include <vector>

#include "build_settings.h"
#include "config/store.h"
#include "core/paths.h"
#include "core/text.h"
#include "download/archive.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "update/records.h"
#include "update/swap.h"
#include "update/updater.h"

namespace velko::update {

const core::Sentinel ErrRunning("update: Mirevant is running");
const core::Sentinel ErrNoPrevious("update: there is no previous build to roll back to");

namespace {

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

std::string firstWord(const std::string& output) {
  std::string_view s = core::TrimSpace(output);
  return std::string(s.substr(0, s.find_first_of(" \t\n\r\v\f")));
}

core::Error Updater::refuseIfRunning(const core::Context& ctx) const {
  if (RunningPID > 0 && processAlive(RunningPID)) {
    return core::Wrapf(ErrRunning, "{} (pid {})", ErrRunning, RunningPID);
  }
  if (!Runner) return {};
  // The bundle is found from the root itself: a damaged velko.json must not
  // turn the check off. Where velko.json names another place, that one is
  // asked about too.
  const platform::Paths paths{Root};
  std::vector<std::string> bundles;
  if (auto rel = download::AppBundle(Root, paths.MirevantDir())) bundles.push_back(core::path::Join(Root, *rel));
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (!loaded.err) {
    if (auto named = paths.Resolve(loaded.cfg.Mirevant.App)) {
      if (platform::Exists(*named) && std::find(bundles.begin(), bundles.end(), *named) == bundles.end()) {
        bundles.push_back(*named);
      }
    }
  }
  for (const std::string& bundle : bundles) {
    if (auto err = refuseIfRuns(ctx, bundle, ErrRunning.message())) return err;
  }
  return {};
}

core::Error Updater::refuseIfRuns(const core::Context& ctx, const std::string& bundle,
                                  const std::string& what) const {
  if (!Runner) return {};
  // pgrep reads its argument as a regular expression: the path must match
  // itself only. Its exit status tells nothing (no match fails with no
  // output); any output at all refuses, since a pgrep that complains could
  // not tell that the app is not running.
  platform::RunResult ran = Runner->Run(ctx, "pgrep", {"-f", literalPattern(bundle)});
  const std::string pid = firstWord(ran.Output);
  if (!pid.empty()) return core::Wrapf(ErrRunning, "{} (pid {})", what, pid);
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

Move appMove(const std::string& root) {
  const platform::Paths paths{root};
  Move m;
  m.Journal = core::path::Join(root, ".mirevant.swap");
  m.Incoming = core::path::Join(root, ".mirevant.incoming");
  m.Final = paths.MirevantDir();
  m.Previous = previousDir(root);
  m.Record = recordPath(root);
  m.Replaced = replacedDir(root);
  m.RecordedDigest = [root] { return ReadRecord(root).Record.SHA256; };
  m.NameVersion = [root](const std::string& version) {
    return nameConfigVersion(root, version, [](config::Config& c) { return &c.Mirevant.Version; });
  };
  return m;
}

core::Error nameConfigVersion(const std::string& root, const std::string& version,
                              const std::function<std::string*(config::Config&)>& field) {
  if (version.empty()) return {};
  const config::Store store(platform::Paths{root}.VelkoJSON());
  config::Loaded loaded = store.Load();
  // A velko.json that does not load is not made up here: the check reports it.
  if (loaded.err) return {};
  std::string* at = field(loaded.cfg);
  if (!at || *at == version) return {};
  *at = version;
  return store.Save(loaded.cfg);
}

std::string bundleVersion(const std::string& root, const std::string& dir) {
  // The record the build was installed with, kept inside its directory.
  auto rec = ReadRecordFile(core::path::Join(dir, core::path::Base(recordPath(root))));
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
  if (DIR* d = ::opendir(macos.c_str())) {
    bool found = false;
    while (struct dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != ".." && executable(core::path::Join(macos, std::string(n)))) found = true;
    }
    ::closedir(d);
    if (found) return {};
  }
  return core::Errorf("{} has no executable in Contents/MacOS", bundle);
}

core::Error Updater::step(std::string_view name) const { return stepHook ? stepHook(name) : core::Error{}; }

core::Error Updater::movedStep(std::string_view name) const {
  core::Error err = step(name);
  if (!err) return {};
  return core::Wrapf(platform::ErrMovedNotFlushed, "{} ({})", err, platform::ErrMovedNotFlushed);
}

Outcome Updater::Apply(const core::Context& ctx, const download::Report& report) const {
  const platform::Paths paths{Root};
  // An update that was recorded but stopped before it kept the old build is
  // finished first; that never touches the installed build.
  const Move move = appMove(Root);
  if (auto err = FinishRecorded(move)) return {Check(Root, Manifest), err};
  // 1. Nothing to do for a build that is up to date, whoever runs it.
  const UpdateStatus first = Check(Root, Manifest);
  if (first.State == kStateUpToDate) return {first, {}};
  auto fail = [&first](core::Error err) { return Outcome{first, std::move(err)}; };

  // 2. Never under a running app.
  if (auto err = refuseIfRunning(ctx)) return fail(err);
  // Any other move an earlier run left half done is finished or undone.
  if (auto done = RecoverMove(move); !done) return fail(done.error());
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
  const std::string staging = move.Incoming;
  if (auto err = platform::RemoveAll(staging)) return fail(err);
  if (auto err = platform::EnsurePrivateDir(staging)) return fail(err);
  auto failStaged = [&](core::Error err) {
    // Once a move happened the staging name may hold the old build: the
    // journal tells the next run what to do with it.
    if (!core::Is(err, platform::ErrMovedNotFlushed)) (void)platform::RemoveAll(staging);
    return fail(std::move(err));
  };
  if (auto err = download::Extract(archive, staging, maxExtracted(Manifest.App.Bytes))) {
    return failStaged(core::Wrapf(err, "update: {}", err));
  }
  auto fresh = download::AppBundle(Root, staging);
  if (!fresh) return failStaged(fresh.error());
  if (auto err = assess(ctx, core::path::Join(Root, *fresh))) return failStaged(err);

  // 10-12. The swap, in one step: "mirevant" names the old build or the new
  // one at every instant. The old build waits under the staging name until
  // the new one is recorded, and only then becomes the previous build, so
  // that neither a failure nor a kill on the way loses it.
  const std::string app = paths.MirevantDir();
  const bool swapped = platform::Exists(app);
  if (auto err = swapIn(move, swapped, Manifest.App.SHA256, Manifest.Version, first.InstalledVersion)) {
    return failStaged(err);
  }

  // 13-14. Recorded. A failure puts the old build back in one step, and
  // velko.json as it was: the update happened whole or not at all.
  const std::vector<SavedFile> saved = {SavedFile::Of(paths.VelkoJSON())};
  auto undo = [&](core::Error err) {
    if (swapped) swapBack(move, staging, saved);
    return fail(std::move(err));
  };
  auto placed = download::AppBundle(Root, app);
  if (!placed) return undo(placed.error());
  if (auto err = step("record")) return undo(err);
  if (auto err = record(*placed, engines, *speech)) return undo(err);

  // The old build becomes the previous one. Should that fail, the journal
  // lets the next run finish it: the record names the new build, so the
  // update itself is done.
  if (swapped && !step("previous")) (void)FinishUpdate(move);
  // 15. Checked again.
  return {Check(Root, Manifest), {}};
}

SavedFile SavedFile::Of(const std::string& path) {
  SavedFile f{path, std::nullopt};
  if (auto bytes = platform::ReadSmallFile(path, 16 << 20)) f.bytes = std::move(*bytes);
  return f;
}

core::Error Updater::swapIn(const Move& m, bool swapped, const std::string& digest, const std::string& next,
                            const std::string& before) const {
  if (!swapped) {
    if (auto err = step("rename")) return err;
    return platform::Rename(m.Incoming, m.Final);
  }
  if (auto err = step("journal")) return err;
  if (auto err = BeginMove(m, kMoveUpdate, m.Incoming, digest, next, before)) return err;
  core::Error err = step("exchange");
  if (!err) err = ExchangeMove(m);
  if (!err) err = movedStep("exchanged");
  // A move that happened keeps its journal: the next run finishes or undoes it.
  if (err && !core::Is(err, platform::ErrMovedNotFlushed)) (void)EndMove(m);
  return err;
}

void Updater::swapBack(const Move& m, const std::string& staging, const std::vector<SavedFile>& saved) const {
  // Should the exchange back fail with nothing moved, the journal lets the
  // next run do it. Once it moved, the saved files must follow the old
  // build even when the flush after it failed.
  if (auto err = ExchangeMove(m); err && !core::Is(err, platform::ErrMovedNotFlushed)) return;
  (void)platform::RemoveAll(staging);
  (void)EndMove(m);
  for (const SavedFile& f : saved) {
    if (!f.bytes) continue;
    auto now = platform::ReadSmallFile(f.path, 16 << 20);
    if (!now || *now != *f.bytes) (void)platform::WriteFileAtomic(f.path, *f.bytes, 0600);
  }
}

Outcome Updater::Rollback(const core::Context& ctx) const {
  const Move move = appMove(Root);
  const auto missing = [](core::Error err) {
    UpdateStatus s;
    s.App = "mirevant";
    s.State = kStateMissing;
    return Outcome{s, std::move(err)};
  };
  // Never under a running app.
  const UpdateStatus current = Check(Root, manifest::Manifest{});
  if (auto err = refuseIfRunning(ctx)) return {current, err};
  auto recovered = RecoverMove(move);
  if (!recovered) return {{}, recovered.error()};
  // A rollback that an earlier run exchanged but could not report is done now.
  if (*recovered == Recovered::FinishedRollback) return {Check(Root, manifest::Manifest{}), {}};

  // 1. Only a whole build is put back; a damaged one stays where it is.
  if (!platform::Exists(move.Previous)) return missing(ErrNoPrevious);
  if (auto err = wholeBundle(Root, move.Previous)) {
    return missing(core::Wrapf(ErrNoPrevious, "{}: {}", ErrNoPrevious, err));
  }
  // velko.json names the restored build once it is in place, as after an
  // install of that version.
  const std::string restored = bundleVersion(Root, move.Previous);
  // 2-4. One exchange puts the previous build in place; with no build
  // installed a rename does.
  if (platform::Exists(move.Final)) {
    if (auto err = step("journal")) return {{}, err};
    if (auto err = BeginMove(move, kMoveRollback, move.Previous, "", restored, current.InstalledVersion)) return {{}, err};
    core::Error err = step("exchange");
    if (!err) err = platform::Exchange(move.Previous, move.Final);
    if (!err) err = movedStep("exchanged");
    if (err) {
      // Once the exchange happened, the journal stays: the next run finishes it.
      if (!core::Is(err, platform::ErrMovedNotFlushed)) (void)EndMove(move);
      return {{}, err};
    }
    if (auto err = move.NameVersion(restored)) return {{}, err};
    // 5. The build rolled back from goes, and with it the record.
    if (!step("previous")) (void)FinishRollback(move);
  } else {
    core::Error err = step("rename");
    if (!err) err = platform::Rename(move.Previous, move.Final);
    if (err) return {{}, err};
    (void)::unlink(move.Record.c_str());
    if (auto err = move.NameVersion(restored)) return {{}, err};
  }
  // 6. The restored build as it stands.
  return {Check(Root, manifest::Manifest{}), {}};
}

}  // namespace velko::update
