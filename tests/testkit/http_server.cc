/*
 * Runs loopback HTTP servers for tests. HttpServer wraps a cpp-httplib server listening on its own
 * thread, optionally over TLS with a fresh self-signed certificate; each registered method sends
 * its requests to Impl::dispatch, which records them and looks up the route set by Serve,
 * ServeEach, ServeBy, Reply, Redirect, Handle or Stall. Body routes answer byte ranges themselves
 * and can cut, stall or trickle the body; stalled handlers block on a shared condition variable
 * until Release or destruction, and tests synchronise with WaitForRequests and WaitForHeld.
 * CannedHttpServer is a bare socket loop that sends the same raw bytes to every connection.
 */
#include "testkit/http_server.h"

#include "testkit/temp_dir.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace velko::testkit {

namespace {

// Long enough for any healthy test on a loaded machine; only a broken test
// waits this long.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

// Compares byte by byte ignoring ASCII case, since header names are case-insensitive; strings of
// different lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Inclusive offsets into the body, filled by decideRange only for a partial answer.
struct ByteRange {
  uint64_t first = 0;
  uint64_t last = 0;  // inclusive
};

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// Only plain decimal digits covering the whole string pass: empty text, a sign, trailing
// characters or a value beyond 64 bits fail.
bool parseNumber(std::string_view s, uint64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range against a body of size
// bytes. Anything else is ignored and the whole body is served, as a server
// may do.
RangeAnswer decideRange(std::string_view h, uint64_t size, ByteRange& r) {
  // With a 50-byte body: bytes=10- gives 10..49, bytes=10-1000 is clipped to 10..49, bytes=-100
  // gives 0..49 and bytes=60- is unsatisfiable, while bytes=-0, bytes=5-3 or a list with a comma
  // are served whole.
  if (!h.starts_with("bytes=")) return RangeAnswer::Whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    uint64_t n = 0;
    if (!parseNumber(b, n) || n == 0) return RangeAnswer::Whole;
    if (size == 0) return RangeAnswer::Unsatisfiable;
    r.first = n >= size ? 0 : size - n;
    r.last = size - 1;
    return RangeAnswer::Partial;
  }
  uint64_t first = 0;
  if (!parseNumber(a, first)) return RangeAnswer::Whole;
  // For an empty body last is 0, but the first >= size check below rejects every range, so last
  // never points past the body.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!b.empty()) {
    uint64_t l = 0;
    if (!parseNumber(b, l) || l < first) return RangeAnswer::Whole;
    last = std::min(last, l);
  }
  if (first >= size) return RangeAnswer::Unsatisfiable;
  r.first = first;
  r.last = last;
  return RangeAnswer::Partial;
}

// Owns the certificate and key through their OpenSSL free functions, so an early return in
// selfSignedCertificate releases whatever was made.
struct Certificate {
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::string pem;
};

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  // Both the subject and the issuer certificate are x, because the certificate signs itself.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A fresh self-signed certificate for 127.0.0.1 and localhost, valid for a
// day; its PEM text serves as the client's only trusted authority.
Certificate selfSignedCertificate() {
  Certificate c;
  c.key.reset(EVP_EC_gen("P-256"));
  c.cert.reset(X509_new());
  if (!c.key || !c.cert) return {};
  X509* x = c.cert.get();
  // Version field 2 means X.509 v3, which the extensions need; the serial is fixed at 1.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts an hour back, so a slightly lagging clock still accepts the certificate, and
  // ends a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, c.key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(x, name);
  if (!addExtension(x, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost") ||
      !addExtension(x, NID_basic_constraints, "critical,CA:TRUE") ||
      X509_sign(x, c.key.get(), EVP_sha256()) == 0) {
    return {};
  }
  BIO* bio = BIO_new(BIO_s_mem());
  if (!bio) return {};
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // The memory BIO's data is not NUL-terminated, so its length n is used.
  c.pem.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
  return c;
}

}  // namespace

// The first matching header wins, and a missing header reads as empty; HasHeader tells the two
// apart.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (equalFold(k, name)) return v;
  }
  return "";
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

using Route = std::function<void(const HttpRequest&, httplib::Response&)>;

// State shared by the listening thread, httplib's workers and the test thread. mu guards routes,
// requests, released, stopping and held; cv is notified on each new request, hold, release and
// stop, so every waiter re-checks its own condition.
struct HttpServer::Impl {
  std::unique_ptr<httplib::Server> svr;
  std::unique_ptr<TempDir> certDir;
  std::string caFile;
  std::string scheme = "http";
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Route, std::less<>> routes;
  std::vector<HttpRequest> requests;
  // Once set, released stays true, so later holds return at once.
  bool released = false;
  bool stopping = false;
  // How many handlers are blocked in hold right now, not a running total.
  size_t held = 0;

