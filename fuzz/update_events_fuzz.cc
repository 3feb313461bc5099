// Builds update events from arbitrary texts and numbers and reads each
// line the writer makes back as JSON: one line, one object, every member
// as given (invalid UTF-8 comes back as U+FFFD, so only valid texts must
// match byte for byte).
//
//   build/fuzzers/fuzz/update_events_fuzz -max_total_time=60
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "core/json_reader.h"
#include "update/events.h"

namespace {

// Accepts only well-formed UTF-8. It rejects stray continuation bytes, lead bytes above 0xF7,
// sequences cut off by the end of the text, overlong forms, surrogates and code points above
// U+10FFFF. For example, "\xC0\x80" decodes to 0 with n = 1, which is below 0x80, so it is
// rejected.
bool validUTF8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (size_t k = 1; k <= n; ++k) {
      // A sequence that needs bytes past the end is incomplete. For example, "\xE2\x82" has size
      // 2, so k = 2 gives 2 >= 2 and the text is rejected.
      if (i + k >= s.size()) return false;
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The per-length minimums reject overlong encodings, and the surrogate range is refused at any
    // length. For example, "\xED\xA0\x80" decodes to 0xD800 and fails.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A member written even when empty must always be a string. An optional member left empty must be
// absent. The value is compared byte for byte only when the input is valid UTF-8, since invalid
// bytes come back replaced.
void expectText(const velko::core::json::Json& j, const char* key, const std::string& v, bool always) {
  if (v.empty() && !always) {
    if (j.contains(key)) __builtin_trap();
    return;
  }
  if (!j.contains(key) || !j[key].is_string()) __builtin_trap();
  if (validUTF8(v) && j[key].get<std::string>() != v) __builtin_trap();
}

// Zero means the member is left out. Any other value must come back as a JSON integer with exactly
// that value, extremes like INT64_MIN included.
void expectNumber(const velko::core::json::Json& j, const char* key, int64_t v) {
  if (v == 0) {
    if (j.contains(key)) __builtin_trap();
    return;
  }
  if (!j.contains(key) || !j[key].is_number_integer() || j[key].get<int64_t>() != v) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  FuzzedDataProvider in(data, size);
  velko::update::Event e;
  // The order of these calls decides which input bytes become which member. Reordering them gives
  // saved corpus inputs a different meaning.
  for (std::string* s : {&e.Schema, &e.Event, &e.App, &e.State, &e.InstalledVersion, &e.InstalledSHA256,
                         &e.AvailableVersion, &e.AvailableSHA256, &e.Previous, &e.Reason}) {
    *s = in.ConsumeRandomLengthString(256);
  }
  e.Bytes = in.ConsumeIntegral<int64_t>();
  e.Required = in.ConsumeBool();
  e.Done = in.ConsumeIntegral<int64_t>();
  e.Total = in.ConsumeIntegral<int64_t>();
  // The message takes every remaining byte, so it can be long and can hold newlines, quotes and
  // control bytes that the writer must escape.
  e.Message = in.ConsumeRemainingBytesAsString();

  std::ostringstream out;
  velko::update::Writer w{&out};
  // Any truthy result from Write is taken as a failure.
  if (w.Write(e)) __builtin_trap();
  const std::string line = out.str();
  // The line must hold exactly one newline, at its end. A newline inside any member must have been
  // escaped.
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
  auto j = velko::core::json::ParseFirst(line);
  if (!j || !j->is_object()) __builtin_trap();
  expectText(*j, "schema", e.Schema, true);
  expectText(*j, "event", e.Event, true);
  expectText(*j, "app", e.App, true);
  expectText(*j, "state", e.State, false);
  expectText(*j, "installed_version", e.InstalledVersion, false);
  expectText(*j, "installed_sha256", e.InstalledSHA256, false);
  expectText(*j, "available_version", e.AvailableVersion, false);
  expectText(*j, "available_sha256", e.AvailableSHA256, false);
  expectText(*j, "previous", e.Previous, false);
  expectText(*j, "reason", e.Reason, false);
  expectText(*j, "message", e.Message, false);
  expectNumber(*j, "bytes", e.Bytes);
  expectNumber(*j, "done", e.Done);
  expectNumber(*j, "total", e.Total);
  // "required" is present exactly when the flag is true.
  if (e.Required != j->contains("required")) __builtin_trap();
  return 0;
}
