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

#include "command_line.h"
#include "sample-release/release.h"

namespace {

// Printed after every argument problem and also handed to ParseCommandLine.
constexpr char kUsage[] =
    "usage: sample-release --out DIR --base-url URL [--version 1.0.0] [--velko-version V]\n"
    "                      [--channel latest] [--large-model-bytes N [--large-model-required]]\n"
    "                      [--rollout-percent N] [--min-version V] [--velko-min-version V]\n"
    "                      [--secret-key FILE [--serial N] [--valid-for 30d]]\n"
    "                      [--updater FILE --updater-version V]\n";

// Accepts only a non-empty string that from_chars consumes entirely, so "12abc" and "" fail. A
// leading minus still parses, which leaves range checks to the caller.
bool parseInt(std::string_view s, int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// Exit status 2 marks a usage problem, kept apart from 1 for a failed build.
int usage(const std::string& problem) {
  std::fprintf(stderr, "sample-release: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velko::tools::ReleaseOptions o;
  // Numeric flags are read as strings and converted after parsing, so a bad value gets its own
  // message.
  std::string serial, largeModelBytes, rolloutPercent;
  velko::core::FlagSet fs("sample-release");
  fs.String(&o.Out, "out", "the release directory");
  fs.String(&o.BaseURL, "base-url", "where clients reach it");
  fs.String(&o.Version, "version", "the Mirevant version");
  fs.String(&o.VelkoVersion, "velko-version", "the launcher's version");
  fs.String(&o.Channel, "channel", "the channel");
  fs.String(&o.MinVersion, "min-version", "the oldest Mirevant that may stay");
  fs.String(&o.VelkoMinVersion, "velko-min-version", "the oldest launcher that may stay");
  fs.String(&o.SecretKey, "secret-key", "minisign secret key file");
  fs.String(&serial, "serial", "the signature's serial");
  fs.String(&o.ValidFor, "valid-for", "how long the signature holds");
  fs.String(&o.UpdaterFile, "updater", "the updater program to publish");
  fs.String(&o.UpdaterVersion, "updater-version", "its version");
  fs.String(&largeModelBytes, "large-model-bytes", "size of a large model");
  fs.Bool(&o.LargeModelRequired, "large-model-required", "the large model is required");
  fs.String(&rolloutPercent, "rollout-percent", "the staged rollout's share");
  // When the parser settles the run by itself, the value it yields becomes the exit status.
  if (auto done = velko::tools::ParseCommandLine(fs, argc, argv, "sample-release", kUsage)) return *done;
  // Leftover positional arguments are refused.
  if (!fs.Args().empty()) return usage("unknown option " + fs.Args().front());
  int64_t n = 0;
  // Given tells an absent flag, which keeps the ReleaseOptions default, from one given an empty
  // value, which then fails to parse.
  if (fs.Given("serial")) {
    if (!parseInt(serial, n) || n < 0) return usage("--serial needs a number");
    o.Serial = n;
  }
  if (fs.Given("large-model-bytes")) {
    if (!parseInt(largeModelBytes, n) || n < 0) return usage("--large-model-bytes needs a byte count");
    o.LargeModelBytes = n;
  }
  if (fs.Given("rollout-percent")) {
    // Values such as 101 or -1 parse as numbers but are refused here.
    if (!parseInt(rolloutPercent, n) || n < 0 || n > 100) return usage("--rollout-percent needs 0 to 100");
    o.RolloutPercent = n;
  }
  // Checks that relate flags come after the numbers are converted, since LargeModelBytes is
  // compared below.
  if (o.Out.empty() || o.BaseURL.empty()) return usage("--out and --base-url are required");
  if (o.UpdaterFile.empty() != o.UpdaterVersion.empty()) return usage("--updater and --updater-version go together");
  // An explicit --large-model-bytes 0 also fails this check.
  if (o.LargeModelRequired && o.LargeModelBytes == 0) return usage("--large-model-required needs --large-model-bytes");
  // An error from BuildRelease is printed and ends the run with status 1.
  if (auto err = velko::tools::BuildRelease(o)) {
    std::fprintf(stderr, "sample-release: %s\n", err.message().c_str());
    return 1;
  }
  // The manifest file's name repeats the channel name.
  std::printf("sample-release: wrote version %s to %s (manifests/%s.json)\n", o.Version.c_str(), o.Out.c_str(),
              o.Channel.c_str());
  return 0;
}
