// Safe unpacking of zip and gzipped tar archives, and finding the app
// bundle inside an unpacked app archive.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace velko::download {

// The bytes one archive of the given declared size may expand to: twenty
// times that size, but never less than 1 GiB (saturating, never overflowing).
int64_t ExtractLimit(int64_t declaredSize);

// Unpacks the archive at archivePath (zip or gzipped tar, told apart by its
// first bytes) into the existing directory dest, writing at most limit bytes
// of file content. Entries that would land outside dest, links pointing out
// of it, hard links and device entries are refused. On success the unpacked
// tree, every file's data and every directory, is on disk: a caller may
// rename it into place at once (and flushes the receiving directory after).
// Nothing is cleaned up on failure: callers unpack into a staging directory
// and remove it.
core::Error Extract(const std::string& archivePath, const std::string& dest, int64_t limit);

// The first directory named "*.app" directly inside dir (in name order, links
// not counted), as a path relative to base.
core::Result<std::string> AppBundle(const std::string& base, const std::string& dir);

}  // namespace velko::download
