// Feeds arbitrary bytes, cut into lines the way curl hands them over, to
// the reader of a response's status line, header fields and trailers. It
// must end with a head, keep reading, or stop with an error, and never hold
// more than its byte limit.
//
//   build/fuzzers/fuzz/http_head_fuzz -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/response_head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (2u << 20)) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  velko::net::ResponseHead head;
  size_t fed = 0;
  bool stopped = false;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    rest.remove_prefix(line.size());
    fed += line.size();
    if (!head.Line(line)) {
      stopped = true;
      break;
    }
  }
  if (stopped != static_cast<bool>(head.Err)) __builtin_trap();
  if (!stopped && fed > velko::net::ResponseHead::kMaxBytes) __builtin_trap();
  if (head.Done && (head.Code < 200 || head.Code > 999)) __builtin_trap();
  size_t held = head.Proto.size() + head.Reason.size();
  for (const auto& [k, v] : head.Headers.Fields()) held += k.size() + v.size();
  if (held > fed) __builtin_trap();
  (void)head.Headers.Get("Content-Length");
  (void)head.Headers.Values("Location");
  return 0;
}
