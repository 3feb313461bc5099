#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <cstdio>
#include <map>
#include <mutex>

#include "core/paths.h"
#include "core/sha256.h"
#include "download/archive.h"
#include "net/client.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_runner.h"
#include "testkit/http_server.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"
#include "update/runtimes.h"

namespace velko::update {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;


// Uses lstat, so a link reports its own mode and not its target's. Nothing at the path gives 0.
// Callers mask with 07777 to compare only the permission bits, e.g. 0100600 & 07777 == 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// A stand-in for the uv tool: checks the arguments it is given the way the
// installer must give them, makes the project's environment on "sync" and
// records the wheel on "pip install". venvPython is what .venv/bin/python
// becomes: "file" for an interpreter inside the runtime, otherwise the
// target of a link.
std::string uvScript(const std::string& venvPython = "file") {
  // With "file" the venv interpreter is a small script inside the project. Any other value makes
  // it a symlink, e.g. "/bin/sh" or a relative path that climbs out, which the installer must
  // notice.
  std::string make = venvPython == "file"
                         ? "printf '#!/bin/sh\\n' > \"$P/.venv/bin/python\"; chmod 755 \"$P/.venv/bin/python\""
                         : "ln -s '" + venvPython + "' \"$P/.venv/bin/python\"";
  // The script exits 2 on any argument or environment mismatch, so the installer sees a failed
  // command. After `P=$4; shift 4`, `$1` is the subcommand. For sync, `$7` is the Python version,
  // e.g. 3.12.4, and it is written to `$UV_PYTHON_INSTALL_DIR/version`. For pip, `$8` is the wheel
  // path and must exist. Each call's arguments are appended, bracketed one by one, to
  // `$HOME/uv-calls`.
  return "#!/bin/sh\n"
         "set -eu\n"
         "fail() { echo \"uv stand-in: unexpected arguments: $*\" >&2; exit 2; }\n"
         "[ \"$#\" -ge 5 ] && [ \"$1\" = --no-config ] && [ \"$2\" = --no-progress ] && [ \"$3\" = --directory ] || fail \"$@\"\n"
         "[ \"$PATH\" = /usr/bin:/bin ] && [ \"$CC\" = /usr/bin/false ] || { echo 'uv stand-in: environment' >&2; exit 2; }\n"
         "printf '[%s]' \"$@\" >> \"$HOME/uv-calls\"; echo >> \"$HOME/uv-calls\"\n"
         "P=$4; shift 4\n"
         "case \"$1\" in\n"
         "sync)\n"
         "  [ \"$#\" -eq 9 ] && [ \"$2 $3 $4 $5 $6\" = '--frozen --extra cpu --managed-python --python' ] &&"
         "  [ \"$8 $9\" = '--no-install-package pyopenjtalk' ] || fail \"$@\"\n"
         "  mkdir -p \"$P/.venv/bin\" \"$UV_PYTHON_INSTALL_DIR\" \"$UV_CACHE_DIR\"\n"
         "  " + make + "\n"
         "  echo \"$7\" > \"$UV_PYTHON_INSTALL_DIR/version\" ;;\n"
         "pip)\n"
         "  [ \"$#\" -eq 8 ] && [ \"$2 $3\" = 'install --python' ] && [ \"$5 $6 $7\" = '--no-deps --no-index --no-build' ] || fail \"$@\"\n"
         "  [ -f \"$8\" ] || fail \"$@\"\n"
         "  echo \"$8\" > \"$P/.venv/wheel-installed\" ;;\n"
         "*) fail \"$@\" ;;\n"
         "esac\n";
}

// Runs real commands and records each command line.
class RecordingRunner : public platform::Runner {
 public:
  // Forwards with no started callback, so both entry points record and run the same way.
  platform::RunResult Run(const core::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) override {
    return RunTelling(ctx, name, args, nullptr);
  }
  platform::RunResult RunTelling(const core::Context& ctx, const std::string& name,
                                 const std::vector<std::string>& args, const Started& started) override {
    {
      // `calls` is only appended under `mu_`. Tests read it after the install has returned.
      std::lock_guard lock(mu_);
      calls.push_back(args);
      // The program name goes in front, so each entry is a whole command line starting with
      // /usr/bin/env.
      calls.back().insert(calls.back().begin(), name);
    }
    // The command really runs. On failure its output goes to stderr, and the result is returned
    // unchanged.
    auto res = platform::ExecRunner().RunTelling(ctx, name, args, started);
    if (res.Err) std::fprintf(stderr, "runner: %s\n", res.Output.c_str());
    return res;
  }
  std::vector<std::vector<std::string>> calls;

