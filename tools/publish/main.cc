// publish: turns real files into a signed release tree.
//
//   publish --out DIR --base-url URL [--secret-key FILE] [--serial N]
//           [--valid-for 30d] DESCRIPTION.json
//   publish --resign --out DIR --secret-key FILE [--channel latest]
//           [--serial N] [--valid-for 30d]
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "command_line.h"
#include "core/paths.h"
#include "platform/files.h"
#include "publish/publish.h"

namespace {

// A release description is a page of JSON; anything this large is not one.
constexpr size_t kMaxDescription = 16u << 20;

// Printed after every usage problem, so the two invocation forms always follow the specific
// complaint.
constexpr char kUsage[] =
    "usage: publish --out DIR --base-url URL [--secret-key FILE] [--serial N] [--valid-for 30d] DESCRIPTION.json\n"
    "       publish --resign --out DIR --secret-key FILE [--channel latest] [--serial N] [--valid-for 30d]\n";

// Exit status 2 marks a misused command line; a publication that was attempted and failed exits
// with 1 instead.
int usage(const std::string& problem) {
  std::fprintf(stderr, "publish: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velko::tools::PublishOptions o;
  bool resign = false;
  std::string channel = "latest";
  // The --minisign default is taken from the options' own default, so leaving the flag out keeps
  // the program the options would use anyway.
  std::string out, baseURL, secretKey, minisign = o.Minisign, serial, validFor;
  velko::core::FlagSet fs("publish");
  fs.String(&out, "out", "the served tree");
  fs.String(&baseURL, "base-url", "where clients reach the tree");
  fs.String(&secretKey, "secret-key", "minisign secret key file");
  fs.String(&channel, "channel", "with --resign: the channel to re-sign");
  fs.String(&minisign, "minisign", "the minisign program");
  fs.String(&serial, "serial", "the new signature's serial");
  fs.String(&validFor, "valid-for", "how long the new signature is valid");
  fs.Bool(&resign, "resign", "renew a channel's signature");
  // The release description may stand before, between or after the flags.
  fs.SetInterspersed(true);
  // When the shared parser yields an exit status (help shown, or a bad flag), main returns it at
  // once.
  if (auto done = velko::tools::ParseCommandLine(fs, argc, argv, "publish", kUsage)) return *done;
  o.Out = out;
  o.BaseURL = baseURL;
  o.SecretKey = secretKey;
  o.Minisign = minisign;
  if (fs.Given("serial")) {
    int64_t n = 0;
    // The whole text must be a number that fits in int64_t: "12x" stops early,
    // "99999999999999999999" overflows, and "0" or "-3" fail the n < 1 test.
    auto [p, ec] = std::from_chars(serial.data(), serial.data() + serial.size(), n);
    if (ec != std::errc() || p != serial.data() + serial.size() || n < 1) {
      return usage("--serial needs a whole number from 1 to 9223372036854775807");
    }
    o.Serial = n;
  }
  if (fs.Given("valid-for")) {
    // Parsing and range are separate checks: "400d" parses but is over 366 days, so ValidForError
    // rejects it with its own message.
    auto d = velko::tools::ParseDuration(validFor);
    if (!d) return usage("--valid-for needs a duration such as 30d, 12h, 45m or 90s");
    if (auto err = velko::tools::ValidForError(*d)) return usage("--valid-for " + validFor + ": " + err.message());
    o.ValidFor = *d;
  }
  if (fs.Args().size() > 1) return usage("one release description at a time");
  // An empty description means none was given; whether that is an error depends on --resign below.
  const std::string description = fs.Args().empty() ? "" : fs.Args().front();
  // The channel starts as "latest", so only Given can tell a typed --channel from the default.
  const bool channelGiven = fs.Given("channel");

  velko::core::Result<velko::tools::Published> done;
  if (resign) {
    if (!description.empty()) return usage("--resign takes no release description");
    done = velko::tools::Resign(channel, o);
  } else {
    if (description.empty()) return usage("a release description is required");
    // A release goes to the channel its description names; a flag that
    // seemed to choose another would be silently ignored.
    if (channelGiven) return usage("--channel is for --resign; a release goes to its description's \"channel\"");
    // The read is capped at kMaxDescription (16 MiB), so a wrong path to a huge file fails here
    // instead of being loaded whole.
    auto text = velko::platform::ReadSmallFile(description, kMaxDescription);
    if (!text) return usage("cannot read " + description);
    // The description's own directory is the base, so relative file names in it resolve beside it,
    // not beside the current directory.
    done = velko::tools::Publish(*text, velko::core::path::Dir(description), o);
  }
  if (!done) {
    std::fprintf(stderr, "publish: %s\n", done.error().message().c_str());
    // A failed Publish or Resign takes back every change it made to the tree. The note is skipped
    // when no --out was given.
    if (!o.Out.empty()) std::fprintf(stderr, "publish: nothing in %s was changed\n", o.Out.c_str());
    return 1;
  }
  for (const auto& a : done->Added) std::printf("publish: added %s\n", a.c_str());
  for (const auto& a : done->Kept) std::printf("publish: kept %s (already published with the same bytes)\n", a.c_str());
  // A serial is at least 1 whenever a signature was made, and Published keeps 0 when nothing was
  // signed.
  if (done->Serial > 0) {
    std::printf("publish: %s (version %s) signed for channel %s, serial %lld, valid until %s\n",
                done->Manifest.c_str(), done->Version.c_str(), done->Channel.c_str(),
                static_cast<long long>(done->Serial), done->Expires.c_str());
  } else {
    std::printf("publish: %s (version %s) written for channel %s, not signed\n", done->Manifest.c_str(),
                done->Version.c_str(), done->Channel.c_str());
  }
  return 0;
}
