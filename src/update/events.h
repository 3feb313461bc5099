// The updater's event stream: one JSON object per line for the apps that
// run this program as a child, the result record of every update operation,
// and the builders that turn one into the other.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "core/error.h"

namespace velko::update {

// The schema every event names.
inline constexpr const char* kEventSchema = "velko.updater.event.v1";

// Kinds of event.
inline constexpr const char* kStatus = "status";
inline constexpr const char* kProgress = "progress";
inline constexpr const char* kDone = "done";
inline constexpr const char* kRefused = "refused";
inline constexpr const char* kError = "error";

// States of an app.
inline constexpr const char* kStateMissing = "missing";
inline constexpr const char* kStateInstalled = "installed";
inline constexpr const char* kStateUpToDate = "up_to_date";
inline constexpr const char* kStateUpdateAvailable = "update_available";

// One event. Members are written in this order; those marked "omitted"
// are left out when empty (text ""), 0 or false.
struct Event {
  std::string Schema;            // "schema"
  std::string Event;             // "event": one of the kinds above
  std::string App;               // "app": "mirevant" or "velko"
  std::string State;             // "state", omitted
  std::string InstalledVersion;  // "installed_version", omitted
  std::string InstalledSHA256;   // "installed_sha256", omitted
  std::string AvailableVersion;  // "available_version", omitted
  std::string AvailableSHA256;   // "available_sha256", omitted
  int64_t Bytes = 0;             // "bytes", omitted
  bool Required = false;         // "required", omitted
  int64_t Done = 0;              // "done", omitted
  int64_t Total = 0;             // "total", omitted
  std::string Previous;          // "previous", omitted; reserved, never filled
  std::string Reason;            // "reason", omitted
  std::string Message;           // "message", omitted
};

// What every check, update and rollback hands back (with an error beside it).
struct UpdateStatus {
  std::string App;               // "mirevant" or "velko"
  std::string State;             // one of the states above
  std::string InstalledVersion;  // the version velko.json gives the app
  std::string InstalledSHA256;   // the install record's digest, when valid
  std::string AvailableVersion;  // the manifest's "version"
  std::string AvailableSHA256;   // the digest of the manifest's artifact for the app
  int64_t Bytes = 0;             // that artifact's size
  std::string Message;           // why missing, or why this device waits
  bool Required = false;         // installed version below the manifest's minimum
};

// kind is "status" or "done"; the status's fields are copied.
Event StatusEvent(const std::string& kind, const UpdateStatus& s);
// Progress of the Mirevant download.
Event ProgressEvent(int64_t done, int64_t total);
Event ProgressEventFor(const std::string& app, int64_t done, int64_t total);
// Both name the app "mirevant", whatever the operation was.
Event RefusedEvent(const std::string& reason);
Event ErrorEvent(const std::string& message);

// The event's compact JSON form, without the line feed.
std::string Encode(const Event& e);

// Writes events as JSON lines.
struct Writer {
  std::ostream* Out = nullptr;

  // One line per event, handed to Out in a single write and flushed.
  core::Error Write(const Event& e) const;
};

}  // namespace velko::update