  // Blocks the calling server thread until the test releases held answers
  // or the server ends. False when the server is ending.
  bool hold() {
    std::unique_lock lock(mu);
    // held rises before the wait and cv is notified, so WaitForHeld can see the blocked handler.
    ++held;
    cv.notify_all();
    cv.wait(lock, [&] { return released || stopping; });
    --held;
    return !stopping;
  }

  // Waits d on the calling server thread. False when the server is ending.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    // wait_for returns the predicate, so a delay that runs out gives true and stopping gives
    // false.
    return !cv.wait_for(lock, d, [&] { return stopping; });
  }

  void setRoute(const std::string& path, Route r) {
    std::lock_guard lock(mu);
    // A path registered again gets the new route for later requests; a request already dispatched
    // keeps the copy it took.
    routes[path] = std::move(r);
  }

  void dispatch(const httplib::Request& hreq, httplib::Response& res) {
    // The routes answer Range themselves, misbehaving on request; the
    // library must not slice their bodies a second time.
    const_cast<httplib::Request&>(hreq).ranges.clear();

    HttpRequest req;
    req.Method = hreq.method;
    req.Path = hreq.path;
    req.Target = hreq.target;
    req.Body = hreq.body;
    req.RemotePort = hreq.remote_port;
    for (const auto& [k, v] : hreq.headers) req.Headers.emplace_back(k, v);
    Route route;
    {
      std::lock_guard lock(mu);
      // Every request is recorded, routed or not, and the route is copied under the lock so it can
      // be replaced while this one runs.
      requests.push_back(req);
      if (auto it = routes.find(req.Path); it != routes.end()) route = it->second;
    }
    cv.notify_all();
    // Routing is by exact path; an unregistered path gets a 404 but still appears in requests.
    if (!route) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // The route runs outside the lock because it may block in hold or pause for a long time.
    route(req, res);
  }
};

HttpServer::HttpServer(Transport transport) : impl_(std::make_unique<Impl>()) {
  auto* impl = impl_.get();
  // A new key and certificate are made for each TLS server, and the PEM goes into a temporary
  // directory owned by the server so that clients can trust it through CAFile.
  if (transport == kTLS) {
    auto cert = selfSignedCertificate();
    if (!cert.cert || !cert.key) {
      // On failure svr stays null and the port stays 0; the destructor checks for a null svr.
      ADD_FAILURE() << "could not make a test certificate";
      return;
    }
    impl->certDir = std::make_unique<TempDir>();
    impl->caFile = impl->certDir->Write("ca.pem", cert.pem);
    impl->svr = std::make_unique<httplib::SSLServer>(cert.cert.get(), cert.key.get());
    impl->scheme = "https";
  } else {
    impl->svr = std::make_unique<httplib::Server>();
  }
  // Sixteen worker threads bound how many requests are served at once, so while sixteen handlers
  // sit in hold or a stalled body, a further request waits for a free worker.
  impl->svr->new_task_queue = [] { return new httplib::ThreadPool(16); };
  impl->svr->set_keep_alive_timeout(30);
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->dispatch(req, res); };
  // The catch-all pattern sends each of these methods to dispatch, which does its own exact-path
  // routing.
  impl->svr->Get(".*", handler);
  impl->svr->Post(".*", handler);
  impl->svr->Put(".*", handler);
  impl->svr->Patch(".*", handler);
  impl->svr->Delete(".*", handler);
  impl->svr->Options(".*", handler);
  // The kernel picks a free loopback port; a result of 0 or less means binding failed.
  impl->port = impl->svr->bind_to_any_port("127.0.0.1");
  if (impl->port <= 0) {
    ADD_FAILURE() << "test HTTP server could not bind 127.0.0.1";
    return;
  }
  // The thread captures impl by pointer; Impl outlives it because the destructor joins the thread.
  impl->thread = std::thread([impl] { impl->svr->listen_after_bind(); });
  // stop() only acts on a running server, so wait for the loop to start.
  auto until = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!impl->svr->is_running() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// stopping is set and broadcast before stop(), so handlers blocked in hold or pause return and
// free their workers; without that, stopping httplib would wait on them and join would not return.
HttpServer::~HttpServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->svr) impl_->svr->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int HttpServer::Port() const { return impl_->port; }

