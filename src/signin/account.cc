/*
 * Sends the account server's sign-in requests: each request's fields are encoded as a JSON object,
 * POSTed through the caller's HTTP client or a fresh one, and the answer is read up to 64 KiB and
 * handed to a reader from answers.h. post serves the device-code and device-token calls and
 * decodes the body whatever the status. Login reads the status itself so that 401, 403 and 503
 * become the user-facing sentinels. The typed password and every answer body that may carry a
 * token are overwritten with OPENSSL_cleanse once they are no longer needed.
 */
#include "signin/account.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "build_settings.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/url.h"
#include "net/client.h"
#include "signin/answers.h"
#include "signin/text.h"

namespace velko::signin {

const core::Sentinel ErrPending("signin: waiting for the code to be approved");
const core::Sentinel ErrExpired("signin: the device code expired");
const core::Sentinel ErrMissingCredentials("Enter your email and password.");
const core::Sentinel ErrBadCredentials("That email and password don't match.");
// Built during static initialisation from the build's account domain, so the domain is fixed for
// the life of the program.
const core::Sentinel ErrUnverified(std::string("Verify your email first. Open the link ") + build::kAccountDomain +
                                   " emailed you, then sign in again.");
const core::Sentinel ErrUnavailable("Sign-in is temporarily unavailable. Try again.");

namespace {

// No answer of the account server comes near this; a longer one is cut
// here and then fails to decode.
constexpr int64_t kBodyLimit = 65536;

// Overwrites a secret held in a string once the scope ends, so that the
// freed memory does not keep it.
struct wipeOnExit {
  // The referenced string must outlive the wiper; in post the wiper is declared after the body, so
  // it is destroyed first and wipes before the body's buffer is freed.
  std::string& s;
  ~wipeOnExit() { OPENSSL_cleanse(s.data(), s.size()); }
};
// Both limits are in bytes; Login reports an empty or over-long entry as ErrMissingCredentials,
// the same as a missing one.
constexpr size_t kMaxEmailBytes = 254;
constexpr size_t kMaxPasswordBytes = 256;
constexpr auto kDefaultTimeout = std::chrono::seconds(30);

// std::map iterates keys in ascending order, so {"os","name","arch"} is encoded as arch, name, os.
std::string encode(const std::map<std::string, std::string>& fields) {
  core::json::Writer w(/*indent=*/false);
  w.BeginObject();
  for (const auto& [key, value] : fields) w.Key(key).String(value);
  w.EndObject();
  return w.Take();
}

std::string endpoint(std::string_view server, std::string_view path) {
  if (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server) + std::string(path);
}

core::Result<net::Request> jsonPost(std::string_view server, std::string_view path, std::string body) {
  auto req = net::NewRequest("POST", endpoint(server, path), std::move(body));
  if (!req) return req;
  constexpr char kJSON[] = "application/json";
  req->Headers.Set("Content-Type", kJSON);
  req->Headers.Set("Accept", kJSON);
  return req;
}

// The body up to the limit; what lies beyond is left unread, which is not
// an error in itself.
core::Result<std::string> readLimited(net::Response& resp) {
  std::string body;
  core::Error err = resp.ReadBody(
      [&](std::string_view chunk) {
        body.append(chunk);
        return core::Error();
      },
      kBodyLimit);
  // ErrBodyTooLarge is let through, so a body cut at 65536 bytes reaches the decoder and fails
  // there instead of here.
  if (err && !core::Is(err, net::ErrBodyTooLarge)) return core::Fail(err);
  return body;
}

// "signin: <path>: <err>", wrapping err.
core::Error withPath(std::string_view path, const core::Error& err) {
  return core::Wrapf(err, "signin: {}: {}", path, err);
}

}  // namespace

std::string Code::BrowserURL() const {
  if (!VerifyURLComplete.empty()) return VerifyURLComplete;
  return VerifyURL + "?code=" + core::url::QueryEscape(UserCode);
}

std::chrono::seconds Code::Interval() const {
  if (IntervalSeconds < 1) return std::chrono::seconds(5);
  // Anything longer than a clock can count is as good as never; keep it
  // countable so waiting on it stays well defined.
  constexpr int64_t kMax =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max()).count();
  // An interval beyond what steady_clock can hold is clamped to its largest whole-second count.
  return std::chrono::seconds(std::min(IntervalSeconds, kMax));
}

MachineDescription ThisMachine() {
  MachineDescription m;
  char host[256] = {};
  // One byte is held back so the buffer stays NUL-terminated even if gethostname truncates; when
  // the call fails, Name stays "".
  if (gethostname(host, sizeof host - 1) == 0) m.Name = host;
  m.OS = "darwin";
  m.Arch = "arm64";
  return m;
}

std::shared_ptr<net::Client> Client::client() const {
  // A shared client is reused across calls; without one, each call builds a new client with the
  // 30-second timeout.
  if (HTTP) return HTTP;
  net::Client::Options opts;
  opts.Timeout = kDefaultTimeout;
  return std::make_shared<net::Client>(opts);
}

