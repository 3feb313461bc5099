// Installing a release with a large model, against fetching the same
// artifacts with one curl -o each plus sync. Run on demand:
//
//   build/release/bench/install_bench            # a 2 GiB model
//   VELKO_BENCH_MODEL_BYTES=268435456 build/release/bench/install_bench
//
// The release is served from disk on loopback by python3's http.server (one
// server for both, so neither side gets a faster source). The installer's
// time covers download, verification, unpacking, placement and its own
// flushes plus a final sync; its peak memory is this process's peak
// resident set. Exits 1 when the install takes more than 1.15 times the
// curl time or the peak passes 48 MiB.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/sha256.h"
#include "install/installer.h"
#include "net/client.h"

namespace {

namespace fs = std::filesystem;
using namespace velko;
using Clock = std::chrono::steady_clock;

std::string scratch() {
  std::string base = fs::canonical(fs::temp_directory_path()).string() + "/velko-install-bench-XXXXXX";
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  return base;
}

// Writes n pseudo-random bytes to path, streaming, and returns their digest.
std::string writeFile(const std::string& path, int64_t n, uint32_t seed) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  core::Sha256 h;
  std::vector<uint32_t> buf(1 << 18);
  uint32_t x = seed * 2654435761u + 1;
  for (int64_t done = 0; done < n;) {
    for (auto& w : buf) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      w = x;
    }
    size_t chunk = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(buf.size() * 4)));
    std::fwrite(buf.data(), 1, chunk, f);
    h.Update(buf.data(), chunk);
    done += static_cast<int64_t>(chunk);
  }
  std::fclose(f);
  return h.HexDigest();
}

manifest::Artifact artifact(const std::string& url, const std::string& path) {
  auto sum = core::FileSHA256(path);
  return {url, *sum, static_cast<int64_t>(fs::file_size(path))};
}

struct Server {
  pid_t pid = -1;
  int port = 0;
  explicit Server(const std::string& dir) {
    int out[2];
    if (::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
               dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    // "Serving HTTP on 127.0.0.1 port 37351 (...)"
    auto at = line.find(" port ");
    if (at == std::string::npos) {
      std::fprintf(stderr, "http.server did not start: %s\n", line.c_str());
      std::exit(2);
    }
    port = std::stoi(line.substr(at + 6));
    // The server keeps logging requests; a thread of ours need not read
    // them: its log goes nowhere once the pipe is closed.
    ::close(out[0]);
  }
  ~Server() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  std::string URL(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }
};

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

}  // namespace

int main() {
  int64_t modelBytes = int64_t{2} << 30;
  if (const char* v = std::getenv("VELKO_BENCH_MODEL_BYTES")) modelBytes = std::atoll(v);
  const std::string dir = scratch();
  const std::string serve = dir + "/serve";
  fs::create_directories(serve + "/Mirevant.app/Contents/MacOS");
  fs::create_directories(serve + "/Velko.app/Contents/MacOS");
  writeFile(serve + "/Mirevant.app/Contents/MacOS/Mirevant", 20 << 20, 1);
  writeFile(serve + "/Velko.app/Contents/MacOS/Velko", 2 << 20, 2);
  if (std::system(("tar -C '" + serve + "' -czf '" + serve + "/app.tar.gz' Mirevant.app && tar -C '" + serve +
                   "' -czf '" + serve + "/velko.tar.gz' Velko.app")
                      .c_str()) != 0) {
    return 2;
  }
  writeFile(serve + "/llama-server", 8 << 20, 3);
  writeFile(serve + "/chat.gguf", modelBytes, 4);
  ::sync();

  Server srv(serve);
  const std::string self = dir + "/velko-installer";
  writeFile(self, 1 << 20, 5);

  // curl -o plus sync.
  auto t0 = Clock::now();
  std::string cmd = "curl -sS";
  for (const char* name : {"app.tar.gz", "velko.tar.gz", "llama-server", "chat.gguf"}) {
    cmd += " -o '" + dir + "/curl-" + name + "' '" + srv.URL(name) + "'";
  }
  if (std::system((cmd + " && sync").c_str()) != 0) return 2;
  auto t1 = Clock::now();
  for (const char* name : {"app.tar.gz", "velko.tar.gz", "llama-server", "chat.gguf"}) {
    fs::remove(dir + "/curl-" + name);
  }
  ::sync();

  manifest::Manifest m;
  m.Schema = 1;
  m.Product = "mirevant";
  m.Version = "2.4.0";
  m.Memory.MinimumGB = 8;
  m.Memory.EngineArgs = {8192, 1, 0};
  m.App = artifact(srv.URL("app.tar.gz"), serve + "/app.tar.gz");
  m.Velko = artifact(srv.URL("velko.tar.gz"), serve + "/velko.tar.gz");
  manifest::Dependency llama;
  static_cast<manifest::Artifact&>(llama) = artifact(srv.URL("llama-server"), serve + "/llama-server");
  llama.ID = "llama";
  llama.Kind = "engine";
  llama.Path = "engines/llama/llama-server";
  llama.Required = true;
  manifest::Dependency chat = llama;
  static_cast<manifest::Artifact&>(chat) = artifact(srv.URL("chat.gguf"), serve + "/chat.gguf");
  chat.ID = "chat";
  chat.Kind = "model";
  chat.Path = "models/chat.gguf";
  m.Dependencies = {llama, chat};

  plan::Plan p;
  p.Paths.Root = dir + "/root";
  p.Manifest = m;
  for (const auto& d : m.Dependencies) {
    plan::Row r;
    static_cast<manifest::Dependency&>(r) = d;
    r.Status = plan::StatusMissing;
    r.Selected = true;
    r.Locked = true;
    p.Rows.push_back(r);
  }
  p.Machine.TotalMemoryBytes = int64_t{64} << 30;
  p.Machine.FreeDiskBytes = int64_t{1} << 50;

  ::setenv("VELKO_APPLICATIONS_DIR", (dir + "/Applications").c_str(), 1);
  install::Installer inst;
  inst.Paths = p.Paths;
  inst.Fetcher.HTTP = std::make_shared<net::Client>();
  inst.Fetcher.PartialDir = p.Paths.PartialDir();
  inst.Offline = true;
  inst.Self = self;

  auto t2 = Clock::now();
  core::Error err = inst.Run(core::Background(), nullptr, p);
  ::sync();
  auto t3 = Clock::now();
  if (err) {
    std::fprintf(stderr, "install failed: %s\n", err.message().c_str());
    return 2;
  }
  rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double curl = seconds(t0, t1), installer = seconds(t2, t3);
  const double peakMiB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  const double total = static_cast<double>(modelBytes) / (1 << 20);
  std::printf("model %.0f MiB\ncurl -o + sync  %.2f s\ninstall         %.2f s (%.2fx)\npeak memory     %.1f MiB\n", total,
              curl, installer, installer / curl, peakMiB);
  fs::remove_all(dir);
  return installer <= 1.15 * curl && peakMiB < 48 ? 0 : 1;
}
