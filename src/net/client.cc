#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <mutex>

#include "build_settings.h"
#include "core/format.h"
#include "core/url.h"
#include "net/response_head.h"

namespace velko::net {

const core::Sentinel ErrBodyTooLarge("net: response body exceeds the read limit");
const core::Sentinel ErrUnexpectedEOF("unexpected EOF");
const core::Sentinel ErrResponseHeaderTimeout("net: timeout awaiting response headers");
const core::Sentinel ErrTimeout("net: timeout");
const core::Sentinel ErrIdleTimeout("net: timeout awaiting response body");
const core::Sentinel ErrTooSlow("net: response body arrives too slowly");
const core::Sentinel ErrInsecureRedirect("net: refusing redirect from https to plain http");

bool IsTimeout(const core::Error& err) {
  return core::Is(err, ErrTimeout) || core::Is(err, ErrResponseHeaderTimeout) || core::Is(err, ErrIdleTimeout) ||
         core::Is(err, ErrTooSlow) || core::Is(err, core::ErrDeadlineExceeded);
}

namespace {

using core::Clock;

// Time limits far beyond any use are cut to a year so that adding them to
// the clock cannot overflow.
std::chrono::milliseconds capped(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kYear = std::chrono::hours(24 * 365);
  return std::min(d, kYear);
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "Get", "Post": the operation word of a transport error.
std::string opWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(1, method[0]);
  out += lowerASCII(method.substr(1));
  return out;
}

// The URL as shown in errors: a password in it is masked.
std::string redacted(std::string_view text) {
  auto u = core::url::Parse(text);
  return u ? u->Redacted() : std::string(text);
}

core::Error urlError(std::string_view method, std::string_view url, const core::Error& cause) {
  return core::Wrapf(cause, "{} {}: {}", opWord(method), core::Quote(redacted(url)), cause);
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

core::Error checkHeaders(const Header& h) {
  for (const auto& [name, value] : h.Fields()) {
    if (!validToken(name)) return core::Errorf("net: invalid header field name {}", core::Quote(name));
    for (char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') {
        return core::Errorf("net: invalid header field value for {}", core::Quote(name));
      }
    }
  }
  return {};
}

// Only absolute http and https URLs with a host are sent.
core::Error checkTarget(const core::url::URL& u) {
  if (u.Scheme != "http" && u.Scheme != "https") {
    return core::Errorf("unsupported protocol scheme {}", core::Quote(u.Scheme));
  }
  if (u.Host.empty()) return core::Errorf("net: no Host in request URL");
  return {};
}

// "200ms", "60s": a time limit as the idle error names it.
std::string limitText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

bool isRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

core::Result<Request> NewRequest(std::string_view method, std::string_view url, std::string body) {
  std::string m = method.empty() ? "GET" : std::string(method);
  if (!validToken(m)) return core::Failf("net: invalid method {}", core::Quote(m));
  if (auto u = core::url::Parse(url); !u) return core::Fail(u.error());
  Request req;
  req.Method = std::move(m);
  req.URL = std::string(url);
  req.Body = std::move(body);
  return req;
}

// One connection cache: a multi handle driven by one request at a time, with
// its easy handle. Connections stay open in the multi handle between
// requests, so a slot taken from the pool reuses them.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Slot() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Slot() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

struct Client::Pool {
  Options opts;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::unique_ptr<Slot> take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    if (!s->multi || !s->easy) return nullptr;
    return s;
  }

  void give(std::unique_ptr<Slot> s) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(s));
  }
};

// One request in flight, from the first hop of a redirect chain to the end
// of the body. It runs on the caller's thread; a cancel callback on the
// context wakes the multi handle's poll so that cancellation is seen at once.
class Response::Transfer {
 public:
  Transfer(std::shared_ptr<Client::Pool> pool, std::unique_ptr<Slot> slot, const core::Context& ctx)
      : pool_(std::move(pool)), slot_(std::move(slot)), parent_(ctx), ctx_(ctx) {
    if (pool_->opts.Timeout.count() > 0) {
      auto [c, cancel] = core::WithTimeout(ctx, capped(pool_->opts.Timeout));
      ctx_ = c;
      cancelTimeout_ = cancel;
    }
    CURLM* multi = slot_->multi;
    onCancel_ = ctx_.OnCancel([multi] { curl_multi_wakeup(multi); });
  }