core::Error Client::post(const core::Context& ctx, std::string_view path, const Fields& request,
                         const Decoder& response) const {
  auto req = jsonPost(Server, path, encode(request));
  if (!req) return req.error();
  // Kept for as long as the response is read.
  std::shared_ptr<net::Client> http = client();
  auto resp = http->Do(ctx, *req);
  if (!resp) return withPath(path, resp.error());
  auto body = readLimited(*resp);
  if (!body) return body.error();
  // The answer may carry a token: wiped once it is decoded.
  wipeOnExit wipe{*body};
  // Decoded whatever the status, so members sent along with an error
  // status reach the caller.
  core::Error decodeErr = response(*body);
  // On a non-2xx status the decoding error is dropped in favour of the status message, but any
  // members the decoder already filled stay with the caller.
  if (resp->StatusCode >= 200 && resp->StatusCode <= 299) {
    if (decodeErr) return withPath(path, decodeErr);
    return {};
  }
  return core::Errorf("signin: {}: server answered {}", path, resp->Status);
}

core::Result<Code> Client::StartDeviceCode(const core::Context& ctx, std::string_view name, std::string_view os,
                                           std::string_view arch) const {
  Code code;
  core::Error err = post(ctx, "/api/device/code",
                         {{"name", std::string(name)}, {"os", std::string(os)}, {"arch", std::string(arch)}},
                         [&](std::string_view body) { return ReadCode(body, code); });
  if (err) return core::Fail(err);
  // VerifyURLComplete and the interval may be missing, since BrowserURL and Interval fall back
  // when they are.
  if (code.DeviceCode.empty() || code.UserCode.empty() || code.VerifyURL.empty()) {
    return core::Failf("signin: the server did not return a usable device code");
  }
  return code;
}

core::Result<std::string> Client::deviceToken(const core::Context& ctx, const Fields& fields) const {
  std::string token, answerError;
  core::Error err = post(ctx, "/api/device/token", fields,
                         [&](std::string_view body) { return ReadDeviceToken(body, token, answerError); });
  // The answer's own verdict comes first, whatever the status said.
  if (answerError == "expired" || answerError == "expired_token") return core::Fail(ErrExpired);
  // Polling more slowly when asked to is not needed at the intervals used.
  if (answerError == "pending" || answerError == "authorization_pending" || answerError == "slow_down") {
    return core::Fail(ErrPending);
  }
  // This is reached only when the answer named no pending or expired state: a 400 answer carrying
  // "authorization_pending" gives ErrPending, while a 400 with any other error gives the status
  // error from post.
  if (err) return core::Fail(err);
  // A 2xx answer that decodes but has no token still fails.
  if (!token.empty()) return token;
  return core::Failf("signin: the server returned no device token");
}

core::Result<std::string> Client::PollDeviceToken(const core::Context& ctx, std::string_view deviceCode) const {
  return deviceToken(ctx, {{"device_code", std::string(deviceCode)}});
}

core::Result<std::string> Client::ExchangeInstallToken(const core::Context& ctx, std::string_view installToken) const {
  return deviceToken(ctx, {{"install_token", std::string(installToken)}});
}

core::Result<std::string> Client::Login(const core::Context& ctx, std::string_view email, std::string_view password,
                                        std::string_view name, std::string_view os, std::string_view arch) const {
  std::string address = toLower(core::TrimSpace(email));
  if (address.empty() || password.empty() || address.size() > kMaxEmailBytes || password.size() > kMaxPasswordBytes) {
    return core::Fail(ErrMissingCredentials);
  }
  Fields fields = {{"arch", std::string(arch)},
                   {"email", address},
                   {"name", std::string(name)},
                   {"os", std::string(os)},
                   {"password", std::string(password)}};
  auto requestFailed = [](const core::Error& err) {
    return core::Fail(core::Wrapf(err, "signin: device login request failed: {}", err));
  };
  auto req = jsonPost(Server, "/api/device/login", encode(fields));
  // The copy of the password kept in fields is wiped as soon as it has been encoded, before the
  // request goes out.
  std::string& typed = fields.at("password");
  OPENSSL_cleanse(typed.data(), typed.size());
  if (!req) return requestFailed(req.error());
  std::shared_ptr<net::Client> http = client();
  auto resp = http->Do(ctx, *req);
  if (!resp) return requestFailed(resp.error());

  // Login bypasses post so that each status maps to its own message, and the body is read only for
  // a 200.
  switch (resp->StatusCode) {
    case 200: {
      std::string token;
      auto body = readLimited(*resp);
      core::Error err = body ? ReadLoginToken(*body, token) : body.error();
      // The body is wiped whether or not it decoded.
      if (body) OPENSSL_cleanse(body->data(), body->size());
      // The decoder's own error text is replaced by a sentence meant for the user.
      if (err) return core::Fail(core::Error("Sign-in returned an unreadable answer."));
      if (token.empty()) return core::Fail(core::Error("Sign-in returned no device token."));
      return token;
    }
    case 401:
      return core::Fail(ErrBadCredentials);
    case 403:
      return core::Fail(ErrUnverified);
    case 503:
      return core::Fail(ErrUnavailable);
    default:
      return core::Failf("signin: device login server answered {}", resp->Status);
  }
}

}  // namespace velko::signin
