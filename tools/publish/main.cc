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

#include "core/paths.h"
#include "publish/publish.h"
#include "flag_value.h"

namespace {

constexpr char kUsage[] =
    "usage: publish --out DIR --base-url URL [--secret-key FILE] [--serial N] [--valid-for 30d] DESCRIPTION.json\n"
    "       publish --resign --out DIR --secret-key FILE [--channel latest] [--serial N] [--valid-for 30d]\n";

int usage(const std::string& problem) {
  std::fprintf(stderr, "publish: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  velko::tools::PublishOptions o;
  bool resign = false;
  std::string channel = "latest";
  bool channelGiven = false;
  std::string description;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--resign") {
      resign = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      if (!description.empty()) return usage("one release description at a time");
      description = arg;
      continue;
    }
    std::string value;
    if (!velko::tools::FlagValue(arg, i, argc, argv, value)) return usage(arg + " needs a value");
    if (arg == "--out") {
      o.Out = value;
    } else if (arg == "--base-url") {
      o.BaseURL = value;
    } else if (arg == "--secret-key") {
      o.SecretKey = value;
    } else if (arg == "--channel") {
      channel = value;
      channelGiven = true;
    } else if (arg == "--minisign") {
      o.Minisign = value;
    } else if (arg == "--serial") {
      int64_t n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n < 1) {
        return usage("--serial needs a whole number from 1 to 9223372036854775807");
      }
      o.Serial = n;
    } else if (arg == "--valid-for") {
      auto d = velko::tools::ParseDuration(value);
      if (!d) return usage("--valid-for needs a duration such as 30d, 12h, 45m or 90s");
      if (auto err = velko::tools::ValidForError(*d)) return usage("--valid-for " + value + ": " + err.message());
      o.ValidFor = *d;
    } else {
      return usage("unknown option " + arg);
    }
  }

  velko::core::Result<velko::tools::Published> done;
  if (resign) {
    if (!description.empty()) return usage("--resign takes no release description");
    done = velko::tools::Resign(channel, o);
  } else {
    if (description.empty()) return usage("a release description is required");
    // A release goes to the channel its description names; a flag that
    // seemed to choose another would be silently ignored.
    if (channelGiven) return usage("--channel is for --resign; a release goes to its description's \"channel\"");
    FILE* f = std::fopen(description.c_str(), "rb");
    if (f == nullptr) return usage("cannot read " + description);
    std::string text;
    char buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    std::fclose(f);
    done = velko::tools::Publish(text, velko::core::path::Dir(description), o);
  }
  if (!done) {
    std::fprintf(stderr, "publish: %s\n", done.error().message().c_str());
    if (!o.Out.empty()) std::fprintf(stderr, "publish: nothing in %s was changed\n", o.Out.c_str());
    return 1;
  }
  for (const auto& a : done->Added) std::printf("publish: added %s\n", a.c_str());
  for (const auto& a : done->Kept) std::printf("publish: kept %s (already published with the same bytes)\n", a.c_str());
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
