// The bookkeeping of downloads over several connections: byte ranges, the
// record of received ranges beside a part file, the full Content-Range, and
// the choice between one stream and several.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "build_settings.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "download/internal.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velko::download {

namespace {

// Every record's first line; loadRecord reports a record with any other first line as damaged.
constexpr std::string_view kRecordMagic = "velko-ranges 1";
// A record lists a few dozen ranges; anything this large is not one.
constexpr size_t kRecordLimit = 1 << 20;
// Upper bound for each source of the connection count: an explicit setting and the build default
// are clamped to it, and an environment value above it is ignored.
constexpr int kMaxConnections = 16;
// 64 MiB: the size at and above which planRanges uses several connections, unless the Fetcher sets
// its own threshold.
constexpr int64_t kDefaultParallelFrom = int64_t{64} << 20;
// Bounds for the default piece size, which is size/64 clamped into [8 MiB, 16 MiB]: a 256 MiB file
// gives 4 MiB, raised to 8 MiB; a 2 GiB file gives 32 MiB, cut to 16 MiB.
constexpr int64_t kMinPiece = int64_t{8} << 20;
constexpr int64_t kMaxPiece = int64_t{16} << 20;

// The whole of s must be one decimal integer: from_chars takes a leading '-' but no '+' or spaces,
// the end-pointer check rejects trailing text, and out-of-range values fail.
bool readInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// The lines of a record up to (without) its check line, or nothing when
// the check does not hold.
std::optional<std::string_view> checkedBody(std::string_view text) {
  constexpr std::string_view kCheck = "check ";
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // Searching from size-2 skips the final newline, so this finds the newline before the last line;
  // for "a\ncheck X\n" at is 2, last is "check X" and body is "a\n".
  const size_t lineStart = text.rfind('\n', text.size() - 2);
  const size_t at = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  std::string_view last = text.substr(at, text.size() - 1 - at);
  if (!last.starts_with(kCheck)) return std::nullopt;
  std::string_view body = text.substr(0, at);
  // The digest covers the body with its trailing newline, just as encodeRecord hashes it.
  if (core::SHA256Hex(body) != last.substr(kCheck.size())) return std::nullopt;
  return body;
}

}  // namespace

// Only "bytes first-last/total" is accepted, with total "*" stored as -1; "bytes 100-199/1000"
// yields 100, 199 and 1000, and a total not above last is rejected.
core::Result<contentRange> parseContentRange(std::string_view h) {
  if (h.empty()) return core::Failf("a 206 response carried no Content-Range");
  const auto unparsable = [h] { return core::Failf("unparsable Content-Range {}", core::Quote(h)); };
  std::string_view rest = h;
  if (!rest.starts_with("bytes ")) return unparsable();
  rest.remove_prefix(6);
  const size_t dash = rest.find('-');
  const size_t slash = rest.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return unparsable();
  contentRange r;
  if (!readInt(rest.substr(0, dash), r.first) || !readInt(rest.substr(dash + 1, slash - dash - 1), r.last)) {
    return unparsable();
  }
  const std::string_view total = rest.substr(slash + 1);
  if (total == "*") {
    r.total = -1;
  } else if (!readInt(total, r.total) || r.total <= r.last) {
    return unparsable();
  }
  // readInt accepts a minus sign, so negative or reversed bounds are caught here.
  if (r.first < 0 || r.last < r.first) return unparsable();
  return r;
}

// Spans are half-open, sorted and kept apart: overlapping or touching spans are merged. With
// {[0,10),[20,30)}, Add(10,20) starts at [0,10) because its end 10 is not below 10, absorbs
// [20,30) because 20 <= 20, and leaves {[0,30)}.
void rangeSet::Add(int64_t first, int64_t end) {
  if (end <= first) return;
  // The first span that ends at or after first, and everything it touches.
  auto it = std::lower_bound(spans_.begin(), spans_.end(), first,
                             [](const span& s, int64_t v) { return s.second < v; });
  auto last = it;
  while (last != spans_.end() && last->first <= end) {
    first = std::min(first, last->first);
    end = std::max(end, last->second);
    ++last;
  }
  it = spans_.erase(it, last);
  spans_.insert(it, {first, end});
}

// Because spans are sorted and disjoint, only the tail can lie at or past end, and only the last
// survivor can cross it.
void rangeSet::ClipTo(int64_t end) {
  while (!spans_.empty() && spans_.back().first >= end) spans_.pop_back();
  if (!spans_.empty() && spans_.back().second > end) spans_.back().second = end;
}

// Bytes held contiguously from offset 0, or 0 when offset 0 is missing.
int64_t rangeSet::Prefix() const { return !spans_.empty() && spans_.front().first == 0 ? spans_.front().second : 0; }

int64_t rangeSet::Covered() const {
  int64_t n = 0;
  for (const auto& s : spans_) n += s.second - s.first;
  return n;
}

// An empty range is always contained; since touching spans are merged, a covered range lies inside
// a single span.
bool rangeSet::Contains(int64_t first, int64_t end) const {
  if (end <= first) return true;
  return std::any_of(spans_.begin(), spans_.end(), [&](const span& s) { return s.first <= first && end <= s.second; });
}

// The holes in [0,size): spans {[0,10),[20,30)} with size 40 give {[10,20),[30,40)}; with size 25
// they give only {[10,20)}.
std::vector<rangeSet::span> rangeSet::Gaps(int64_t size) const {
  std::vector<span> out;
  int64_t at = 0;
  for (const auto& s : spans_) {
    if (s.first >= size) break;
    if (s.first > at) out.emplace_back(at, s.first);
    at = std::max(at, s.second);
  }
  if (at < size) out.emplace_back(at, size);
  return out;
}

