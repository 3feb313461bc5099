// The entry names of a zip archive exactly as its central directory stores
// them: libzip hands a name over as a C string, with any NUL byte in it
// turned into a space, so the stored bytes and their length are read here.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/internal.h"
#include "platform/fd.h"

namespace velko::download {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
// The end record sits in the last 64 KiB (its comment) plus its own size.
constexpr size_t kTail = 65535 + kEndSize;

uint64_t le(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = (v << 8) | p[i - 1];
  return v;
}

core::Error readAt(int fd, const std::string& path, unsigned char* buf, size_t n, uint64_t off) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::PathError("read", path, errno);
    }
    if (r == 0) return core::Errorf("unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

struct directory {
  uint64_t offset = 0;
  uint64_t size = 0;
};

// The names of the directory, when it holds exactly count well-formed
// headers within the file; nullopt otherwise.
core::Result<std::optional<std::vector<std::string>>> namesIn(int fd, const std::string& path, uint64_t fileSize,
                                                              directory dir, uint64_t count) {
  using none = std::optional<std::vector<std::string>>;
  if (dir.offset > fileSize || dir.size > fileSize - dir.offset) return none();
  // Every header takes at least its fixed part.
  if (count > dir.size / kCentralSize) return none();
  std::vector<unsigned char> cd(static_cast<size_t>(dir.size));
  if (auto err = readAt(fd, path, cd.data(), cd.size(), dir.offset)) return core::Fail(err);
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(count));
  size_t pos = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < kCentralSize || le(&cd[pos], 4) != kCentralSig) return none();
    const size_t nameLen = static_cast<size_t>(le(&cd[pos + 28], 2));
    const size_t rest = nameLen + static_cast<size_t>(le(&cd[pos + 30], 2)) + static_cast<size_t>(le(&cd[pos + 32], 2));
    if (cd.size() - pos - kCentralSize < rest) return none();
    names.emplace_back(reinterpret_cast<const char*>(&cd[pos + kCentralSize]), nameLen);
    pos += kCentralSize + rest;
  }
  return none(std::move(names));
}

}  // namespace

core::Result<std::vector<std::string>> zipStoredNames(const std::string& archivePath, uint64_t count) {
  platform::Fd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::Fail(core::PathError("open", archivePath, errno));
  const off_t end = ::lseek(fd.get(), 0, SEEK_END);
  if (end < 0) return core::Fail(core::PathError("seek", archivePath, errno));
  const auto fileSize = static_cast<uint64_t>(end);

  const size_t tailLen = static_cast<size_t>(std::min<uint64_t>(fileSize, kTail));
  std::vector<unsigned char> tail(tailLen);
  if (auto err = readAt(fd.get(), archivePath, tail.data(), tail.size(), fileSize - tailLen)) return core::Fail(err);

  // The last end record whose directory holds as many entries as libzip
  // found: a comment may contain the signature too.
  for (size_t i = tailLen >= kEndSize ? tailLen - kEndSize + 1 : 0; i-- > 0;) {
    const unsigned char* e = &tail[i];
    if (le(e, 4) != kEndSig) continue;
    directory dir{le(e + 16, 4), le(e + 12, 4)};
    const uint64_t endAt = fileSize - tailLen + i;
    if (endAt >= kEnd64LocatorSize) {
      unsigned char loc[kEnd64LocatorSize];
      if (auto err = readAt(fd.get(), archivePath, loc, sizeof loc, endAt - kEnd64LocatorSize)) return core::Fail(err);
      const uint64_t at64 = le(loc + 8, 8);
      if (le(loc, 4) == kEnd64LocatorSig && at64 <= fileSize && fileSize - at64 >= kEnd64Size) {
        unsigned char e64[kEnd64Size];
        if (auto err = readAt(fd.get(), archivePath, e64, sizeof e64, at64)) return core::Fail(err);
        if (le(e64, 4) == kEnd64Sig) dir = directory{le(e64 + 48, 8), le(e64 + 40, 8)};
      }
    }
    auto names = namesIn(fd.get(), archivePath, fileSize, dir, count);
    if (!names) return core::Fail(names.error());
    if (*names) return std::move(**names);
  }
  return core::Failf("zip central directory does not match its entries");
}

}  // namespace velko::download
