// sample-release: builds a small, real release directory for development,
// the demo and the end-to-end tests.
//
//   sample-release --out DIR --base-url URL [--version 1.0.0]
//                  [--velko-version V] [--channel latest]
//                  [--large-model-bytes N [--large-model-required]]
//                  [--rollout-percent N] [--min-version V]
//                  [--velko-min-version V]
//                  [--secret-key FILE [--serial N] [--valid-for 30d]]
//                  [--updater FILE --updater-version V]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "sample-release/release.h"
#include "flag_value.h"

namespace {

constexpr char kUsage[] =
    "usage: sample-release --out DIR --base-url URL [--version 1.0.0] [--velko-version V]\n"
    "                      [--channel latest] [--large-model-bytes N [--large-model-required]]\n"
    "                      [--rollout-percent N] [--min-version V] [--velko-min-version V]\n"
    "                      [--secret-key FILE [--serial N] [--valid-for 30d]]\n"
    "                      [--updater FILE --updater-version V]\n";

bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

int usage(const std::string& problem) {
  std::fprintf(stderr, "sample-release: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velko::tools::ReleaseOptions o;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--large-model-required") {
      o.LargeModelRequired = true;
      continue;
    }
    std::string value;
    if (!velko::tools::FlagValue(arg, i, argc, argv, value)) return usage(arg + " needs a value");
    int64_t n = 0;
    if (arg == "--out") {
      o.Out = value;
    } else if (arg == "--base-url") {
      o.BaseURL = value;
    } else if (arg == "--version") {
      o.Version = value;
    } else if (arg == "--velko-version") {
      o.VelkoVersion = value;
    } else if (arg == "--channel") {
      o.Channel = value;
    } else if (arg == "--min-version") {
      o.MinVersion = value;
    } else if (arg == "--velko-min-version") {
      o.VelkoMinVersion = value;
    } else if (arg == "--secret-key") {
      o.SecretKey = value;
    } else if (arg == "--serial") {
      if (!parseInt(value, n) || n < 0) return usage("--serial needs a number");
      o.Serial = n;
    } else if (arg == "--valid-for") {
      o.ValidFor = value;
    } else if (arg == "--updater") {
      o.UpdaterFile = value;
    } else if (arg == "--updater-version") {
      o.UpdaterVersion = value;
    } else if (arg == "--large-model-bytes") {
      if (!parseInt(value, n) || n < 0) return usage("--large-model-bytes needs a byte count");
      o.LargeModelBytes = n;
    } else if (arg == "--rollout-percent") {
      if (!parseInt(value, n) || n < 0 || n > 100) return usage("--rollout-percent needs 0 to 100");
      o.RolloutPercent = n;
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (o.Out.empty() || o.BaseURL.empty()) return usage("--out and --base-url are required");
  if (o.UpdaterFile.empty() != o.UpdaterVersion.empty()) return usage("--updater and --updater-version go together");
  if (o.LargeModelRequired && o.LargeModelBytes == 0) return usage("--large-model-required needs --large-model-bytes");
  if (auto err = velko::tools::BuildRelease(o)) {
    std::fprintf(stderr, "sample-release: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("sample-release: wrote version %s to %s (manifests/%s.json)\n", o.Version.c_str(), o.Out.c_str(),
              o.Channel.c_str());
  return 0;
}
