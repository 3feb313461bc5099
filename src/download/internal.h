// Pieces of the download module that its own tests reach directly. Not for
// other modules.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/paths.h"
#include "core/result.h"
#include "core/sha256.h"
#include "download/fetcher.h"
#include "platform/fd.h"

namespace velko::download {

// ---- fetching ----

// pwrite(2) of all n bytes at offset at, going on after short writes and
// interruptions; 0 or the errno.
int pwriteAll(int fd, const char* p, size_t n, int64_t at);

// "download: <id>: <err>", wrapping err.
core::Error withID(const std::string& id, const core::Error& err);

// The size of the file at path, or the error of examining it.
core::Result<int64_t> partSize(const std::string& path);

// The first byte offset of a Content-Range header value ("bytes 100-199/200").
core::Result<int64_t> rangeStart(std::string_view h);

// SHA-256 of a whole file as 64 lower-case hexadecimal characters.
core::Result<std::string> fileSHA256(const std::string& path);

// Removes whatever stands at path in place of a regular file (a link
// itself, a directory with everything in it, a fifo, a socket).
core::Error clearNonRegular(const std::string& path);

// The digest of the part file's leading bytes, carried from one attempt to
// the next so that a resumed download is verified without reading its
// prefix again.
struct runningDigest {
  core::Sha256 hash;
  int64_t bytes = 0;  // leading bytes of the part file that hash covers
  bool valid = false;

  void restart() {
    hash = core::Sha256();
    bytes = 0;
    valid = true;
  }
};

// ---- several connections into one part file ----

// "bytes <first>-<last>/<total>" of a 206 answer; total is -1 for "*".
struct contentRange {
  int64_t first = 0;
  int64_t last = 0;  // inclusive
  int64_t total = -1;
};
core::Result<contentRange> parseContentRange(std::string_view h);

// Byte ranges of a file, kept sorted, disjoint and merged where they touch.
class rangeSet {
 public:
  using span = std::pair<int64_t, int64_t>;  // [first, end)

  void Add(int64_t first, int64_t end);
  void Clear() { spans_.clear(); }
  // Keeps only what lies below end.
  void ClipTo(int64_t end);
  // Where the run of bytes from offset 0 ends.
  int64_t Prefix() const;
  // The bytes the ranges cover together.
  int64_t Covered() const;
  bool Contains(int64_t first, int64_t end) const;
  // The ranges of [0, size) that are missing, in file order.
  std::vector<span> Gaps(int64_t size) const;
  const std::vector<span>& Spans() const { return spans_; }

 private:
  std::vector<span> spans_;
};

// The record beside a part file that several connections fill: which
// content it belongs to, the validators the server gave it, and which
// ranges of the part file hold received bytes.
struct rangeRecord {
  int64_t size = 0;
  std::string sha256;  // lower case
  std::string etag;
  std::string lastModified;
  rangeSet done;
};

// "<part file>.ranges".
std::string rangesPath(const std::string& part);

enum class recordState {
  absent,
  usable,
  damaged,  // unreadable, its check fails, or its ranges make no sense
  foreign,  // whole, but about another content (size or digest)
};
struct loadedRecord {
  recordState state = recordState::absent;
  rangeRecord record;
};
// Reads the record at path for the content of the given size and digest.
// Anything but a small regular file is damaged; it never blocks.
loadedRecord loadRecord(const std::string& path, int64_t size, const std::string& sha256);
// Replaces the record at path durably: a temporary beside it, flushed,
// renamed over it, the directory flushed.
core::Error saveRecord(const std::string& path, const rangeRecord& r);
// The text saveRecord writes (for tests that forge records).
std::string encodeRecord(const rangeRecord& r);

// How a download over several connections is cut up.
struct rangePlan {
  int connections = 1;
  int64_t piece = 0;  // bytes handed to a connection at a time
};

// The connection count for large downloads: f.Connections when positive,
// else VELKO_DOWNLOAD_CONNECTIONS from the environment when it holds 1 to
// 16, else the build's setting.
int downloadConnections(const Fetcher& f);
// Whether a download of size bytes goes over several connections (or has a
// record beside its part file that says it did), and how.
std::optional<rangePlan> planRanges(const Fetcher& f, int64_t size, const std::string& part);

// One attempt over several connections: brings the part file to size bytes
// of received content, hashing its prefix into digest as it grows. Progress
// reports, and the record's upkeep, happen on the calling thread.
core::Error fetchRanges(const Fetcher& f, const core::Context& ctx, const std::string& id, const std::string& url,
                        const std::string& sha256, int64_t size, const std::string& part, const Report& report,
                        runningDigest& digest, const rangePlan& plan);

// Bytes of the artifact the part file holds: what its record lists, or its
// length without one.
std::optional<int64_t> bytesOnDisk(const std::string& part, int64_t size, const std::string& sha256);

// Sits between a response body and the part file during one request: writes,
// feeds the running digest, and reports progress at most once per 100 ms
// (the first write always reports).
class progressWriter {
 public:
  using Now = std::function<core::Clock::time_point()>;