 private:
  std::mutex mu_;
};

// What a runtime build is made with, as the tests change it.
struct Setup {
  std::string Root;
  download::Fetcher Fetcher;
  std::shared_ptr<platform::Runner> Runner;
  manifest::Manifest Manifest;
  std::shared_ptr<Downloads> downloads;  // the fetcher's when empty

  core::Error InstallRuntimes(const core::Context& ctx, const download::Report& report, Engines& engines) const {
    // When no `downloads` is set, the fetcher is wrapped for this call only. A fresh `Runtimes`
    // each time means no memory is shared between installs, only disk.
    auto d = downloads ? downloads : std::make_shared<FetcherDownloads>(Fetcher);
    return Runtimes(Root, d, Runner).Install(ctx, Manifest.Dependencies, report, engines);
  }
};

// The archive's top directory. uv gets it after `--directory`, and the start script changes into
// it.
const char* const kProject = "Kokoro-FastAPI-0.2.4";

// A release with one Python runtime served on loopback.
struct PythonRelease {
  TempDir tmp;
  testkit::HttpServer srv;
  // Also handed to `u.Runner`, so a test reads the command lines the install ran.
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  Setup u;
  std::vector<std::string> dictionaryFiles = {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"};

  // `rootName` lets a test put spaces and "=" into every path the runtime uses.
  explicit PythonRelease(const std::string& rootName = "root") {
    u.Root = tmp / rootName;
    fs::create_directories(u.Root);
    u.Fetcher.HTTP = std::make_shared<net::Client>();
    u.Fetcher.PartialDir = u.Root + "/.partial";
    u.Runner = runner;
    u.Manifest.Version = "2.4.0";
    Build(uvScript());
  }

  // Remembers the body by URL for `LocalDownloads`. Returns the URL, SHA-256 and size that the
  // install checks the download against.
  manifest::Artifact serve(const std::string& name, const std::string& bytes) {
    srv.Serve("/" + name, bytes);
    bodies[srv.URL("/" + name)] = bytes;
    return {srv.URL("/" + name), core::SHA256Hex(bytes), static_cast<int64_t>(bytes.size())};
  }
  std::map<std::string, std::string> bodies;  // what each URL serves

  // EXPECT rather than ASSERT, since this helper returns a value.
  manifest::Artifact serveTar(const std::string& name, const testkit::TarBuilder& tar) {
    EXPECT_FALSE(tar.WriteGz(tmp / name));
    return serve(name, TempDir::Read(tmp / name));
  }

  // Replaces the single dependency. The uv archive is named by the script's digest and the
  // dictionary archive by its file count, so a rebuilt release with another script or another
  // dictionary gets URLs of its own.
  void Build(const std::string& uv, const std::string& version = "3.12.4") {
    manifest::Dependency d;
    d.ID = "kokoro";
    d.Kind = "engine";
    d.Path = "engines/kokoro/";
    d.Port = 8880;
    d.Binary = "run";
    d.InstallOnUpdate = true;
    d.Version = "0.2.4";
    // The engine archive; its digest is `d.SHA256`, the first level of the runtime directory.
    static_cast<manifest::Artifact&>(d) = serveTar(
        "kokoro.tar.gz", testkit::TarBuilder()
                             .File(std::string(kProject) + "/uv.lock", "lock")
                             .File(std::string(kProject) + "/api/src/main.py", "app = 1"));
    manifest::PythonRuntime p;
    // uv arrives executable at this path, and the install runs it from `.uv/` in the runtime.
    p.UV = serveTar("uv-" + core::SHA256Hex(uv) + ".tar.gz", testkit::TarBuilder().File("uv-aarch64-apple-darwin/uv", uv, 0755));
    p.Version = version;
    p.Project = kProject;
    p.Model = serve("kokoro-v1_0.pth", "model weights");
    p.ModelConfig = serve("config.json", "{}");
    p.JapaneseWheel = serve("wheel.whl", "wheel");
    testkit::TarBuilder dict;
    for (const auto& f : dictionaryFiles) dict.File("unidic/" + f, "dictionary " + f);
    p.JapaneseDictionary = serveTar("dict-" + std::to_string(dictionaryFiles.size()) + ".tar.gz", dict);
    d.Python = p;
    u.Manifest.Dependencies = {d};
  }

  // Dereferences `runtimeDir`, so it is only meant for a valid dependency.
  std::string Dir() const { return u.Root + "/" + *runtimeDir(u.Manifest.Dependencies[0]); }
};

TEST(Runtimes, PythonRuntimeBuiltOnceThenReused) {
  PythonRelease r;
  std::vector<std::string> ids;
  // Records each progress ID once when it first appears, giving the order of downloads.
  download::Report report = [&](const download::Progress& p) {
    if (ids.empty() || ids.back() != p.ID) ids.push_back(p.ID);
  };
  Engines engines;
  auto err = r.u.InstallRuntimes(core::Background(), report, engines);
  ASSERT_FALSE(err) << err.message();

  const auto& dep = r.u.Manifest.Dependencies[0];
  const std::string rel = *runtimeDir(dep);
  // The directory is path, then archive digest, then the digest of the Python settings JSON.
  // Another Python version therefore lands elsewhere, as the third install below shows.
  EXPECT_EQ(rel, "engines/kokoro/" + dep.SHA256 + "/" + core::SHA256Hex(pythonSettingsJSON(*dep.Python)));
  ASSERT_EQ(engines.size(), 1u);
  EXPECT_EQ(engines["kokoro"].Binary, rel + "/run");
  EXPECT_EQ(engines["kokoro"].Port, 8880);
  EXPECT_EQ(engines["kokoro"].Installed, std::optional<bool>(true));
  // No extra arguments: the start script carries them.
  EXPECT_FALSE(engines["kokoro"].Args);
  EXPECT_EQ(ids, (std::vector<std::string>{"kokoro-runtime", "kokoro-uv", "kokoro-japanese-wheel",
                                           "kokoro-japanese-dictionary", "kokoro-kokoro-v1_0.pth",
                                           "kokoro-config.json"}));

  const std::string d = r.Dir();
  const std::string p = d + "/" + kProject;
  const std::string uv = d + "/.uv/uv-aarch64-apple-darwin/uv";
  const std::string wheel = d + "/pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";
  // `env -i` drops the caller's environment. The compilers point at /usr/bin/false so nothing
  // builds from source, and HOME, the Python install and the cache all stay inside the runtime.
  // This is 13 entries up to the project path.
  std::vector<std::string> prefix = {"/usr/bin/env",       "-i",
                                     "PATH=/usr/bin:/bin", "CC=/usr/bin/false",
                                     "CXX=/usr/bin/false", "HOME=" + d + "/.home",
                                     "UV_PYTHON_INSTALL_DIR=" + d + "/.python",
                                     "UV_CACHE_DIR=" + d + "/.cache",
                                     uv,                   "--no-config",
                                     "--no-progress",      "--directory",
                                     p};
  auto sync = prefix;
  for (auto a : {"sync", "--frozen", "--extra", "cpu", "--managed-python", "--python", "3.12.4",
                 "--no-install-package", "pyopenjtalk"})
    sync.push_back(a);
  auto pip = prefix;
  for (const std::string& a : {std::string("pip"), std::string("install"), std::string("--python"),
                               p + "/.venv/bin/python", std::string("--no-deps"), std::string("--no-index"),
                               std::string("--no-build"), wheel})
    pip.push_back(a);
  // Exactly two commands: a frozen sync that leaves out pyopenjtalk, then pip installing the
  // downloaded wheel with no deps, no index and no build.
  EXPECT_EQ(r.runner->calls, (std::vector<std::vector<std::string>>{sync, pip}));

  // The marker holds the archive digest and is owner-only. Its presence is what lets the second
  // install reuse the runtime.
  EXPECT_EQ(TempDir::Read(d + "/.verified-artifact"), dep.SHA256);
  EXPECT_EQ(modeOf(d + "/.verified-artifact") & 07777, 0600u);
  EXPECT_EQ(TempDir::Read(d + "/run"), startScript(d, p));
  EXPECT_EQ(modeOf(d + "/run") & 07777, 0700u);
  EXPECT_EQ(modeOf(d + "/.home") & 07777, 0700u);
  EXPECT_EQ(TempDir::Read(p + "/.venv/wheel-installed"), wheel + "\n");
  // The dictionary goes into the venv's unidic dicdir, beside a written mecabrc.
  const std::string dicdir = p + "/.venv/lib/python3.12/site-packages/unidic/dicdir";
  for (auto f : {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"}) {
    EXPECT_EQ(TempDir::Read(dicdir + "/" + f), std::string("dictionary ") + f);
  }
  EXPECT_EQ(TempDir::Read(dicdir + "/mecabrc"), "# UniDic runtime configuration\n");
  EXPECT_EQ(modeOf(dicdir + "/mecabrc") & 07777, 0600u);
  EXPECT_EQ(TempDir::Read(p + "/api/src/models/v1_0/kokoro-v1_0.pth"), "model weights");
  EXPECT_EQ(modeOf(p + "/api/src/models/v1_0/config.json") & 07777, 0600u);

  // Again: one file read, nothing downloaded, nothing run, same entry.
  const size_t requests = r.srv.Requests().size();
  Engines again;
  ASSERT_FALSE(r.u.InstallRuntimes(core::Background(), report, again));
  EXPECT_EQ(r.srv.Requests().size(), requests);
  EXPECT_EQ(r.runner->calls.size(), 2u);
  EXPECT_EQ(again["kokoro"].Binary, engines["kokoro"].Binary);

  // Another Python version is another runtime; the first one stays.
  r.Build(uvScript(), "3.12.5");
  ASSERT_NE(r.Dir(), d);
  Engines third;
  ASSERT_FALSE(r.u.InstallRuntimes(core::Background(), report, third));
  EXPECT_EQ(TempDir::Read(r.Dir() + "/.python/version"), "3.12.5\n");
  EXPECT_TRUE(fs::exists(d + "/.verified-artifact"));
}

TEST(Runtimes, PythonFailuresRemoveTheHalfBuiltRuntime) {
  struct Case {
    const char* name;
    std::string uv;
    std::vector<std::string> dictionary;
    std::string want;
  } cases[] = {
      {"interpreter outside", uvScript("/bin/sh"), {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"},
       "update: Python interpreter escaped its private runtime"},
      {"interpreter through a link that climbs out", uvScript("../../../../../../../../../../bin/sh"),
       {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"},
       "update: Python interpreter escaped its private runtime"},
      {"dictionary", uvScript(), {"sys.dic", "matrix.bin", "char.bin", "dicrc"},
       "update: incomplete Japanese dictionary: unk.dic"},
      {"uv fails", "#!/bin/sh\necho nope >&2\nexit 3\n", {"sys.dic"},
       "update: install upstream Python dependencies: exit status 3"},
  };
  // A fresh release per case; `dictionaryFiles` is set before `Build` so the dictionary archive is
  // made with it.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PythonRelease r;
    r.dictionaryFiles = c.dictionary;
    r.Build(c.uv);
    Engines engines;
    auto err = r.u.InstallRuntimes(core::Background(), nullptr, engines);
    EXPECT_EQ(err.message(), c.want);
    // `symlink_status`, so even a dangling link left at the runtime path would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.Dir())));
    EXPECT_TRUE(engines.empty());
  }
}

// The served files handed over without the network, for a build in a
// forked process, which must not start threads of the parent's kind.
class LocalDownloads : public Downloads {
 public:
  // Keeps a reference, so the release must outlive this object.
  explicit LocalDownloads(const PythonRelease& r) : r_(r) {}
  core::Error File(const core::Context&, const std::string&, const manifest::Artifact& art, const std::string& dest,
                   uint32_t mode, const download::Report&) override {
    fs::create_directories(core::path::Dir(dest));
    // `dest` must lie under the temp dir, since `Write` takes a path relative to it. `at` throws
    // for a URL that was never served.
    r_.tmp.Write(dest.substr(r_.tmp.path().size() + 1), r_.bodies.at(art.URL));
    fs::permissions(dest, static_cast<fs::perms>(mode));
    return {};
  }
  core::Error Archive(const core::Context&, const std::string&, const manifest::Artifact& art,
                      const std::string& dest, const download::Report&) override {
    // The archive body is written beside `dest`, extracted with a limit from the artifact's size,
    // and removed whether or not extraction failed.
    const std::string file = dest + ".archive";
    r_.tmp.Write(file.substr(r_.tmp.path().size() + 1), r_.bodies.at(art.URL));
    fs::create_directories(dest);
    auto err = download::Extract(file, dest, download::ExtractLimit(art.Bytes));
    fs::remove(file);
    return err;
  }

 private:
  const PythonRelease& r_;
};

// The updater killed while uv runs: uv goes with it, but what uv started
// stays in uv's group, working in the runtime. The next build ends that
// group before it removes and rebuilds the directory.
TEST(Runtimes, ABuildKilledWhileUVRunsLeavesNothingWorkingInTheNextBuild) {
  // The once-file makes only the first uv call misbehave; the rebuild later sees a normal uv.
  PythonRelease r;
  const std::string once = r.tmp / "kill-the-updater-once";
  const std::string orphanPid = r.tmp / "orphan-pid";
  r.tmp.Write("kill-the-updater-once", "");
  // uv's $PPID is the updater: env(1) became uv.
  std::string uv = uvScript();
  // Inserted right after the shebang, before any argument check. It starts a sleep in the project
  // dir (`$4`) and records its pid. It then waits up to about ten seconds until `$HOME/..`, the
  // runtime dir, holds a non-empty `.build-group`, so the group is recorded before the updater
  // dies.
  uv.insert(uv.find('\n') + 1,
            "if [ -e '" + once + "' ]; then\n"
            "  rm '" + once + "'\n"
            "  (cd \"$4\" && exec sleep 1000) &\n"
            "  echo $! > '" + orphanPid + "'\n"
            "  i=0; while [ ! -s \"$HOME/../.build-group\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
            "  kill -KILL $PPID\n"
            "  exec sleep 1000\n"
            "fi\n");
  r.Build(uv);
  // Local files instead of the network, because the build below runs in a forked child.
  r.u.downloads = std::make_shared<LocalDownloads>(r);
  const std::string d = r.Dir();

  const pid_t updater = ::fork();
  ASSERT_GE(updater, 0);
  if (updater == 0) {
    Engines engines;
    (void)r.u.InstallRuntimes(core::Background(), nullptr, engines);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(updater, &status, 0), updater);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  // What the killed run left: the runtime without its marker, the group it
  // recorded, and in that group a process still working in the runtime.
  ASSERT_TRUE(fs::is_directory(d));
  EXPECT_FALSE(fs::exists(d + "/.verified-artifact"));
  // The group the killed run wrote. Its presence without the marker is what the next build finds.
  const int group = std::stoi(TempDir::Read(d + "/.build-group"));
  const pid_t orphan = std::stoi(TempDir::Read(orphanPid));
  EXPECT_EQ(::getpgid(orphan), group);
  // A pidfd names this exact process even if its pid is reused. It becomes readable when the
  // process ends.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, orphan, 0));
  ASSERT_GE(pidfd, 0);
  // Kills the orphan at scope exit, whichever assertion stops the test.
  struct Ender {
    int pidfd;
    ~Ender() {  // whatever the test found, through the descriptor that cannot name another process
      ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
      ::close(pidfd);
    }
  } ender{pidfd};
  pollfd p{pidfd, POLLIN, 0};
  // A zero timeout returns 0 while the process still runs.
  ASSERT_EQ(::poll(&p, 1, 0), 0) << "the orphan is still running";

  Engines engines;
  // The rebuild must end the recorded group before it removes and rebuilds the directory.
  auto err = r.u.InstallRuntimes(core::Background(), nullptr, engines);
  ASSERT_FALSE(err) << err.message();
  // Readable now: the orphan has ended.
  EXPECT_EQ(::poll(&p, 1, 0), 1) << "the orphan was ended";
  EXPECT_EQ(TempDir::Read(d + "/.verified-artifact"), r.u.Manifest.Dependencies[0].SHA256);
  EXPECT_FALSE(fs::exists(d + "/.build-group")) << "a whole runtime keeps no build record";
  EXPECT_EQ(engines["kokoro"].Binary, *runtimeDir(r.u.Manifest.Dependencies[0]) + "/run");
}

// A killed build of a runtime no release names any more (another digest):
// the next build ends its group all the same, whatever it builds.
TEST(Runtimes, AKilledBuildOfAnotherRuntimeEndsWithTheNextBuild) {
  PythonRelease r;
  r.u.downloads = std::make_shared<LocalDownloads>(r);
  // A runtime path under two made-up 64-character digests that no release names.
  const std::string old = r.u.Root + "/engines/kokoro/" + std::string(64, '0') + "/" + std::string(64, '1');
  fs::create_directories(old);
  // Its pid is written below as the recorded build group.
  const pid_t uv = testkit::StartGroupWorkingIn(old);
  ASSERT_GT(uv, 0);
  r.tmp.Write(old.substr(r.tmp.path().size() + 1) + "/.build-group", std::to_string(uv));

  Engines engines;
  auto err = r.u.InstallRuntimes(core::Background(), nullptr, engines);
  EXPECT_FALSE(err) << err.message();
  int status = 0;
  // `WNOHANG` returns the pid if the process has already ended, or 0 if it still runs. In the
  // latter case the test kills and reaps it itself, so nothing outlives the test before the
  // expectation fails.
  const pid_t ended = ::waitpid(uv, &status, WNOHANG);
  if (ended == 0) {
    ::kill(uv, SIGKILL);
    ::waitpid(uv, &status, 0);
  }
  EXPECT_EQ(ended, uv) << "the old build's group outlived the next build";
}

TEST(Runtimes, PathsWithSpacesAndEqualsSignsBuildAndStart) {
  // env(1) takes any argument with "=" before the program for an
  // assignment: neither the tool nor the interpreter may be handed to it so.
  PythonRelease r("install root=2");
  // The root name puts "=" and a space into every path handed to env and the shell.
  Engines engines;
  auto err = r.u.InstallRuntimes(core::Background(), nullptr, engines);
  ASSERT_FALSE(err) << err.message();

  const std::string d = r.Dir();
  const std::string p = d + "/" + kProject;
  const std::string uv = d + "/.uv/uv-aarch64-apple-darwin/uv";
  const std::string wheel = d + "/pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";
  // What the tool itself was given, argument by argument.
  EXPECT_EQ(TempDir::Read(d + "/.home/uv-calls"),
            "[--no-config][--no-progress][--directory][" + p +
                "][sync][--frozen][--extra][cpu][--managed-python][--python][3.12.4][--no-install-package]"
                "[pyopenjtalk]\n"
                "[--no-config][--no-progress][--directory][" + p + "][pip][install][--python][" + p +
                "/.venv/bin/python][--no-deps][--no-index][--no-build][" + wheel + "]\n");
  ASSERT_EQ(r.runner->calls.size(), 2u);
  // After the assignments, `/bin/sh -c 'exec "$0" "$@"'` takes uv's path as `$0`, so env never
  // sees that path as an argument containing "=".
  const std::vector<std::string> head(r.runner->calls[0].begin(), r.runner->calls[0].begin() + 13);
  EXPECT_EQ(head, (std::vector<std::string>{"/usr/bin/env", "-i", "PATH=/usr/bin:/bin", "CC=/usr/bin/false",
                                            "CXX=/usr/bin/false", "HOME=" + d + "/.home",
                                            "UV_PYTHON_INSTALL_DIR=" + d + "/.python",
                                            "UV_CACHE_DIR=" + d + "/.cache", "/bin/sh", "-c",
                                            "exec \"$0\" \"$@\"", uv, "--no-config"}));

  // The start script reaches the interpreter with the arguments it was
  // given and without the caller's Python settings.
  const std::string python = p + "/.venv/bin/python";
  // Replaces the interpreter with a script that prints `$0`, its arguments, the two Python
  // variables, HOME and MODEL_DIR, one per line.
  fs::remove(python);
  r.tmp.Write(python.substr(r.tmp.path().size() + 1),
              "#!/bin/sh\n"
              "printf '%s\\n' \"$0\" \"$*\" \"${PYTHONPATH-unset} ${PYTHONHOME-unset}\" \"$HOME\" \"$MODEL_DIR\"\n");
  ::chmod(python.c_str(), 0755);
  // The caller's PYTHONPATH and PYTHONHOME must come out as "unset unset".
  auto ran = testkit::RunProcess({d + "/run", "--port", "8880"}, {"PYTHONPATH=/elsewhere", "PYTHONHOME=/x"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The `--port 8880` given to run follows `-m uvicorn api.src.main:app`.
  EXPECT_EQ(ran.out, python + "\n-m uvicorn api.src.main:app --port 8880\nunset unset\n" + d + "/.home\n" + p +
                         "/api/src/models\n");
  EXPECT_EQ(ran.err, "");
}

// A runtime without Python: the engine archive with its executable, and a
// fake codesign.
struct EngineRelease {
  TempDir tmp;
  testkit::HttpServer srv;
  std::shared_ptr<testkit::FakeRunner> runner = std::make_shared<testkit::FakeRunner>();
  Setup u;
  manifest::Dependency dep;

  // By default the archive holds only an executable "run".
  explicit EngineRelease(const testkit::TarBuilder& archive = testkit::TarBuilder().File("run", "#!/bin/sh\n", 0755)) {
    u.Root = tmp / "root";
    fs::create_directories(u.Root);
    u.Fetcher.HTTP = std::make_shared<net::Client>();
    u.Fetcher.PartialDir = u.Root + "/.partial";
    u.Runner = runner;
    // Every runner call succeeds unless a test overrides it, so codesign passes.
    runner->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) { return platform::RunResult{}; });
    EXPECT_FALSE(archive.WriteGz(tmp / "engine.tar.gz"));
    std::string bytes = TempDir::Read(tmp / "engine.tar.gz");
    srv.Serve("/engine.tar.gz", bytes);
    dep.ID = "voice";
    dep.Kind = "engine";
    dep.Path = "engines/voicevox/";
    dep.Port = 50021;
    dep.InstallOnUpdate = true;
    static_cast<manifest::Artifact&>(dep) = {srv.URL("/engine.tar.gz"), core::SHA256Hex(bytes), static_cast<int64_t>(bytes.size())};
    u.Manifest.Dependencies = {dep};
  }
  // An engine without Python has no settings level: path plus digest.
  std::string Dir() const { return u.Root + "/engines/voicevox/" + dep.SHA256; }
  core::Error Install(Engines& engines) { return u.InstallRuntimes(core::Background(), nullptr, engines); }
};

// Each change must be refused before any download. The cases cover a path not ending in "/", not
// under engines/, or with ".", "..", empty or backslashed segments; a port of 0 or 65536; a kind
// other than engine; a digest that is not 64 hex digits; and a binary that is absolute or climbs
// out.
TEST(Runtimes, InvalidDependencies) {
  struct Case {
    std::function<void(manifest::Dependency&)> change;
    std::string want;
  } cases[] = {
      {[](auto& d) { d.Path = "engines/voicevox"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "engines/./"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "engines/../"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "engines//"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "engines/"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "tools/voicevox/"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Path = "engines/a\\b/"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Port = 0; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Port = 65536; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.Kind = "tool"; }, "update: invalid managed runtime voice"},
      {[](auto& d) { d.SHA256 = std::string(63, 'a'); }, "update: invalid runtime digest voice"},
      {[](auto& d) { d.SHA256 = std::string(63, 'a') + "g"; }, "update: invalid runtime digest voice"},
      {[](auto& d) { d.Binary = "../x"; }, "update: invalid runtime binary voice"},
      {[](auto& d) { d.Binary = "/bin/sh"; }, "update: invalid runtime binary voice"},
      {[](auto& d) { d.Binary = "bin/../../x"; }, "update: invalid runtime binary voice"},
  };
  for (auto& c : cases) {
    EngineRelease r;
    c.change(r.u.Manifest.Dependencies[0]);
    Engines engines;
    EXPECT_EQ(r.Install(engines).message(), c.want);
    // Refused before anything is fetched.
    EXPECT_TRUE(r.srv.Requests().empty()) << c.want;
    // And nothing was created at the runtime path.
    EXPECT_FALSE(fs::exists(r.u.Root + "/engines/voicevox/" + r.dep.SHA256)) << c.want;
  }
}

// The binary "../x" would be refused too, but the message shows the link at the runtime path is
// found first.
TEST(Runtimes, ALinkAtTheRuntimeDirectoryIsRefusedBeforeTheBinaryIsLookedAt) {
  EngineRelease r;
  r.u.Manifest.Dependencies[0].Binary = "../x";
  fs::create_directories(r.u.Root + "/engines/voicevox");
  fs::create_directory_symlink(r.u.Root, r.Dir());
  Engines engines;
  EXPECT_EQ(r.Install(engines).message(), "refusing symlinked path component: " + r.Dir());
  EXPECT_TRUE(r.srv.Requests().empty());
}

TEST(Runtimes, EngineRuntimeVerifiedAndMarked) {
  EngineRelease r;
  Engines engines;
  ASSERT_FALSE(r.Install(engines));
  // codesign runs once, on the executable, with deep strict verification.
  EXPECT_EQ(r.runner->Lines(), (std::vector<std::string>{"codesign --verify --deep --strict " + r.Dir() + "/run"}));
  // The entry is found under "voicevox", the path's last segment, though the ID is "voice".
  EXPECT_EQ(engines["voicevox"].Binary, "engines/voicevox/" + r.dep.SHA256 + "/run");
  EXPECT_EQ(TempDir::Read(r.Dir() + "/.verified-artifact"), r.dep.SHA256);
}

TEST(Runtimes, BadExecutablesAndSignatures) {
  struct Case {
    const char* name;
    testkit::TarBuilder archive;
    core::Error codesign;
    std::string want;
  } cases[] = {
      {"executable is a directory", testkit::TarBuilder().Dir("run/"), {}, "update: missing runtime executable voice"},
      {"executable not executable", testkit::TarBuilder().File("run", "x", 0644), {},
       "update: missing runtime executable voice"},
      {"no executable", testkit::TarBuilder().File("other", "x", 0755), {}, "update: missing runtime executable voice"},
      {"signature", testkit::TarBuilder().File("run", "x", 0755), core::Error("exit status 1"),
       "update: runtime signature voice: exit status 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRelease r(c.archive);
    // codesign returns the case's error, or success when none is given.
    r.runner->Otherwise([&](const core::Context&, const testkit::FakeRunner::Call&) {
      return platform::RunResult{"", c.codesign};
    });
    Engines engines;
    EXPECT_EQ(r.Install(engines).message(), c.want);
    // Every bad case leaves no runtime directory behind.
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.Dir())));
  }
  {
    SCOPED_TRACE("executable is a link");
    // "run" is a link to an executable file; the install fails and the directory is removed.
    EngineRelease r(testkit::TarBuilder().File("real", "x", 0755).Symlink("run", "real"));
    Engines engines;
    EXPECT_TRUE(r.Install(engines));
    EXPECT_FALSE(fs::exists(fs::symlink_status(r.Dir())));
  }
  {
    SCOPED_TRACE("no runner");
    EngineRelease r;
    // With no runner, codesign cannot be asked, and the install refuses.
    r.u.Runner = nullptr;
    Engines engines;
    EXPECT_EQ(r.Install(engines).message(), "update: runtime signature verifier unavailable");
  }
}

TEST(Runtimes, LeftoverDirectoryIsRebuiltAnythingElseRefused) {
  {
    EngineRelease r;
    // What a killed build leaves: the directory without its marker.
    fs::create_directories(r.Dir() + "/half");
    Engines engines;
    ASSERT_FALSE(r.Install(engines));
    EXPECT_FALSE(fs::exists(r.Dir() + "/half"));
    EXPECT_TRUE(fs::exists(r.Dir() + "/.verified-artifact"));
  }
  // A link or a regular file at the runtime path is refused, left as found, and nothing is
  // downloaded.
  for (bool link : {false, true}) {
    EngineRelease r;
    fs::create_directories(r.u.Root + "/engines/voicevox");
    if (link) {
      fs::create_directories(r.tmp / "elsewhere");
      fs::create_directory_symlink(r.tmp / "elsewhere", r.Dir());
    } else {
      r.tmp.Write("root/engines/voicevox/" + r.dep.SHA256, "a file");
    }
    Engines engines;
    EXPECT_EQ(r.Install(engines).message(), link ? "refusing symlinked path component: " + r.Dir()
                                                 : "update: unverified runtime destination already exists: " + r.Dir());
    EXPECT_TRUE(link ? fs::is_symlink(r.Dir()) : fs::is_regular_file(r.Dir()));
    EXPECT_TRUE(r.srv.Requests().empty());
  }
}

TEST(Runtimes, StartScriptQuoting) {
  // Single quotes around the whole value; each embedded quote becomes '"'"'.
  EXPECT_EQ(shellQuote("/a b/it's"), "'/a b/it'\"'\"'s'");
  // The script changes into the project, keeps HOME in the runtime, and execs the venv interpreter
  // through env with the two Python variables removed.
  EXPECT_EQ(startScript("/r/D", "/r/D/P'x"),
            "#!/bin/sh\n"
            "set -eu\n"
            "cd '/r/D/P'\"'\"'x'\n"
            "export HOME='/r/D/.home'\n"
            "export USE_GPU=false ENABLE_WEB_PLAYER=false CORS_ENABLED=false HF_HUB_OFFLINE=1 PYTHONNOUSERSITE=1\n"
            "export ESPEAK_DATA_PATH=.venv/lib/python3.12/site-packages/espeakng_loader/espeak-ng-data\n"
            "export MODEL_DIR=\"$PWD/api/src/models\" VOICES_DIR=\"$PWD/api/src/voices/v1_0\"\n"
            "exec /usr/bin/env -u PYTHONPATH -u PYTHONHOME \"$PWD/.venv/bin/python\" -m uvicorn api.src.main:app \"$@\"\n");
}

TEST(Runtimes, StartScriptForAProjectPathWithAnEqualsSign) {
  // With "=" in the path, env would read `$PWD/.venv/bin/python` as an assignment. The script
  // unsets the variables in the shell and execs the interpreter directly, in 8 lines.
  const std::string script = startScript("/r=1/D", "/r=1/D/P");
  EXPECT_TRUE(script.starts_with("#!/bin/sh\nset -eu\ncd '/r=1/D/P'\nexport HOME='/r=1/D/.home'\n")) << script;
  EXPECT_TRUE(script.ends_with(
      "\nunset PYTHONPATH PYTHONHOME; exec \"$PWD/.venv/bin/python\" -m uvicorn api.src.main:app \"$@\"\n"))
      << script;
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 8);
}

TEST(Runtimes, PythonSettingsEncoding) {
  manifest::PythonRuntime p;
  p.UV = {"https://x/uv?a=1&b=<2>", "ab", 3};
  p.Version = "3.12.4";
  p.Project = "P\u2028";
  EXPECT_EQ(pythonSettingsJSON(p),
            R"({"uv":{"url":"https://x/uv?a=1\u0026b=\u003c2\u003e","sha256":"ab","bytes":3},"version":"3.12.4",)"
            R"("project":"P\u2028","model":{"url":"","sha256":"","bytes":0},)"
            R"("model_config":{"url":"","sha256":"","bytes":0},"japanese_wheel":{"url":"","sha256":"","bytes":0},)"
            R"("japanese_dictionary":{"url":"","sha256":"","bytes":0}})");
}

}  // namespace
}  // namespace velko::update
