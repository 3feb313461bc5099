/*
 * Exercises the sign-in client against a loopback HTTP server: starting a device code, polling for
 * or exchanging into a device token, and logging in with email and password. It also checks Code's
 * URL and interval helpers, the host description and the unverified sentinel's text. The
 * AccountTest fixture builds a fresh Client for each call over one shared net::Client and one
 * server, then inspects what the server recorded. Failures are matched by exact message, by
 * sentinel through core::Is, or by message prefix.
 */
#include "signin/account.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "build_settings.h"
#include "net/client.h"
#include "testkit/http_server.h"

namespace velko::signin {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;
using testkit::HttpServer;

TEST(CodeTest, BrowserURLAndInterval) {
  // With no complete URL, BrowserURL appends ?code= with form encoding, so the space in "AB CD"
  // becomes +.
  Code code{"dc", "AB CD", "https://velko.example/verify", "", 0, 600};
  EXPECT_EQ(code.BrowserURL(), "https://velko.example/verify?code=AB+CD");
  // Unreserved characters ~-_. stay as they are, while '/', '&' and each UTF-8 byte of é are
  // percent-encoded in upper-case hex.
  code.UserCode = "a/b&c~-_.\xc3\xa9";
  EXPECT_EQ(code.BrowserURL(), "https://velko.example/verify?code=a%2Fb%26c~-_.%C3%A9");
  // A complete verify URL, once set, is returned as is.
  code.VerifyURLComplete = "https://velko.example/verify?code=XYZ";
  EXPECT_EQ(code.BrowserURL(), "https://velko.example/verify?code=XYZ");

  struct Case {
    int64_t seconds;
    std::chrono::seconds want;
  };
  // Zero and negative intervals fall back to 5 seconds; positive ones are kept, even 1.
  const Case cases[] = {{0, std::chrono::seconds(5)}, {-3, std::chrono::seconds(5)}, {1, std::chrono::seconds(1)},
                        {7, std::chrono::seconds(7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    code.IntervalSeconds = c.seconds;
    EXPECT_EQ(code.Interval(), c.want);
  }
  // A value no clock can count still converts to the clock's unit safely.
  code.IntervalSeconds = std::numeric_limits<int64_t>::max();
  std::chrono::steady_clock::duration asClock = code.Interval();
  EXPECT_GT(asClock, std::chrono::hours(24 * 365));
}

TEST(ThisMachineTest, DescribesThisHost) {
  char host[256] = {};
  // Passing size - 1 leaves the zeroed last byte as a terminator even if the name is truncated.
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  MachineDescription m = ThisMachine();
  EXPECT_EQ(m.Name, host);
  // These expectations hold only on an arm64 Darwin host.
  EXPECT_EQ(m.OS, "darwin");
  EXPECT_EQ(m.Arch, "arm64");
}

TEST(SentinelTest, UnverifiedNamesTheAccountDomain) {
  EXPECT_EQ(ErrUnverified.message(),
            std::string("Verify your email first. Open the link ") + build::kAccountDomain +
                " emailed you, then sign in again.");
}

class AccountTest : public ::testing::Test {
 protected:
  // suffix is appended to the server URL, such as "/" or "//", to test slash handling.
  Client client(const std::string& suffix = "") { return Client{srv_.URL() + suffix, http_}; }
  HttpServer srv_;
  std::shared_ptr<net::Client> http_ = std::make_shared<net::Client>();
  core::Context ctx_ = core::Background();
};

TEST_F(AccountTest, StartDeviceCodeSendsTheMachineAndReadsTheCode) {
  srv_.Reply("/api/device/code", 200,
             R"({"device_code":"dev-secret","user_code":"WXYZ-1234","verify_url":"https://velko.example/device",)"
             R"("verify_url_complete":"https://velko.example/device?code=WXYZ-1234","interval_seconds":3,)"
             R"("expires_in":900,"extra":[1,2]})");
  // The base URL's one trailing slash goes; the shared client is optional.
  Client c{srv_.URL() + "/", nullptr};
  auto code = c.StartDeviceCode(ctx_, "studio <mac>", "darwin", "arm64");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_TRUE(code->DeviceCode == "dev-secret");
  EXPECT_EQ(code->UserCode, "WXYZ-1234");
  EXPECT_EQ(code->VerifyURL, "https://velko.example/device");
  EXPECT_EQ(code->VerifyURLComplete, "https://velko.example/device?code=WXYZ-1234");
  EXPECT_EQ(code->IntervalSeconds, 3);
  EXPECT_EQ(code->ExpiresIn, 900);

  auto reqs = srv_.RequestsTo("/api/device/code");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/api/device/code");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Body, R"({"arch":"arm64","name":"studio \u003cmac\u003e","os":"darwin"})");
}

TEST_F(AccountTest, OnlyOneTrailingSlashIsRemoved) {
  srv_.Reply("/api/device/code", 200, R"({"device_code":"d","user_code":"u","verify_url":"v"})");
  // Removing only one of the two slashes leaves a path the server does not serve, which gives a
  // 404.
  auto code = client("//").StartDeviceCode(ctx_, "n", "darwin", "arm64");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message(), "signin: /api/device/code: server answered 404 Not Found");
}

TEST_F(AccountTest, StartDeviceCodeRefusesAnUnusableCode) {
  // The bodies lack, in turn, verify_url (a complete URL alone is not enough), user_code and
  // device_code.
  const char* bodies[] = {
      R"({"device_code":"d","user_code":"u","verify_url_complete":"https://v/?code=u"})",
      R"({"device_code":"d","verify_url":"https://v/"})",
      R"({"user_code":"u","verify_url":"https://v/"})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    srv_.Reply("/api/device/code", 200, body);
    auto code = client().StartDeviceCode(ctx_, "n", "darwin", "arm64");
    ASSERT_FALSE(code);
    EXPECT_EQ(code.error().message(), "signin: the server did not return a usable device code");
  }
}

TEST_F(AccountTest, TokenAnswersByErrorMemberThenStatus) {
  // 70000 bytes is meant to exceed the client's read limit, both as string content and as trailing
  // white space.
  const std::string big(70000, ' ');
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string token;             // expected token, or
    const core::Error* sentinel;   // expected sentinel, or
    std::string message;           // expected message (prefix when ending in "*")
  };
  // An error word is read before the status, so slow_down counts as pending even on a 400. A token
  // counts only on success, so a 500 carrying one still fails. Unknown or miscased words give "no
  // device token", and text that is not JSON gives a status error on a failing status and a json
  // error on a 2xx.
  const Case cases[] = {
      {"token", 200, R"({"device_token":"dev-token"})", "dev-token", nullptr, ""},
      {"slow_down with 400", 400, R"({"error":"slow_down"})", "", &ErrPending, ""},
      {"authorization_pending with 428", 428, R"({"error":"authorization_pending"})", "", &ErrPending, ""},
      {"pending", 200, R"({"error":"pending"})", "", &ErrPending, ""},
      {"expired_token with 200", 200, R"({"error":"expired_token"})", "", &ErrExpired, ""},
      {"expired with 410", 410, R"({"error":"expired"})", "", &ErrExpired, ""},
      {"error word is case-sensitive", 200, R"({"error":"Expired"})", "", nullptr,
       "signin: the server returned no device token"},
      {"other error word", 200, R"({"error":"access_denied"})", "", nullptr,
       "signin: the server returned no device token"},
      {"400 without JSON", 400, "<html>bad</html>", "", nullptr,
       "signin: /api/device/token: server answered 400 Bad Request"},
      {"token with an error status", 500, R"({"device_token":"t"})", "", nullptr,
       "signin: /api/device/token: server answered 500 Internal Server Error"},
      {"2xx without JSON", 200, "not json", "", nullptr, "signin: /api/device/token: json:*"},
      {"wrong type", 200, R"({"device_token":5})", "", nullptr, "signin: /api/device/token: json:*"},
      {"answer beyond the read limit", 200, R"({"device_token":"t","pad":")" + std::string(70000, 'x') + "\"}", "",
       nullptr, "signin: /api/device/token: json:*"},
      {"trailing white space beyond the limit", 200, R"({"device_token":"t"})" + big, "t", nullptr, ""},
      // The whole answer is the JSON value: anything after it spoils it.
      {"data after the token", 200, R"({"device_token":"t"} {"device_token":"u"})", "", nullptr,
       "signin: /api/device/token: json:*"},
      {"data after an error word", 400, R"({"error":"slow_down"}x)", "", nullptr,
       "signin: /api/device/token: server answered 400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv_.Reply("/api/device/token", c.status, c.body);
    auto got = client().PollDeviceToken(ctx_, "dev-code");
    if (!c.token.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_TRUE(*got == c.token);
    } else if (c.sentinel) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), *c.sentinel)) << got.error().message();
    } else if (c.message.ends_with('*')) {
      ASSERT_FALSE(got);
      // A trailing '*' marks a prefix match; it is stripped before comparing.
      EXPECT_TRUE(got.error().message().starts_with(c.message.substr(0, c.message.size() - 1)))
          << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

// Polling and exchanging post to the same path, each with its own single field.
TEST_F(AccountTest, PollAndExchangeSendTheirField) {
  srv_.Reply("/api/device/token", 200, R"({"device_token":"dev-token"})");
  ASSERT_TRUE(client().PollDeviceToken(ctx_, "the-device-code"));
  ASSERT_TRUE(client().ExchangeInstallToken(ctx_, "the-install-token"));
  auto reqs = srv_.RequestsTo("/api/device/token");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].Body == R"({"device_code":"the-device-code"})");
  EXPECT_TRUE(reqs[1].Body == R"({"install_token":"the-install-token"})");
}

