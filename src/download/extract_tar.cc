// Gzipped tar archives. The gzip layer is inflated by gunzipStream; the tar
// headers are read here, so that every
// entry's type letter is the one the archive carries and nothing is mapped
// to a file or a directory behind our back. PAX extended headers, global
// headers and GNU long-name records are consumed here and never reach the
// entry switch.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "download/internal.h"

namespace velko::download {

namespace {

constexpr size_t kBlock = 512;
// Names and link texts longer than this are not names any file system takes;
// refusing them bounds what a long-name record or extended header may make
// us hold.
constexpr int64_t kMaxName = 64 * 1024;
// Extended header keys are short words; anything longer is damage.
constexpr size_t kMaxPaxKey = 4096;

core::Error truncated() { return core::Error("Truncated tar archive"); }

core::Error damaged(std::string_view what) { return core::Errorf("Damaged tar archive: {}", what); }

// The decompressed tar stream, read through a buffer.
class tarStream {
 public:
  explicit tarStream(gunzipStream& in) : in_(in), buf_(64 * 1024) {}

  // Up to n bytes; 0 only at the end of the stream.
  core::Result<size_t> Read(char* out, size_t n) {
    // Large reads (file content) are inflated straight into the caller's
    // buffer.
    if (pos_ == len_ && n >= buf_.size()) {
      if (eof_) return size_t{0};
      auto got = in_.Read(out, n);
      if (got && *got == 0) eof_ = true;
      return got;
    }
    if (pos_ == len_) {
      if (auto err = fill()) return core::Fail(err);
      if (len_ == 0) return size_t{0};
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  // One header block, or *atEnd when the stream stops right where a block
  // would begin: tar readers take that as the end of the archive.
  core::Error ReadBlockOrEnd(char* out, bool* atEnd) {
    *atEnd = false;
    auto got = Read(out, kBlock);
    if (!got) return got.error();
    if (*got == 0) {
      *atEnd = true;
      return {};
    }
    return ReadFull(out + *got, kBlock - *got);
  }

  // Exactly n bytes, or "truncated" when the stream ends first.
  core::Error ReadFull(char* out, size_t n) {
    while (n > 0) {
      auto got = Read(out, n);
      if (!got) return got.error();
      if (*got == 0) return truncated();
      out += *got;
      n -= *got;
    }
    return {};
  }

  core::Error Skip(int64_t n) {
    while (n > 0) {
      if (pos_ == len_) {
        if (auto err = fill()) return err;
        if (len_ == 0) return truncated();
      }
      const size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(len_ - pos_)));
      pos_ += k;
      n -= static_cast<int64_t>(k);
    }
    return {};
  }

 private:
  core::Error fill() {
    pos_ = 0;
    len_ = 0;
    if (eof_) return {};
    auto got = in_.Read(buf_.data(), buf_.size());
    if (!got) return got.error();
    if (*got == 0) eof_ = true;
    len_ = *got;
    return {};
  }

  gunzipStream& in_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

// The content of one entry: exactly its declared size, no more.
class entrySource : public ByteSource {
 public:
  entrySource(tarStream& in, int64_t size) : in_(in), left_(size) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return size_t{0};
    const size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    auto got = in_.Read(buf, k);
    if (!got) return got;
    if (*got == 0) return core::Fail(truncated());
    left_ -= static_cast<int64_t>(*got);
    return got;
  }
  int64_t left() const { return left_; }

