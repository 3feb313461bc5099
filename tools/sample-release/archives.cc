/*
 * Builds zip and gzip-compressed ustar archives entirely in memory, so the same entries always
 * give the same bytes. TarGzBytes writes each entry as a hand-made 512-byte ustar header followed
 * by its data padded to a block boundary. It then passes the whole tar through a single-shot gzip.
 * ZipBytes drives libzip over an in-memory buffer source, stamps each entry with a fixed DOS time
 * and its Unix mode, and reads the finished archive back from that source. Each returns either the
 * bytes or a failure that names the offending entry.
 */
#include "sample-release/archives.h"

#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <cstring>

#include "core/result.h"

namespace velko::tools {

namespace {

// 2026-01-01 00:00:00 UTC, for every entry of every archive.
constexpr uint64_t kEntryTime = 1767225600;
// The same moment in the zip format's DOS fields (local time is not asked).
constexpr zip_uint16_t kDosTime = 0;                                // 00:00:00
// The DOS date packs the years since 1980 from bit 9 up, the month from bit 5 and the day in the
// low five bits.
constexpr zip_uint16_t kDosDate = ((2026 - 1980) << 9) | (1 << 5) | 1;  // 2026-01-01
// Host-system value for the "made by" field, which tells extractors that the external attributes
// carry a Unix mode.
constexpr uint8_t kMadeOnUnix = 3;
constexpr size_t kBlock = 512;

bool isDir(const Entry& e) { return !e.name.empty() && e.name.back() == '/'; }

void putString(std::string& h, size_t off, size_t len, std::string_view s) {
  std::memcpy(h.data() + off, s.data(), std::min(len, s.size()));
}

// Writes len-1 zero-padded octal digits and leaves the field's last byte as it was, which is a NUL
// in a fresh header. For example, len 8 and 0755 give "0000755". Digits that do not fit in the
// field are dropped.
void putOctal(std::string& h, size_t off, size_t len, uint64_t v) {
  std::string digits(len - 1, '0');
  for (size_t i = len - 1; i > 0; --i) {
    digits[i - 1] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  putString(h, off, len, digits);
}

// Offsets follow the ustar layout: name 0, mode 100, uid 108, gid 116, size 124, mtime 136,
// checksum 148, typeflag 156, magic 257, version 263, owner and group names 265 and 297.
// Directories get mode 0755, size 0 and type '5'; files keep only their permission bits.
std::string tarHeader(const Entry& e) {
  std::string h(kBlock, '\0');
  putString(h, 0, 100, e.name);
  putOctal(h, 100, 8, isDir(e) ? 0755 : (e.mode & 07777));
  putOctal(h, 108, 8, 0);
  putOctal(h, 116, 8, 0);
  putOctal(h, 124, 12, isDir(e) ? 0 : e.data.size());
  putOctal(h, 136, 12, kEntryTime);
  h[156] = isDir(e) ? '5' : '0';
  putString(h, 257, 6, std::string_view("ustar\0", 6));
  putString(h, 263, 2, "00");
  putString(h, 265, 32, "root");
  putString(h, 297, 32, "root");
  // The checksum counts its own field as eight blanks.
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits over the whole header; with the blank left by the memset and the one set
  // next, the field ends in two spaces.
  putOctal(h, 148, 7, sum);
  h[155] = ' ';
  return h;
}

core::Result<std::string> gzip(const std::string& raw) {
  z_stream zs{};
  // 15 window bits + 16: a gzip wrapper whose header carries no name and
  // time 0, so the bytes depend on the content only.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return core::Failf("gzip: cannot start the compressor");
  }
  // deflateBound plus some slack makes the buffer large enough for the whole stream, so one
  // Z_FINISH call can complete it; total_out then trims the buffer to the real length.
  std::string out(deflateBound(&zs, static_cast<uLong>(raw.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const size_t n = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return core::Failf("gzip: compression did not finish ({})", rc);
  out.resize(n);
  return out;
}

}  // namespace

core::Result<std::string> TarGzBytes(const std::vector<Entry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    // Names go in the 100-byte name field alone, with no prefix field, so an empty or longer name
    // fails the whole archive.
    if (e.name.empty() || e.name.size() > 100) return core::Failf("tar: entry name {:?} does not fit", e.name);
    tar += tarHeader(e);
    if (!isDir(e)) {
      tar += e.data;
      // Pads file data to the next 512-byte block. For example, a 700-byte file ends at byte 1212
      // after its header, gets 324 zeros and reaches 1536.
      if (tar.size() % kBlock != 0) tar.append(kBlock - tar.size() % kBlock, '\0');
    }
  }
  // Two zero blocks mark the end of the tar.
  tar.append(2 * kBlock, '\0');
  return gzip(tar);
}

core::Result<std::string> ZipBytes(const std::vector<Entry>& entries) {
  // The archive is built in memory: a buffer source that outlives the zip.
  zip_error_t zerr;
  zip_error_init(&zerr);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &zerr);
  if (out == nullptr) {
    core::Error err = core::Errorf("zip: cannot make a buffer: {}", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    return core::Fail(err);
  }
  // Keeps an extra reference so the buffer survives zip_close, which would otherwise free it along
  // with the archive; every later path therefore frees it explicitly.
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &zerr);
  if (za == nullptr) {
    core::Error err = core::Errorf("zip: cannot start an archive: {}", zip_error_strerror(&zerr));
    zip_error_fini(&zerr);
    zip_source_free(out);
    return core::Fail(err);
  }
  zip_error_fini(&zerr);
  // Any failure after the archive opens discards it without writing and drops the kept buffer.
  auto fail = [&](std::string_view what, std::string_view name) -> core::Result<std::string> {
    core::Error err = core::Errorf("zip: {} {}: {}", what, name, zip_strerror(za));
    zip_discard(za);
    zip_source_free(out);
    return core::Fail(err);
  };
  for (const auto& e : entries) {
    zip_int64_t idx = -1;
    uint32_t attrs = 0;
    if (isDir(e)) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      // The Unix file type and mode go in the upper 16 bits of the external attributes.
      attrs = (S_IFDIR | 0755u) << 16;
    } else {
      // The buffers stay alive in entries until zip_close has read them.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (src == nullptr) return fail("source", e.name);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // zip_file_add takes ownership of the source only on success, so a failed add frees it here.
      if (idx < 0) zip_source_free(src);
      attrs = (S_IFREG | (e.mode & 0777u)) << 16;
    }
    if (idx < 0) return fail("add", e.name);
    const auto i = static_cast<zip_uint64_t>(idx);
    // A fixed time and fixed attributes keep the bytes independent of when and where the archive
    // is made; only files get deflate level 9.
    if (zip_file_set_external_attributes(za, i, 0, kMadeOnUnix, attrs) != 0 ||
        zip_file_set_dostime(za, i, kDosTime, kDosDate, 0) != 0 ||
        (!isDir(e) && zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) != 0)) {
      return fail("attributes of", e.name);
    }
  }
  if (zip_close(za) != 0) return fail("close", "archive");

  std::string bytes;
  // After zip_close the kept buffer source holds the finished archive, so it is reopened and read
  // out in 64 KiB chunks.
  if (zip_source_open(out) != 0) {
    zip_source_free(out);
    return core::Failf("zip: cannot read the finished archive");
  }
  char buf[65536];
  zip_int64_t n = 0;
  while ((n = zip_source_read(out, buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
  zip_source_close(out);
  zip_source_free(out);
  // A negative read ends the loop as an error, after the source has already been released.
  if (n < 0) return core::Failf("zip: cannot read the finished archive");
  return bytes;
}

}  // namespace velko::tools
