// The install root, the fixed locations under it, and the path-safety rules
// every writer obeys.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velko::platform {

struct Paths {
  std::string Root;  // absolute path of the install root

  std::string VelkoDir() const;     // "velko": the launcher's directory
  std::string VelkoJSON() const;    // "velko.json": the shared configuration
  std::string MirevantDir() const;  // "mirevant": holds the app bundle
  std::string LogsDir() const;      // "logs"
  std::string PartialDir() const;   // ".partial": partial downloads
  std::string SlotsDir() const;     // "slots"

  // The only way a manifest or configuration path becomes a file path.
  core::Result<std::string> Resolve(const std::string& relative) const;
};

// The current user's home directory, or "" when it cannot be determined.
std::string HomeDir();

// home (or the user's home when empty) joined with Library/Application Support/Velko.
std::string DefaultRoot(const std::string& home = "");

// $VELKO_APPLICATIONS_DIR when set and non-empty, else ~/Applications, else "".
std::string ApplicationsDir();

// The launcher's bundle name in the Applications folder; a launcher archive
// must hold exactly this bundle.
inline constexpr const char* kLauncherBundle = "Velko.app";

// Fails when any existing component of path is a symbolic link.
core::Error RejectSymlinkComponents(const std::string& path);

// Bytes available to the user on the volume holding path, or its nearest
// existing ancestor.
core::Result<int64_t> FreeDiskBytes(const std::string& path);

}  // namespace velko::platform