// path is appended as given, so it should begin with a slash; the scheme is https for TLS servers.
std::string HttpServer::URL(std::string_view path) const {
  return impl_->scheme + "://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

// Empty for plain HTTP servers.
const std::string& HttpServer::CAFile() const { return impl_->caFile; }

// Answers one request for a served body, with its options' misbehaviour.
static void serveBody(HttpServer::Impl* impl, const std::shared_ptr<const std::string>& data, const ServeOptions& opts,
               const HttpRequest& req, httplib::Response& res) {
    // A non-zero Status answers with that status, the extra headers and an empty body, skipping
    // Range and every delivery option.
    if (opts.Status != 0) {
      res.status = opts.Status;
      for (const auto& [k, v] : opts.Headers) res.set_header(k, v);
      res.set_content("", "text/plain; charset=utf-8");
      return;
    }
    const uint64_t size = data->size();
    uint64_t begin = 0, length = size;
    res.status = 200;
    std::string range = req.Header("Range");
    // IgnoreRange serves the whole body with 200 even when a Range header is present.
    if (!range.empty() && !opts.IgnoreRange) {
      ByteRange r;
      switch (decideRange(range, size, r)) {
        case RangeAnswer::Whole:
          break;
        case RangeAnswer::Unsatisfiable:
          // 416 reports the full size in Content-Range, with an empty body.
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          for (const auto& [k, v] : opts.Headers) res.set_header(k, v);
          res.set_content("", opts.ContentType);
          return;
        case RangeAnswer::Partial:
          // E.g. bytes=10- on 50 bytes gives begin 10, length 40 and Content-Range bytes 10-49/50;
          // ContentRange replaces that text, and an empty replacement drops the header.
          res.status = 206;
          begin = r.first;
          length = r.last - r.first + 1;
          std::string cr = "bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                           std::to_string(size);
          if (opts.ContentRange) cr = *opts.ContentRange;
          if (!cr.empty()) res.set_header("Content-Range", cr);
          break;
      }
    }
    res.set_header("Accept-Ranges", "bytes");
    // Option headers are set after Accept-Ranges, so they can override it.
    for (const auto& [k, v] : opts.Headers) res.set_header(k, v);
    // Empty slices and HEAD requests are answered in one piece, so the cut, stall and trickle
    // options never apply to them.
    if (length == 0 || req.Method == "HEAD") {
      res.set_content(data->substr(begin, length), opts.ContentType);
      return;
    }
    // A negative option is off. Offsets count from the start of the served slice, not of the body,
    // because the provider's offset starts at 0 for a partial answer too.
    const int64_t cut = opts.CutAfter;
    const int64_t stall = opts.StallAfter;
    const int64_t trickle = opts.TrickleAfter;
    const auto every = opts.TrickleEvery;
    // Shared by the provider's copies so that the stall happens once per response.
    auto stalled = std::make_shared<bool>(false);
    res.set_content_provider(
        length, opts.ContentType,
        [impl, data, begin, cut, stall, stalled, trickle, every](size_t offset, size_t left, httplib::DataSink& sink) {
          const auto off = static_cast<int64_t>(offset);
          // From the trickle point on, each call waits TrickleEvery and then sends one byte; a
          // stop during the wait closes the connection.
          if (trickle >= 0 && off >= trickle) {
            if (!impl->pause(every)) return false;
            return sink.write(data->data() + begin + offset, 1);
          }
          // The first call at or past the stall point blocks once until Release; when the server
          // stops instead, returning false ends the response.
          if (stall >= 0 && !*stalled && off >= stall) {
            *stalled = true;
            if (!impl->hold()) return false;
          }
          if (cut >= 0 && off >= cut) return false;  // the connection closes mid-body
          // Each chunk ends before the next cut, stall or trickle point, so that a later call
          // starts exactly there; e.g. with 100 bytes left at offset 0 and stall 30, 30 bytes go
          // out and the next call, at 30, holds.
          int64_t end = off + static_cast<int64_t>(left);
          if (cut >= 0) end = std::min(end, cut);
          if (stall >= 0 && !*stalled) end = std::min(end, stall);
          if (trickle >= 0) end = std::min(end, trickle);
          if (end > off) {
            return sink.write(data->data() + begin + offset, static_cast<size_t>(end - off));
          }
          return true;
        });
}

void HttpServer::Serve(const std::string& path, std::string body, ServeOptions opts) {
  ServeEach(path, std::move(body), {std::move(opts)});
}

// Each request to path takes the next options in each, and once they run out the last ones repeat;
// e.g. with two options the first request uses each[0] and every later one each[1].
void HttpServer::ServeEach(const std::string& path, std::string body, std::vector<ServeOptions> each) {
  // No options means a plain 200 answer with default options.
  if (each.empty()) each.emplace_back();
  auto data = std::make_shared<const std::string>(std::move(body));
  auto count = std::make_shared<std::atomic<size_t>>(0);
  Impl* impl = impl_.get();
  impl->setRoute(path, [impl, data, each = std::move(each), count](const HttpRequest& req, httplib::Response& res) {
    // The counter is atomic because requests run on several worker threads; index 0 goes to
    // whichever request arrives first.
    size_t i = std::min(count->fetch_add(1), each.size() - 1);
    serveBody(impl, data, each[i], req, res);
  });
}

void HttpServer::ServeBy(const std::string& path, std::string body,
                         std::function<ServeOptions(const HttpRequest&)> pick) {
  auto data = std::make_shared<const std::string>(std::move(body));
  Impl* impl = impl_.get();
  // pick runs for each request on a worker thread, so concurrent requests call it concurrently.
  impl->setRoute(path, [impl, data, pick = std::move(pick)](const HttpRequest& req, httplib::Response& res) {
    serveBody(impl, data, pick(req), req, res);
  });
}

void HttpServer::Reply(const std::string& path, int status, std::string body, HttpHeaders headers) {
  // The body is copied into each response, and the content type is always plain text.
  impl_->setRoute(path, [status, body, headers](const HttpRequest&, httplib::Response& res) {
    res.status = status;
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.set_content(body, "text/plain; charset=utf-8");
  });
}

void HttpServer::Redirect(const std::string& path, const std::string& location, int status) {
  // Sends only a Location header with an empty body.
  Reply(path, status, "", {{"Location", location}});
}

void HttpServer::Handle(const std::string& path, HttpHandler handler) {
  impl_->setRoute(path, [handler = std::move(handler)](const HttpRequest& req, httplib::Response& res) {
    HttpReply reply;
    // A handler that throws a std::exception becomes a 500 that names the failure; other thrown
    // types are not caught here.
    try {
      reply = handler(req);
    } catch (const std::exception& e) {
      reply = HttpReply{500, std::string("handler failed: ") + e.what(), "text/plain", {}};
    }
    res.status = reply.Status;
    for (const auto& [k, v] : reply.Headers) res.set_header(k, v);
    res.set_content(reply.Body, reply.ContentType);
  });
}

void HttpServer::Stall(const std::string& path, int status, std::string body) {
  Impl* impl = impl_.get();
  impl->setRoute(path, [impl, status, body](const HttpRequest&, httplib::Response& res) {
    // hold's result is ignored, so the answer is also sent when the server is stopping.
    impl->hold();
    res.status = status;
    res.set_content(body, "text/plain; charset=utf-8");
  });
}

void HttpServer::Release() {
  {
    std::lock_guard lock(impl_->mu);
    // Release is permanent: it wakes current holds and lets every later one pass.
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

// Returns a copy, so later requests do not change the result.
std::vector<HttpRequest> HttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::vector<HttpRequest> HttpServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<HttpRequest> out;
  for (const auto& r : impl_->requests) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

bool HttpServer::WaitForRequests(size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Counts every request, 404s included; false once the safety limit passes.
  return impl_->cv.wait_for(lock, kSafetyLimit, [&] { return impl_->requests.size() >= n; });
}

bool HttpServer::WaitForHeld(size_t n) const {
  std::unique_lock lock(impl_->mu);
  // Compares against handlers blocked now, so ones already released do not count.
  return impl_->cv.wait_for(lock, kSafetyLimit, [&] { return impl_->held >= n; });
}

// --- CannedHttpServer ---

struct CannedHttpServer::Impl {
  // Sent byte for byte to every client, whatever it asked.
  std::string response;
  int fd = -1;
  int port = 0;
  std::thread thread;

  // Serves one connection at a time on its own thread: read the head, send the response, shut down
  // the write side, close.
  void loop() {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) {
        // An interrupted accept is retried.
        if (errno == EINTR) continue;
        return;  // the listening socket was shut down
      }
      // Read the request head so that closing does not reset the
      // connection under the client's feet.
      std::string head;
      char buf[4096];
      // Reads until a blank line ends the head, the peer closes, or 64 KiB have arrived; a request
      // body is not read.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1 << 16)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      size_t off = 0;
      while (off < response.size()) {
        // MSG_NOSIGNAL turns a write to a closed client into an error instead of a SIGPIPE that
        // would end the test process.
        ssize_t n = ::send(c, response.data() + off, response.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      ::close(c);
    }
  }
};

CannedHttpServer::CannedHttpServer(std::string response) : impl_(std::make_unique<Impl>()) {
  impl_->response = std::move(response);
  impl_->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads back the port it assigned.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  // On any failure the port stays 0 and no thread starts; the destructor still closes a created
  // socket.
  if (impl_->fd < 0 || ::bind(impl_->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->fd, 16) != 0 || ::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "canned HTTP server could not listen on 127.0.0.1";
    return;
  }
  impl_->port = ntohs(addr.sin_port);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

// shutdown makes the blocked accept fail so the thread can be joined; the socket is closed only
// after the join, so the loop never uses a closed descriptor.
CannedHttpServer::~CannedHttpServer() {
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
}

std::string CannedHttpServer::URL(std::string_view path) const {
  // path is appended as given; this server speaks plain HTTP only.
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

}  // namespace velko::testkit