  ~Transfer() {
    onCancel_.reset();
    detach();
    // The handle goes back to the pool: nothing in it may point here.
    curl_easy_reset(slot_->easy);
    freeHeaders();
    if (cancelTimeout_) cancelTimeout_();
    if (slot_) pool_->give(std::move(slot_));
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Starts one hop: the request goes on the slot's easy handle and joins the
  // multi handle.
  core::Error start(const Request& req) {
    detach();
    resetHop();
    method_ = req.Method;
    url_ = req.URL;
    body_ = req.Body;
    CURL* e = slot_->easy;
    curl_easy_reset(e);
    const auto& o = pool_->opts;
    errbuf_[0] = '\0';
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // The environment's proxy settings are not ours to follow.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!o.CAFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.CAFile.c_str());
    if (o.ConnectTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(capped(o.ConnectTimeout).count()));
    }
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Large downloads arrive in fewer, bigger pieces.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);

    if (req.Method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.Method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.Method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
      if (req.Method == "POST" || !body_.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
      }
    }

    // Only the caller's headers go out, besides the ones HTTP needs: curl's
    // own defaults (Accept, a form Content-Type, Expect) are suppressed.
    freeHeaders();
    for (const auto& [name, value] : req.Headers.Fields()) {
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headerList_ = curl_slist_append(headerList_, line.c_str());
    }
    if (!req.Headers.Has("Accept")) headerList_ = curl_slist_append(headerList_, "Accept:");
    if (!req.Headers.Has("Content-Type")) headerList_ = curl_slist_append(headerList_, "Content-Type:");
    headerList_ = curl_slist_append(headerList_, "Expect:");
    if (!req.Headers.Has("User-Agent")) {
      std::string ua = std::string("velko-installer/") + build::kVersion;
      curl_easy_setopt(e, CURLOPT_USERAGENT, ua.c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_);

    if (CURLMcode mc = curl_multi_add_handle(slot_->multi, e); mc != CURLM_OK) {
      return core::Errorf("net: {}", curl_multi_strerror(mc));
    }
    attached_ = true;
    return {};
  }

