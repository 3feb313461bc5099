// One frame of the wizard's uninstall screen over a real install of 10,000
// files: the removal lists (with every item's tree size) are walked when the
// screen is entered, and a frame draws the kept lists.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/model.h"
#include "install/removals.h"
#include "service/service.h"

namespace {

namespace fs = std::filesystem;
using namespace velko;

constexpr int kFiles = 10000;

// An install root with the apps, engines and models spread over 10,000
// small files, made once for the run.
const std::string& root() {
  static const std::string dir = [] {
    std::string base = fs::canonical(fs::temp_directory_path()).string() + "/velko-bench-XXXXXX";
    if (::mkdtemp(base.data()) == nullptr) std::abort();
    const char* tops[] = {"mirevant/Mirevant.app/Contents/Resources", "velko", "engines/llama/lib", "models",
                          "slots", "logs"};
    for (int i = 0; i < kFiles; ++i) {
      std::string d = base + "/" + tops[i % 6] + "/d" + std::to_string(i % 50);
      fs::create_directories(d);
      int fd = ::open((d + "/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, "0123456789", 10) != 10) std::abort();
      ::close(fd);
    }
    return base;
  }();
  return dir;
}

std::shared_ptr<service::Service> newService() {
  service::Options o;
  o.Root = root();
  o.Server = "http://127.0.0.1:9";
  o.SelfPath = "/bin/true";
  auto s = service::New(o);
  if (!s) std::abort();
  return *s;
}

// What the screen costs to draw, as the wizard draws it.
void BM_UninstallFrame(benchmark::State& state) {
  auto svc = newService();
  app::Model m = app::NewWithContext(svc, core::Background());
  m.goTo(app::screenUninstall);
  for (auto _ : state) {
    auto frame = m.View();
    benchmark::DoNotOptimize(frame);
  }
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_UninstallFrame)->Unit(benchmark::kMicrosecond);

// The same list counted afresh each time, for comparison.
void BM_RemovalsCountedAfresh(benchmark::State& state) {
  for (auto _ : state) {
    auto all = install::Removals(root(), true);
    auto some = install::Removals(root(), false);
    benchmark::DoNotOptimize(all);
    benchmark::DoNotOptimize(some);
  }
}
BENCHMARK(BM_RemovalsCountedAfresh)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
