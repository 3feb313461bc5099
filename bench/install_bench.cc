// Installing the sample release with a large chat model, against fetching
// the same artifacts with one curl -o each plus sync. Run on demand, after
// building the tools it drives:
//
//   cmake --build build/release --target install_bench sample-release release-server velko-installer
//   build/release/bench/install_bench                                      # a 2 GiB model
//   VELKO_BENCH_MODEL_BYTES=268435456 build/release/bench/install_bench     # 256 MiB
//   VELKO_BENCH_RUNS=5 build/release/bench/install_bench                    # runs of each side
//
// The release is written by the built sample-release (with the optional
// model "chat-large" of the given size) and served on loopback by the built
// release-server; both sides fetch from that one server. The plan is the
// installer's own (the release's manifest, plan::Build on a fresh root, the
// large model selected); the install is install::Installer::Run with the
// real fetcher, run in a child process like the wizard runs it (a worker
// that reports into an event stream, drained as it goes), followed by a
// sync. Its time covers download, verification, unpacking, placement and
// durability; its peak memory is the child's peak resident set. The curl
// side downloads every artifact that install downloads, one curl -o each,
// then syncs. The two sides alternate, a few runs each, and the medians are
// compared.
//
// Exits 0 when the median install takes at most 1.15 times the median curl
// time and the installer's peak stays under 48 MiB, 1 when either target is
// missed, 2 when the benchmark itself could not run.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "install/event.h"
#include "install/installer.h"
#include "manifest/manifest.h"
#include "net/client.h"
#include "plan/plan.h"
#include "platform/paths.h"
#include "test_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace velko;
using Clock = std::chrono::steady_clock;

constexpr double kMaxRatio = 1.15;
constexpr double kMaxPeakMiB = 48;
constexpr const char* kLargeModel = "chat-large";

const std::string kBuild = VELKO_BUILD_DIR;
const std::string kSampleRelease = kBuild + "/tools/sample-release";
const std::string kReleaseServer = kBuild + "/tools/release-server";
const std::string kInstallerExe = kBuild + "/src/cli/velko-installer";
const std::string kStandIns = std::string(VELKO_SOURCE_DIR) + "/tools/macos";

// A failure of the benchmark itself; main reports it and exits 2 once the
// server is stopped and the scratch directory is gone.
struct Failure {
  std::string why;
};

[[noreturn]] void fail(const std::string& why) { throw Failure{why}; }

