// The built velko-installer stopped by a signal in the middle of an update,
// as the installed app (or a user at a terminal) would stop it: the running
// operation is cancelled, its children end with their process groups, the
// half-built runtime is removed and the program reports and exits 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/sha256.h"
#include "manifest/manifest.h"
#include "release.h"
#include "testkit/archive_builder.h"
#include "update/updater.h"

extern char** environ;

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A descriptor that becomes readable when the process ends; -1 when it has
// ended and been reaped already.
int exitFd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Waits at most limit for every descriptor of fds to become readable.
bool allEnd(const std::vector<int>& fds, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  for (int fd : fds) {
    if (fd < 0) continue;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      break;
    }
  }
  return true;
}

// Processes of the group that are still running (zombies are done).
std::vector<pid_t> livingInGroup(pid_t pgid) {
  std::vector<pid_t> living;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (!fs::exists(entry.path() / "stat", ec)) continue;
    std::string stat;
    {
      FILE* f = std::fopen((entry.path() / "stat").c_str(), "r");
      if (!f) continue;
      char buf[1024];
      size_t n = std::fread(buf, 1, sizeof buf, f);
      std::fclose(f);
      stat.assign(buf, n);
    }
    // pid (comm) state ppid pgrp ...
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') living.push_back(std::stoi(name));
  }
  return living;
}