TEST_F(AccountTest, TransportErrorsNameThePath) {
  // Stall holds the request unanswered, so the 200 ms deadline fires. Release lets the held
  // handler finish before the server is torn down.
  srv_.Stall("/api/device/token");
  auto [ctx, cancel] = core::WithTimeout(ctx_, std::chrono::milliseconds(200));
  auto got = client().ExchangeInstallToken(ctx, "install-secret");
  cancel();
  ASSERT_FALSE(got);
  EXPECT_TRUE(core::Is(got.error(), core::ErrDeadlineExceeded)) << got.error().message();
  EXPECT_TRUE(got.error().message().starts_with("signin: /api/device/token: ")) << got.error().message();
  // The install token must not leak into the error text.
  EXPECT_EQ(got.error().message().find("install-secret"), std::string::npos);
  srv_.Release();
}

TEST_F(AccountTest, LoginSendsTrimmedLowerCaseEmail) {
  // Login accepts text after the JSON value, unlike token polling.
  srv_.Reply("/api/device/login", 200, R"({"device_token":"dev-token"} and more)");
  const std::string password = " pass word\t";
  // The email is trimmed of surrounding blanks and lower-cased, while the password is sent byte
  // for byte, blanks included.
  auto got = client().Login(ctx_, " \tUser@Example.COM\n", password, "mac", "darwin", "arm64");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(*got == "dev-token");
  auto reqs = srv_.RequestsTo("/api/device/login");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_TRUE(reqs[0].Body ==
              R"({"arch":"arm64","email":"user@example.com","name":"mac","os":"darwin","password":" pass word\t"})")
      << "the request body differs (not printed: it holds the password)";
}

