// Update checks: what state an installed app is in against a freshly
// fetched manifest, decided by the install record's digest, with a staged
// rollout that offers a release to a stable share of devices.
#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"
#include "manifest/manifest.h"
#include "update/events.h"

namespace velko::update {

// What every update, check and rollback hands back: the status, and the
// error beside it (a failed update still reports the state it found).
struct Outcome {
  UpdateStatus Status;
  core::Error Err;
};

// The device's rollout bucket, 0 to 99. The id (platform::Paths::RolloutID)
// is drawn once (16 bytes from
// the system's secure random source, kept as 32 lower-case hex digits) and
// kept; any kept content of 16 bytes or more is the id. A device whose id
// cannot be drawn or kept sits in bucket 99. Never fails.
int Bucket(const std::string& root);

// The bucket of an id: the big-endian value of the first two bytes of its
// SHA-256, modulo 100.
int bucketOf(const std::string& id);

// Mirevant against the manifest. Never fails: problems show as the state
// "missing" with a message.
UpdateStatus Check(const std::string& root, const manifest::Manifest& m);

// The launcher against the manifest. Never fails.
UpdateStatus CheckVelko(const std::string& root, const manifest::Manifest& m);

// The installed launcher bundle (an absolute path as configured, or a
// relative one resolved under the root) and its configured version.
struct LauncherBundle {
  std::string Path;
  std::string Version;
};
core::Result<LauncherBundle> velkoBundle(const std::string& root);

}  // namespace velko::update
