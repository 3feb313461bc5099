#include "core/url.h"

#include <gtest/gtest.h>

namespace velko::core::url {
namespace {

struct ParseCase {
  std::string in;
  std::string scheme, opaque, user, host, path, rawPath, rawQuery, fragment;
  std::string str;  // String() of the result
};

// user is "" for none, "name" or "name:password".
std::string userOf(const URL& u) {
  if (!u.User) return "";
  return u.User->Username + (u.User->Password ? ":" + *u.User->Password : "");
}

TEST(URLParse, SplitsAndDecodesParts) {
  const ParseCase cases[] = {
      {"http://www.example.com", "http", "", "", "www.example.com", "", "", "", "", "http://www.example.com"},
      {"HTTPS://Example.COM/", "https", "", "", "Example.COM", "/", "", "", "", "https://Example.COM/"},
      {"http://www.example.com/file%20one%26two", "http", "", "", "www.example.com", "/file one&two",
       "/file%20one%26two", "", "", "http://www.example.com/file%20one%26two"},
      {"http://www.example.com/a%20b?q=go+language#frag%20ment", "http", "", "", "www.example.com", "/a b", "",
       "q=go+language", "frag ment", "http://www.example.com/a%20b?q=go+language#frag%20ment"},
      {"http://user:password@example.com:8443/p", "http", "", "user:password", "example.com:8443", "/p", "", "",
       "", "http://user:password@example.com:8443/p"},
      {"http://j@ne:p@ss@example.com", "http", "", "j@ne:p@ss", "example.com", "", "", "", "",
       "http://j%40ne:p%40ss@example.com"},
      {"ftp://john%20doe@example.com/", "ftp", "", "john doe", "example.com", "/", "", "", "",
       "ftp://john%20doe@example.com/"},
      {"mailto:someone@example.com", "mailto", "someone@example.com", "", "", "", "", "", "",
       "mailto:someone@example.com"},
      {"mailto:/webmaster@example.com", "mailto", "", "", "", "/webmaster@example.com", "", "", "",
       "mailto:/webmaster@example.com"},
      {"http:%2f%2fexample.com/?q=go", "http", "%2f%2fexample.com/", "", "", "", "", "q=go", "",
       "http:%2f%2fexample.com/?q=go"},
      {"file:///etc/passwd", "file", "", "", "", "/etc/passwd", "", "", "", "file:///etc/passwd"},
      {"//example.com/p?x=1", "", "", "", "example.com", "/p", "", "x=1", "", "//example.com/p?x=1"},
      {"///threeslashes", "", "", "", "", "///threeslashes", "", "", "", "///threeslashes"},
      {"/download?t=abc%2Bdef", "", "", "", "", "/download", "", "t=abc%2Bdef", "", "/download?t=abc%2Bdef"},
      {"../a/b:c", "", "", "", "", "../a/b:c", "", "", "", "../a/b:c"},
      {"?t=x", "", "", "", "", "", "", "t=x", "", "?t=x"},
      {"http://[fe80::1%25en0]:8080/", "http", "", "", "[fe80::1%en0]:8080", "/", "", "", "",
       "http://[fe80::1%25en0]:8080/"},
      {"http://[::1]:8080/x", "http", "", "", "[::1]:8080", "/x", "", "", "", "http://[::1]:8080/x"},
      {"http://host:/", "http", "", "", "host:", "/", "", "", "", "http://host:/"},
      {"mysql://a,b,c/bar", "mysql", "", "", "a,b,c", "/bar", "", "", "", "mysql://a,b,c/bar"},
      {"http://x/?", "http", "", "", "x", "/", "", "", "", "http://x/?"},
      {"*", "", "", "", "", "*", "", "", "", "*"},
      {"", "", "", "", "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = Parse(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Opaque, c.opaque);
    EXPECT_EQ(userOf(*u), c.user);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->RawPath, c.rawPath);
    EXPECT_EQ(u->RawQuery, c.rawQuery);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->String(), c.str);
  }
}

TEST(URLParse, RefusesWhatGoRefusesWithItsMessages) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://x/%zz", R"(parse "http://x/%zz": invalid URL escape "%zz")"},
      {"http://x/%4", R"(parse "http://x/%4": invalid URL escape "%4")"},
      {"http://x/a%", R"(parse "http://x/a%": invalid URL escape "%")"},
      {"http://x/?q=1#%zz", R"(parse "http://x/?q=1#%zz": invalid URL escape "%zz")"},
      {"http://x:x/", R"(parse "http://x:x/": invalid port ":x" after host)"},
      {"http://x:80a", R"(parse "http://x:80a": invalid port ":80a" after host)"},
      {"http://[::1]:8080x", R"(parse "http://[::1]:8080x": invalid port ":8080x" after host)"},
      {"http://[::1]x", R"(parse "http://[::1]x": invalid port "x" after host)"},
      {"http://x/\n", R"(parse "http://x/\n": net/url: invalid control character in URL)"},
      {"http://x/\x7f", R"(parse "http://x/\x7f": net/url: invalid control character in URL)"},
      {std::string("http://x/\0", 10), R"(parse "http://x/\x00": net/url: invalid control character in URL)"},
      {" http://x/\t", R"(parse " http://x/\t": net/url: invalid control character in URL)"},
      {"http://x/#a\rb", R"(parse "http://x/#a\rb": net/url: invalid control character in URL)"},
      {"ht_tp://x", R"(parse "ht_tp://x": first path segment in URL cannot contain colon)"},
      {"cache_object:foo/bar", R"(parse "cache_object:foo/bar": first path segment in URL cannot contain colon)"},
      {"a b:c", R"(parse "a b:c": first path segment in URL cannot contain colon)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {":", R"(parse ":": missing protocol scheme)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://%41:8080/", R"(parse "http://%41:8080/": invalid URL escape "%41")"},
      {"http://us\"er@host/", R"(parse "http://us\"er@host/": net/url: invalid userinfo)"},
      {"http://u:%zz@host/", R"(parse "http://u:%zz@host/": invalid URL escape "%zz")"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_FALSE(u.has_value()) << u->String();
    EXPECT_EQ(u.error().message(), want);
    EXPECT_TRUE(u.error().cause()) << "the reason is kept as the cause";
  }
}

TEST(URLParse, HostnameAndPort) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://example.com", "example.com", ""},
      {"https://example.com:8443/x", "example.com", "8443"},
      {"http://[::1]:8080/", "::1", "8080"},
      {"http://[::1]/", "::1", ""},
      {"http://127.0.0.1:9/", "127.0.0.1", "9"},
      {"http://host:/", "host", ""},
      {"http://user:pw@localhost:1234/", "localhost", "1234"},
      {"http://[fe80::1%25en0]:80/", "fe80::1%en0", "80"},
      {"/relative/only", "", ""},
  };
  for (const auto& [in, host, port] : cases) {
    SCOPED_TRACE(in);
    auto u = Parse(in);
    ASSERT_TRUE(u.has_value()) << u.error().message();
    EXPECT_EQ(u->Hostname(), host);
    EXPECT_EQ(u->Port(), port);
  }
}

TEST(URLQuery, GetDecodesAndTakesTheFirstValue) {
  auto u = Parse("https://x/dl?t=tok%2Fen+one&a=1&a=2&empty=&flag&bad=%zz&semi=1;x=2&%41=key&plus=a%2Bb");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  Values q = u->Query();
  EXPECT_EQ(q.Get("t"), "tok/en one");
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_FALSE(q.Has("bad")) << "a pair with a bad escape is left out";
  EXPECT_FALSE(q.Has("semi")) << "a pair holding ';' is left out";
  EXPECT_EQ(q.Get("A"), "key");
  EXPECT_EQ(q.Get("plus"), "a+b");
  EXPECT_EQ(q.Get("missing"), "");
  EXPECT_FALSE(q.Has("missing"));

  auto parsed = ParseQuery("a=1&b=%zz&c=3");
  EXPECT_EQ(parsed.err.message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(parsed.values.Get("c"), "3");
  EXPECT_EQ(ParseQuery("x=1;y=2").err.message(), "invalid semicolon separator in query");
}

TEST(URLQuery, ValuesEncodeSortsKeysAndEscapes) {
  Values v;
  v.Add("z", "last");
  v.Add("code", "AB CD");
  v.Add("a&b", "1=2");
  v.Add("z", "again");
  EXPECT_EQ(v.Encode(), "a%26b=1%3D2&code=AB+CD&z=last&z=again");
  v.Set("z", "only");
  v.Del("a&b");
  EXPECT_EQ(v.Encode(), "code=AB+CD&z=only");
}

TEST(URLEscape, QueryAndPathEscaping) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      // input, QueryEscape, PathEscape
      {"", "", ""},
      {"abcXYZ019-_.~", "abcXYZ019-_.~", "abcXYZ019-_.~"},
      {"AB CD", "AB+CD", "AB%20CD"},
      {"10%", "10%25", "10%25"},
      {"a/b+c", "a%2Fb%2Bc", "a%2Fb+c"},
      {" ?&=#+%!<>#\"{}|\\^[]`\xe2\x98\xba\t:/@$'()*,;",
       "+%3F%26%3D%23%2B%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09%3A%2F%40%24%27%28%29%2A%2C%3B",
       "%20%3F&=%23+%25%21%3C%3E%23%22%7B%7D%7C%5C%5E%5B%5D%60%E2%98%BA%09:%2F@$%27%28%29%2A%2C%3B"},
      {std::string("\x00\xff", 2), "%00%FF", "%00%FF"},
  };
  for (const auto& [in, query, path] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(QueryEscape(in), query);
    EXPECT_EQ(PathEscape(in), path);
    auto back = QueryUnescape(query);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, in);
    auto pathBack = PathUnescape(path);
    ASSERT_TRUE(pathBack.has_value());
    EXPECT_EQ(*pathBack, in);
  }
  EXPECT_EQ(*PathUnescape("a+b"), "a+b");
  EXPECT_EQ(*QueryUnescape("a+b%20c"), "a b c");
  EXPECT_EQ(QueryUnescape("%").error().message(), R"(invalid URL escape "%")");
  EXPECT_EQ(QueryUnescape("%zzzzz").error().message(), R"(invalid URL escape "%zz")");
  EXPECT_EQ(QueryUnescape("x%a").error().message(), R"(invalid URL escape "%a")");
}

TEST(URLResolveReference, RemovesDotSegments) {
  // RFC 3986 section 5.4 with Go's answers.
  auto base = Parse("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  const std::pair<std::string, std::string> cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
      {"https://other/x/../y", "https://other/y"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto r = Parse(ref);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(base->ResolveReference(*r).String(), want);
  }
}

TEST(URLString, RedactedHidesOnlyThePassword) {
  auto u = Parse("https://user:secret@host/p?q=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@host/p?q=1");
  EXPECT_EQ(Parse("https://user@host/")->Redacted(), "https://user@host/");

  // A relative path whose first segment holds a colon gets "./" so it does
  // not read back as a scheme.
  URL rel;
  rel.Path = "a:b/c";
  EXPECT_EQ(rel.String(), "./a:b/c");
  auto again = Parse(rel.String());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Path, "./a:b/c");
}

TEST(URLString, AZoneWithBytesOutsideASCIIReadsBackTheSame) {
  // Written escaped, as every host byte outside ASCII is.
  auto u = Parse("p://[::1%25\xc8]/");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->String(), "p://[::1%25%C8]/");
  auto again = Parse(u->String());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Host, u->Host);
  // Escaping still cannot bring in what the zone could not hold as it is.
  EXPECT_FALSE(Parse("p://[::1%25%2F]/").has_value());
}

TEST(URLString, APathStartingWithTwoSlashesNeverReadsBackAsAHost) {
  struct Case {
    std::string_view text;
    std::string_view printed;
  };
  const Case cases[] = {
      {"%2F%2Fevil.test/x<", "/.//evil.test/x%3C"},  // invalid escaping is not kept
      {"/%2Fs[::1]G\xbf", "/.//s%5B::1%5DG%BF"},
      {"http:/%2Fevil.test/x<", "http:/.//evil.test/x%3C"},
      {"/%2Fevil.test/x", "/%2Fevil.test/x"},  // valid escaping is kept as written
      {"///threeslashes", "///threeslashes"},
      {"http:////evil.test/x", "http:////evil.test/x"},  // an empty authority is written
  };
  for (const Case& c : cases) {
    auto u = Parse(c.text);
    ASSERT_TRUE(u.has_value()) << c.text;
    EXPECT_EQ(u->String(), c.printed) << c.text;
    auto again = Parse(u->String());
    ASSERT_TRUE(again.has_value()) << c.text;
    EXPECT_EQ(again->Host, "") << c.text;
    EXPECT_EQ(again->String(), u->String()) << c.text;
  }
}

}  // namespace
}  // namespace velko::core::url

namespace velko::core::url {
namespace {

TEST(URLParse, ArbitraryTextNeverCrashesAndReassemblesStably) {
  // Texts built from the characters that steer the parser. Whatever parses
  // must print as a URL that parses back to the same text.
  const std::string alphabet = "aZ09:/?#[]@%25+-._~!$&'()*,;= \x7f\xc3\xa9";
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    const size_t len = next() % 24;
    for (size_t j = 0; j < len; ++j) text += alphabet[next() % alphabet.size()];
    if (next() % 3 == 0) text = (next() % 2 ? "http://" : "//") + text;
    auto u = Parse(text);
    if (!u) continue;
    ++parsed;
    const std::string printed = u->String();
    auto again = Parse(printed);
    ASSERT_TRUE(again.has_value()) << text << " printed as " << printed << ": " << again.error().message();
    EXPECT_EQ(again->String(), printed) << text;
    (void)u->Hostname();
    (void)u->Query();
    (void)u->ResolveReference(*again).String();
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
}  // namespace velko::core::url
