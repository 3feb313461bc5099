// Publishing a release: real files in, a static release tree out.
//
//   OUT/artifacts/<version>/<file>     the artifacts, copied
//   OUT/manifests/<channel>.json       the manifest, with true digests and sizes
//   OUT/manifests/<channel>.json.minisig
//                                      its minisign signature, whose trusted
//                                      comment is "channel=<c> serial=<n>
//                                      expires=<UTC time>"
//
// The manifest is written only after it passed the installer's own
// validation and release gate; the signature is made by the minisign tool
// with the maker's secret key.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"
#include "platform/fd.h"

namespace velko::tools {

struct PublishOptions {
  std::string Out;      // the release tree
  std::string BaseURL;  // artifact URLs are BaseURL + "/artifacts/<version>/<file>"
  // The minisign secret key file; empty publishes without a signature.
  std::string SecretKey;
  // The serial to sign with; one above the channel's last published one
  // when absent.
  std::optional<int64_t> Serial;
  // How long the signature is valid.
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
  std::string Manifest;  // the manifest's path
  int64_t Serial = 0;    // 0 when nothing was signed
  std::string Expires;
};

// Publishes the release described by description: the manifest's fields,
// where every download ("app", "velko", a dependency, a Python runtime's
// artifacts) names its file with "file" instead of "url", "sha256" and
// "bytes". Relative file names are taken from baseDir.
core::Result<Published> Publish(const std::string& description, const std::string& baseDir,
                                const PublishOptions& opts);

// Signs the channel's published manifest again with a new serial and
// expiry; the manifest and its artifacts stay as they are.
core::Result<Published> Resign(const std::string& channel, const PublishOptions& opts);

// Ends the writing of a served file: readable by everyone (0644, whatever
// the creation mask), flushed, closed, renamed from tmp to dest, and the
// directory flushed. On failure tmp is removed.
core::Error FinishServed(platform::Fd& fd, const std::string& tmp, const std::string& dest);

// True for a version text that can name a directory: 1 to 64 characters of
// letters, digits, ".", "_", "+" and "-", not starting with ".".
bool SafeVersion(std::string_view v);

// "30d", "12h", "45m", "90s": a positive duration.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace velko::tools
