/*
 * Parses URL text into a URL struct and writes it back out, with each part percent-escaped by
 * rules that one shared classifier, shouldEscape, chooses per Mode. Parse cuts off the fragment,
 * then parseWithoutFragment splits out the scheme, the query, the authority (parseAuthority, then
 * parseHost) and the path. setPath and setFragment keep the raw encoded text only when re-escaping
 * the decoded text would not give it back. String, EscapedPath and EscapedFragment build the text
 * again, using a kept raw form only while it still decodes to the current field. ResolveReference
 * merges a base and a reference through resolvePath, and Values holds decoded query pairs in a
 * key-sorted map that ParseQuery fills and Encode writes out.
 */
#include "core/url.h"

#include "core/format.h"

namespace velko::core::url {

namespace {

// Which part of a URL a text belongs to: each allows a different set of
// characters unescaped.
enum class Mode { Path, PathSegment, Host, Zone, UserPassword, QueryComponent, Fragment };

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Callers pass only characters that isHex accepted: 'b' gives 11 and 'F' gives 15.
unsigned char unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return static_cast<unsigned char>(c - 'A' + 10);
}

// Letters and digits are never escaped, and every byte from 0x80 up falls through to the final
// true in all modes.
bool shouldEscape(unsigned char c, Mode mode) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  // These sub-delimiters are checked before the general rules, so Host and Zone keep them even
  // where the switch below would escape them.
  if (mode == Mode::Host || mode == Mode::Zone) {
    // Sub-delimiters may stand in a registered name; ":" and the brackets
    // belong to the host part because the port and IPv6 literals live there.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default: break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    // Each mode decides for itself on the reserved characters. Path escapes only '?', so "a/b;c"
    // stays as it is, while "a?b" becomes "a%3Fb".
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::Path: return c == '?';
        case Mode::PathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::QueryComponent: return true;
        case Mode::Fragment: return false;
        // Host and Zone reach this point only for '/', '?' and '@', and they escape all three.
        default: break;
      }
      break;
    default: break;
  }
  if (mode == Mode::Fragment) {
    switch (c) {
      case '!': case '(': case ')': case '*': return false;
      default: break;
    }
  }
  return true;
}

// The quoted text is the escape as found, at most three characters.
Error escapeError(std::string_view s) { return Errorf("invalid URL escape {}", Quote(s)); }

Result<std::string> unescape(std::string_view s, Mode mode) {
  // Check every escape before decoding anything.
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '%') {
      // Fewer than two characters after the '%' also fail: for "%4" at the end, i + 2 equals the
      // size, and the error quotes "%4".
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // A host may only escape bytes outside ASCII, except "%25", which
      // introduces an IPv6 zone.
      if (mode == Mode::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(escapeError(s.substr(i, 3)));
      }
      // A zone may escape what it could hold as it is: bytes outside ASCII
      // (which the written form always escapes), a space, and what a host
      // name holds.
      if (mode == Mode::Zone) {
        // Both digits were checked just above, so v is the escaped byte.
        auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        // For example, "%20" and "%41" pass, since 'A' is kept by Host. "%2F" fails, since Host
        // escapes '/'.
        if (s.substr(i, 3) != "%25" && v != ' ' && v < 0x80 && shouldEscape(v, Mode::Host)) {
          return Fail(escapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    // Unescaped ASCII in a host or zone must be a character that shouldEscape keeps, so a space or
    // '/' is refused here.
    if ((mode == Mode::Host || mode == Mode::Zone) && b < 0x80 && shouldEscape(b, mode)) {
      return Fail(Errorf("invalid character {} in host name", Quote(s.substr(i, 1))));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  // Runs only after the first pass approved every escape, so s[i + 1] and s[i + 2] always exist
  // and are hex digits.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && mode == Mode::QueryComponent) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string escape(std::string_view s, Mode mode) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // The space test comes before shouldEscape: "a b/" in a query becomes "a+b%2F".
    if (c == ' ' && mode == Mode::QueryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += ch;
    }
  }
  return out;
}

// Whether s is already a valid escaped form, so it may be used as it is.
bool validEncoded(std::string_view s, Mode mode) {
  // The listed characters are accepted in every mode, '%' among them so that escapes pass; whether
  // those escapes are well formed is left to the caller's later unescape.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// Either empty, or ':' followed only by digits; a bare ":" passes.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// '@' and '%' pass, because userinfo is the text before the last '@' and may hold escapes.
bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool containsControl(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    // Only C0 controls and DEL count; bytes 0x80 to 0x9F are not checked here.
    if (b < ' ' || b == 0x7f) return true;
  }
  return false;
}

// Splits "scheme:rest". A text that does not start with a valid scheme has
// none and is all rest.
Result<std::pair<std::string_view, std::string_view>> splitScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      // A digit, '+', '-' or '.' cannot start a scheme: "1a:b" has no scheme and is all rest.
      if (i == 0) return std::pair{std::string_view(), raw};
      continue;
    }
    if (c == ':') {
      // ":foo" is refused outright rather than read as a path.
      if (i == 0) return Fail(Error("missing protocol scheme"));
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    // Any other character before a colon ends the search: "/a:b" has no scheme.
    return std::pair{std::string_view(), raw};
  }
  return std::pair{std::string_view(), raw};
}

Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // An IP literal, possibly with a zone ("[fe80::1%25en0]:80").
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail(Error("missing ']' in host"));
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
    // With a zone, the three pieces are checked by their own rules: "[fe80::1%25en0]:80" becomes
    // "[fe80::1", then "%25en0" as Zone, then "]:80", joined as "[fe80::1%en0]:80".
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Mode::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Mode::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Mode::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) return Fail(Errorf("invalid port {} after host", Quote(colonPort)));
  }
  // The port text stays in the returned host; splitHostPort separates it later.
  return unescape(host, Mode::Host);
}

