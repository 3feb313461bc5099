// Feeds arbitrary text to the URL parser (server addresses, Location
// headers, download URLs from the manifest). Any URL that parses must write
// out as text that parses again, to the same host and the same text; any URL
// must resolve against a base and be resolved against.
//
//   build/fuzzers/fuzz/url_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/url.h"

namespace url = velko::core::url;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)url::ParseQuery(text);
  auto u = url::Parse(text);
  if (!u) return 0;
  const std::string s = u->String();
  (void)u->Redacted();
  (void)u->Hostname();
  auto again = url::Parse(s);
  if (!again) __builtin_trap();
  if (again->Host != u->Host || again->String() != s) __builtin_trap();
  static const url::URL base = *url::Parse("https://user:pw@example.test:8443/a/b/c?q=1#f");
  (void)base.ResolveReference(*u).String();
  (void)u->ResolveReference(base).String();
  (void)u->ResolveReference(*u).String();
  return 0;
}