// Starts the installer as the apps start it, in a process group of its own
// so that the test can tell whether anything of it is left; its two output
// streams go to files.
pid_t startInstaller(const World& w, std::vector<std::string> args, const std::string& out, const std::string& err,
                     const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> argv = {kInstaller, "--root", w.Root(), "--server", w.URL()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> worldEnv = w.Env();
  worldEnv.insert(worldEnv.end(), extraEnv.begin(), extraEnv.end());
  std::vector<std::string> env = testkit::MergedEnv(worldEnv);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  if (::posix_spawn(&pid, kInstaller.c_str(), &fa, &attr, av.data(), ev.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Replaces the uv tool of the release's Python runtime with script and
// returns the runtime directory the installer will build, relative to the
// root.
std::string replaceUV(const World& w, const std::string& script) {
  const std::string release = w.Dir() / "release";
  const std::string archive = release + "/artifacts/1.0.0/uv-blocking.tar.gz";
  EXPECT_FALSE(testkit::TarBuilder()
                   .Dir("uv-aarch64-apple-darwin/")
                   .File("uv-aarch64-apple-darwin/uv", script, 0755)
                   .WriteGz(archive));
  const std::string bytes = testkit::TempDir::Read(archive);
  const std::string manifestPath = release + "/manifests/latest.json";
  auto doc = nlohmann::ordered_json::parse(testkit::TempDir::Read(manifestPath));
  for (auto& dep : doc["dependencies"]) {
    if (!dep.contains("python_runtime")) continue;
    dep["python_runtime"]["uv"] = {{"url", w.URL() + "/artifacts/1.0.0/uv-blocking.tar.gz"},
                                   {"sha256", core::SHA256Hex(bytes)},
                                   {"bytes", bytes.size()}};
  }
  const std::string text = doc.dump(2) + "\n";
  const std::string tmp = manifestPath + ".new";
  FILE* f = std::fopen(tmp.c_str(), "w");
  EXPECT_NE(f, nullptr);
  if (!f) return "";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  fs::rename(tmp, manifestPath);

  manifest::Parsed parsed = manifest::Parse(text);
  EXPECT_FALSE(parsed.err) << parsed.err.message();
  for (const auto& dep : parsed.manifest.Dependencies) {
    if (dep.Python) return *update::runtimeDir(dep);
  }
  ADD_FAILURE() << "the sample release has no Python runtime";
  return "";
}

// The first line written into the FIFO open at fd, or "" when the installer
// (installerExit readable) ends first or nothing comes within a minute.
std::string firstLine(int fd, int installerExit) {
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return "";
    pollfd fds[2] = {{fd, POLLIN, 0}, {installerExit, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) line.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (fds[1].revents & POLLIN) return "";
  }
  return line;
}

// A run killed outright (SIGKILL) while uv builds a runtime: uv's children
// outlive it, and with the plain start (no parent-death signal) uv itself
// does. The group the build recorded ends with the next uninstall of
// everything.
TEST(Signals, AKilledBuildsGroupEndsWithTheUninstallOfEverything) {
  for (const char* forced : {"0", "1"}) {
    SCOPED_TRACE(std::string("VELKO_TEST_FORCE_FALLBACKS=") + forced);
    World w;
    // An update builds runtimes only for a root whose velko.json places the app.
    w.WriteInstalledConfig();
    // The uv stand-in waits until the build has recorded its group, then
    // leaves a helper working in the runtime, tells the test both process
    // ids and waits for ever.
    const std::string fifo = w.Dir() / "uv.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string runtime = replaceUV(w, "#!/bin/sh\n"
                                             "d=\"$(dirname \"$0\")/../..\"\n"
                                             "while [ ! -s \"$d/.build-group\" ]; do :; done\n"
                                             "cd \"$d\"\n"
                                             "sleep 3600 &\n"
                                             "echo \"$$ $!\" > '" + fifo + "'\n"
                                             "wait\n");
    ASSERT_FALSE(runtime.empty());
    const int pids = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(pids, 0);

    const std::string outFile = w.Dir() / "installer.out", errFile = w.Dir() / "installer.err";
    pid_t installer = startInstaller(w, {"--update", "mirevant", "--json"}, outFile, errFile,
                                     {std::string("VELKO_TEST_FORCE_FALLBACKS=") + forced});
    ASSERT_GT(installer, 0);
    const int installerExit = exitFd(installer);
    ASSERT_GE(installerExit, 0);
    pid_t uv = -1, helper = -1;
    struct Cleanup {
      pid_t& installer;
      pid_t& uv;
      pid_t& helper;
      ~Cleanup() {
        for (pid_t group : {installer, uv}) {
          if (group > 0) ::kill(-group, SIGKILL);
        }
        if (helper > 0) ::kill(helper, SIGKILL);
        if (installer > 0) ::waitpid(installer, nullptr, 0);
      }
    } cleanup{installer, uv, helper};

    const std::string line = firstLine(pids, installerExit);
    ::close(pids);
    ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &uv, &helper), 2)
        << "uv did not start:\n" << testkit::TempDir::Read(outFile) << testkit::TempDir::Read(errFile);
    const int uvExit = exitFd(uv), helperExit = exitFd(helper);
    ASSERT_GE(helperExit, 0);

    ASSERT_EQ(::kill(installer, SIGKILL), 0);
    ASSERT_EQ(::waitpid(installer, nullptr, 0), installer);
    installer = -1;
    ::close(installerExit);
    EXPECT_FALSE(allEnd({helperExit}, std::chrono::seconds(0))) << "the helper ended with the installer";
    if (std::string(forced) == "1") {
      EXPECT_FALSE(allEnd({uvExit}, std::chrono::seconds(0))) << "uv ended with the installer";
    }

    auto r = w.Installer({"--uninstall-all", "--yes"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(allEnd({uvExit, helperExit}, std::chrono::seconds(10))) << "the build's group outlived the uninstall";
    EXPECT_FALSE(fs::exists(fs::symlink_status(w.Root() + "/" + runtime))) << runtime;
    for (int fd : {uvExit, helperExit}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

TEST(Signals, TermDuringARuntimeBuildEndsEverythingAndRemovesTheBuild) {
  World w;
  // An update builds runtimes only for a root whose velko.json places the app.
  w.WriteInstalledConfig();
  // The uv stand-in starts a helper in its own group, tells the test both
  // process ids through a FIFO and waits for ever.
  const std::string fifo = w.Dir() / "uv.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string runtime = replaceUV(w, "#!/bin/sh\n"
                                           "sleep 3600 &\n"
                                           "echo \"$$ $!\" > '" + fifo + "'\n"
                                           "wait\n");
  ASSERT_FALSE(runtime.empty());
  // Opened before the stand-in runs, so its write never waits for a reader.
  const int pids = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pids, 0);

  const std::string outFile = w.Dir() / "installer.out", errFile = w.Dir() / "installer.err";
  pid_t installer = startInstaller(w, {"--update", "mirevant", "--json"}, outFile, errFile);
  ASSERT_GT(installer, 0);
  const int installerExit = exitFd(installer);
  ASSERT_GE(installerExit, 0);

  // Whatever happens below, nothing the test started outlives it.
  pid_t uv = -1, helper = -1;
  bool reaped = false;
  struct Cleanup {
    pid_t& installer;
    pid_t& uv;
    pid_t& helper;
    bool& reaped;
    ~Cleanup() {
      for (pid_t group : {installer, uv}) {
        if (group > 0) ::kill(-group, SIGKILL);
      }
      if (helper > 0) ::kill(helper, SIGKILL);
      if (!reaped) ::waitpid(installer, nullptr, 0);
    }
  } cleanup{installer, uv, helper, reaped};

  // Wait for the stand-in's ids, or for the installer to end without ever
  // running it.
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    ASSERT_GT(left, 0) << "the uv stand-in did not start";
    pollfd fds[2] = {{pids, POLLIN, 0}, {installerExit, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents & POLLIN) {
      char buf[64];
      ssize_t got = ::read(pids, buf, sizeof buf);
      if (got > 0) line.append(buf, static_cast<size_t>(got));
      continue;
    }
    ASSERT_FALSE(fds[1].revents & POLLIN) << "the installer ended before uv ran:\n"
                                          << testkit::TempDir::Read(outFile) << testkit::TempDir::Read(errFile);
  }
  ::close(pids);
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %d", &uv, &helper), 2) << line;
  const pid_t uvGroup = ::getpgid(uv);
  ASSERT_EQ(uvGroup, uv) << "the runner starts each tool as the leader of a group of its own";
  const int uvExit = exitFd(uv), helperExit = exitFd(helper);
  ASSERT_TRUE(fs::is_directory(w.Root() + "/" + runtime)) << "the runtime is being built";

  ASSERT_EQ(::kill(installer, SIGTERM), 0);

  // The installer ends by itself, with status 1.
  ASSERT_TRUE(allEnd({installerExit}, std::chrono::seconds(30))) << "the installer did not end after SIGTERM";
  int status = 0;
  ASSERT_EQ(::waitpid(installer, &status, 0), installer);
  reaped = true;
  const std::string out = testkit::TempDir::Read(outFile), err = testkit::TempDir::Read(errFile);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 1) << out << err;

  // Nothing of the run is left: not the tool, not what it started.
  EXPECT_TRUE(allEnd({uvExit, helperExit}, std::chrono::seconds(10))) << "uv or its helper outlived the installer";
  EXPECT_EQ(livingInGroup(uvGroup), std::vector<pid_t>{});
  EXPECT_EQ(livingInGroup(installer), std::vector<pid_t>{});
  for (int fd : {installerExit, uvExit, helperExit}) ::close(fd);

  // The half-built runtime is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.Root() + "/" + runtime))) << runtime;

  // The last word is the error event.
  ASSERT_TRUE(out.ends_with("\n")) << out;
  const size_t start = out.rfind('\n', out.size() - 2);
  auto last = nlohmann::json::parse(out.substr(start == std::string::npos ? 0 : start + 1), nullptr, false);
  ASSERT_TRUE(last.is_object()) << out;
  EXPECT_EQ(last.value("event", ""), "error") << out;
  EXPECT_EQ(last.value("app", ""), "mirevant");
  EXPECT_TRUE(last.value("message", "").ends_with(": context canceled")) << out;
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace velko::e2e