std::string rangesPath(const std::string& part) { return platform::Paths::RangesRecord(part); }

// The line order here is the order loadRecord reads: magic, size, sha256, etag, modified, done
// lines, then check.
std::string encodeRecord(const rangeRecord& r) {
  std::string body = fmt::format("{}\nsize {}\nsha256 {}\netag {}\nmodified {}\n", kRecordMagic, r.size, r.sha256,
                                 r.etag, r.lastModified);
  for (const auto& [first, end] : r.done.Spans()) body += fmt::format("done {} {}\n", first, end);
  return body + "check " + core::SHA256Hex(body) + "\n";
}

loadedRecord loadRecord(const std::string& path, int64_t size, const std::string& sha256) {
  loadedRecord out;
  auto text = platform::ReadSmallFile(path, kRecordLimit);
  if (!text) {
    if (!core::IsNotExist(text.error())) out.state = recordState::damaged;
    return out;
  }
  // Set before parsing so that every early return below reports the record as damaged.
  out.state = recordState::damaged;
  auto body = checkedBody(*text);
  if (!body) return out;

  rangeRecord r;
  std::string_view rest = *body;
  auto nextLine = [&rest]() -> std::optional<std::string_view> {
    const size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return std::nullopt;
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    return line;
  };
  auto field = [&](std::string_view key) -> std::optional<std::string_view> {
    auto line = nextLine();
    // The key must be followed by a space, so "sizex 5" fails, while an empty value such as "etag
    // " is accepted.
    if (!line || !line->starts_with(key) || line->size() < key.size() + 1 || (*line)[key.size()] != ' ') {
      return std::nullopt;
    }
    return line->substr(key.size() + 1);
  };
  auto magic = nextLine();
  if (!magic || *magic != kRecordMagic) return out;
  auto sizeText = field("size");
  auto sum = field("sha256");
  auto etag = field("etag");
  auto modified = field("modified");
  if (!sizeText || !sum || !etag || !modified || !readInt(*sizeText, r.size) || r.size < 0) return out;
  r.sha256 = std::string(*sum);
  r.etag = std::string(*etag);
  r.lastModified = std::string(*modified);
  // Starting at -1 lets the first span begin at 0; first <= prevEnd rejects overlapping and
  // touching spans, which Add would have merged.
  int64_t prevEnd = -1;
  while (!rest.empty()) {
    auto line = field("done");
    if (!line) return out;
    const size_t blank = line->find(' ');
    int64_t first = 0, end = 0;
    if (blank == std::string_view::npos || !readInt(line->substr(0, blank), first) ||
        !readInt(line->substr(blank + 1), end)) {
      return out;
    }
    // Written sorted and merged, inside the file: anything else was not
    // written by us.
    if (first <= prevEnd || end <= first || end > r.size) return out;
    prevEnd = end;
    r.done.Add(first, end);
  }
  out.record = std::move(r);
  // A well-formed record counts as usable only when its size and digest match what the caller
  // expects.
  out.state = out.record.size == size && core::SameSHA256(out.record.sha256, sha256) ? recordState::usable
                                                                                         : recordState::foreign;
  return out;
}

core::Error saveRecord(const std::string& path, const rangeRecord& r) {
  // An error from clearNonRegular stops the save before anything is written; the record is written
  // with mode 0600.
  if (auto err = clearNonRegular(path)) return err;
  return platform::WriteFileAtomic(path, encodeRecord(r), 0600);
}

// Precedence: the Fetcher's own setting, then VELKO_DOWNLOAD_CONNECTIONS if it lies in 1..16, then
// the build default.
int downloadConnections(const Fetcher& f) {
  if (f.Connections > 0) return std::min(f.Connections, kMaxConnections);
  if (const char* env = std::getenv("VELKO_DOWNLOAD_CONNECTIONS")) {
    int64_t n = 0;
    if (readInt(env, n) && n >= 1 && n <= kMaxConnections) return static_cast<int>(n);
  }
  return std::clamp(build::kDownloadConnections, 1, kMaxConnections);
}

std::optional<rangePlan> planRanges(const Fetcher& f, int64_t size, const std::string& part) {
  const int connections = downloadConnections(f);
  const int64_t from = f.ParallelFrom > 0 ? f.ParallelFrom : kDefaultParallelFrom;
  const bool large = connections > 1 && size >= from && size > 0;
  struct stat st {};
  // Any existing entry at the record path, of any kind, keeps the ranged path in use, with one
  // connection when the file is not large.
  const bool recorded = ::lstat(rangesPath(part).c_str(), &st) == 0;
  if (!large && !recorded) return std::nullopt;
  rangePlan plan;
  plan.connections = large ? connections : 1;
  // Small enough that the hash trails the connections by little, large
  // enough that a request's overhead does not count.
  plan.piece = f.Piece > 0 ? f.Piece : std::clamp(size / 64, kMinPiece, kMaxPiece);
  return plan;
}

// Nothing when the part file is missing or not a regular file. A usable record counts its spans
// clipped to the part's size: spans {[0,10),[20,30)} with a 25-byte part give 10+5 = 15. A damaged
// or foreign record gives 0, and no record gives the part size.
std::optional<int64_t> bytesOnDisk(const std::string& part, int64_t size, const std::string& sha256) {
  auto sz = partSize(part);
  if (!sz) return std::nullopt;
  auto rec = loadRecord(rangesPath(part), size, sha256);
  if (rec.state == recordState::usable) {
    rec.record.done.ClipTo(*sz);
    return rec.record.done.Covered();
  }
  if (rec.state != recordState::absent) return 0;
  return *sz;
}

}  // namespace velko::download