  // Drives the transfer until `until` holds, the transfer ends, the context
  // is done, the response headers are late or, while the body is read, no
  // byte of it came for the idle limit. Only the last three give an error
  // here; how the transfer ended is in done_ and result_.
  //
  // The idle limit is a deadline of this loop rather than curl's low-speed
  // limit, which counts in whole seconds and ends with a bare timeout: here
  // it is exact to the millisecond, reads as its own error, and the poll
  // below still wakes at once on cancellation. It costs a clock read per
  // pass, not per byte.
  template <typename Pred>
  core::Error drive(Pred until) {
    const auto idle = pool_->opts.IdleTimeout;
    const bool idleLimited = reading_ && idle.count() > 0;
    uint64_t seen = received_;
    Clock::time_point idleDeadline{};
    if (idleLimited) idleDeadline = Clock::now() + capped(idle);
    const int64_t floorBytes = pool_->opts.BodyFloorBytes;
    const auto floorWindow = pool_->opts.BodyFloorWindow;
    const bool floored = reading_ && floorBytes > 0 && floorWindow.count() > 0;
    uint64_t windowStart = floorStart_;
    Clock::time_point windowEnd{};
    if (floored) windowEnd = Clock::now() + capped(floorWindow);
    for (;;) {
      if (auto err = ctx_.Err()) return err;
      auto rht = pool_->opts.ResponseHeaderTimeout;
      if (awaitingHeaders_ && rht.count() > 0 && Clock::now() >= headerDeadline_) return ErrResponseHeaderTimeout;
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(slot_->multi, &running); mc != CURLM_OK) {
        return core::Errorf("net: {}", curl_multi_strerror(mc));
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(slot_->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          done_ = true;
          result_ = m->data.result;
        }
      }
      if (done_ || until()) return {};
      int waitMs = 1000;
      if (idleLimited) {
        // Measured after the sink has taken what came: a slow sink is not a
        // silent server.
        const auto now = Clock::now();
        if (received_ != seen) {
          seen = received_;
          idleDeadline = now + capped(idle);
        } else if (now >= idleDeadline) {
          return core::Wrapf(ErrIdleTimeout, "{} (no byte for {})", ErrIdleTimeout, limitText(idle));
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(idleDeadline - now).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
      }
      if (floored) {
        const auto now = Clock::now();
        if (now >= windowEnd) {
          if (received_ - windowStart < static_cast<uint64_t>(floorBytes)) {
            return core::Wrapf(ErrTooSlow, "{} (fewer than {} bytes in {})", ErrTooSlow, floorBytes,
                               limitText(floorWindow));
          }
          windowStart = received_;
          windowEnd = now + capped(floorWindow);
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(windowEnd - now).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
      }
      if (awaitingHeaders_ && rht.count() > 0) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(headerDeadline_ - Clock::now()).count();
        waitMs = static_cast<int>(std::clamp<long long>(left, 0, waitMs));
      }
      if (CURLMcode mc = curl_multi_poll(slot_->multi, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
        return core::Errorf("net: {}", curl_multi_strerror(mc));
      }
    }
  }

  // The error of a finished transfer that failed, without the URL.
  core::Error transferError() const {
    if (head_.Err) return head_.Err;
    std::string text = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (result_ == CURLE_OPERATION_TIMEDOUT) return core::Error("net: " + text, ErrTimeout);
    if (result_ == CURLE_PARTIAL_FILE) return ErrUnexpectedEOF;
    return core::Errorf("net: {}", text);
  }

  // The context's error as this client reports it: its own time limit reads
  // like a deadline with a note.
  core::Error contextError(const core::Error& err, std::string_view while_) const {
    if (cancelTimeout_ && !parent_.Done() && core::Is(err, core::ErrDeadlineExceeded)) {
      return core::Wrapf(err, "{} (Client.Timeout exceeded while {})", err, while_);
    }
    return err;
  }

  core::Error readBody(const Sink& sink, int64_t limit) {
    if (bodyRead_) return core::Errorf("net: the response body was already read");
    bodyRead_ = true;
    if (done_) return result_ == CURLE_OK ? core::Error() : transferError();
    sink_ = &sink;
    limit_ = limit;
    reading_ = true;
    // What curl held back until now arrives inside the call below; it
    // counts towards the floor's first window.
    floorStart_ = received_;
    CURLcode rc = curl_easy_pause(slot_->easy, CURLPAUSE_CONT);
    core::Error err;
    if (rc != CURLE_OK && !sinkErr_ && !overLimit_) err = core::Errorf("net: {}", curl_easy_strerror(rc));
    if (!err && !sinkErr_ && !overLimit_) err = drive([] { return false; });
    reading_ = false;
    sink_ = nullptr;
    if (err) {
      detach();
      if (err.same(ErrResponseHeaderTimeout) || core::Is(err, ErrIdleTimeout) || core::Is(err, ErrTooSlow)) {
        return err;
      }
      return contextError(err, "reading body");
    }
    detach();
    if (sinkErr_) return sinkErr_;
    if (overLimit_) return core::Wrapf(ErrBodyTooLarge, "{} of {} bytes", ErrBodyTooLarge, limit);
    if (result_ != CURLE_OK) return transferError();
    return {};
  }

  void detach() {
    if (attached_) {
      curl_multi_remove_handle(slot_->multi, slot_->easy);
      attached_ = false;
    }
  }

  // Hop state read by Client::Do.
  ResponseHead head_;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::string url_;
  std::string method_;
  const core::Context& ctx() const { return ctx_; }

 private:
  void resetHop() {
    head_ = {};
    done_ = false;
    result_ = CURLE_OK;
    awaitingHeaders_ = false;
    reading_ = false;
    overLimit_ = false;
    sinkErr_ = {};
    delivered_ = 0;
  }

  void freeHeaders() {
    if (headerList_) curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }

  static int onPrereq(void* clientp, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(clientp);
    t->awaitingHeaders_ = true;
    t->headerDeadline_ = Clock::now() + capped(t->pool_->opts.ResponseHeaderTimeout);
    return CURL_PREREQFUNC_OK;
  }

  static size_t onHeader(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t->head_.Line(std::string_view(buf, len))) return 0;
    if (t->head_.Done) t->awaitingHeaders_ = false;
    return len;
  }

