#include "update/runtimes.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "config/store.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "platform/durable.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/within.h"
#include "update/records.h"

namespace velko::update {

namespace {

constexpr auto kPythonTimeLimit = std::chrono::minutes(20);
constexpr const char* kDictionaryFiles[] = {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"};
// In a runtime being built: the process group of the command that builds
// it, for the run after a killed one.
constexpr const char* kBuildGroup = platform::Paths::kRuntimeBuildGroup;

// A regular file with at least one execute bit, examined without following a link.
bool executableFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A build killed while its commands ran can leave their process group
// writing into the directory: the group it recorded is ended before the
// directory is removed and built again.
core::Error endLeftoverBuild(const std::string& dir) {
  auto held = platform::ReadSmallFile(core::path::Join(dir, kBuildGroup), 32);
  if (!held) return {};  // none recorded, or no record left to read
  int group = 0;
  const auto [end, ec] = std::from_chars(held->data(), held->data() + held->size(), group);
  if (ec != std::errc() || end != held->data() + held->size()) return {};
  if (auto err = platform::EndLeftoverGroup(group, dir)) {
    return core::Wrapf(err, "update: end the leftover build in {}: {}", dir, err);
  }
  return {};
}

}  // namespace

core::Error EndLeftoverBuilds(const std::string& root) {
  // A runtime lies at engines/<name>/<digest>, a Python one a level deeper
  // (runtimeDir); links are never followed on the way down.
  std::vector<std::pair<std::string, int>> dirs = {{platform::Paths{root}.EnginesDir(), 0}};
  while (!dirs.empty()) {
    auto [dir, depth] = std::move(dirs.back());
    dirs.pop_back();
    auto opened = platform::OpenDir::Open(dir);
    if (!opened) continue;
    auto names = opened->Names();
    if (!names) continue;
    for (const std::string& name : *names) {
      struct stat st {};
      if (!opened->Stat(name, st)) continue;
      if (name == kBuildGroup && S_ISREG(st.st_mode) && depth >= 2) {
        if (auto err = endLeftoverBuild(dir)) return err;
      } else if (S_ISDIR(st.st_mode) && depth < 3) {
        dirs.emplace_back(core::path::Join(dir, name), depth + 1);
      }
    }
  }
  return {};
}

Runtimes::Runtimes(std::string root, std::shared_ptr<Downloads> downloads, std::shared_ptr<platform::Runner> runner)
    : root_(std::move(root)), downloads_(std::move(downloads)), runner_(std::move(runner)) {}

bool isRuntime(const manifest::Dependency& dep) { return dep.InstallOnUpdate && !dep.IsManagedSpeech(); }

std::string pythonSettingsJSON(const manifest::PythonRuntime& p) { return manifest::EncodeCompact(p); }

core::Result<std::string> runtimeDir(const manifest::Dependency& dep) {
  std::string p = dep.Path;
  const bool directory = p.ends_with("/");
  if (directory) p.pop_back();
  std::vector<std::string> elems;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    elems.push_back(p.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  const bool valid = elems.size() >= 2 && elems[0] == "engines" && !elems[1].empty() && elems[1] != "." &&
                     elems[1] != ".." && elems[1].find('\\') == std::string::npos &&
                     elems[1].find('\0') == std::string::npos && dep.Port >= 1 && dep.Port <= 65535 &&
                     dep.Kind == "engine" && directory;
  if (!valid) return core::Failf("update: invalid managed runtime {}", dep.ID);
  if (!core::Sha256Digest::Parse(dep.SHA256)) {
    return core::Failf("update: invalid runtime digest {}", dep.ID);
  }
  std::string dir = core::path::Join("engines", elems[1], dep.SHA256);
  if (dep.Python) {
    core::Sha256 h;
    h.Update(pythonSettingsJSON(*dep.Python));
    dir = core::path::Join(dir, h.HexDigest());
  }
  return dir;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

namespace {

// env(1) reads any argument holding "=" before the program as one more
// assignment; a program path with "=" in it must be started another way.
bool envMisreads(const std::string& path) { return path.find('=') != std::string::npos; }

}  // namespace

std::string startScript(const std::string& dir, const std::string& project) {
  std::string s;
  s += "#!/bin/sh\n";
  s += "set -eu\n";
  s += "cd " + shellQuote(project) + "\n";
  s += "export HOME=" + shellQuote(core::path::Join(dir, ".home")) + "\n";
  s += "export USE_GPU=false ENABLE_WEB_PLAYER=false CORS_ENABLED=false HF_HUB_OFFLINE=1 PYTHONNOUSERSITE=1\n";
  s += "export ESPEAK_DATA_PATH=.venv/lib/python3.12/site-packages/espeakng_loader/espeak-ng-data\n";
  s += "export MODEL_DIR=\"$PWD/api/src/models\" VOICES_DIR=\"$PWD/api/src/voices/v1_0\"\n";
  if (envMisreads(project)) {
    // $PWD is the project directory: the shell drops the two variables
    // itself and runs the interpreter directly.
    s += "unset PYTHONPATH PYTHONHOME; exec \"$PWD/.venv/bin/python\" -m uvicorn api.src.main:app \"$@\"\n";
  } else {
    s += "exec /usr/bin/env -u PYTHONPATH -u PYTHONHOME \"$PWD/.venv/bin/python\" -m uvicorn api.src.main:app \"$@\"\n";
  }
  return s;
}

std::vector<std::string> uvCommand(const std::string& dir, const std::string& uv, const std::string& project,
                                   const std::vector<std::string>& cmd) {
  std::vector<std::string> args = {
      "-i",
      "PATH=/usr/bin:/bin",
      "CC=/usr/bin/false",
      "CXX=/usr/bin/false",
      "HOME=" + core::path::Join(dir, ".home"),
      "UV_PYTHON_INSTALL_DIR=" + core::path::Join(dir, ".python"),
      "UV_CACHE_DIR=" + core::path::Join(dir, ".cache"),
  };
  if (envMisreads(uv)) {
    // After the assignments, a shell (a path env cannot misread) runs the
    // tool, which it is handed as $0 with its arguments untouched.
    args.insert(args.end(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  }
  args.insert(args.end(), {
      uv,
      "--no-config",
      "--no-progress",
      "--directory",
      project,
  });
  args.insert(args.end(), cmd.begin(), cmd.end());
  return args;
}

core::Error Runtimes::Install(const core::Context& ctx, const std::vector<manifest::Dependency>& deps,
                              const download::Report& report, Engines& engines) const {
  // A killed build of any runtime, one no release names any more included,
  // may still be working under the engines.
  if (auto err = EndLeftoverBuilds(root_)) return err;
  for (const auto& dep : deps) {
    if (!isRuntime(dep)) continue;
    if (auto err = dep.ValidatePython()) return err;
    auto rel = runtimeDir(dep);
    if (!rel) return rel.error();
    const std::string dir = core::path::Join(root_, *rel);
    // A link on the way could carry the build anywhere; the parent is private.
    if (auto err = platform::RejectSymlinkComponents(dir)) return err;
    if (auto err = platform::EnsurePrivateDir(core::path::Dir(dir))) return err;
    // The executable the entry names must stay inside the runtime.
    const std::string binary = dep.Binary.empty() ? "run" : dep.Binary;
    if (binary.starts_with("/") || core::path::Clean(binary).starts_with("..")) {
      return core::Errorf("update: invalid runtime binary {}", dep.ID);
    }
    // Only a directory can be a runtime; a file in its place is refused as
    // it stands, before anything looks through it.
    if (struct stat st {}; ::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      return core::Errorf("update: unverified runtime destination already exists: {}", dir);
    }
    const std::string exe = core::path::Join(dir, binary);
    if (auto err = platform::RejectSymlinkComponents(exe)) return err;

    const std::string marker = core::path::Join(dir, platform::Paths::kRuntimeMarker);
    auto held = platform::ReadSmallFile(marker, 4096);
    if (!held || *held != dep.SHA256) {
      struct stat st {};
      if (::lstat(dir.c_str(), &st) == 0) {
        // A real directory without a matching marker is what an interrupted
        // build leaves: it is never reused, but built again from nothing.
        // Anything else at that path is not ours to remove.
        if (!S_ISDIR(st.st_mode)) return core::Errorf("update: unverified runtime destination already exists: {}", dir);
        if (auto err = endLeftoverBuild(dir)) return err;
        if (auto err = platform::RemoveAll(dir)) return err;
      } else if (errno != ENOENT) {
        return core::PathError("lstat", dir, errno);
      }
      // A directory being built goes unless the build completes.
      platform::RemoveOnExit guard(dir);
      if (auto err = downloads_->Archive(ctx, dep.ID + "-runtime", dep.artifact(), dir, report)) return err;
      // Opened before anything else writes under it, so that the flush
      // before the marker also reports a failed write-back of uv's files.
      auto flush = platform::TreeFlush::Begin(dir);
      if (!flush) return flush.error();
      if (dep.Python) {
        if (auto err = setupPython(ctx, dir, report, dep)) return err;
        if (auto err = platform::RemoveAll(core::path::Join(dir, kBuildGroup))) return err;
      }
      if (auto err = platform::RejectSymlinkComponents(exe)) return err;
      if (!executableFile(exe)) return core::Errorf("update: missing runtime executable {}", dep.ID);
      if (!runner_) return core::Error("update: runtime signature verifier unavailable");
      if (!dep.Python) {
        auto res = platform::RunWithin(*runner_, ctx, platform::kAnswerLimit, "codesign",
                                       {"--verify", "--deep", "--strict", exe});
        if (res.Err) return core::Wrapf(res.Err, "update: runtime signature {}: {}", dep.ID, res.Err);
      }
      // The marker says the runtime is whole: every file written into it
      // (by uv too) and every directory that received an entry (the
      // dictionary's, the models') is on disk before the marker is.
      if (auto err = flush->Finish()) return err;
      if (auto err = platform::RejectSymlinkComponents(marker)) return err;
      if (auto err = platform::WriteFileAtomic(marker, dep.SHA256, 0600)) return err;
      guard.Dismiss();
    }
    if (!executableFile(exe)) return core::Errorf("update: missing runtime executable {}", dep.ID);
    config::Engine entry;
    entry.Binary = core::path::Join(*rel, binary);
    entry.Port = dep.Port;
    entry.Installed = true;
    const size_t cut = rel->find('/', 8);  // after "engines/"
    engines[rel->substr(8, cut - 8)] = entry;
  }
  return {};
}

core::Error Runtimes::setupPython(const core::Context& parent, const std::string& dir,
                                 const download::Report& report, const manifest::Dependency& dep) const {
  auto [ctx, cancel] = core::WithTimeout(parent, kPythonTimeLimit);
  struct canceller {
    core::CancelFunc& f;
    ~canceller() { f(); }
  } stop{cancel};

  if (!runner_) return core::Error("update: Python runtime runner unavailable");
  const manifest::PythonRuntime& r = *dep.Python;
  const std::string project = core::path::Join(dir, r.Project);
  const std::string lock = core::path::Join(project, "uv.lock");
  const std::string venv = core::path::Join(project, ".venv");
  const std::string script = core::path::Join(dir, "run");
  for (const auto& p : {project, lock, venv, script}) {
    if (auto err = platform::RejectSymlinkComponents(p)) return err;
  }
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) return core::PathError("stat", lock, errno);

  const auto& downloads = downloads_;
  if (auto err = downloads->Archive(ctx, dep.ID + "-uv", r.UV, core::path::Join(dir, ".uv"), report)) return err;
  const std::string uv = core::path::Join(dir, ".uv", "uv-aarch64-apple-darwin", "uv");
  if (auto err = platform::RejectSymlinkComponents(uv)) return err;
  if (auto err = platform::EnsurePrivateDir(core::path::Join(dir, ".home"))) return err;
  const std::string wheel = core::path::Join(dir, kJapaneseWheel);
  if (auto err = downloads->File(ctx, dep.ID + "-japanese-wheel", r.JapaneseWheel, wheel, 0600, report)) {
    return err;
  }

  // uv's group is recorded for the run after a killed one. Without the
  // record (a failed write) the build still goes on: the parent-death
  // signal still ends uv itself.
  const std::string groupFile = core::path::Join(dir, kBuildGroup);
  const platform::Runner::Started record = [&groupFile](int group) {
    (void)platform::WriteFileAtomic(groupFile, std::to_string(group), 0600);
  };
  auto sync = runner_->RunTelling(ctx, "/usr/bin/env",
                          uvCommand(dir, uv, project,
                                    {"sync", "--frozen", "--extra", "cpu", "--managed-python", "--python", r.Version,
                                     "--no-install-package", "pyopenjtalk"}),
                          record);
  if (sync.Err) return core::Wrapf(sync.Err, "update: install upstream Python dependencies: {}", sync.Err);

  const std::string python = core::path::Join(venv, "bin", "python");
  char resolved[PATH_MAX];
  if (::realpath(python.c_str(), resolved) == nullptr) return core::PathError("lstat", python, errno);
  auto inside = core::path::Rel(dir, resolved);
  if (!inside || inside->starts_with("..")) {
    return core::Error("update: Python interpreter escaped its private runtime");
  }

  auto pip = runner_->RunTelling(ctx, "/usr/bin/env",
                         uvCommand(dir, uv, project,
                                   {"pip", "install", "--python", python, "--no-deps", "--no-index", "--no-build",
                                    wheel}),
                         record);
  if (pip.Err) return core::Wrapf(pip.Err, "update: install prebuilt Japanese dependency: {}", pip.Err);

  const std::string dictionary = core::path::Join(dir, ".dictionary");
  if (auto err = downloads->Archive(ctx, dep.ID + "-japanese-dictionary", r.JapaneseDictionary, dictionary,
                                    report)) {
    return err;
  }
  const std::string target = core::path::Join(venv, "lib", "python3.12", "site-packages", "unidic", "dicdir");
  if (auto err = platform::RejectSymlinkComponents(target)) return err;
  if (auto err = platform::EnsurePrivateDir(core::path::Dir(target))) return err;
  const std::string unidic = core::path::Join(dictionary, "unidic");
  for (const char* name : kDictionaryFiles) {
    const std::string f = core::path::Join(unidic, name);
    if (platform::RejectSymlinkComponents(f) || !regularFile(f)) {
      return core::Errorf("update: incomplete Japanese dictionary: {}", name);
    }
  }
  if (::rename(unidic.c_str(), target.c_str()) != 0) {
    auto err = platform::RenameError(unidic, target, errno);
    return core::Wrapf(err, "update: install Japanese dictionary: {}", err);
  }
  const std::string mecabrc = core::path::Join(target, "mecabrc");
  if (auto err = platform::RejectSymlinkComponents(mecabrc)) return err;
  if (auto err = platform::WriteFileAtomic(mecabrc, "# UniDic runtime configuration\n", 0600)) return err;

  const std::string models = core::path::Join(project, "api/src/models/v1_0");
  for (const auto& [name, art] : {std::pair<std::string, const manifest::Artifact*>{"kokoro-v1_0.pth", &r.Model},
                                  {"config.json", &r.ModelConfig}}) {
    if (auto err = downloads->File(ctx, dep.ID + "-" + name, *art, core::path::Join(models, name), 0600, report)) {
      return err;
    }
  }
  return platform::WriteFileAtomic(script, startScript(dir, project), 0700);
}

core::Result<std::string> Runtimes::InstallSpeechModel(const core::Context& ctx,
                                                       const std::vector<manifest::Dependency>& deps,
                                                       const download::Report& report) const {
  const platform::Paths paths{root_};
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (loaded.err) return core::Fail(loaded.err);
  if (loaded.cfg.Models.Speech.empty()) return std::string();
  for (const auto& dep : deps) {
    if (!dep.InstallOnUpdate || !dep.IsManagedSpeech()) continue;
    auto dest = paths.Resolve(dep.Path);
    if (!dest) return core::Fail(dest.error());
    if (auto err = platform::RejectSymlinkComponents(*dest)) return core::Fail(err);
    if (auto err = downloads_->File(ctx, dep.ID, dep.artifact(), *dest, 0600, report)) return core::Fail(err);
    return dep.Path;
  }
  return std::string();
}

}  // namespace velko::update
