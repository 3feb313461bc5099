/*
 * Builds test archives in two formats. ZipBuilder only records entries, and WriteTo later hands
 * each buffer to libzip with its "made by" system and external attributes, so nothing touches the
 * disk until then. TarBuilder instead appends finished 512-byte blocks to out_ on every call:
 * optional GNU long-name blocks and a PAX extended header, then the entry's own header, data and
 * padding. Tar adds the end marker, and WriteGz gzips that stream through libarchive's raw format.
 * Header fields are filled by hand so that tests can set sizes, names and magic values that a real
 * tool would refuse.
 */
#include "testkit/archive_builder.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>

namespace velko::testkit {

// ---- zip ----

ZipBuilder& ZipBuilder::File(std::string name, std::string data, uint32_t mode) {
  // Zip external attributes carry the Unix st_mode in their upper 16 bits, so type and mode are
  // shifted there; e.g. 0644 becomes (0100000|0644)<<16 = 0x81A40000.
  return Entry(std::move(name), std::move(data), kUnix, (S_IFREG | mode) << 16);
}

ZipBuilder& ZipBuilder::Dir(std::string name, uint32_t mode) {
  return Entry(std::move(name), "", kUnix, (S_IFDIR | mode) << 16);
}

ZipBuilder& ZipBuilder::Symlink(std::string name, std::string target) {
  // The link target is stored as the entry's content, with type bits S_IFLNK and mode 0777.
  return Entry(std::move(name), std::move(target), kUnix, (S_IFLNK | 0777u) << 16);
}

// Only records the entry in the order given; the archive is written by WriteTo.
ZipBuilder& ZipBuilder::Entry(std::string name, std::string data, uint8_t madeBy,
                              uint32_t externalAttrs) {
  entries_.push_back({std::move(name), std::move(data), madeBy, externalAttrs});
  return *this;
}

core::Error ZipBuilder::WriteTo(const std::string& path) const {
  int code = 0;
  // ZIP_TRUNCATE discards any existing archive at path, so each call writes the entries afresh;
  // code receives libzip's error number when opening fails.
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return core::Errorf("zip_open {}: error {}", path, code);
  for (const auto& e : entries_) {
    // The buffers stay alive in entries_ until zip_close has read them.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    if (src == nullptr) {
      zip_discard(za);
      return core::Errorf("zip_source_buffer: {}", zip_strerror(za));
    }
    // ZIP_FL_ENC_RAW stores the name's bytes without converting them, so absolute names or names
    // with .. reach the archive as given.
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) {
      // On failure zip_file_add leaves the source with the caller, so it is freed here; the error
      // text is formatted before zip_discard releases the archive.
      zip_source_free(src);
      core::Error err = core::Errorf("zip_file_add {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return err;
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // The made-by system and raw attributes are set per entry, and every entry is deflated
    // whatever its size.
    if (zip_file_set_external_attributes(za, i, 0, e.madeBy, e.attrs) != 0 ||
        zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) != 0) {
      core::Error err = core::Errorf("zip attributes {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return err;
    }
  }
  // zip_close is where libzip reads the buffers and writes the file; on failure the archive is
  // still open and has to be discarded.
  if (zip_close(za) != 0) {
    core::Error err = core::Errorf("zip_close {}: {}", path, zip_strerror(za));
    zip_discard(za);
    return err;
  }
  return {};
}

// ---- tar ----

namespace {

// Tar streams are made of 512-byte blocks: each header fills one, and data is padded to a multiple
// of it.
constexpr size_t kBlock = 512;

// Copies at most len bytes and never adds a terminator, so a value that fills the field leaves no
// NUL, and a shorter one relies on the field having been zeroed.
void putString(std::string& h, size_t off, size_t len, const std::string& s) {
  std::memcpy(h.data() + off, s.data(), std::min(len, s.size()));
}

// An octal field with its terminating NUL; values that do not fit are
// written in the base-256 form readers accept for large sizes.
void putNumber(std::string& h, size_t off, size_t len, uint64_t v) {
  // max is 8^(len-1), the first value that no longer fits in len-1 octal digits; for the 12-byte
  // size field that is 8^11 = 8589934592.
  uint64_t max = 1;
  for (size_t i = 0; i + 1 < len; ++i) max *= 8;
  if (v < max) {
    // Digits are produced right to left with leading zeros, and the field's last byte keeps the
    // NUL of the zeroed header; e.g. mode 0644 in an 8-byte field becomes 0000644 followed by a
    // NUL.
    std::string digits(len - 1, '0');
    for (size_t i = len - 1; i > 0; --i) {
      digits[i - 1] = static_cast<char>('0' + (v & 7));
      v >>= 3;
    }
    putString(h, off, len, digits);
    return;
  }
  // In the base-256 form the first byte's high bit marks the form and the remaining len-1 bytes
  // hold v big-endian; bits beyond them are dropped.
  h[off] = static_cast<char>(0x80);
  for (size_t i = len - 1; i > 0; --i) {
    h[off + i] = static_cast<char>(v & 0xFF);
    v >>= 8;
  }
}

// Builds one 512-byte ustar header at the standard field offsets, with owner 1000:1000, names user
// and group and a fixed mtime, so every run produces the same bytes. extra, when given, overrides
// the size field and sets the prefix before the checksum is computed.
std::string header(const std::string& name, char type, uint32_t mode, uint64_t size,
                   const std::string& link, bool gnuMagic, const TarEntry* extra = nullptr) {
  std::string h(kBlock, '\0');
  putString(h, 0, 100, name);
  putNumber(h, 100, 8, mode);
  putNumber(h, 108, 8, 1000);
  putNumber(h, 116, 8, 1000);
  putNumber(h, 124, 12, size);
  putNumber(h, 136, 12, 1700000000);
  h[156] = type;
  putString(h, 157, 100, link);
  if (gnuMagic) {
    // The GNU magic is eight bytes spanning both the magic and the version fields; the POSIX form
    // is ustar plus a NUL, then version 00.
    putString(h, 257, 8, std::string("ustar  \0", 8));
  } else {
    putString(h, 257, 6, std::string("ustar\0", 6));
    putString(h, 263, 2, "00");
  }
  putString(h, 265, 32, "user");
  putString(h, 297, 32, "group");
  if (extra != nullptr) {
    // rawSize replaces whatever putNumber wrote; the field is cleared first so that a shorter raw
    // value leaves NULs rather than old digits.
    if (extra->rawSize) {
      std::memset(h.data() + 124, 0, 12);
      putString(h, 124, 12, *extra->rawSize);
    }
    putString(h, 345, 155, extra->prefix);
  }
  // The checksum counts its own field as eight blanks.
  std::memset(h.data() + 148, ' ', 8);
  // The sum covers all 512 bytes as unsigned values and always fits in six octal digits, since it
  // is at most 512*255 = 130560.
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::string digits(6, '0');
  for (size_t i = 6; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  // Six digits, a NUL and a space fill the eight-byte field in the traditional layout.
  putString(h, 148, 6, digits);
  h[154] = '\0';
  h[155] = ' ';
  return h;
}

// Zero-pads to the next block boundary; nothing is added when the stream is already aligned.
void pad(std::string& out) {
  if (out.size() % kBlock != 0) out.append(kBlock - out.size() % kBlock, '\0');
}

// One PAX record: "<length> key=value\n", the length counting itself.
std::string paxRecord(const std::string& key, const std::string& value) {
  // len starts at the body size plus one digit and grows until its decimal length plus the body
  // equals it. E.g. key path and value a give an 8-byte body and length 9; a 98-byte body tries
  // 99, then 100, and settles on 101, because reaching three digits adds a byte.
  const std::string body = " " + key + "=" + value + "\n";
  size_t len = body.size() + 1;
  while (std::to_string(len).size() + body.size() != len) ++len;
  return std::to_string(len) + body;
}

}  // namespace

TarBuilder& TarBuilder::File(std::string name, std::string data, uint32_t mode) {
  TarEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.mode = mode;
  return Add(std::move(e));
}

TarBuilder& TarBuilder::Dir(std::string name, uint32_t mode) {
  TarEntry e;
  e.name = std::move(name);
  // Type '5' is a directory; it has no data, so its size field is 0.
  e.type = '5';
  e.mode = mode;
  return Add(std::move(e));
}

TarBuilder& TarBuilder::Symlink(std::string name, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  // Type '2' is a symbolic link; the target goes in the linkname field, not in the data.
  e.type = '2';
  e.mode = 0777;
  e.link = std::move(target);
  return Add(std::move(e));
}

TarBuilder& TarBuilder::HardLink(std::string name, std::string target) {
  TarEntry e;
  e.name = std::move(name);
  // Type '1' is a hard link; it keeps the default mode and carries no data.
  e.type = '1';
  e.link = std::move(target);
  return Add(std::move(e));
}

TarBuilder& TarBuilder::Add(TarEntry e) {
  // Names and links over 100 bytes cannot fit their ustar fields and are carried by GNU long-name
  // blocks or by PAX records, while the entry header itself only ever gets their first 100 bytes.
  const bool longName = e.name.size() > 100;
  const bool longLink = e.link.size() > 100;
  const bool gnu = e.longNames == TarEntry::LongNames::gnu;
  if ((longName || longLink) && gnu) {
    // The link block (K) comes before the name block (L), and both come before the entry; each
    // declares its string plus a trailing NUL as its size.
    if (longLink) {
      out_ += header("././@LongLink", 'K', 0, e.link.size() + 1, "", true);
      out_ += e.link + '\0';
      pad(out_);
    }
    if (longName) {
      out_ += header("././@LongLink", 'L', 0, e.name.size() + 1, "", true);
      out_ += e.name + '\0';
      pad(out_);
    }
  }
  // A PAX header is written for long names in PAX mode and whenever extra records exist, so in GNU
  // mode with records both kinds of header precede the entry.
  if ((!gnu && (longName || longLink)) || !e.pax.empty()) {
    std::string records;
    if (longName && !gnu) records += paxRecord("path", e.name);
    if (longLink && !gnu) records += paxRecord("linkpath", e.link);
    for (const auto& r : e.pax) {
      const auto eq = r.find('=');
      // A record without '=' uses the whole text as its key and an empty value.
      records += paxRecord(r.substr(0, eq), eq == std::string::npos ? "" : r.substr(eq + 1));
    }
    out_ += header("PaxHeaders/entry", 'x', 0644, records.size(), "", false);
    out_ += records;
    pad(out_);
  }
  // declaredSize may disagree with the data actually written, while padding follows the real data
  // length, so a lying size leaves the next header away from where a reader expects it.
  const uint64_t size = e.declaredSize.value_or(e.data.size());
  // The entry's own magic follows longNames, so GNU mode marks this header with the GNU magic as
  // well.
  out_ += header(e.name.substr(0, 100), e.type, e.mode, size, e.link.substr(0, 100), gnu, &e);
  out_ += e.data;
  pad(out_);
  return *this;
}

TarBuilder& TarBuilder::Global(const std::vector<std::string>& records) {
  std::string body;
  for (const auto& r : records) {
    const auto eq = r.find('=');
    body += paxRecord(r.substr(0, eq), eq == std::string::npos ? "" : r.substr(eq + 1));
  }
  out_ += header("GlobalHead", 'g', 0644, body.size(), "", false);
  out_ += body;
  pad(out_);
  return *this;
}

// Appends the two zero blocks that end a tar stream to a copy, so the builder can keep growing
// afterwards.
std::string TarBuilder::Tar() const { return out_ + std::string(2 * kBlock, '\0'); }

core::Error TarBuilder::WriteGz(const std::string& path) const { return WriteGzip(path, Tar()); }

// Compresses through libarchive's raw format, which writes a single entry's data with no archive
// framing, under the gzip filter.
core::Error WriteGzip(const std::string& path, const std::string& bytes) {
  archive* a = archive_write_new();
  // Each failure path frees the archive once and reports libarchive's message, or ? when it has
  // none.
  auto fail = [&](const char* what) {
    core::Error err = core::Errorf("{} {}: {}", what, path,
                                   archive_error_string(a) ? archive_error_string(a) : "?");
    archive_write_free(a);
    return err;
  };
  if (archive_write_add_filter_gzip(a) != ARCHIVE_OK ||
      archive_write_set_format_raw(a) != ARCHIVE_OK) {
    return fail("gzip setup");
  }
  // The raw format would pad its output to whole blocks; keep the bytes exact.
  archive_write_set_bytes_in_last_block(a, 1);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) return fail("open");
  // The raw format takes exactly one entry, and that entry needs a header before its data.
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) {
    archive_entry_free(e);
    return fail("header");
  }
  archive_entry_free(e);
  size_t off = 0;
  while (off < bytes.size()) {
    // archive_write_data may accept fewer bytes than asked, so the loop continues from the new
    // offset; a zero or negative count ends with an error.
    la_ssize_t n = archive_write_data(a, bytes.data() + off, bytes.size() - off);
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  // Closing flushes the gzip trailer; a failure there is reported like any other step.
  if (archive_write_close(a) != ARCHIVE_OK) return fail("close");
  archive_write_free(a);
  return {};
}

}  // namespace velko::testkit
