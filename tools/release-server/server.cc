#include "release-server/server.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "core/sha256.h"
#include "manifest/manifest.h"
#include "platform/fd.h"

namespace velko::tools {

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Body bytes handed to the socket by content providers during the request
// this thread is answering; the logger adds them to the fixed bodies.
thread_local int64_t tlStreamed = 0;

// A request path made safe for one log line: no control characters, no
// blanks, nothing outside printable ASCII.
std::string loggable(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c > 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// Opens a regular file below root, one path element at a time, refusing
// every symbolic link and every element that is empty, ".", ".." or hidden
// (hidden names are files still being written).
core::Result<platform::Fd> openBelow(const std::string& root, const std::vector<std::string>& elems) {
  platform::Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return core::Fail(core::PathError("open", root, errno));
  for (size_t i = 0; i < elems.size(); ++i) {
    const std::string& e = elems[i];
    if (e.empty() || e[0] == '.' || e.find('\0') != std::string::npos) {
      return core::Fail(core::PathError("open", e, ENOENT));
    }
    const bool last = i + 1 == elems.size();
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (last ? 0 : O_DIRECTORY);
    platform::Fd next(::openat(dir.get(), e.c_str(), flags));
    if (!next) return core::Fail(core::PathError("open", e, errno));
    dir = std::move(next);
  }
  struct stat st{};
  if (::fstat(dir.get(), &st) != 0 || !S_ISREG(st.st_mode)) return core::Fail(core::PathError("open", root, ENOENT));
  return dir;
}

std::vector<std::string> split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool parseU64(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

enum class RangeAnswer { Whole, Partial, Unsatisfiable };

// One "bytes=a-b", "bytes=a-" or "bytes=-n" range. Anything else (several
// ranges, malformed values) is ignored and the whole body is served, as
// servers may do.
RangeAnswer decideRange(std::string_view h, uint64_t size, uint64_t& first, uint64_t& last) {
  if (!h.starts_with("bytes=")) return RangeAnswer::Whole;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeAnswer::Whole;
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeAnswer::Whole;
  std::string_view a = h.substr(0, dash), b = h.substr(dash + 1);
  if (a.empty()) {
    uint64_t n = 0;
    if (!parseU64(b, n) || n == 0) return RangeAnswer::Whole;
    if (size == 0) return RangeAnswer::Unsatisfiable;
    first = n >= size ? 0 : size - n;
    last = size - 1;
    return RangeAnswer::Partial;
  }
  if (!parseU64(a, first)) return RangeAnswer::Whole;
  if (first >= size) return RangeAnswer::Unsatisfiable;
  last = size - 1;
  if (!b.empty()) {
    uint64_t l = 0;
    if (!parseU64(b, l) || l < first) return RangeAnswer::Whole;
    last = std::min(last, l);
  }
  return RangeAnswer::Partial;
}

std::string trimLower(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t i = 0;
  while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  s.erase(0, i);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A text member of a JSON request, or "" when absent or not text.
std::string member(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : "";
}

constexpr char kPage[] = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Velko sign-in</title></head>
<body><h1>Velko sign-in (development server)</h1>
%s
</body></html>
)";

std::string page(const std::string& body) {
  std::string out = kPage;
  out.replace(out.find("%s"), 2, body);
  return out;
}

}  // namespace

bool LoopbackHost(const std::string& host) {
  return host == "127.0.0.1" || host == "::1" || host == "localhost";
}

struct ReleaseServer::Impl {
  ServerOptions opts;
  std::unique_ptr<httplib::Server> svr;
  std::string scheme = "http";
  int port = 0;

  // Device codes: state shared by the request threads.
  struct DeviceCode {
    std::string userCode;
    Clock::time_point expires;
    int polls = 0;
    bool approved = false;
  };
  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  // The same, for streams to look at without the lock: a stopping server
  // ends its transfers instead of finishing them.
  std::atomic<bool> ending{false};
  std::map<std::string, DeviceCode> codes;  // by device code
  std::set<std::string> issued;             // SHA-256 of every device token handed out
  std::map<std::string, std::unique_ptr<std::atomic<bool>>> cutDone;
  std::map<std::string, int> sending;  // artifact path -> answers still being sent

  std::string base() const {
    const std::string host = opts.Host.find(':') != std::string::npos ? "[" + opts.Host + "]" : opts.Host;
    return scheme + "://" + host + ":" + std::to_string(port);
  }

  // ---- bodies ----

  // What an answer sends: a text or a slice of an open file.
  struct Body {
    std::string text;
    std::shared_ptr<platform::Fd> file;
    uint64_t offset = 0;
    uint64_t length = 0;
  };

  // Holds the calling thread until the server stops.
  void holdUntilStop() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return stopping; });
  }

  // Sends body, honouring the misbehaviour asked for this path: a stall
  // holds every byte back until the server stops; a cut closes the
  // connection after the given number of bytes of the path's first answer;
  // the connection rate paces the body. finished (when given) runs once,
  // before the client can have seen the body's last byte, or when the answer
  // goes away unfinished.
  void send(const httplib::Request& req, httplib::Response& res, Body body, const char* type,
            std::function<void()> finished = nullptr) {
    int64_t cut = -1;
    if (auto it = opts.CutOnce.find(req.path); it != opts.CutOnce.end()) {
      if (!cutDone.at(req.path)->exchange(true)) cut = it->second;
    }
    const bool stall = opts.Stall.count(req.path) > 0;
    const int64_t rate = opts.ConnectionRate;
    if (!body.file) body.length = body.text.size();
    if (cut < 0 && !stall && !body.file && rate <= 0) {
      if (finished) finished();
      res.set_content(body.text, type);
      return;
    }
    if (body.length == 0 && !stall) {
      if (finished) finished();
      res.set_content("", type);
      return;
    }
    auto once = std::make_shared<std::function<void()>>(std::move(finished));
    auto finish = [once] {
      if (*once) {
        auto f = std::move(*once);
        *once = nullptr;
        f();
      }
    };
    auto b = std::make_shared<Body>(std::move(body));
    auto started = std::make_shared<std::optional<Clock::time_point>>();
    res.set_content_provider(
        static_cast<size_t>(b->length), type,
        [this, b, cut, stall, rate, started, finish](size_t offset, size_t length, httplib::DataSink& sink) {
          if (stall) {
            holdUntilStop();
            return false;
          }
          if (ending.load()) return false;
          const auto off = static_cast<int64_t>(offset);
          if (cut >= 0 && off >= cut) return false;  // the connection closes mid-body
          size_t n = std::min<size_t>(length, 256 * 1024);
          if (cut >= 0) n = std::min<size_t>(n, static_cast<size_t>(cut - off));
          if (rate > 0) {
            // Small steps at the pace of the cap: the body arrives steadily.
            n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(4096, rate / 50)));
            if (!*started) *started = Clock::now();
            const auto due = **started + std::chrono::microseconds(off * 1000000 / rate);
            std::unique_lock lock(mu);
            if (cv.wait_until(lock, due, [&] { return stopping; })) return false;
          }
          if (offset + n >= b->length) finish();
          if (!b->file) {
            if (!sink.write(b->text.data() + offset, n)) return false;
            tlStreamed += static_cast<int64_t>(n);
            return true;
          }
          std::vector<char> buf(n);
          ssize_t got = ::pread(b->file->get(), buf.data(), n, static_cast<off_t>(b->offset + offset));
          if (got <= 0) return false;  // the file shrank under us
          if (!sink.write(buf.data(), static_cast<size_t>(got))) return false;
          tlStreamed += got;
          return true;
        },
        [finish](bool) { finish(); });
  }

  void sendJSON(const httplib::Request& req, httplib::Response& res, int status, const json& doc) {
    res.status = status;
    Body b;
    b.text = doc.dump() + "\n";
    send(req, res, std::move(b), "application/json");
  }

  // ---- release directory ----

  void manifestFeed(const httplib::Request& req, httplib::Response& res) {
    std::string channel = req.matches[1];
    // A signed release has its signature beside the manifest.
    std::string file = ".json";
    if (channel.ends_with(".minisig")) {
      channel.resize(channel.size() - 8);
      file = ".json.minisig";
    }
    if (!manifest::ValidChannel(channel)) {
      res.status = 404;
      res.set_content("no such channel\n", "text/plain; charset=utf-8");
      return;
    }
    auto fd = openBelow(opts.Dir, {"manifests", channel + file});
    if (!fd) {
      res.status = 404;
      res.set_content("no manifest for this channel\n", "text/plain; charset=utf-8");
      return;
    }
    struct stat st{};
    ::fstat(fd->get(), &st);
    Body b;
    b.file = std::make_shared<platform::Fd>(std::move(*fd));
    b.length = static_cast<uint64_t>(st.st_size);
    res.status = 200;
    send(req, res, std::move(b), file == ".json" ? "application/json" : "text/plain; charset=utf-8");
  }

  void artifact(const httplib::Request& req, httplib::Response& res) {
    auto fd = openBelow(opts.Dir + "/artifacts", split(std::string(req.matches[1])));
    if (!fd) {
      res.status = 404;
      res.set_content("no such artifact\n", "text/plain; charset=utf-8");
      return;
    }
    std::function<void()> finished;
    if (opts.OneConnection) {
      {
        std::lock_guard lock(mu);
        if (sending[req.path] > 0) {
          res.status = 503;
          res.set_header("Retry-After", "1");
          res.set_content("one connection at a time\n", "text/plain; charset=utf-8");
          return;
        }
        ++sending[req.path];
      }
      finished = [this, path = req.path] {
        std::lock_guard lock(mu);
        --sending[path];
      };
    }
    struct stat st{};
    ::fstat(fd->get(), &st);
    const auto size = static_cast<uint64_t>(st.st_size);
    Body b;
    b.file = std::make_shared<platform::Fd>(std::move(*fd));
    b.length = size;
    res.status = 200;
    res.set_header("Accept-Ranges", "bytes");
    uint64_t first = 0, last = 0;
    if (req.has_header("Range")) {
      switch (decideRange(req.get_header_value("Range"), size, first, last)) {
        case RangeAnswer::Whole:
          break;
        case RangeAnswer::Unsatisfiable:
          if (finished) finished();
          res.status = 416;
          res.set_header("Content-Range", "bytes */" + std::to_string(size));
          res.set_content("", "application/octet-stream");
          return;
        case RangeAnswer::Partial:
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                              std::to_string(size));
          b.offset = first;
          b.length = last - first + 1;
          break;
      }
    }
    send(req, res, std::move(b), "application/octet-stream", std::move(finished));
  }

  // ---- device sign-in ----

  core::Result<std::string> newDeviceToken() {
    auto t = RandomHex(32);
    if (!t) return t;
    std::string token = "vdt_" + *t;
    issued.insert(core::SHA256Hex(token));
    return token;
  }

  std::string newUserCode() {
    // Letters that cannot be mistaken for each other or for digits.
    static constexpr char letters[] = "BCDFGHJKLMNPQRSTVWXZ";
    while (true) {
      auto r = RandomHex(8);
      if (!r) return "";
      std::string code;
      for (size_t i = 0; i < 8; ++i) {
        if (i == 4) code += '-';
        code += letters[std::stoi(r->substr(2 * i, 2), nullptr, 16) % 20];
      }
      bool taken = false;
      for (const auto& [_, c] : codes) taken = taken || c.userCode == code;
      if (!taken) return code;
    }
  }

  // Forgets codes whose time ended long ago (called with the lock held); a
  // code that ended recently still answers "expired_token" to its poller.
  void dropExpired() {
    const auto limit = Clock::now() - std::chrono::minutes(10);
    for (auto it = codes.begin(); it != codes.end();) {
      it = it->second.expires <= limit ? codes.erase(it) : std::next(it);
    }
  }

  void deviceCode(const httplib::Request& req, httplib::Response& res) {
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return sendJSON(req, res, 400, {{"error", "invalid_request"}});
    auto device = RandomHex(32);
    if (!device) return sendJSON(req, res, 500, {{"error", "server_error"}});
    std::string user;
    {
      std::lock_guard lock(mu);
      dropExpired();
      user = newUserCode();
      if (user.empty()) return sendJSON(req, res, 500, {{"error", "server_error"}});
      codes[*device] = {user, Clock::now() + std::chrono::seconds(opts.CodeLifetimeSeconds), 0, false};
    }
    sendJSON(req, res, 200,
             {{"device_code", *device},
              {"user_code", user},
              {"verify_url", base() + "/device"},
              {"verify_url_complete", base() + "/device?code=" + user},
              {"interval_seconds", 1},
              {"expires_in", opts.CodeLifetimeSeconds}});
  }

  void deviceToken(const httplib::Request& req, httplib::Response& res) {
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return sendJSON(req, res, 400, {{"error", "invalid_request"}});
    const std::string device = member(doc, "device_code");
    const std::string install = member(doc, "install_token");
    std::lock_guard lock(mu);
    if (!device.empty()) {
      auto it = codes.find(device);
      if (it == codes.end()) return sendJSON(req, res, 400, {{"error", "invalid_grant"}});
      if (Clock::now() >= it->second.expires) {
        codes.erase(it);
        return sendJSON(req, res, 400, {{"error", "expired_token"}});
      }
      auto& c = it->second;
      if (!c.approved && opts.ApproveAfterPolls >= 0 && c.polls >= opts.ApproveAfterPolls) c.approved = true;
      ++c.polls;
      if (!c.approved) return sendJSON(req, res, 400, {{"error", "authorization_pending"}});
      codes.erase(it);  // a code yields one token
      auto token = newDeviceToken();
      if (!token) return sendJSON(req, res, 500, {{"error", "server_error"}});
      return sendJSON(req, res, 200, {{"device_token", *token}});
    }
    if (!install.empty()) {
      const std::string digest = core::SHA256Hex(install);
      if (opts.Users.ExpiredInstallTokens.count(digest)) {
        return sendJSON(req, res, 400, {{"error", "expired_token"}});
      }
      if (!opts.Users.InstallTokens.count(digest)) return sendJSON(req, res, 401, {{"error", "invalid_token"}});
      auto token = newDeviceToken();
      if (!token) return sendJSON(req, res, 500, {{"error", "server_error"}});
      return sendJSON(req, res, 200, {{"device_token", *token}});
    }
    sendJSON(req, res, 400, {{"error", "invalid_request"}});
  }

  void login(const httplib::Request& req, httplib::Response& res) {
    if (opts.Unavailable) return sendJSON(req, res, 503, {{"error", "temporarily_unavailable"}});
    json doc = json::parse(req.body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return sendJSON(req, res, 400, {{"error", "invalid_request"}});
    const std::string email = trimLower(member(doc, "email"));
    const std::string password = member(doc, "password");
    if (email.empty() || password.empty()) return sendJSON(req, res, 400, {{"error", "invalid_request"}});
    const Account* acc = opts.Users.Find(email);
    // An unknown e-mail costs the same derivation as a wrong password.
    const bool ok = CheckPassword(acc ? acc->PasswordHash : "", password) && acc != nullptr;
    if (!ok) return sendJSON(req, res, 401, {{"error", "invalid_credentials"}});
    if (!acc->Verified) return sendJSON(req, res, 403, {{"error", "email_not_verified"}});
    std::lock_guard lock(mu);
    auto token = newDeviceToken();
    if (!token) return sendJSON(req, res, 500, {{"error", "server_error"}});
    sendJSON(req, res, 200, {{"device_token", *token}});
  }

  // The verification page: with a known code it approves that code.
  void devicePage(const httplib::Request& req, httplib::Response& res) {
    std::string code = req.get_param_value("code");
    for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (code.empty()) {
      res.set_content(page("<form method=\"get\" action=\"/device\"><label>Code <input name=\"code\"></label>"
                           "<button>Approve</button></form>"),
                      "text/html; charset=utf-8");
      return;
    }
    bool approved = false;
    {
      std::lock_guard lock(mu);
      dropExpired();
      const auto now = Clock::now();
      for (auto& [_, c] : codes) {
        if (c.userCode == code && now < c.expires) {
          c.approved = true;
          approved = true;
        }
      }
    }
    if (!approved) {
      res.status = 404;
      res.set_content(page("<p>That code is unknown or has expired.</p>"), "text/html; charset=utf-8");
      return;
    }
    // The code is one of ours (letters and a hyphen), safe to show.
    res.set_content(page("<p>Code " + code + " approved. You can return to the installer.</p>"),
                    "text/html; charset=utf-8");
  }
};

