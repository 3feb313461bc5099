#include "signin/install_token.h"

#include <limits>
#include <optional>

#include "core/format.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/origin.h"
#include "platform/runner.h"
#include "platform/self.h"

namespace velko::signin {

const core::Sentinel ErrNoInstallToken("signin: no install token in the download attribute");

namespace {

// The disk-image listing is a few kilobytes per attached image.
constexpr size_t kMaxToolOutputBytes = 16 << 20;
constexpr auto kToolLimit = std::chrono::seconds(5);

// Runs a listing tool found through the search path with input on its
// standard input, and returns its standard output when it exits with status
// 0 before ctx ends. Its standard error is not looked at.
std::optional<std::string> runListingTool(const core::Context& ctx, const std::string& name,
                                          const std::vector<std::string>& args, std::string input) {
  platform::RunOptions options;
  options.Input = std::move(input);
  options.SeparateErrors = true;
  platform::RunResult ran = platform::ExecRunner().RunWith(ctx, name, args, options);
  if (ran.Err || ran.Output.size() > kMaxToolOutputBytes) return std::nullopt;
  return std::move(ran.Output);
}

// UTF-16 big-endian code units to UTF-8; a surrogate without its partner
// becomes U+FFFD.
std::string decodeUTF16BE(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) << 8) |
           static_cast<unsigned char>(bytes[2 * k + 1]);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) < 0xE000) {
      core::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u < 0xE000) {
      core::AppendRune(out, 0xFFFD);
    } else {
      core::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> SelfPath() { return platform::ExecutablePath(); }

core::Result<std::string> ReadWhereFroms(const std::string& path) {
  std::optional<std::string> origin = platform::ReadOrigin(path);
  if (!origin) return core::Fail(ErrNoInstallToken);
  return *std::move(origin);
}

core::Result<std::string> ReadDownloadWhereFroms(const std::string& path) {
  return readDownloadWhereFroms(path, kToolLimit);
}

core::Result<std::string> readDownloadWhereFroms(const std::string& path, std::chrono::milliseconds toolLimit) {
  if (auto direct = ReadWhereFroms(path)) return direct;
  std::string clean = core::path::Clean(path);
  if (!clean.starts_with("/Volumes/")) return core::Fail(ErrNoInstallToken);
  // One limit for both tools together: its end kills whichever runs, with
  // every process it started.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), toolLimit);
  auto plist = runListingTool(ctx, "hdiutil", {"info", "-plist"}, "");
  auto listing = plist ? runListingTool(ctx, "plutil", {"-convert", "json", "-o", "-", "-"}, *std::move(plist))
                       : std::nullopt;
  cancel();
  if (!listing) return core::Fail(ErrNoInstallToken);
  std::string image = mountedImagePath(clean, *listing);
  if (image.empty()) return core::Fail(ErrNoInstallToken);
  return ReadWhereFroms(image);
}

std::string mountedImagePath(std::string_view path, std::string_view listingJSON) {
  auto doc = core::json::ParseFirst(listingJSON);
  if (!doc) return "";
  struct Image {
    std::string imagePath;
    std::vector<std::string> mountPoints;
  };
  std::vector<Image> images;
  core::json::Decoding d(/*strict=*/false);
  {
    core::json::ObjectReader top(d, *doc, "");
    top.ObjectList("images", [&](size_t, core::json::ObjectReader& img) {
      Image image;
      img.String("image-path", image.imagePath);
      img.ObjectList("system-entities", [&](size_t, core::json::ObjectReader& entity) {
        std::string mount;
        entity.String("mount-point", mount);
        image.mountPoints.push_back(std::move(mount));
      });
      images.push_back(std::move(image));
    });
  }
  if (d.failed()) return "";

  std::string clean = core::path::Clean(path);
  const Image* best = nullptr;
  size_t bestLen = 0;
  for (const Image& image : images) {
    for (const std::string& mount : image.mountPoints) {
      if (mount.empty()) continue;
      std::string m = core::path::Clean(mount);
      // The mount point must be a whole leading part of the path:
      // "/Volumes/Setup" does not hold "/Volumes/Setup 1/...".
      if (!clean.starts_with(m + "/")) continue;
      if (best == nullptr || m.size() > bestLen) {
        best = &image;
        bestLen = m.size();
      }
    }
  }
  return best ? best->imagePath : "";
}

std::vector<std::string> whereFromsStrings(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("bplist00")) {
    if (auto list = plistStrings(bytes)) return *list;
  }
  return core::Fields(bytes);
}

