// Install records: which exact artifact (by its SHA-256) was last placed for
// Mirevant and for the launcher.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

#include "core/error.h"

namespace velko::update {

struct Record {
  std::string URL;          // "url"
  std::string SHA256;       // "sha256"
  int64_t Bytes = 0;        // "bytes"
  std::string Version;      // "version"
  std::string InstalledAt;  // "installed_at": RFC 3339, local time with its offset
};

// A record with the validity flag: true only for a file that reads, decodes
// and names a non-empty "sha256".
struct ReadResult {
  update::Record Record;
  bool ok = false;
};

// The record in the file at path, read like ReadRecord.
ReadResult ReadRecordFile(const std::string& path);

// The app's and the launcher's records (platform::Paths::AppRecord,
// LauncherRecord). Never fails: a missing, unreadable or malformed record
// reads as absent.
ReadResult ReadRecord(const std::string& root);
ReadResult ReadVelkoRecord(const std::string& root);

// Writes the record with the current local time, indented, one trailing
// newline, mode 0600, replacing the file so that a crash leaves the old
// record or the new one. WriteRecord needs the "mirevant" directory;
// WriteVelkoRecord creates "velko" (0700) when it is missing.
core::Error WriteRecord(const std::string& root, const std::string& url, const std::string& sha256,
                        int64_t bytes, const std::string& version);
core::Error WriteVelkoRecord(const std::string& root, const std::string& url, const std::string& sha256,
                             int64_t bytes, const std::string& version);

// The record's file bytes.
std::string encodeRecord(const Record& r);
// t as RFC 3339 in local time with seconds: "2026-12-16T10:18:00+01:00", or
// "...Z" at offset zero.
std::string rfc3339(time_t t);

}  // namespace velko::update
