// The store of velko.json: loads it with the safety limits, saves it by an
// atomic replacement, and carries the user's earlier choices into a new one.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "config/config.h"

namespace velko::config {

// The names of Save's temporary files beside velko.json, "*" standing for
// random digits: a save killed before its rename leaves one behind.
inline constexpr std::string_view kSaveTemporaries = ".velko-*.json";

struct Store {
  Store() = default;
  explicit Store(std::string path) : Path(std::move(path)) {}

  std::string Path;  // the configuration file, normally the root's velko.json

  // Reads and decodes the file. A symbolic link at the file or along its
  // path, anything but a regular file, and a file over 1 MiB are refused.
  // On a failure before decoding the configuration is empty.
  Loaded Load() const;

  // Replaces the file with c through an AtomicFile (platform/files.h): a
  // new temporary ".velko-<digits>.json" beside it, mode 0600, written and
  // flushed, then renamed over the file, then the directory flushed (its
  // failure returned). Readers see the old file or the new one, never a part
  // of one; a failed save leaves no temporary file behind. A configuration
  // that does not validate is never written.
  core::Error Save(const Config& c) const;

  // n with the existing file's offline account mode and its chat model (when
  // n's catalog still lists it) carried over; n unchanged when there is no
  // usable file.
  Config Adopt(Config n) const;
};

}  // namespace velko::config