uint64_t readBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

SizeInt readSizeInt(std::string_view bytes, size_t pos) {
  if (pos >= bytes.size() || (static_cast<unsigned char>(bytes[pos]) >> 4) != 1) return {0, pos, false};
  size_t width = size_t{1} << (static_cast<unsigned char>(bytes[pos]) & 0x0F);
  size_t start = pos + 1;
  if (width > 8 || width > bytes.size() - start) return {0, start, false};
  uint64_t u = readBigEndian(bytes.substr(start, width));
  // Eight-byte integers are signed; narrower ones always fit.
  return {static_cast<int64_t>(u), start + width, true};
}

core::Result<std::vector<std::string>> plistStrings(std::string_view bytes) {
  const size_t L = bytes.size();
  if (L < 40) return core::Failf("signin: property list is too short");
  std::string_view trailer = bytes.substr(L - 32);
  size_t entrySize = static_cast<unsigned char>(trailer[6]);
  uint64_t count = readBigEndian(trailer.substr(8, 8));
  uint64_t tablePos = readBigEndian(trailer.substr(24, 8));
  if (entrySize == 0 || entrySize > 8 || static_cast<int64_t>(count) < 0) {
    return core::Failf("signin: property list trailer is not usable");
  }
  // count * entrySize + tablePos <= L, checked without overflow.
  if (static_cast<int64_t>(tablePos) < 8 || tablePos > L || count > (L - tablePos) / entrySize) {
    return core::Failf("signin: property list offset table is out of range");
  }

  std::vector<std::string> out;
  // The string objects of a well-formed list occupy separate bytes, so
  // together they never take more than the file. Table entries that point at
  // the same or overlapping strings again and again could otherwise make the
  // result grow with the square of the file's size.
  uint64_t taken = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pos = readBigEndian(bytes.substr(tablePos + i * entrySize, entrySize));
    if (static_cast<int64_t>(pos) < 0 || pos >= L) continue;
    unsigned char marker = static_cast<unsigned char>(bytes[pos]);
    unsigned type = marker >> 4;
    if (type != 5 && type != 6) continue;
    int64_t length = marker & 0x0F;
    size_t start = pos + 1;
    if (length == 15) {
      SizeInt size = readSizeInt(bytes, start);
      if (!size.ok) continue;
      length = size.value;
      start = size.next;
    }
    if (length < 0) continue;
    uint64_t byteCount = static_cast<uint64_t>(length);
    if (type == 6) {
      if (byteCount > std::numeric_limits<uint64_t>::max() / 2) continue;
      byteCount *= 2;
    }
    if (start > L || byteCount > L - start) continue;
    if (byteCount > L - taken) continue;
    taken += byteCount;
    std::string_view data = bytes.substr(start, byteCount);
    out.push_back(type == 5 ? std::string(data) : decodeUTF16BE(data));
  }
  return out;
}

core::Result<std::string> InstallTokenFromWhereFroms(std::string_view bytes) {
  for (const std::string& text : whereFromsStrings(bytes)) {
    // Any recorded link may carry the token; its host does not matter, as
    // the token only ever goes to the configured account server.
    auto link = core::url::Parse(core::TrimSpace(text));
    if (!link) continue;
    std::string token = link->Query().Get("t");
    if (!token.empty()) return token;
  }
  return core::Fail(ErrNoInstallToken);
}

}  // namespace velko::signin
