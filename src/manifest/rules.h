// Rules shared by validation and the release gate. Internal to the module.
#pragma once

#include <string_view>

#include "core/error.h"
#include "manifest/manifest.h"

namespace velko::manifest::detail {

// "<name> has no url", shared by the artifact shape and the URL rules.
core::Error errNoURL(std::string_view name);

// The URL rules: https anywhere, http only to a loopback host.
core::Error checkURL(std::string_view name, std::string_view url);

// The release rules for one artifact: published, a valid URL, a well-formed
// checksum and a positive size.
core::Error checkRelease(std::string_view name, const Artifact& a);

}  // namespace velko::manifest::detail