  static size_t onWrite(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    size_t len = size * n;
    if (!t->reading_) return CURL_WRITEFUNC_PAUSE;
    t->received_ += len;
    std::string_view chunk(p, len);
    bool over = false;
    if (t->limit_ >= 0) {
      uint64_t room = static_cast<uint64_t>(t->limit_) - t->delivered_;
      if (len > room) {
        chunk = chunk.substr(0, static_cast<size_t>(room));
        over = true;
      }
    }
    if (!chunk.empty()) {
      core::Error err;
      try {
        err = (*t->sink_)(chunk);
      } catch (const std::exception& e) {
        err = core::Errorf("net: body sink failed: {}", e.what());
      } catch (...) {
        err = core::Errorf("net: body sink failed");
      }
      if (err) {
        t->sinkErr_ = err;
        return 0;
      }
      t->delivered_ += chunk.size();
    }
    if (over) {
      t->overLimit_ = true;
      return 0;
    }
    return len;
  }

  std::shared_ptr<Client::Pool> pool_;
  std::unique_ptr<Slot> slot_;
  core::Context parent_;
  core::Context ctx_;
  core::CancelFunc cancelTimeout_;
  core::CallbackHandle onCancel_;
  bool attached_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  curl_slist* headerList_ = nullptr;
  std::string body_;

  bool awaitingHeaders_ = false;
  Clock::time_point headerDeadline_{};

  bool bodyRead_ = false;
  bool reading_ = false;
  const Sink* sink_ = nullptr;
  int64_t limit_ = -1;
  uint64_t delivered_ = 0;
  uint64_t received_ = 0;  // body bytes curl handed over while reading; only grows
  uint64_t floorStart_ = 0;  // received_ when the body's read began
  bool overLimit_ = false;
  core::Error sinkErr_;

 public:
  // Frees the header list after the handle has left the multi handle.
  void releaseRequest() {
    detach();
    freeHeaders();
  }
};

// --- Response ---

Response::Response() = default;
Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() { Close(); }

void Response::Close() {
  if (transfer_) {
    transfer_->releaseRequest();
    transfer_.reset();
  }
}

core::Error Response::ReadBody(const Sink& sink, int64_t limit) {
  if (!transfer_) return core::Errorf("net: read on a closed response body");
  return transfer_->readBody(sink, limit);
}

core::Result<std::string> Response::ReadAll(int64_t limit) {
  std::string out;
  auto err = ReadBody(
      [&out](std::string_view chunk) {
        out.append(chunk);
        return core::Error();
      },
      limit);
  if (err) return core::Fail(err);
  return out;
}

// --- Client ---

Client::Client() : Client(Options{}) {}

Client::Client(Options options) : pool_(std::make_shared<Pool>()) {
  globalInit();
  pool_->opts = std::move(options);
}

Client::~Client() = default;

const Client::Options& Client::options() const { return pool_->opts; }

void Client::Close() const {
  std::vector<std::unique_ptr<Slot>> idle;
  {
    std::lock_guard lock(pool_->mu);
    idle.swap(pool_->idle);
  }
}

core::Result<Response> Client::Get(const core::Context& ctx, std::string_view url, Header headers) const {
  Request req;
  req.Method = "GET";
  req.URL = std::string(url);
  req.Headers = std::move(headers);
  return Do(ctx, req);
}

core::Result<Response> Client::Post(const core::Context& ctx, std::string_view url, std::string body,
                                    Header headers) const {
  Request req;
  req.Method = "POST";
  req.URL = std::string(url);
  req.Body = std::move(body);
  req.Headers = std::move(headers);
  return Do(ctx, req);
}