Error parseAuthority(std::string_view authority, URL& u) {
  // The last '@' separates userinfo from host, so any earlier '@' belongs to the userinfo.
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  u.Host = std::move(*host);
  // No '@' leaves User unset, while "@host" sets a User whose name is empty.
  if (at == std::string_view::npos) return {};
  auto userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return Error("net/url: invalid userinfo");
  Userinfo user;
  // The first colon splits name from password, so "a:b:c" gives name "a" and password "b:c".
  auto colon = userinfo.find(':');
  auto name = unescape(userinfo.substr(0, colon), Mode::UserPassword);
  if (!name) return name.error();
  user.Username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), Mode::UserPassword);
    if (!password) return password.error();
    user.Password = std::move(*password);
  }
  u.User = std::move(user);
  return {};
}

Error setPath(URL& u, std::string_view p) {
  auto path = unescape(p, Mode::Path);
  if (!path) return path.error();
  u.Path = std::move(*path);
  // Keep the raw form only when it says something the default escaping of
  // the decoded path would not.
  if (escape(u.Path, Mode::Path) == p) {
    u.RawPath.clear();
  } else {
    u.RawPath = std::string(p);
  }
  return {};
}

Error setFragment(URL& u, std::string_view f) {
  auto frag = unescape(f, Mode::Fragment);
  if (!frag) return frag.error();
  u.Fragment = std::move(*frag);
  if (escape(u.Fragment, Mode::Fragment) == f) {
    u.RawFragment.clear();
  } else {
    u.RawFragment = std::string(f);
  }
  return {};
}

Result<URL> parseWithoutFragment(std::string_view raw) {
  if (containsControl(raw)) return Fail(Error("net/url: invalid control character in URL"));
  URL u;
  if (raw == "*") {
    u.Path = "*";
    return u;
  }
  auto split = splitScheme(raw);
  if (!split) return Fail(split.error());
  auto [scheme, rest] = *split;
  u.Scheme.reserve(scheme.size());
  for (char c : scheme) u.Scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;

  // A '?' counts as ForceQuery only when it is the sole one and comes last; "a?b?" splits at the
  // first, leaving RawQuery "b?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (rest.empty() || rest[0] != '/') {
    if (!u.Scheme.empty()) {
      // A rootless path after a scheme ("mailto:x@y") is opaque.
      u.Opaque = std::string(rest);
      return u;
    }
    // "cache_object:foo/bar" must not pass as a path: in a relative
    // reference the first segment cannot hold a colon.
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail(Error("first path segment in URL cannot contain colon"));
    }
  }

  const bool slashSlash = rest.substr(0, 2) == "//";
  if ((!u.Scheme.empty() || rest.substr(0, 3) != "///") && slashSlash) {
    auto authority = rest.substr(2);
    rest = {};
    // The authority ends at the first '/' after "//"; "//h" with nothing after it leaves an empty
    // path.
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (auto err = parseAuthority(authority, u)) return Fail(err);
  } else if (!u.Scheme.empty() && !rest.empty() && rest[0] == '/') {
    u.OmitHost = true;
  }
  if (auto err = setPath(u, rest)) return Fail(err);
  return u;
}

