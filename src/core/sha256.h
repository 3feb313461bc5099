// Streaming SHA-256 (the CPU's SHA instructions through libcrypto).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velko::core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void Update(const void* data, size_t n);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // Lower-case hex digest; the hasher starts over afterwards.
  std::string HexDigest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A SHA-256 digest. Its text is 64 hexadecimal digits in either case: a
// manifest may write its checksums in upper case, and the file they name is
// the same file. Two digests are the same when their bytes are.
class Sha256Digest {
 public:
  // The digest a text names; fails with "must be 64 hex characters" or "is
  // not hexadecimal", which callers put after the checksum's name.
  static Result<Sha256Digest> Parse(std::string_view hex);

  // 64 lower-case hexadecimal digits.
  std::string Hex() const;

  bool operator==(const Sha256Digest&) const = default;

 private:
  std::array<uint8_t, 32> bytes_{};
};

// True when both texts name a digest and it is the same one, whatever the
// case of their letters. A text that is no digest equals nothing.
bool SameSHA256(std::string_view a, std::string_view b);

// Lower-case hex SHA-256 of bytes held in memory.
std::string SHA256Hex(std::string_view data);

// Lower-case hex SHA-256 of a file, read once in large blocks.
Result<std::string> FileSHA256(const std::string& path);

// The same of what remains to be read from the open descriptor fd; path
// names it in errors.
Result<std::string> FdSHA256(int fd, const std::string& path);

}  // namespace velko::core