core::Result<Response> Client::Do(const core::Context& ctx, const Request& original) const {
  Request req = original;
  if (req.Method.empty()) req.Method = "GET";
  const std::string op = req.Method;
  if (!validToken(req.Method)) return core::Failf("net: invalid method {}", core::Quote(req.Method));
  {
    auto u = core::url::Parse(req.URL);
    if (!u) return core::Fail(urlError(op, req.URL, u.error()));
    if (auto err = checkTarget(*u)) return core::Fail(urlError(op, req.URL, err));
    // What goes on the wire is the URL in its escaped form.
    req.URL = u->String();
  }
  if (auto err = checkHeaders(req.Headers)) return core::Fail(urlError(op, req.URL, err));
  if (auto err = ctx.Err()) return core::Fail(urlError(op, req.URL, err));

  auto slot = pool_->take();
  if (!slot) return core::Fail(urlError(op, req.URL, core::Errorf("net: could not create a transfer")));
  auto t = std::make_unique<Response::Transfer>(pool_, std::move(slot), ctx);

  int redirects = 0;
  for (;;) {
    if (auto err = t->start(req)) return core::Fail(urlError(op, req.URL, err));
    auto err = t->drive([&] { return t->head_.Done || t->head_.Err; });
    if (err) {
      if (!err.same(ErrResponseHeaderTimeout)) err = t->contextError(err, "awaiting headers");
      return core::Fail(urlError(op, req.URL, err));
    }
    if (t->head_.Err || (t->done_ && (t->result_ != CURLE_OK || !t->head_.Done))) {
      if (t->done_ && t->result_ == CURLE_OK) {
        return core::Fail(urlError(op, req.URL, core::Errorf("net: the server sent no response")));
      }
      return core::Fail(urlError(op, req.URL, t->transferError()));
    }

    std::string loc = t->head_.Headers.Get("Location");
    if (!isRedirect(t->head_.Code) || loc.empty()) break;

    auto cur = core::url::Parse(req.URL);
    if (!cur) return core::Fail(urlError(op, req.URL, cur.error()));
    auto ref = core::url::Parse(loc);
    if (!ref) {
      return core::Fail(urlError(op, req.URL,
                                 core::Wrapf(ref.error(), "failed to parse Location header {}: {}", core::Quote(loc),
                                             ref.error())));
    }
    core::url::URL next = cur->ResolveReference(*ref);
    std::string nextURL = next.String();
    if (++redirects >= pool_->opts.MaxRedirects) {
      return core::Fail(urlError(op, nextURL, core::Errorf("stopped after {} redirects", redirects)));
    }
    if (auto err = checkTarget(next)) return core::Fail(urlError(op, nextURL, err));
    // A redirect must not strip the encryption from a request unless it stays
    // on this machine.
    if (cur->Scheme == "https" && next.Scheme == "http" && !IsLoopbackHost(next.Hostname())) {
      return core::Fail(urlError(op, nextURL, ErrInsecureRedirect));
    }
    if (cur->Hostname() != next.Hostname()) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) req.Headers.Del(h);
    }
    int code = t->head_.Code;
    if (((code == 301 || code == 302) && req.Method == "POST") || (code == 303 && req.Method != "HEAD")) {
      req.Method = "GET";
      req.Body.clear();
      req.Headers.Del("Content-Type");
      req.Headers.Del("Content-Length");
    }
    req.URL = nextURL;
  }

  Response resp;
  resp.StatusCode = t->head_.Code;
  resp.Status = std::to_string(t->head_.Code) + " " + (t->head_.Reason.empty() ? std::string(StatusText(t->head_.Code)) : t->head_.Reason);
  resp.Proto = t->head_.Proto;
  resp.Headers = std::move(t->head_.Headers);
  resp.URL = req.URL;
  if (std::string cl = resp.Headers.Get("Content-Length"); !cl.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) resp.ContentLength = v;
  }
  resp.transfer_ = std::move(t);
  return resp;
}

}  // namespace velko::net
