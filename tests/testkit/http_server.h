// A scriptable HTTP server on the loopback interface for tests.
//
//   testkit::HttpServer srv;
//   srv.Serve("/a.zip", bytes);                       // 200, Range answered with 206/416
//   srv.Serve("/b", bytes, ServeOptions().WithCutAfter(10));         // connection closed after 10 body bytes
//   srv.ServeBy("/c", bytes, [](const testkit::HttpRequest& r) { return ServeOptions().WithStatus(503); });
//   srv.Reply("/gone", 404, "no such thing");
//   srv.Handle("/api/x", [](const testkit::HttpRequest& r) { return testkit::HttpReply{...}; });
//   client.Get(ctx, srv.URL("/a.zip"));
//   srv.RequestsTo("/a.zip")[0].Header("Range");
//
// It binds 127.0.0.1 on a free port, serves from its own threads and stops
// when destroyed, releasing any answer it still holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::testkit {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct HttpRequest {
  std::string Method;
  std::string Path;    // without the query
  std::string Target;  // as sent: path and query
  HttpHeaders Headers;
  std::string Body;
  // The client's port: equal for requests that shared a connection.
  int RemotePort = 0;

  // The first value of a header (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// The answer of a handler or of a fixed route.
struct HttpReply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  HttpHeaders Headers;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// How a served body misbehaves. The defaults serve it correctly, with Range
// requests answered by 206 and a matching Content-Range, or by 416 when the
// start lies at or past the end.
struct ServeOptions {
  // Answer every request with 200 and the whole body, Range or not.
  bool IgnoreRange = false;
  // On a 206 answer, send this Content-Range instead of the true one; an
  // empty text sends none at all.
  std::optional<std::string> ContentRange;
  // Declare the full length but close the connection after this many body
  // bytes of the answer (>= 0).
  int64_t CutAfter = -1;
  // Send the headers and this many body bytes (>= 0), then hold the rest
  // until Release() or the server's end.
  int64_t StallAfter = -1;
  // Send this many body bytes (>= 0) at once, then the rest one byte at a
  // time, TrickleEvery apart, while the client takes them.
  int64_t TrickleAfter = -1;
  std::chrono::milliseconds TrickleEvery{0};
  // Answer with this status and an empty body instead (503, 429); 0: serve.
  int Status = 0;
  std::string ContentType = "application/octet-stream";
  HttpHeaders Headers;

  // Chainable setters: ServeOptions().WithCutAfter(10).WithHeader("ETag", "x").
  ServeOptions& WithIgnoreRange() { IgnoreRange = true; return *this; }
  ServeOptions& WithContentRange(std::string v) { ContentRange = std::move(v); return *this; }
  ServeOptions& WithCutAfter(int64_t n) { CutAfter = n; return *this; }
  ServeOptions& WithStallAfter(int64_t n) { StallAfter = n; return *this; }
  ServeOptions& WithTrickle(int64_t after, std::chrono::milliseconds every) {
    TrickleAfter = after;
    TrickleEvery = every;
    return *this;
  }
  ServeOptions& WithStatus(int v) { Status = v; return *this; }
  ServeOptions& WithContentType(std::string v) { ContentType = std::move(v); return *this; }
  ServeOptions& WithHeader(std::string k, std::string v) { Headers.emplace_back(std::move(k), std::move(v)); return *this; }
};

class HttpServer {
 public:
  enum Transport { kPlain, kTLS };

  // kTLS serves https with a fresh self-signed certificate; a client trusts
  // it through CAFile().
  explicit HttpServer(Transport transport = kPlain);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // "http://127.0.0.1:<port>" (https for kTLS) followed by path.
  std::string URL(std::string_view path = "") const;
  // The PEM file of the kTLS server's certificate ("" for kPlain).
  const std::string& CAFile() const;

  // Each call replaces any earlier route of the same path; a path without a
  // route answers 404. Routes answer every method.
  void Serve(const std::string& path, std::string body, ServeOptions opts = {});
  // Like Serve, with the options of the i-th request to path taken from
  // each[i], the last ones repeating: a body that breaks off twice and then
  // comes whole, say.
  void ServeEach(const std::string& path, std::string body, std::vector<ServeOptions> each);
  // Like Serve, with the options of each request chosen by pick (called on
  // the server's threads, one call per request, possibly at once).
  void ServeBy(const std::string& path, std::string body, std::function<ServeOptions(const HttpRequest&)> pick);
  // A fixed status with a body and extra headers.
  void Reply(const std::string& path, int status, std::string body = "", HttpHeaders headers = {});
  // A redirect to location (absolute or relative).
  void Redirect(const std::string& path, const std::string& location, int status = 302);
  // An answer computed from the request (JSON endpoints and the like).
  void Handle(const std::string& path, HttpHandler handler);
  // Holds every request to path before any answer until Release() or the
  // server's end, then answers with status and body.
  void Stall(const std::string& path, int status = 200, std::string body = "");

  // Lets every held answer go on, now and from then on.
  void Release();

  // Every request received so far, in order of arrival (recorded before the
  // route runs, so a held request is already here).
  std::vector<HttpRequest> Requests() const;
  std::vector<HttpRequest> RequestsTo(std::string_view path) const;
  // Waits until at least n requests have arrived; false if that takes more
  // than a generous safety limit (the test then fails instead of hanging).
  bool WaitForRequests(size_t n) const;
  // Waits until at least n answers are being held (by Stall or StallAfter).
  bool WaitForHeld(size_t n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A bare TCP server on loopback that answers every connection with the same
// bytes, whatever was asked, and closes it: for status lines and header
// blocks a well-behaved server would never send.
class CannedHttpServer {
 public:
  explicit CannedHttpServer(std::string response);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  std::string URL(std::string_view path = "/") const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velko::testkit
