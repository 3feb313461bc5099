/*
 * Reads and writes the JSON install records that name an artifact by URL, digest, size and
 * version, with a local install time. readAt parses a record file and turns every failure into a
 * not-ok result. writeAt stamps the current time, encodes the record with encodeRecord and
 * replaces the file atomically. The root-based functions only choose the path.
 */
#include "update/records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/paths.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velko::update {

namespace {

ReadResult readAt(const std::string& path) {
  auto data = platform::ReadSmallFile(path, 1 << 20);
  // A read failure of any kind, including a file over 1 << 20 bytes, gives an empty, not-ok
  // result.
  if (!data) return {};
  auto doc = core::json::ParseFirst(*data);
  if (!doc) return {};
  core::json::Decoding d(false);
  Record r;
  {
    core::json::ObjectReader o(d, *doc, "");
    o.String("url", r.URL);
    o.String("sha256", r.SHA256);
    o.Int("bytes", r.Bytes);
    o.String("version", r.Version);
    o.String("installed_at", r.InstalledAt);
  }
  // A record without a digest is not ok, because the digest is what identifies the artifact.
  if (d.failed() || !doc->is_object() || r.SHA256.empty()) return {};
  return {r, true};
}

core::Error writeAt(const std::string& path, const std::string& url, const std::string& sha256, int64_t bytes,
                    const std::string& version) {
  // InstalledAt always comes from the clock, never from the caller.
  Record r{url, sha256, bytes, version, rfc3339(std::time(nullptr))};
  return platform::WriteFileAtomic(path, encodeRecord(r), 0600);
}

}  // namespace

ReadResult ReadRecordFile(const std::string& path) { return readAt(path); }

std::string rfc3339(time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  // tm_gmtoff is seconds east of UTC. For -16200, sign is '-', 16200 / 3600 = 4 hours and (16200 /
  // 60) % 60 = 30 minutes, giving "-04:30". Any leftover seconds are dropped.
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

std::string encodeRecord(const Record& r) {
  core::json::Writer w(true);
  w.BeginObject();
  w.Key("url").String(r.URL);
  w.Key("sha256").String(r.SHA256);
  w.Key("bytes").Int(r.Bytes);
  w.Key("version").String(r.Version);
  w.Key("installed_at").String(r.InstalledAt);
  w.EndObject();
  std::string out = w.Take();
  out += '\n';
  return out;
}

ReadResult ReadRecord(const std::string& root) { return readAt(platform::Paths{root}.AppRecord()); }
ReadResult ReadVelkoRecord(const std::string& root) { return readAt(platform::Paths{root}.LauncherRecord()); }

core::Error WriteRecord(const std::string& root, const std::string& url, const std::string& sha256,
                        int64_t bytes, const std::string& version) {
  return writeAt(platform::Paths{root}.AppRecord(), url, sha256, bytes, version);
}

core::Error WriteVelkoRecord(const std::string& root, const std::string& url, const std::string& sha256,
                             int64_t bytes, const std::string& version) {
  const std::string dir = platform::Paths{root}.VelkoDir();
  // WriteRecord makes no such call, so its directory must already exist.
  if (auto err = platform::EnsurePrivateDir(dir)) return err;
  return writeAt(platform::Paths{root}.LauncherRecord(), url, sha256, bytes, version);
}

}  // namespace velko::update
