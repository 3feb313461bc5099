// The install token a download link carried: the browser records the link
// among the downloaded file's origin metadata, and the token is the link's
// "t" query parameter. Every failure on the way is ErrNoInstallToken, so the
// caller simply falls back to the other ways of signing in.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::signin {

extern const core::Sentinel ErrNoInstallToken;

// The absolute path of the running program file.
core::Result<std::string> SelfPath();

// The raw origin metadata of the file at path (links followed).
core::Result<std::string> ReadWhereFroms(const std::string& path);

// The origin metadata of the program file, or of the disk image it runs
// from when the program lies under /Volumes/.
core::Result<std::string> ReadDownloadWhereFroms(const std::string& path);

// The first non-empty "t" query parameter among the recorded links.
core::Result<std::string> InstallTokenFromWhereFroms(std::string_view bytes);

// --- Internal steps, declared here for the module's tests. ---

// ReadDownloadWhereFroms with the time limit of the two listing tools.
core::Result<std::string> readDownloadWhereFroms(const std::string& path, std::chrono::milliseconds toolLimit);

// The image file whose mount point holds path, from the disk-image tool's
// listing as JSON; "" when none does or the listing does not decode.
std::string mountedImagePath(std::string_view path, std::string_view listingJSON);

// The recorded links: the strings of a binary property list, or else the
// white-space separated pieces of the text.
std::vector<std::string> whereFromsStrings(std::string_view bytes);

// Every string object of a binary property list, in offset-table order.
core::Result<std::vector<std::string>> plistStrings(std::string_view bytes);

struct SizeInt {
  int64_t value = 0;
  size_t next = 0;
  bool ok = false;
};
// The integer object at pos that gives a long object's length.
SizeInt readSizeInt(std::string_view bytes, size_t pos);

// The bytes (at most 8) as an unsigned big-endian number.
uint64_t readBigEndian(std::string_view bytes);

}  // namespace velko::signin