// Go's path resolution for references: merge, then remove "." and ".."
// segments; a trailing dot segment leaves a trailing "/".
std::string resolvePath(std::string_view base, std::string_view ref) {
  std::string full;
  // An empty reference keeps the base path. A relative one replaces everything after the base's
  // last '/': "/a/b/c" with "d" gives "/a/b/d".
  if (ref.empty()) {
    full = base;
  } else if (ref[0] != '/') {
    auto i = base.rfind('/');
    full = std::string(i == std::string_view::npos ? std::string_view() : base.substr(0, i + 1));
    full += ref;
  } else {
    full = ref;
  }
  if (full.empty()) return "";

  // dst starts as "/", and first says that no separator is needed before the next segment.
  std::string dst = "/";
  bool first = true;
  std::string_view remaining = full;
  std::string_view elem;
  bool found = true;
  while (found) {
    auto slash = remaining.find('/');
    found = slash != std::string_view::npos;
    elem = remaining.substr(0, slash);
    remaining = found ? remaining.substr(slash + 1) : std::string_view();
    if (elem == ".") {
      first = false;
      continue;
    }
    if (elem == "..") {
      // A ".." drops the last segment of dst: "/a/b" becomes "/a", and "/a" becomes "/", which
      // resets first.
      std::string_view str = std::string_view(dst).substr(1);
      auto index = str.rfind('/');
      std::string next = "/";
      if (index == std::string_view::npos) {
        first = true;
      } else {
        next += str.substr(0, index);
      }
      dst = std::move(next);
    } else {
      if (!first) dst += '/';
      dst += elem;
      first = false;
    }
  }
  // A trailing dot segment leaves a directory: "/a/b/.." gives "/a/".
  if (elem == "." || elem == "..") dst += '/';
  // A leading "/" yields an empty first segment, so "/a" builds "//a"; dropping one slash gives
  // "/a".
  if (dst.size() > 1 && dst[1] == '/') dst.erase(0, 1);
  return dst;
}

std::pair<std::string_view, std::string_view> splitHostPort(std::string_view hostPort) {
  std::string_view host = hostPort, port;
  auto colon = host.rfind(':');
  // "[::1]:8080" gives "::1" and "8080". For "[::1]", ":1]" is not a port, so only the brackets
  // are removed.
  if (colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port};
}

}  // namespace

std::string Userinfo::String() const {
  std::string s = escape(Username, Mode::UserPassword);
  // A password that is present but empty still writes the ':'.
  if (Password) {
    s += ':';
    s += escape(*Password, Mode::UserPassword);
  }
  return s;
}

std::string Values::Get(std::string_view key) const {
  auto it = values_.find(key);
  // Gives "" both for a missing key and for an empty value; Has tells them apart.
  if (it == values_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

void Values::Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }

void Values::Set(const std::string& key, std::string value) {
  values_[key] = std::vector<std::string>{std::move(value)};
}

void Values::Del(std::string_view key) {
  if (auto it = values_.find(key); it != values_.end()) values_.erase(it);
}

const std::vector<std::string>& Values::All(std::string_view key) const {
  // A missing key gets a shared empty vector. A returned reference stays valid only while its map
  // entry does.
  static const std::vector<std::string> none;
  auto it = values_.find(key);
  return it == values_.end() ? none : it->second;
}

std::string Values::Encode() const {
  std::string out;
  // Keys come out in the map's ascending order, and a key with no values writes nothing.
  for (const auto& [key, list] : values_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += k;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

Result<URL> Parse(std::string_view text) {
  // The fragment starts at the first '#'; later ones belong to it.
  auto hash = text.find('#');
  std::string_view head = text.substr(0, hash);
  // Control characters are refused in the fragment too: nothing that ends
  // up in a message or a terminal may carry them.
  if (hash != std::string_view::npos && containsControl(text.substr(hash))) {
    Error err("net/url: invalid control character in URL");
    return Fail(Wrapf(err, "parse {}: {}", Quote(text), err));
  }
  auto u = parseWithoutFragment(head);
  // Errors from the head quote only the text before '#'.
  if (!u) return Fail(Wrapf(u.error(), "parse {}: {}", Quote(head), u.error()));
  if (hash == std::string_view::npos) return u;
  if (auto err = setFragment(*u, text.substr(hash + 1))) {
    return Fail(Wrapf(err, "parse {}: {}", Quote(text), err));
  }
  return u;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // A pair holding ';' is skipped, and an error is recorded. Only the first error of any kind is
    // kept, while later valid pairs are still added.
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = Error("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!out.err) out.err = key.error();
      continue;
    }
    // "a" with no '=' gives key "a" with value "", and "a=1&a=2" gives two values for "a".
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!out.err) out.err = value.error();
      continue;
    }
    out.values.Add(*key, std::move(*value));
  }
  return out;
}

