// Streaming SHA-256 (the CPU's SHA instructions through libcrypto).
#pragma once

#include <cstddef>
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

// Lower-case hex SHA-256 of bytes held in memory.
std::string SHA256Hex(std::string_view data);

// Lower-case hex SHA-256 of a file, read once in large blocks.
Result<std::string> FileSHA256(const std::string& path);

// The same of what remains to be read from the open descriptor fd; path
// names it in errors.
Result<std::string> FdSHA256(int fd, const std::string& path);

}  // namespace velko::core
