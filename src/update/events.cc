/*
 * Builds update events and writes them as JSON lines. base stamps schema, kind and app, and the
 * builders add their fields. Encode always writes the three fixed members and the rest only when
 * non-empty, non-zero or true. Writer::Write appends the line feed and flushes.
 */
#include "update/events.h"

#include <cerrno>

#include "core/json_writer.h"

namespace velko::update {

namespace {

Event base(const char* kind, std::string app) {
  Event e;
  e.Schema = kEventSchema;
  e.Event = kind;
  e.App = std::move(app);
  return e;
}

void text(core::json::Writer& w, const char* key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}

// A real zero is left out too: a progress event with done 0 has no "done", and a reader must take
// its absence as 0.
void number(core::json::Writer& w, const char* key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

}  // namespace

Event StatusEvent(const std::string& kind, const UpdateStatus& s) {
  // The kind comes as a std::string, so it is set after base rather than through it.
  Event e = base("", s.App);
  e.Event = kind;
  e.State = s.State;
  e.InstalledVersion = s.InstalledVersion;
  e.InstalledSHA256 = s.InstalledSHA256;
  e.AvailableVersion = s.AvailableVersion;
  e.AvailableSHA256 = s.AvailableSHA256;
  e.Bytes = s.Bytes;
  e.Required = s.Required;
  e.Message = s.Message;
  return e;
}

Event ProgressEvent(int64_t done, int64_t total) { return ProgressEventFor("mirevant", done, total); }

Event ProgressEventFor(const std::string& app, int64_t done, int64_t total) {
  Event e = base(kProgress, app);
  e.Done = done;
  e.Total = total;
  return e;
}

Event RefusedEvent(const std::string& reason) {
  Event e = base(kRefused, "mirevant");
  e.Reason = reason;
  return e;
}

Event ErrorEvent(const std::string& message) {
  Event e = base(kError, "mirevant");
  e.Message = message;
  return e;
}

std::string Encode(const Event& e) {
  core::json::Writer w(false);
  w.BeginObject();
  w.Key("schema").String(e.Schema);
  w.Key("event").String(e.Event);
  w.Key("app").String(e.App);
  text(w, "state", e.State);
  text(w, "installed_version", e.InstalledVersion);
  text(w, "installed_sha256", e.InstalledSHA256);
  text(w, "available_version", e.AvailableVersion);
  text(w, "available_sha256", e.AvailableSHA256);
  number(w, "bytes", e.Bytes);
  if (e.Required) w.Key("required").Bool(true);
  number(w, "done", e.Done);
  number(w, "total", e.Total);
  text(w, "previous", e.Previous);
  text(w, "reason", e.Reason);
  text(w, "message", e.Message);
  w.EndObject();
  return w.Take();
}

core::Error Writer::Write(const Event& e) const {
  std::string line = Encode(e);
  line += '\n';
  // With no stream the event is encoded but nothing is written; the error reads as a bad
  // descriptor.
  if (Out == nullptr) return core::SyscallError("write", EBADF);
  Out->write(line.data(), static_cast<std::streamsize>(line.size()));
  Out->flush();
  // The stream is checked after the flush, so a failed write or flush both report EIO, as does a
  // stream that had already failed.
  if (!*Out) return core::SyscallError("write", EIO);
  return {};
}

}  // namespace velko::update
