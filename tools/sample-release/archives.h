// Deterministic archives for the sample release: the same entries always
// give the same bytes (fixed times, owners and order, no host details).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace velko::tools {

// One archive entry. A name ending in "/" is a directory.
struct Entry {
  std::string name;
  std::string data;
  uint32_t mode = 0644;  // permission bits; directories get 0755
};

// A file entry with the executable mode.
inline Entry Executable(std::string name, std::string data) { return {std::move(name), std::move(data), 0755}; }
inline Entry Directory(std::string name) { return {std::move(name), "", 0755}; }

// A zip archive, entries in the given order, deflated, made on Unix with the
// Unix mode in the external attributes (what the extractor's mode rules read).
core::Result<std::string> ZipBytes(const std::vector<Entry>& entries);

// A ustar archive (owner root, fixed time), gzip-compressed without a name
// or time in the gzip header.
core::Result<std::string> TarGzBytes(const std::vector<Entry>& entries);

}  // namespace velko::tools
