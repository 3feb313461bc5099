// Builds a small but real release directory: the artifacts of one version
// under DIR/artifacts/<version>/ and the channel's manifest at
// DIR/manifests/<channel>.json, with true sizes and digests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"

namespace velko::tools {

struct ReleaseOptions {
  std::string Out;        // the release directory
  std::string BaseURL;    // artifact URLs are BaseURL + "/artifacts/<version>/<file>"
  std::string Version = "1.0.0";
  std::string VelkoVersion;  // the launcher bundle's version; empty: Version
  std::string Channel = "latest";
  // Above 0: an extra optional chat model of exactly this many bytes.
  int64_t LargeModelBytes = 0;
  // The large model replaces the required chat model instead.
  bool LargeModelRequired = false;
  std::optional<int64_t> RolloutPercent;
  std::string MinVersion;
  std::string VelkoMinVersion;
  // The minisign secret key to sign the manifest with; empty: not signed.
  std::string SecretKey;
  std::optional<int64_t> Serial;  // the signature's serial; one above the last when absent
  std::string ValidFor;           // how long the signature holds ("30d" when empty)
  // An installer build the manifest names as the updater, and the version
  // its --version names; none when empty.
  std::string UpdaterFile;
  std::string UpdaterVersion;
};

// Writes the release through the publishing tool's path: the files are
// made in a staging directory and published from there. Every file is
// written under a temporary name and renamed into place; the manifest goes
// last and only after it passed the manifest's own validation and release
// gate, then its signature when a secret key is given.
core::Error BuildRelease(const ReleaseOptions& opts);

}  // namespace velko::tools
