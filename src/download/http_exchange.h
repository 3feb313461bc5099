// The one HTTP exchange the fetcher needs: a GET with an optional Range
// header, a look at the status line, Content-Range and the validators, and a
// bounded, streamed body.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velko::net {
class Client;
}

namespace velko::download {

struct httpRequest {
  std::string url;
  std::string range;  // the "Range" header's value; none when empty
};

struct httpHead {
  int status = 0;
  std::string statusText;    // "206 Partial Content"
  std::string contentRange;  // "" when the answer has none
  // The validators that tell one version of the content from another; ""
  // when the answer has none.
  std::string etag;
  std::string lastModified;
};

// Whether to read the body after the head, and how much of it at most.
struct httpDecision {
  bool read = false;
  int64_t limit = 0;
  static httpDecision stop() { return {}; }
  static httpDecision take(int64_t limit) { return {true, limit}; }
};

using headFn = std::function<httpDecision(const httpHead&)>;
// Takes a piece of the body; false stops the transfer.
using bodyFn = std::function<bool(const char*, size_t)>;

struct exchangeResult {
  // Building the request failed (a bad URL): nothing was sent.
  core::Error buildErr;
  // Sending, or reading the body, failed. Stopping after the head, reaching
  // the limit, or the body callback saying stop are not failures.
  core::Error err;
};

// Sends the request with client (a fresh default client when empty), bound to
// ctx; onHead sees the answer before any body byte is read.
exchangeResult exchange(const std::shared_ptr<net::Client>& client, const core::Context& ctx,
                        const httpRequest& req, const headFn& onHead, const bodyFn& onBody);

}  // namespace velko::download
