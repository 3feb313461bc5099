#include "net/response_head.h"

#include <algorithm>
#include <charconv>

#include "core/format.h"

namespace velko::net {

namespace {

// s without HTTP's optional white space (space and tab) in front and
// without it or the line ending behind. Narrower than core::TrimASCIISpace
// on purpose: a vertical tab or form feed is part of a header value, not
// white space around it.
std::string_view trimHeaderSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace

bool ResponseHead::Line(std::string_view line) {
  if (Err) return false;
  // Trailers after a chunked body count too: curl keeps every line it
  // hands over.
  bytes_ += line.size();
  if (bytes_ > kMaxBytes) {
    Err = core::Errorf("net: server response headers exceeded {} bytes; aborted", kMaxBytes);
    return false;
  }
  if (Done) return true;  // trailers
  if (line.starts_with("HTTP/")) {
    Headers = {};
    Reason.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    Proto = std::string(trimHeaderSpace(line.substr(0, std::min(sp, line.size()))));
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    std::string_view codeText = rest.substr(0, std::min<size_t>(3, rest.size()));
    int code = 0;
    auto [p, ec] = std::from_chars(codeText.data(), codeText.data() + codeText.size(), code);
    if (ec != std::errc() || p != codeText.data() + 3 || code < 100 || code > 999 ||
        (rest.size() > 3 && rest[3] != ' ' && rest[3] != '\r' && rest[3] != '\n')) {
      Err = core::Errorf("net: malformed HTTP status code {}", core::Quote(trimHeaderSpace(rest)));
      return false;
    }
    Code = code;
    if (rest.size() > 4) Reason = std::string(trimHeaderSpace(rest.substr(4)));
    return true;
  }
  if (trimHeaderSpace(line).empty()) {
    if (Code >= 200) {
      Done = true;
    } else if (++informational_ > kMaxInformational) {
      Err = core::Errorf("net: too many 1xx informational responses");
      return false;
    }
    return true;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !Headers.empty()) {
    // An obsolete folded continuation of the previous field.
    Headers.AppendToLast(trimHeaderSpace(line));
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  Headers.Add(std::string(trimHeaderSpace(line.substr(0, colon))), std::string(trimHeaderSpace(line.substr(colon + 1))));
  return true;
}

}  // namespace velko::net
