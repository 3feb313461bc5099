/*
 * Checks that a manifest names a published release and answers questions about it. ReleaseError
 * runs the app, the Velko bundle, the optional updater and each dependency through checkRelease in
 * that order and returns the first failure. Each artifact must be past its placeholder, use https
 * (or http only to a loopback host), carry a parsable sha256 and declare a positive size. The
 * other methods compare memory, rollout buckets and versions.
 */
#include <limits>
#include <string>

#include "core/format.h"
#include "core/sha256.h"
#include "core/url.h"
#include "manifest/manifest.h"
#include "manifest/rules.h"
#include "manifest/versions.h"
#include "net/client.h"

namespace velko::manifest {

namespace detail {

core::Error errNoURL(std::string_view name) { return core::Errorf("manifest: {} has no url", name); }

core::Error checkURL(std::string_view name, std::string_view url) {
  if (url.empty()) return errNoURL(name);
  auto u = core::url::Parse(url);
  if (!u) return core::Wrapf(u.error(), "manifest: {} has an unparsable url: {}", name, u.error());
  // Plain http is only for a server on this machine (development releases).
  if (u->Scheme == "http" && !net::IsLoopbackHost(u->Hostname())) {
    return core::Errorf("manifest: {} uses http against a non-loopback host", name);
  }
  // Plain http reaches this point only with a loopback host, so any other scheme, such as "ftp",
  // is refused here.
  if (u->Scheme != "http" && u->Scheme != "https") {
    return core::Errorf("manifest: {} uses unsupported url scheme {}", name, core::Quote(u->Scheme));
  }
  return {};
}

core::Error checkRelease(std::string_view name, const Artifact& a) {
  if (IsPlaceholder(a.URL) || IsPlaceholder(a.SHA256)) {
    return core::Errorf("manifest: {} has no release yet (still {})", name, kPlaceholder);
  }
  if (auto err = checkURL(name, a.URL)) return err;
  if (auto digest = core::Sha256Digest::Parse(a.SHA256); !digest) {
    return core::Errorf("manifest: {} sha256 {}", name, digest.error());
  }
  if (a.Bytes <= 0) return core::Errorf("manifest: {} must declare a positive byte size", name);
  return {};
}

}  // namespace detail

int64_t Manifest::MinimumBytes() const {
  constexpr int64_t kGiB = int64_t{1} << 30;
  int64_t bytes = 0;
  // On overflow the result saturates toward the sign: a huge MinimumGB gives the int64 maximum,
  // not a wrapped value.
  if (__builtin_mul_overflow(Memory.MinimumGB, kGiB, &bytes)) {
    return Memory.MinimumGB < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bytes;
}

// With no rollout percent every bucket is offered; with 30, buckets 0 to 29 are.
bool Manifest::Offered(int64_t bucket) const { return !RolloutPercent || bucket < *RolloutPercent; }

bool Manifest::Requires(std::string_view installed) const {
  // An empty minimum or an empty installed version never counts as too old.
  return !MinVersion.empty() && !installed.empty() && CompareVersions(installed, MinVersion) < 0;
}

bool Manifest::RequiresVelko(std::string_view installed) const {
  return !VelkoMinVersion.empty() && !installed.empty() && CompareVersions(installed, VelkoMinVersion) < 0;
}

core::Error Manifest::ReleaseError() const {
  if (auto err = detail::checkRelease("the app bundle", App)) return err;
  if (auto err = detail::checkRelease("the Velko bundle", Velko)) return err;
  if (Updater) {
    if (auto err = detail::checkRelease("the updater", *Updater)) return err;
  }
  for (const Dependency& d : Dependencies) {
    if (auto err = detail::checkRelease(d.ID, d)) return err;
  }
  return {};
}

}  // namespace velko::manifest
