// The head of one HTTP response as curl hands it over, line by line: the
// status line, header fields, folded continuations, informational answers
// before the final one, and trailers after a chunked body. Part of the
// client; reached directly only by its tests and fuzzer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/header.h"

namespace velko::net {

struct ResponseHead {
  // Header lines, trailers included, beyond this many bytes end the
  // response, as do endless informational answers: both would otherwise let
  // a server hold us forever or grow memory without bound.
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr int kMaxInformational = 5;

  std::string Proto;
  int Code = 0;
  std::string Reason;
  Header Headers;
  // The head of the final (non-informational) answer has ended.
  bool Done = false;
  // Why the response must end.
  core::Error Err;

  // Takes one line with its line ending; false when the response must end
  // (Err says why).
  bool Line(std::string_view line);

 private:
  size_t bytes_ = 0;
  int informational_ = 0;
};

}  // namespace velko::net