// A positive whole number from the environment, or fallback when unset.
int64_t envNumber(const char* name, int64_t fallback, int64_t max) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || n < 1 || n > max) {
    fail(std::string(name) + " must be a whole number from 1 to " + std::to_string(max) + ", not \"" + v + "\"");
  }
  return n;
}

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double mib(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// This process's resident set now, in bytes.
int64_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : -1;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The scratch directory of one benchmark, removed on the way out.
struct Scratch {
  std::string path;
  Scratch() {
    std::string base = fs::canonical(fs::temp_directory_path()).string() + "/velko-install-bench-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) fail("mkdtemp: " + std::string(std::strerror(errno)));
    path = base;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Starts argv with stdout and stderr in the file log (or, with out, stdout
// into a pipe whose read end is stored there). The child ends with us.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log, int* out = nullptr) {
  int pipeFDs[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipeFDs, O_CLOEXEC) != 0) fail("pipe: " + std::string(std::strerror(errno)));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) ::_exit(127);
    ::dup2(out != nullptr ? pipeFDs[1] : fd, 1);
    ::dup2(fd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(pipeFDs[1]);
    *out = pipeFDs[0];
  }
  return pid;
}

// Runs argv to its end; true when it exited with status 0.
bool run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The built release server on a free loopback port, stopped with SIGTERM.
class Server {
 public:
  Server(const std::string& dir, const std::string& log) : log_(log) {
    int out = -1;
    pid_ = spawn({kReleaseServer, "--dir", dir}, log, &out);
    char c;
    while (::read(out, &c, 1) == 1 && c != '\n') url_ += c;
    ::close(out);
    if (!url_.starts_with("http://127.0.0.1:")) {
      stop();
      fail("release-server did not start (\"" + url_ + "\"):\n" + readFile(log_));
    }
  }
  ~Server() { stop(); }
  const std::string& URL() const { return url_; }

  // Stops the server and waits for it: its log is complete afterwards.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string url_;
  std::string log_;
};

// One file the install downloads.
struct Download {
  std::string name;  // what it is, for messages
  manifest::Artifact art;
};

// Everything the plan downloads, in the order the installer fetches it:
// each selected row that is not present (a Python runtime's five files
// with its row), then the app and the launcher.
std::vector<Download> downloadsOf(const plan::Plan& p) {
  std::vector<Download> out;
  for (const auto& row : p.Rows) {
    if (!row.Selected || row.Status == plan::StatusPresent) continue;
    out.push_back({row.ID, row.artifact()});
    if (row.Python) {
      const auto& py = *row.Python;
      out.push_back({row.ID + " uv", py.UV});
      out.push_back({row.ID + " japanese wheel", py.JapaneseWheel});
      out.push_back({row.ID + " japanese dictionary", py.JapaneseDictionary});
      out.push_back({row.ID + " model", py.Model});
      out.push_back({row.ID + " model config", py.ModelConfig});
    }
  }
  if (!p.AppPresent) out.push_back({"mirevant", p.Manifest.App});
  if (!p.VelkoPresent) out.push_back({"velko", p.Manifest.Velko});
  return out;
}

// The install plan of the served release for a fresh root, with the large
// model selected.
plan::Plan buildPlan(const std::string& release, const std::string& root) {
  const std::string path = release + "/manifests/latest.json";
  manifest::Parsed parsed = manifest::Parse(readFile(path));
  if (parsed.err) fail("reading " + path + ": " + parsed.err.message());

  plan::Machine machine;
  machine.TotalMemoryBytes = static_cast<int64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  auto free = platform::FreeDiskBytes(root);
  if (!free) fail("free disk space: " + free.error().message());
  machine.FreeDiskBytes = *free;

  const platform::Paths paths{root};
  plan::Plan p = plan::Build(core::Background(), paths, plan::Checker{root, nullptr}, machine, parsed.manifest);
  bool found = false;
  for (size_t i = 0; i < p.Rows.size(); ++i) {
    if (p.Rows[i].ID != kLargeModel) continue;
    found = true;
    if (!p.Rows[i].Selected) {
      if (auto err = p.Toggle(static_cast<int>(i))) fail("selecting " + std::string(kLargeModel) + ": " + err.message());
    }
  }
  if (!found) fail("the release has no " + std::string(kLargeModel) + " row");
  if (auto err = p.CanInstall()) fail("the plan cannot be installed: " + err.message());
  return p;
}

// One curl -o per download into dir, then sync; the seconds it took.
double curlRun(const std::vector<Download>& downloads, const std::string& dir, const std::string& log) {
  fs::create_directories(dir);
  std::vector<std::string> outs;
  for (size_t i = 0; i < downloads.size(); ++i) outs.push_back(dir + "/" + std::to_string(i));
  auto t0 = Clock::now();
  for (size_t i = 0; i < downloads.size(); ++i) {
    if (!run({"curl", "-sS", "--fail", "-o", outs[i], downloads[i].art.URL}, log)) {
      fail("curl " + downloads[i].art.URL + " failed:\n" + readFile(log));
    }
  }
  ::sync();
  auto t1 = Clock::now();
  for (size_t i = 0; i < downloads.size(); ++i) {
    if (fileSize(outs[i]) != downloads[i].art.Bytes) fail("curl fetched the wrong size for " + downloads[i].name);
  }
  return seconds(t0, t1);
}

// The installer's side of a run, in the child: the plan installed as the
// wizard does it, the worker's events drained on this thread.
[[noreturn]] void installChild(const plan::Plan& p) {
  install::Installer inst;
  inst.Paths = p.Paths;
  net::Client::Options http;
  http.ConnectTimeout = std::chrono::seconds(15);
  http.ResponseHeaderTimeout = std::chrono::seconds(30);
  http.Timeout = std::chrono::milliseconds(0);
  inst.Fetcher = download::Fetcher{std::make_shared<net::Client>(http), p.Paths.PartialDir(), 3,
                                   std::chrono::milliseconds(1000)};
  inst.Offline = true;
  inst.Self = kInstallerExe;

  install::EventStream events(16);
  core::Error err;
  std::thread worker([&] {
    err = inst.Run(core::Background(), &events, p);
    events.Close();
  });
  while (events.Receive()) {
  }
  worker.join();
  if (err) {
    std::fprintf(stderr, "install failed: %s\n", err.message().c_str());
    std::fflush(stderr);
    ::_exit(2);
  }
  ::_exit(0);
}

struct InstallResult {
  double seconds = 0;
  int64_t peakBytes = 0;
};

// Installs the plan in a child process, then syncs.
InstallResult installRun(const plan::Plan& p, int64_t largeBytes) {
  std::fflush(nullptr);
  auto t0 = Clock::now();
  pid_t pid = ::fork();
  if (pid < 0) fail("fork: " + std::string(std::strerror(errno)));
  if (pid == 0) installChild(p);
  int status = 0;
  rusage ru {};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  ::sync();
  auto t1 = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("the install did not succeed");
  // The installer checked every digest; this only guards against timing an
  // install that skipped the model.
  for (const auto& row : p.Rows) {
    if (row.ID != kLargeModel) continue;
    auto placed = p.Paths.Resolve(row.Path);
    if (!placed || fileSize(*placed) != largeBytes) fail("the install did not place " + row.ID);
  }
  return {seconds(t0, t1), static_cast<int64_t>(ru.ru_maxrss) * 1024};
}

// Body bytes the server logged for artifact requests ("GET /artifacts/...
// STATUS BYTES"), and how many such requests there were.
std::pair<int64_t, int> artifactBytesServed(const std::string& log) {
  std::istringstream lines(readFile(log));
  std::string method, path;
  int status = 0;
  long long bytes = 0;
  int64_t sum = 0;
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    if (!(fields >> method >> path >> status >> bytes) || method != "GET" || !path.starts_with("/artifacts/")) continue;
    sum += bytes;
    ++requests;
  }
  return {sum, requests};
}

void removeAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) fail("removing " + path + ": " + ec.message());
  ::sync();
}

std::string loadAverage() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) != 3) return "unknown";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return buf;
}

int bench() {
  const int64_t modelBytes = envNumber("VELKO_BENCH_MODEL_BYTES", int64_t{2} << 30, int64_t{1} << 40);
  const int runs = static_cast<int>(envNumber("VELKO_BENCH_RUNS", 3, 50));
  for (const auto& tool : {kSampleRelease, kReleaseServer, kInstallerExe}) {
    if (::access(tool.c_str(), X_OK) != 0) {
      fail(tool + " is missing; build it first (cmake --build " + kBuild +
           " --target sample-release release-server velko-installer)");
    }
  }

  Scratch scratch;
  const std::string dir = scratch.path;
  const std::string release = dir + "/release";
  const std::string work = dir + "/run";
  const std::string root = work + "/root";
  fs::create_directories(release);

  // The macOS stand-ins (codesign for the engines' signatures) first on
  // PATH, and the launcher's Applications folder inside the run.
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (kStandIns + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str(), 1);
  ::setenv("VELKO_APPLICATIONS_DIR", (work + "/Applications").c_str(), 1);

  std::printf("install benchmark: %d runs each, large model %.0f MiB, load average %s\n", runs, mib(modelBytes),
              loadAverage().c_str());
  Server server(release, dir + "/server.log");
  if (!run({kSampleRelease, "--out", release, "--base-url", server.URL(), "--large-model-bytes",
            std::to_string(modelBytes)},
           dir + "/sample-release.log")) {
    fail("sample-release failed:\n" + readFile(dir + "/sample-release.log"));
  }
  // The release's own writes are flushed before anything is timed.
  ::sync();

  fs::create_directories(work);
  const plan::Plan p = buildPlan(release, root);
  removeAll(work);
  const std::vector<Download> downloads = downloadsOf(p);
  int64_t total = 0;
  for (const auto& d : downloads) total += d.art.Bytes;
  if (total != p.DownloadBytes()) fail("the download list does not add up to the plan's download size");
  std::printf("release %s served by release-server at %s: %zu downloads, %.1f MiB\n", p.Manifest.Version.c_str(),
              server.URL().c_str(), downloads.size(), mib(total));
  // The install child starts as a copy of this process, so its peak may
  // carry part of this.
  std::printf("benchmark process resident before the runs: %.1f MiB\n", mib(residentBytes()));

  std::vector<double> curlTimes, installTimes;
  int64_t peak = 0;
  for (int i = 1; i <= runs; ++i) {
    double c = curlRun(downloads, dir + "/curl", dir + "/curl.log");
    removeAll(dir + "/curl");
    fs::create_directories(work + "/Applications");
    InstallResult r = installRun(p, modelBytes);
    removeAll(work);
    curlTimes.push_back(c);
    installTimes.push_back(r.seconds);
    peak = std::max(peak, r.peakBytes);
    std::printf("run %d: curl -o + sync %7.2f s (%6.1f MiB/s)   install %7.2f s (%6.1f MiB/s, peak %.1f MiB)\n", i, c,
                mib(total) / c, r.seconds, mib(total) / r.seconds, mib(r.peakBytes));
  }

  const double curl = median(curlTimes), installer = median(installTimes);
  const double ratio = installer / curl;
  const bool fastEnough = ratio <= kMaxRatio;
  const bool smallEnough = mib(peak) < kMaxPeakMiB;
  // Once the server has stopped its log is complete: both sides together
  // fetched each run's bytes twice (more would mean the installer
  // repeated downloads).
  server.stop();
  auto [served, requests] = artifactBytesServed(dir + "/server.log");
  std::printf("release-server sent %.1f MiB in %d artifact requests (both sides, all runs: %.1f MiB expected)\n",
              mib(served), requests, mib(2 * runs * total));
  std::printf("median curl -o + sync  %.2f s\n", curl);
  std::printf("median install         %.2f s\n", installer);
  std::printf("ratio                  %.3f (target at most %.2f): %s\n", ratio, kMaxRatio,
              fastEnough ? "met" : "NOT met");
  std::printf("installer peak memory  %.1f MiB (highest of the runs; target under %.0f MiB): %s\n", mib(peak),
              kMaxPeakMiB, smallEnough ? "met" : "NOT met");
  std::printf("load average at the end %s\n", loadAverage().c_str());
  return fastEnough && smallEnough ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return bench();
  } catch (const Failure& f) {
    std::fflush(stdout);
    std::fprintf(stderr, "install_bench: %s\n", f.why.c_str());
    return 2;
  }
}