TEST_F(AccountTest, LoginLengthLimitsAreInBytes) {
  srv_.Reply("/api/device/login", 200, R"({"device_token":"dev-token"})");
  // 242 'a's plus the 12 bytes of "@example.com" make 254 bytes. The accented variant has 241
  // 'a's, a 2-byte é and the domain: 255 bytes in 254 characters.
  const std::string local254 = std::string(254 - 12, 'a') + "@example.com";
  const std::string accented = std::string(254 - 13, 'a') + "\xc3\xa9@example.com";  // 255 bytes, 254 characters
  struct Case {
    const char* name;
    std::string email, password;
    bool sent;
  };
  // Email is capped at 254 bytes and the password at 256. Over-long, blank-only or empty input
  // fails locally with ErrMissingCredentials.
  const Case cases[] = {
      {"email of 254 bytes", local254, "pw", true},
      {"email of 255 bytes", "b" + local254, "pw", false},
      {"email of 255 bytes in 254 characters", accented, "pw", false},
      {"password of 256 bytes", "u@example.com", std::string(256, 'p'), true},
      {"password of 257 bytes", "u@example.com", std::string(257, 'p'), false},
      {"email only blanks", " \t ", "pw", false},
      {"empty password", "u@example.com", "", false},
  };
  size_t requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = client().Login(ctx_, c.email, c.password, "mac", "darwin", "arm64");
    if (c.sent) {
      ++requests;
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_TRUE(core::Is(got.error(), ErrMissingCredentials));
    }
    // The running count proves that refused cases never reach the server.
    EXPECT_EQ(srv_.RequestsTo("/api/device/login").size(), requests);
  }
}

TEST_F(AccountTest, LoginAnswersByStatus) {
  struct Case {
    int status;
    const char* body;
    const core::Error* sentinel;
    const char* message;
  };
  // Only 200 reads the body. 401, 403 and 503 map to sentinels with fixed messages, so the token
  // in a 401 body is ignored, and every other status, 201 included, gives a generic message naming
  // it.
  const Case cases[] = {
      {200, "not json", nullptr, "Sign-in returned an unreadable answer."},
      {200, R"({"device_token":7})", nullptr, "Sign-in returned an unreadable answer."},
      {200, R"({})", nullptr, "Sign-in returned no device token."},
      {401, R"({"device_token":"t"})", &ErrBadCredentials, "That email and password don't match."},
      {403, "", &ErrUnverified, nullptr},
      {503, "", &ErrUnavailable, "Sign-in is temporarily unavailable. Try again."},
      {201, R"({"device_token":"t"})", nullptr, "signin: device login server answered 201 Created"},
      {500, "", nullptr, "signin: device login server answered 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    srv_.Reply("/api/device/login", c.status, c.body);
    auto got = client().Login(ctx_, "u@example.com", "secret-password", "mac", "darwin", "arm64");
    ASSERT_FALSE(got);
    if (c.sentinel) {
      EXPECT_TRUE(core::Is(got.error(), *c.sentinel));
    }
    if (c.message) {
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
}

TEST_F(AccountTest, LoginTimeOutIsARequestFailure) {
  srv_.Stall("/api/device/login");
  net::Client::Options opts;
  // The header timeout fires while the server stalls, and the error wraps the transport cause so
  // that net::IsTimeout still sees it.
  opts.ResponseHeaderTimeout = std::chrono::milliseconds(200);
  Client c{srv_.URL(), std::make_shared<net::Client>(opts)};
  auto got = c.Login(ctx_, "u@example.com", "secret-password", "mac", "darwin", "arm64");
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().cause());
  EXPECT_EQ(got.error().message(), "signin: device login request failed: " + got.error().cause().message());
  EXPECT_TRUE(net::IsTimeout(got.error())) << got.error().message();
  EXPECT_EQ(got.error().message().find("secret-password"), std::string::npos);
  srv_.Release();
}

}  // namespace
}  // namespace velko::signin