  progressWriter(int fd, std::string id, int64_t done, int64_t total, const Report* report,
                 core::Sha256* hash, Now now = nullptr);

  struct Written {
    size_t n = 0;
    core::Error err;
  };
  // Writes all of buf unless the file refuses; the count is what reached it.
  Written Write(const char* buf, size_t n);
  // Counts and reports n bytes that something else puts in the file.
  void Advance(size_t n);

  int64_t done() const { return done_; }

 private:
  int fd_;
  std::string id_;
  int64_t done_;
  int64_t total_;
  const Report* report_;
  core::Sha256* hash_;
  Now now_;
  std::optional<core::Clock::time_point> last_;
};

// ---- unpacking ----

// A stream of entry content. Read returns 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// What one extraction has made under its destination: the directories it
// has checked or created and the symbolic links the archive put there.
class destTree {
 public:
  explicit destTree(std::string_view dest) : dest_(core::path::Clean(dest)) {}
  const std::string& dest() const { return dest_; }

  // Creates dir and its missing parents below the destination with 0755.
  // Every component below the destination must be a real directory: an
  // existing link or file among them fails.
  core::Error MakeDirs(const std::string& dir);
  // Remembers a link the archive created.
  void AddLink(const std::string& target) { links_.insert(target); }
  // True when target, or one of its parents below the destination, is a
  // link the archive created (with includeSelf false only parents count).
  bool ThroughLink(const std::string& target, bool includeSelf) const;

 private:
  std::string dest_;
  std::unordered_set<std::string> dirs_;
  std::unordered_set<std::string> links_;
};

// The path an entry name targets inside dest, or why it may not be written.
core::Result<std::string> safeJoin(const std::string& dest, std::string_view name);

// Whether a link at target with the given text resolves (lexically) inside dest.
bool linkStaysInside(const std::string& dest, const std::string& target, std::string_view link);

// Refuses an unpacked tree in which some symbolic link, followed on disk
// through the other links below dest, resolves outside dest (or loops).
core::Error checkUnpackedLinks(const std::string& dest);

// The refusal both archive formats share for entries below a link.
core::Error throughLink(const std::string& name);

// Makes the symbolic link entry `name` at target with the link text, when
// the text stays inside the destination and no link the archive made lies
// on the way.
core::Error makeLink(destTree& tree, const std::string& name, const std::string& target, const std::string& link);

struct WriteResult {
  int64_t n = 0;
  core::Error err;
};
// Writes one regular file of an archive: at most `remaining` bytes, with the
// permission bits perm (0644 when 0; never setuid, setgid or sticky).
WriteResult writeEntry(const std::string& target, ByteSource& in, uint32_t perm, int64_t remaining,
                       destTree& tree);

// writeEntry in its two steps, for readers that create files in archive
// order and fill them elsewhere. The mode an entry's perm asks for.
mode_t fileMode(uint32_t perm);
// Creates the file at target (its directory exists), replacing a regular
// file of the same name.
core::Result<platform::Fd> createEntryFile(const std::string& target, mode_t mode);
// Copies in into fd, then sets mode and closes fd; as writeEntry does.
WriteResult fillEntry(platform::Fd fd, const std::string& target, ByteSource& in, mode_t mode, int64_t remaining);

// The gunzipped bytes of the stream read from fd (not closed here):
// members that follow one another are read in turn, each checked against
// its CRC-32 and length; bytes after a member that start no new one end the
// stream.
class gunzipStream {
 public:
  explicit gunzipStream(int fd);
  ~gunzipStream();
  gunzipStream(const gunzipStream&) = delete;
  gunzipStream& operator=(const gunzipStream&) = delete;
  // Up to n bytes; 0 only at the end.
  core::Result<size_t> Read(char* out, size_t n);

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The content of one stored or deflated zip entry, inflated from its raw
// (compressed) bytes; the end of the entry checks its length and CRC-32
// against what the archive declares.
class zipEntryReader : public ByteSource {
 public:
  // Reads the entry's raw bytes; 0 at their end.
  using RawRead = std::function<core::Result<size_t>(char*, size_t)>;
  zipEntryReader(RawRead raw, bool deflated, uint64_t size, uint32_t crc);
  ~zipEntryReader() override;
  core::Result<size_t> Read(char* buf, size_t n) override;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};

// The names of the count entries of a zip archive as its central directory
// stores them, NUL bytes and all, in the directory's order.
core::Result<std::vector<std::string>> zipStoredNames(const std::string& archivePath, uint64_t count);

core::Error extractZip(const std::string& archivePath, const std::string& dest, int64_t limit);
// Reads a gzipped tar from the open descriptor fd (not closed here).
core::Error extractTarGz(int fd, const std::string& dest, int64_t limit);

}  // namespace velko::download
