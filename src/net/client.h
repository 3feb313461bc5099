// The program's one HTTP client: TLS verified, no proxy from the
// environment, connection reuse across requests, time limits for the
// connection and for the response headers, redirects followed with care, and
// every request bound to a context so that cancelling it ends the transfer
// at once.
//
// The shape follows a familiar request/response model: Do sends a request and
// returns as soon as the final response's headers are in; the body is then
// streamed to a sink with ReadBody (or collected with ReadAll). A response
// that goes away unread closes its body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "net/header.h"

namespace velko::net {

// A response body longer than the limit the reader set. The bytes up to the
// limit have reached the sink; what lies beyond was not read.
extern const core::Sentinel ErrBodyTooLarge;  // "net: response body exceeds the read limit"
// The body ended before its declared length.
extern const core::Sentinel ErrUnexpectedEOF;  // "unexpected EOF"
// The server sent no response headers within the response-header time limit.
extern const core::Sentinel ErrResponseHeaderTimeout;  // "net: timeout awaiting response headers"
// A connection (including its TLS handshake) or a transfer ran out of time.
extern const core::Sentinel ErrTimeout;  // "net: timeout"
// No byte of the response body arrived within the idle limit while it was
// being read: the connection is taken as dead, as if it had been cut.
extern const core::Sentinel ErrIdleTimeout;  // "net: timeout awaiting response body"
// The response body brought fewer bytes than the client's floor within one
// of its windows: a server that trickles is taken as dead, like one that
// went silent.
extern const core::Sentinel ErrTooSlow;  // "net: response body arrives too slowly"
// A redirect from https to plain http towards a host that is not loopback.
extern const core::Sentinel ErrInsecureRedirect;  // "net: refusing redirect from https to plain http"

// True for every way a request can run out of time: the connect,
// response-header or idle limit, the body's floor, the client's overall
// limit or a context deadline.
bool IsTimeout(const core::Error& err);

// The standard reason phrase of a status code ("Not Found"), or "" for a
// code without one.
std::string_view StatusText(int code);

// Whether a host names this machine: "127.0.0.1", "::1", "[::1]" or
// "localhost".
bool IsLoopbackHost(std::string_view host);

struct Request {
  std::string Method = "GET";
  std::string URL;
  Header Headers;
  // Sent as the request body when not empty (or when the method is POST).
  std::string Body;
};

// A request after checking the method and the URL: the URL must parse and use
// http or https. The error reads like `parse "<url>": <reason>`.
core::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body = {});

// Receives the body in chunks as it arrives. A returned error stops the
// transfer; ReadBody then returns that error unchanged.
using Sink = std::function<core::Error(std::string_view chunk)>;

class Response {
 public:
  Response();
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();  // closes the body

  int StatusCode = 0;
  // The status line without the protocol: "200 OK", "404 Not Found". A
  // response without a reason phrase (always so over HTTP/2) gets the
  // standard phrase of its code: "<code> <phrase>", "<code> " when the code
  // has none.
  std::string Status;
  // "HTTP/1.1", "HTTP/2".
  std::string Proto;
  Header Headers;
  // The declared body length, or -1 when the server did not declare one.
  int64_t ContentLength = -1;
  // The URL that answered, after redirects.
  std::string URL;

  // Streams the body to sink until it ends. limit < 0: no limit. Otherwise
  // at most limit bytes reach the sink, and a longer body fails with an
  // error wrapping ErrBodyTooLarge (a body of exactly limit bytes is fine).
  // A body cut short fails with ErrUnexpectedEOF, one that stops arriving
  // for the client's idle limit with an error wrapping ErrIdleTimeout, one
  // that arrives slower than the client's floor with an error wrapping
  // ErrTooSlow; cancellation returns the context's error. The body can be read once;
  // later calls return an error.
  core::Error ReadBody(const Sink& sink, int64_t limit = -1);
  // The whole body as text, with the same limit rules as ReadBody.
  core::Result<std::string> ReadAll(int64_t limit = -1);
  // Ends the transfer; the unread rest of the body is dropped.
  void Close();

  class Transfer;

 private:
  friend class Client;
  std::unique_ptr<Transfer> transfer_;
};

class Client {
 public:
  struct Options {
    // Connecting, TLS handshake included. Zero or less: no limit.
    std::chrono::milliseconds ConnectTimeout{15000};
    // From sending the request until the response headers arrive, for every
    // hop of a redirect chain. Zero or less: no limit.
    std::chrono::milliseconds ResponseHeaderTimeout{30000};
    // The whole exchange, reading the body included. Zero or less: none.
    std::chrono::milliseconds Timeout{0};
    // While the body is read: the longest wait for its next byte. Time the
    // caller spends before reading, or inside its sink, does not count.
    // Zero or less: no limit.
    std::chrono::milliseconds IdleTimeout{60000};
    // While the body is read: the fewest bytes each stretch of
    // BodyFloorWindow must bring, counted in consecutive windows from the
    // start of the read. A server that trickles a byte now and then beats
    // the idle limit for ever; this ends it. Zero or less in either: no
    // floor.
    int64_t BodyFloorBytes = 1024;
    std::chrono::milliseconds BodyFloorWindow{60000};
    // Redirects followed before giving up.
    int MaxRedirects = 10;
    // Certificate authorities (a PEM file) trusted instead of the system's;
    // for tests against a loopback TLS server. Empty: the system's.
    std::string CAFile;
  };

  // A client with the default options.
  Client();
  explicit Client(Options options);
  // Copies share one connection cache and the same options.
  Client(const Client&) = default;
  Client& operator=(const Client&) = default;
  ~Client();

  const Options& options() const;

  // Sends req bound to ctx and waits for the final response's headers,
  // following redirects. Transport failures read `<Method> "<url>": <cause>`
  // (for example `Get "https://host/x": context canceled`) and wrap the cause,
  // so Is(err, core::ErrCanceled) and Is(err, core::ErrDeadlineExceeded) work.
  // A status that is not 2xx is not an error.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;
  core::Result<Response> Get(const core::Context& ctx, std::string_view url, Header headers = {}) const;
  core::Result<Response> Post(const core::Context& ctx, std::string_view url, std::string body,
                              Header headers = {}) const;

  // Releases idle connections. The client stays usable; later requests open
  // new connections.
  void Close() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace velko::net