std::string QueryEscape(std::string_view s) { return escape(s, Mode::QueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return unescape(s, Mode::QueryComponent); }
std::string PathEscape(std::string_view s) { return escape(s, Mode::PathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return unescape(s, Mode::PathSegment); }

std::string URL::Hostname() const { return std::string(splitHostPort(Host).first); }

std::string URL::Port() const { return std::string(splitHostPort(Host).second); }

// Any error from ParseQuery is dropped here.
Values URL::Query() const { return ParseQuery(RawQuery).values; }

std::string URL::EscapedPath() const {
  // RawPath is used only while it decodes to Path, so a Path changed without RawPath makes the
  // stale raw form ignored.
  if (!RawPath.empty() && validEncoded(RawPath, Mode::Path)) {
    auto p = unescape(RawPath, Mode::Path);
    if (p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, Mode::Path);
}

std::string URL::EscapedFragment() const {
  if (!RawFragment.empty() && validEncoded(RawFragment, Mode::Fragment)) {
    auto f = unescape(RawFragment, Mode::Fragment);
    if (f && *f == Fragment) return RawFragment;
  }
  return escape(Fragment, Mode::Fragment);
}

std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) {
    out += Scheme;
    out += ':';
  }
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    bool authority = false;
    if (!Scheme.empty() || !Host.empty() || User) {
      // Leaves out "//" for a parsed "scheme:/path" that has no host or user.
      if (!(OmitHost && Host.empty() && !User)) {
        // "//" is written only when a host, a user or a path follows it; authority records whether
        // it was written.
        if (!Host.empty() || !Path.empty() || User) {
          out += "//";
          authority = true;
        }
        if (User) {
          out += User->String();
          out += '@';
        }
        if (!Host.empty()) out += escape(Host, Mode::Host);
      }
    }
    std::string path = EscapedPath();
    // A host followed by a path without a leading slash gets one: Host "h" and Path "a" give
    // "//h/a".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += '/';
    if (!authority && path.starts_with("//") && !path.starts_with("///")) {
      // With no authority written, "//" would make the path's first segment
      // read back as a host ("%2F%2Fevil.test/x<" unescapes to such a path,
      // and its invalid escaping is not kept). "/." keeps it a path and
      // names the same place. Three slashes already read back as a path.
      out += "/.";
    } else if (out.empty()) {
      // A colon in the first segment would read as a scheme: "./" keeps
      // the reference relative.
      auto segment = std::string_view(path).substr(0, path.find('/'));
      // For example, a bare path "a:b" is written as "./a:b".
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += path;
  }
  if (ForceQuery || !RawQuery.empty()) {
    out += '?';
    out += RawQuery;
  }
  if (!Fragment.empty()) {
    out += '#';
    out += EscapedFragment();
  }
  return out;
}

std::string URL::Redacted() const {
  if (!User || !User->Password) return String();
  // A copy is changed, so this URL keeps its password, and an empty password still shows as
  // "xxxxx".
  URL copy = *this;
  copy.User->Password = "xxxxx";
  return copy.String();
}

URL URL::ResolveReference(const URL& ref) const {
  URL u = ref;
  // A reference without a scheme takes the base's scheme.
  if (ref.Scheme.empty()) u.Scheme = Scheme;
  if (!ref.Scheme.empty() || !ref.Host.empty() || ref.User) {
    // An absolute URL or a network-path reference keeps its own authority.
    (void)setPath(u, resolvePath(ref.EscapedPath(), ""));
    return u;
  }
  if (!ref.Opaque.empty()) {
    u.User.reset();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  // An empty reference keeps the base's query, and also its fragment unless the reference has one.
  if (ref.Path.empty() && !ref.ForceQuery && ref.RawQuery.empty()) {
    u.RawQuery = RawQuery;
    if (ref.Fragment.empty()) {
      u.Fragment = Fragment;
      u.RawFragment = RawFragment;
    }
  }
  // An empty path against an opaque base keeps that opaque text.
  if (ref.Path.empty() && !Opaque.empty()) {
    u.Opaque = Opaque;
    u.User.reset();
    u.Host.clear();
    u.Path.clear();
    return u;
  }
  u.Host = Host;
  u.User = User;
  (void)setPath(u, resolvePath(EscapedPath(), ref.EscapedPath()));
  return u;
}

}  // namespace velko::core::url
