// URL references in the form the system's rules are written for: the
// careful parsing, the split into parts, the percent-decoding and the
// query escaping that a Go program's net/url package would apply.
//
// Parse accepts absolute URLs and relative references alike ("/p?t=x",
// "../a", "//host/p"); it refuses control characters, malformed percent
// escapes, a port that is not all digits, an unclosed IPv6 bracket and a
// relative reference whose first path segment holds a colon. Its errors read
// `parse "<url>": <reason>` and wrap the reason.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::core::url {

// The user name and optional password before the "@" of the host part.
struct Userinfo {
  std::string Username;
  std::optional<std::string> Password;

  // The escaped "name" or "name:password" form.
  std::string String() const;
};

// Decoded query parameters: each key with its values in the order given.
class Values {
 public:
  // The first value of key, "" when there is none.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(const std::string& key, std::string value);
  void Set(const std::string& key, std::string value);
  void Del(std::string_view key);
  // Every value of key (empty when absent).
  const std::vector<std::string>& All(std::string_view key) const;
  bool empty() const { return values_.empty(); }
  // "k=v&k2=v2" with keys in ascending order, both sides QueryEscape'd.
  std::string Encode() const;

  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return values_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct URL {
  std::string Scheme;  // lower-cased
  std::string Opaque;  // the rest of "scheme:rest" when rest does not start with "/"
  std::optional<Userinfo> User;
  std::string Host;      // as given: "host", "host:port", "[::1]:8080"
  std::string Path;      // decoded
  std::string RawPath;   // the encoded path, only when it differs from the default encoding
  bool OmitHost = false;    // "scheme:/path": no "//" was written
  bool ForceQuery = false;  // a "?" with nothing after it
  std::string RawQuery;     // without the "?", still encoded
  std::string Fragment;     // decoded, without the "#"
  std::string RawFragment;  // the encoded fragment, only when it differs from the default encoding

  // The host without its port and without IPv6 brackets.
  std::string Hostname() const;
  // The port digits after the host, "" when none is given.
  std::string Port() const;
  // The decoded query parameters; malformed pairs are left out.
  Values Query() const;
  bool IsAbs() const { return !Scheme.empty(); }
  // The path in its escaped form (RawPath when it is a valid encoding of Path).
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The reassembled URL.
  std::string String() const;
  // String() with any password replaced by "xxxxx", for messages.
  std::string Redacted() const;
  // This URL as base for a reference (RFC 3986 section 5.2), dot segments removed.
  URL ResolveReference(const URL& ref) const;
};

Result<URL> Parse(std::string_view text);

// Query parameters from a raw query; the first malformed pair is reported
// along with the pairs that did decode.
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view query);

// Escapes s for a query component: space as "+", A-Z a-z 0-9 "-" "_" "." "~"
// kept, every other byte as "%XX" in upper case.
std::string QueryEscape(std::string_view s);
// The inverse of QueryEscape: "%XX" decoded and "+" read as a space.
Result<std::string> QueryUnescape(std::string_view s);
// Escapes s for one path segment ("/" is escaped too).
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

}  // namespace velko::core::url