ReleaseServer::ReleaseServer(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  for (const auto& [path, _] : impl_->opts.CutOnce) {
    impl_->cutDone[path] = std::make_unique<std::atomic<bool>>(false);
  }
}

ReleaseServer::~ReleaseServer() { Stop(); }

core::Error ReleaseServer::Bind() {
  Impl* impl = impl_.get();
  const auto& o = impl->opts;
  if (!LoopbackHost(o.Host)) return core::Errorf("--host {} is not a loopback address", o.Host);
  if (!o.CertFile.empty() || !o.KeyFile.empty()) {
    if (o.CertFile.empty() || o.KeyFile.empty()) return core::Errorf("--cert and --key go together");
    auto ssl = std::make_unique<httplib::SSLServer>(o.CertFile.c_str(), o.KeyFile.c_str());
    if (!ssl->is_valid()) return core::Errorf("cannot use the certificate {} with the key {}", o.CertFile, o.KeyFile);
    impl->svr = std::move(ssl);
    impl->scheme = "https";
  } else {
    impl->svr = std::make_unique<httplib::Server>();
  }
  auto& svr = *impl->svr;
  // Stalled answers hold a thread each; keep room for the rest.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_payload_max_length(65536);
  // One request per connection: an idle kept-alive connection would hold
  // the server's stop for the whole keep-alive time.
  svr.set_keep_alive_max_count(1);
  svr.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    tlStreamed = 0;
    // Range is answered by the artifact route itself, exactly once.
    const_cast<httplib::Request&>(req).ranges.clear();
    if (impl->opts.Fail.count(req.path)) {
      res.status = 500;
      res.set_content("injected failure\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // One line per request; never a body, a query, a token or a code.
  svr.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    const int64_t bytes = (req.method == "HEAD" ? 0 : static_cast<int64_t>(res.body.size())) + tlStreamed;
    std::fprintf(stderr, "%s %s %d %lld\n", loggable(req.method).c_str(), loggable(req.path).c_str(), res.status,
                 static_cast<long long>(bytes));
    std::fflush(stderr);
  });
  svr.Get(R"(/api/manifest/mirevant/([^/]*))",
          [impl](const httplib::Request& req, httplib::Response& res) { impl->manifestFeed(req, res); });
  svr.Get(R"(/artifacts/(.+))", [impl](const httplib::Request& req, httplib::Response& res) { impl->artifact(req, res); });
  svr.Post("/api/device/code", [impl](const httplib::Request& req, httplib::Response& res) { impl->deviceCode(req, res); });
  svr.Post("/api/device/token",
           [impl](const httplib::Request& req, httplib::Response& res) { impl->deviceToken(req, res); });
  svr.Post("/api/device/login", [impl](const httplib::Request& req, httplib::Response& res) { impl->login(req, res); });
  svr.Get("/device", [impl](const httplib::Request& req, httplib::Response& res) { impl->devicePage(req, res); });

  if (o.Port == 0) {
    impl->port = svr.bind_to_any_port(o.Host);
  } else {
    impl->port = svr.bind_to_port(o.Host, o.Port) ? o.Port : -1;
  }
  if (impl->port <= 0) return core::Errorf("cannot bind {} port {}", o.Host, o.Port);
  return {};
}

std::string ReleaseServer::BaseURL() const { return impl_->base(); }

bool ReleaseServer::Run() { return impl_->svr && impl_->svr->listen_after_bind(); }

void ReleaseServer::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->ending = true;
  }
  impl_->cv.notify_all();
  if (impl_->svr) impl_->svr->stop();
}

}  // namespace velko::tools
