// Publishing a release: real files in, a static release tree out.
//
//   OUT/artifacts/<version>/<file>     the artifacts, never changed once there
//   OUT/manifests/<channel>.json       the manifest, with true digests and sizes
//   OUT/manifests/<channel>.json.minisig
//                                      its minisign signature, whose trusted
//                                      comment is "channel=<c> serial=<n>
//                                      expires=<UTC time>"
//
// The tree is what every client reads, so nothing is made in it: the
// artifacts are copied, the manifest is written, checked by the installer's
// own rules and signed in a staging directory beside the tree. Only then do
// the new artifacts enter the tree, then the manifest, then its signature.
// Any failure on the way leaves the tree as it was.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "manifest/manifest.h"
#include "platform/fd.h"

namespace velko::tools {

// How long a signature may be valid.
inline constexpr std::chrono::seconds kMinValidFor{60};
// Installers refuse a signature valid for more than a year from their clock.
inline constexpr std::chrono::seconds kMaxValidFor{366LL * 86400};

struct PublishOptions {
  std::string Out;      // the release tree
  std::string BaseURL;  // artifact URLs are BaseURL + "/artifacts/<version>/<file>"
  // The minisign secret key file. Empty publishes without a signature,
  // which only a channel that has none yet allows.
  std::string SecretKey;
  // The serial to sign with; when absent, the larger of the live serial
  // plus one and the signing time in Unix seconds.
  std::optional<int64_t> Serial;
  // How long the signature is valid: kMinValidFor to kMaxValidFor.
  std::chrono::seconds ValidFor = std::chrono::hours(24 * 30);
  // Move the artifact files instead of copying them (for files made only
  // to be published, such as the sample release's).
  bool MoveFiles = false;
  // The minisign program.
  std::string Minisign = "minisign";
};

// What a publication did.
struct Published {
  std::string Channel;
  std::string Version;
  std::string Manifest;            // the manifest's path
  std::vector<std::string> Added;  // artifact paths that entered the tree
  std::vector<std::string> Kept;   // artifact paths already there with the same bytes
  int64_t Serial = 0;              // 0 when nothing was signed
  std::string Expires;
};

// A release to publish: the manifest it becomes, and the files its
// downloads come from.
struct Release {
  manifest::Manifest Manifest;  // chat models stay in ChatModels, as described
  // The file of each download named by one, by the download's place as
  // manifest::ForEachDownload names it ("app", "dependencies[2]"); its url,
  // sha256 and bytes are filled in when it is published. A download
  // without a file keeps the ones it has.
  std::map<std::string, std::string> Files;
};

// Reads a release description: the manifest's fields, where every download
// ("app", "velko", "updater", a dependency, a Python runtime's artifacts)
// names its file with "file" instead of "url", "sha256" and "bytes". The
// reading is strict: errors name the JSON path of the field
// ("dependencies[0].required"), suggest the name meant, or give the line
// and column of a syntax error.
core::Result<Release> ReadDescription(std::string_view text);

// Publishes the release a description describes. Relative file names are
// taken from baseDir.
core::Result<Published> Publish(const std::string& description, const std::string& baseDir, const PublishOptions& opts);

// Publishes a release: its files are staged and hashed, and the manifest,
// written by the manifest's own encoder, must pass the installer's rules.
core::Result<Published> Publish(const Release& release, const std::string& baseDir, const PublishOptions& opts);

// Signs the channel's published manifest again with a new serial and
// expiry; the manifest and its artifacts stay as they are.
core::Result<Published> Resign(const std::string& channel, const PublishOptions& opts);

// A new private directory beside the tree out (never inside it), on the
// same file system so that its files can be renamed into the tree:
// "<parent>/.<name of out>.<purpose>-XXXXXX"; in the temporary directory
// when the parent is not writable.
core::Result<std::string> StagingDir(const std::string& out, const std::string& purpose);

// The mode of every served file: readable by everyone, whatever the
// creation mask.
inline constexpr mode_t kServedMode = 0644;

// Why v cannot be a release's version, stating the rule: three numbers
// joined by dots, optionally "-" and a pre-release label, so that the
// installer's version order reads it exactly as the maker means it.
core::Error VersionError(std::string_view v);

// "30d", "12h", "45m", "90s": a positive duration.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// Why d cannot be a signature's validity; nothing when it can.
core::Error ValidForError(std::chrono::seconds d);

}  // namespace velko::tools