 private:
  tarStream& in_;
  int64_t left_;
};

int64_t padding(int64_t size) {
  const int64_t rest = size % static_cast<int64_t>(kBlock);
  return rest == 0 ? 0 : static_cast<int64_t>(kBlock) - rest;
}

using Block = std::array<unsigned char, kBlock>;

bool allZero(const Block& b) {
  return std::all_of(b.begin(), b.end(), [](unsigned char c) { return c == 0; });
}

// A text field: its bytes up to the first NUL.
std::string textField(const Block& b, size_t off, size_t len) {
  const auto* p = reinterpret_cast<const char*>(b.data() + off);
  return std::string(p, strnlen(p, len));
}

// A numeric field: octal digits padded with spaces or NULs, or for values
// that do not fit the base-256 form (high bit set, next bit the sign).
core::Result<int64_t> numberField(const Block& b, size_t off, size_t len, std::string_view what) {
  const unsigned char* f = b.data() + off;
  if ((f[0] & 0x80) != 0) {
    if ((f[0] & 0x40) != 0) return core::Fail(damaged(fmt::format("negative {}", what)));
    uint64_t v = f[0] & 0x3F;
    for (size_t i = 1; i < len; ++i) {
      if (v > (static_cast<uint64_t>(INT64_MAX) >> 8)) {
        return core::Fail(damaged(fmt::format("{} out of range", what)));
      }
      v = (v << 8) | f[i];
    }
    return static_cast<int64_t>(v);
  }
  size_t i = 0;
  while (i < len && (f[i] == ' ' || f[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    if (v > (static_cast<uint64_t>(INT64_MAX) >> 3)) {
      return core::Fail(damaged(fmt::format("{} out of range", what)));
    }
    v = (v << 3) | static_cast<uint64_t>(f[i] - '0');
  }
  for (; i < len; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return core::Fail(damaged(fmt::format("invalid {} field", what)));
  }
  return static_cast<int64_t>(v);
}

// The checksum counts the header's bytes with its own field as blanks; old
// writers summed signed chars, so either sum is accepted.
core::Error checkSum(const Block& b) {
  auto want = numberField(b, 148, 8, "checksum");
  if (!want) return want.error();
  int64_t unsignedSum = 0;
  int64_t signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    const bool inField = i >= 148 && i < 156;
    const unsigned char c = inField ? ' ' : b[i];
    unsignedSum += c;
    signedSum += static_cast<signed char>(c);
  }
  if (*want != unsignedSum && *want != signedSum) return damaged("header checksum mismatch");
  return {};
}

// The stored name: ustar archives keep a leading part in the prefix field
// (131 bytes in star archives, which end their header with "tar").
std::string headerName(const Block& b) {
  std::string name = textField(b, 0, 100);
  if (std::memcmp(b.data() + 257, "ustar\0", 6) != 0) return name;
  const bool star = std::memcmp(b.data() + 508, "tar\0", 4) == 0;
  const std::string prefix = textField(b, 345, star ? 131 : 155);
  return prefix.empty() ? name : prefix + "/" + name;
}

// What the extended headers and long-name records before an entry say
// about it; each applies to the next entry only.
struct overrides {
  std::optional<std::string> paxPath;
  std::optional<std::string> paxLink;
  std::optional<int64_t> paxSize;
  std::optional<std::string> longName;
  std::optional<std::string> longLink;
};

core::Result<int64_t> paxSize(std::string_view v) {
  if (v.empty()) return core::Fail(damaged("empty size in extended header"));
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return core::Fail(damaged("invalid size in extended header"));
    const auto d = static_cast<uint64_t>(c - '0');
    if (n > (static_cast<uint64_t>(INT64_MAX) - d) / 10) {
      return core::Fail(damaged("size in extended header out of range"));
    }
    n = n * 10 + d;
  }
  return static_cast<int64_t>(n);
}

// Reads the records ("<length> <key>=<value>\n") of an extended header of
// size bytes. Only path, linkpath and size are kept; other values (extended
// attributes can be large) are skipped without being held.
core::Error readPax(tarStream& in, int64_t size, overrides& o) {
  int64_t left = size;
  auto next = [&](char& c) -> core::Error {
    if (left == 0) return damaged("malformed extended header");
    --left;
    return in.ReadFull(&c, 1);
  };
  while (left > 0) {
    char c = 0;
    if (auto err = next(c)) return err;
    if (c == '\0') {
      // Some writers pad the records with NULs.
      if (auto err = in.Skip(left)) return err;
      break;
    }
    int64_t len = 0;
    int64_t used = 0;
    while (c >= '0' && c <= '9') {
      if (len > (INT64_MAX - 9) / 10) return damaged("malformed extended header");
      len = len * 10 + (c - '0');
      ++used;
      if (auto err = next(c)) return err;
    }
    if (used == 0 || c != ' ') return damaged("malformed extended header");
    ++used;
    std::string key;
    for (;;) {
      if (used >= len) return damaged("malformed extended header");
      if (auto err = next(c)) return err;
      ++used;
      if (c == '=') break;
      if (key.size() >= kMaxPaxKey) return damaged("malformed extended header");
      key += c;
    }
    const int64_t valueLen = len - used - 1;
    if (valueLen < 0 || valueLen >= left) return damaged("malformed extended header");
    const bool kept = key == "path" || key == "linkpath" || key == "size";
    std::string value;
    if (kept) {
      if (valueLen > kMaxName) return damaged(fmt::format("extended header {} is too long", key));
      value.resize(static_cast<size_t>(valueLen));
      if (auto err = in.ReadFull(value.data(), value.size())) return err;
    } else if (auto err = in.Skip(valueLen)) {
      return err;
    }
    left -= valueLen;
    if (auto err = next(c)) return err;
    if (c != '\n') return damaged("malformed extended header");
    // An empty value undoes the record: the header's own field applies.
    if (key == "path") {
      o.paxPath = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "linkpath") {
      o.paxLink = value.empty() ? std::nullopt : std::optional<std::string>(value);
    } else if (key == "size") {
      if (value.empty()) {
        o.paxSize.reset();
      } else {
        auto n = paxSize(value);
        if (!n) return n.error();
        o.paxSize = *n;
      }
    }
  }
  return in.Skip(padding(size));
}

// The content of a GNU long name or long link record, up to its first NUL.
core::Result<std::string> readLongName(tarStream& in, int64_t size) {
  if (size > kMaxName) return core::Fail(damaged("long name record is too long"));
  std::string s(static_cast<size_t>(size), '\0');
  if (auto err = in.ReadFull(s.data(), s.size())) return core::Fail(err);
  if (auto err = in.Skip(padding(size))) return core::Fail(err);
  s.resize(strnlen(s.c_str(), s.size()));
  return s;
}

}  // namespace

core::Error extractTarGz(int fd, const std::string& dest, int64_t limit) {
  gunzipStream gz(fd);
  tarStream in(gz);
  destTree tree(dest);
  int64_t budget = limit;
  overrides pending;
  Block h{};
  for (;;) {
    bool atEnd = false;
    if (auto err = in.ReadBlockOrEnd(reinterpret_cast<char*>(h.data()), &atEnd)) return err;
    if (atEnd) return {};
    if (allZero(h)) {
      // The end: two zero blocks, or one where the stream stops.
      if (auto err = in.ReadBlockOrEnd(reinterpret_cast<char*>(h.data()), &atEnd)) return err;
      if (!atEnd && !allZero(h)) return damaged("lone zero block");
      return {};
    }
    if (auto err = checkSum(h)) return err;
    auto size = numberField(h, 124, 12, "size");
    if (!size) return size.error();
    const char type = static_cast<char>(h[156]);

    switch (type) {
      case 'x':
        if (auto err = readPax(in, *size, pending)) return err;
        continue;
      case 'g':
        // Global defaults (comments, character sets) change nothing here.
        if (auto err = in.Skip(*size)) return err;
        if (auto err = in.Skip(padding(*size))) return err;
        continue;
      case 'L':
      case 'K': {
        auto s = readLongName(in, *size);
        if (!s) return s.error();
        (type == 'L' ? pending.longName : pending.longLink) = std::move(*s);
        continue;
      }
      default:
        break;
    }

    overrides o = std::move(pending);
    pending = overrides{};
    const std::string name = o.paxPath ? *o.paxPath : o.longName ? *o.longName : headerName(h);
    const std::string link = o.paxLink ? *o.paxLink : o.longLink ? *o.longLink : textField(h, 157, 100);
    const int64_t dataSize = o.paxSize.value_or(*size);

    auto target = safeJoin(tree.dest(), name);
    if (!target) return target.error();

    // The old type NUL tells a directory by its trailing slash.
    char kind = type;
    if (kind == '\0') kind = !name.empty() && name.back() == '/' ? '5' : '0';

    switch (kind) {
      case '0': {
        if (tree.ThroughLink(*target, false)) return throughLink(name);
        auto perm = numberField(h, 100, 8, "mode");
        if (!perm) return perm.error();
        entrySource src(in, dataSize);
        auto written = writeEntry(*target, src, static_cast<uint32_t>(*perm & 0777), budget, tree);
        budget -= written.n;
        if (written.err) return written.err;
        if (auto err = in.Skip(src.left())) return err;
        if (auto err = in.Skip(padding(dataSize))) return err;
        break;
      }
      case '1':
        return core::Errorf("archive contains a hard link: {}", name);
      case '2': {
        // Links and directories carry no content, whatever the size says.
        if (auto err = makeLink(tree, name, *target, link)) return err;
        break;
      }
      case '5':
        if (tree.ThroughLink(*target, true)) return throughLink(name);
        if (auto err = tree.MakeDirs(*target)) return err;
        break;
      default:
        return core::Errorf("archive entry {} has unsupported type {}", name,
                            core::QuoteRune(static_cast<unsigned char>(type)));
    }
  }
}

}  // namespace velko::download
