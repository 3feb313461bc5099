/*
 * Computes SHA-256 digests through libcrypto's EVP interface, and reads and compares them as hex
 * text. Sha256 owns one digest context through Impl: Update feeds it, and HexDigest finishes it
 * and reinitializes it, so one hasher can produce several digests in turn. FdSHA256 and FileSHA256
 * stream a descriptor or a file through it. Sha256Digest holds the 32 raw bytes parsed from hex.
 */
#include "core/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace velko::core {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Impl() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::Update(const void* data, size_t n) { EVP_DigestUpdate(impl_->ctx, data, n); }

std::string Sha256::HexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  // Reinitializing lets the same hasher start a new digest; without it the next Update would go to
  // an already finished context.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

Result<Sha256Digest> Sha256Digest::Parse(std::string_view hex) {
  if (hex.size() != 64) return Failf("must be 64 hex characters");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Sha256Digest d;
  // Each byte takes two characters, high nibble first, in either case: "Ab" gives 10 and 11, so
  // 0xAB.
  for (size_t i = 0; i < d.bytes_.size(); ++i) {
    const int hi = nibble(hex[2 * i]);
    const int lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return Failf("is not hexadecimal");
    d.bytes_[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return d;
}

std::string Sha256Digest::Hex() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes_.size() * 2);
  for (uint8_t b : bytes_) {
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

bool SameSHA256(std::string_view a, std::string_view b) {
  auto x = Sha256Digest::Parse(a);
  auto y = Sha256Digest::Parse(b);
  // Text that does not parse equals nothing, not even the same text.
  return x && y && *x == *y;
}

Result<std::string> FdSHA256(int fd, const std::string& path) {
  Sha256 h;
  // Reads from the descriptor's current offset to end of file in 1 MiB blocks, retrying a read cut
  // short by a signal.
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.HexDigest();
}

Result<std::string> FileSHA256(const std::string& path) {
  // A named pipe or a device in a file's place opens without blocking and
  // is refused; only a regular file has a digest.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct stat st {};
  // (A directory fails at its first read, as it always has.)
  if (::fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) {
    ::close(fd);
    // Directories pass this check and reach FdSHA256, where their first read fails; anything else
    // that is not a regular file is refused here.
    return Failf("open {}: not a regular file", path);
  }
  auto sum = FdSHA256(fd, path);
  ::close(fd);
  return sum;
}

std::string SHA256Hex(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

}  // namespace velko::core
