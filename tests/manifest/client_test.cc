/*
 * Tests the manifest Client, which turns a channel name into a feed path and fetches and parses
 * that feed from a server. Each FetchTest gets its own testkit::HttpServer and builds Clients
 * aimed at it, then checks the parsed result and the requests the server recorded. Failures come
 * back in Parsed.err with a stage prefix: "fetch: " while waiting for the answer, "read: " while
 * reading the body, "json: " on bad JSON, and plain "manifest: " for status, size and validation
 * errors. Apart from validation errors, a failed fetch leaves the manifest empty. The later tests
 * cover cancellation, the idle limit and the client's overall deadline.
 */
#include "manifest/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "fixture.h"
#include "net/client.h"
#include "testkit/http_server.h"

namespace velko::manifest {
namespace {

using testing::kValidJSON;

// The feed path used for an empty channel, for "latest" and for any channel that ValidChannel
// rejects.
constexpr const char* kLatest = "/api/manifest/mirevant/latest";

// The 20-character channel is accepted and the 21-character one falls back. Uppercase, a leading
// hyphen, path separators and query characters also fall back to kLatest rather than reaching the
// request path.
TEST(PathFor, Channels) {
  struct Case {
    std::string channel;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", kLatest},
           {"latest", kLatest},
           {"beta", "/api/manifest/mirevant/beta"},
           {"nightly-2", "/api/manifest/mirevant/nightly-2"},
           {"a1234567890123456789", "/api/manifest/mirevant/a1234567890123456789"},
           {"a12345678901234567890", kLatest},
           {"Beta", kLatest},
           {"-beta", kLatest},
           {"../admin", kLatest},
           {"beta?x=1", kLatest},
       }) {
    SCOPED_TRACE(c.channel);
    EXPECT_EQ(PathFor(c.channel), c.want);
  }
}

class FetchTest : public ::testing::Test {
 protected:
  // The channel defaults to empty, so a client built without one requests kLatest.
  Client client(std::string channel = "") const { return Client{srv.URL(), net::Client(), std::move(channel)}; }

  testkit::HttpServer srv;
};

// The feed comes from the channel's own path, and the request is a bare GET that asks for JSON and
// sends no credentials.
TEST_F(FetchTest, FetchesAndParsesTheChannelFeed) {
  srv.Reply("/api/manifest/mirevant/beta", 200, kValidJSON);
  Parsed p = client("beta").Fetch(core::Background());
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.manifest.Version, "1.4.0");
  EXPECT_EQ(p.manifest.Dependencies.size(), 3u);

  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "GET");
  EXPECT_EQ(reqs[0].Target, "/api/manifest/mirevant/beta");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_FALSE(reqs[0].HasHeader("Cookie"));
}

// Channel "Beta" is invalid, so all three fetches use kLatest. URL() and URL("/") give the same
// target, while URL("//") loses only one slash and requests "//api/...". That is why a reply is
// registered for both targets.
TEST_F(FetchTest, ServerAddressLosesOneTrailingSlash) {
  srv.Reply(kLatest, 200, kValidJSON);
  srv.Reply(std::string("/") + kLatest, 200, kValidJSON);
  for (std::string server : {srv.URL(), srv.URL("/"), srv.URL("//")}) {
    SCOPED_TRACE(server);
    Parsed p = Client{server, net::Client(), "Beta"}.Fetch(core::Background());
    EXPECT_FALSE(p.err) << p.err.message();
  }
  auto reqs = srv.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Target, kLatest);
  EXPECT_EQ(reqs[1].Target, kLatest);
  EXPECT_EQ(reqs[2].Target, std::string("/") + kLatest);
}

TEST_F(FetchTest, StatusOtherThan200Fails) {
  struct Case {
    int status;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {404, "manifest: server answered 404 Not Found"},
           {500, "manifest: server answered 500 Internal Server Error"},
           {204, "manifest: server answered 204 No Content"},
           {304, "manifest: server answered 304 Not Modified"},
           {201, "manifest: server answered 201 Created"},
       }) {
    SCOPED_TRACE(c.status);
    // 204 and 304 get no body. The others get the valid manifest, so 201 shows that the status
    // alone fails the fetch even when the body would parse.
    srv.Reply(kLatest, c.status, c.status == 204 || c.status == 304 ? "" : kValidJSON);
    Parsed p = client().Fetch(core::Background());
    EXPECT_EQ(p.err.message(), c.want);
    EXPECT_EQ(p.manifest, Manifest{});
  }
}

// The valid manifest padded with trailing spaces to n bytes.
std::string Padded(size_t n) {
  // resize pads with spaces, which JSON treats as white space, so the padded body still parses as
  // long as n is at least the length of kValidJSON.
  std::string body = kValidJSON;
  body.resize(n, ' ');
  return body;
}

TEST_F(FetchTest, SizeLimit) {
  // 1 << 20 is 1048576 bytes, which is accepted, and one byte more is refused. The limit is
  // inclusive at exactly 1 MiB.
  srv.Reply(kLatest, 200, Padded(1 << 20));
  Parsed ok = client().Fetch(core::Background());
  EXPECT_FALSE(ok.err) << ok.err.message();
  EXPECT_EQ(ok.manifest.Version, "1.4.0");

  srv.Reply(kLatest, 200, Padded((1 << 20) + 1));
  Parsed big = client().Fetch(core::Background());
  EXPECT_EQ(big.err.message(), "manifest: response exceeds the 1 MiB safety limit");
  EXPECT_EQ(big.manifest, Manifest{});

  // Without a declared length the limit holds the same way.
  testkit::CannedHttpServer undeclared("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" +
                                       Padded((1 << 20) + 1));
  // The canned response has no Content-Length and closes the connection, so the limit must be
  // enforced while reading the body and not only from a declared length.
  Parsed p = Client{undeclared.URL(""), net::Client(), ""}.Fetch(core::Background());
  EXPECT_EQ(p.err.message(), "manifest: response exceeds the 1 MiB safety limit");
}

TEST_F(FetchTest, BodyErrors) {
  srv.Reply(kLatest, 200, "{\"schema\": 1");
  Parsed truncated = client().Fetch(core::Background());
  // A truncated object and an empty body both fail in the JSON stage.
  EXPECT_EQ(truncated.err.message().rfind("manifest: json: ", 0), 0u) << truncated.err.message();

  srv.Reply(kLatest, 200, "");
  EXPECT_EQ(client().Fetch(core::Background()).err.message().rfind("manifest: json: ", 0), 0u);

  // A manifest that decodes but fails validation comes back with the error.
  std::string schema2 = kValidJSON;
  // 11 is the length of "\"schema\": 1", so only that member changes.
  schema2.replace(schema2.find("\"schema\": 1"), 11, "\"schema\": 2");
  srv.Reply(kLatest, 200, schema2);
  Parsed invalid = client().Fetch(core::Background());
  EXPECT_EQ(invalid.err.message(), "manifest: unsupported schema 2 (this installer understands 1)");
  // A validation failure still returns the decoded manifest, unlike every other failure here.
  EXPECT_EQ(invalid.manifest.Version, "1.4.0");

  // A body cut short is a read failure.
  srv.Serve(kLatest, kValidJSON, testkit::ServeOptions().WithCutAfter(100));
  Parsed cut = client().Fetch(core::Background());
  EXPECT_EQ(cut.err.message().rfind("manifest: read: ", 0), 0u) << cut.err.message();
  // The read error wraps net::ErrUnexpectedEOF, so callers can test the cause with core::Is as
  // well as the text.
  EXPECT_TRUE(core::Is(cut.err, net::ErrUnexpectedEOF)) << cut.err.message();
  EXPECT_EQ(cut.manifest, Manifest{});
}

TEST_F(FetchTest, CancellingTheContextEndsTheFetch) {
  srv.Stall(kLatest, 200, kValidJSON);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Parsed p;
  // The lambda takes ctx by value and writes p by reference. join() comes before p is read, so the
  // write happens before the checks.
  std::thread fetch([&, ctx = ctx] { p = client().Fetch(ctx); });
  // Waiting until the server holds the request makes the cancel arrive while the fetch is under
  // way, not before it starts.
  ASSERT_TRUE(srv.WaitForHeld(1));
  cancel();
  fetch.join();
  EXPECT_EQ(p.err.message().rfind("manifest: fetch: ", 0), 0u) << p.err.message();
  EXPECT_TRUE(core::Is(p.err, core::ErrCanceled)) << p.err.message();
  EXPECT_EQ(p.manifest, Manifest{});
}

TEST_F(FetchTest, CancellingWhileReadingTheBody) {
  srv.Serve(kLatest, kValidJSON, testkit::ServeOptions().WithStallAfter(10));
  auto [ctx, cancel] = core::WithCancel(core::Background());
  Parsed p;
  std::thread fetch([&, ctx = ctx] { p = client().Fetch(ctx); });
  ASSERT_TRUE(srv.WaitForHeld(1));
  cancel();
  fetch.join();
  // The server holds the body once the headers are out; whether the client
  // had read them when the cancel came is up to the scheduler, so either
  // step may report it. What matters is that a stalled body does not hang.
  const std::string& msg = p.err.message();
  EXPECT_TRUE(msg.rfind("manifest: read: ", 0) == 0 || msg.rfind("manifest: fetch: ", 0) == 0) << msg;
  EXPECT_TRUE(core::Is(p.err, core::ErrCanceled)) << msg;
  EXPECT_EQ(p.manifest, Manifest{});
}

TEST_F(FetchTest, BodyThatStopsComingFailsAfterTheIdleLimit) {
  srv.Serve(kLatest, kValidJSON, testkit::ServeOptions().WithStallAfter(10));
  net::Client::Options o;
  // 200ms shows up in the error text as "no byte for 200ms".
  o.IdleTimeout = std::chrono::milliseconds(200);
  // Without the idle limit only this guard would end the fetch.
  auto [guard, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(30));
  Parsed p = Client{srv.URL(), net::Client(o), ""}.Fetch(guard);
  cancel();
  EXPECT_EQ(p.err.message(), "manifest: read: net: timeout awaiting response body (no byte for 200ms)");
  EXPECT_TRUE(core::Is(p.err, net::ErrIdleTimeout));
  EXPECT_EQ(p.manifest, Manifest{});
}

// A server that trickles a byte now and then beats every idle limit; the
// fetch's own deadline ends it, whether it holds the headers or the body.
TEST_F(FetchTest, TheFetchHasADeadline) {
  // The default deadline is 60s. Each case lowers it to 300ms, which the message reports as
  // "0.3s". The 30s guard only ends the test if the deadline fails to.
  EXPECT_EQ(Client{}.Deadline, std::chrono::seconds(60));
  const std::string held = "/api/manifest/mirevant/held";
  srv.Stall(held, 200, kValidJSON);
  srv.Serve("/api/manifest/mirevant/trickled", kValidJSON,
            testkit::ServeOptions().WithTrickle(10, std::chrono::milliseconds(20)));
  struct Case {
    // The held response never sends headers, so the deadline fires in the fetch stage. The
    // trickled one keeps bytes coming under any idle limit, so the deadline fires while reading.
    std::string channel, want;
  } cases[] = {
      {"held", "manifest: fetch: Get \"" + srv.URL(held) + "\": context deadline exceeded (no whole answer within 0.3s)"},
      {"trickled", "manifest: read: context deadline exceeded (no whole answer within 0.3s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    Client cl = client(c.channel);
    cl.Deadline = std::chrono::milliseconds(300);
    auto [guard, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(30));
    Parsed p = cl.Fetch(guard);
    cancel();
    EXPECT_EQ(p.err.message(), c.want);
    EXPECT_TRUE(core::Is(p.err, core::ErrDeadlineExceeded));
    EXPECT_EQ(p.manifest, Manifest{});
  }
}

TEST_F(FetchTest, TransportFailure) {
  std::string server;
  {
    // The server is destroyed at the end of this scope, so its URL points at nothing and the fetch
    // fails in transport.
    testkit::HttpServer gone;
    server = gone.URL();
  }
  Parsed p = Client{server, net::Client(), ""}.Fetch(core::Background());
  EXPECT_EQ(p.err.message().rfind("manifest: fetch: Get \"" + server + kLatest + "\": ", 0), 0u) << p.err.message();
  // The transport error keeps its underlying cause.
  EXPECT_TRUE(p.err.cause());
}

TEST_F(FetchTest, UnusableServerAddressIsReturnedUnwrapped) {
  // The space makes the URL unparsable. The parse error comes back without the "manifest: "
  // prefix, and no request reaches the test server.
  Parsed p = Client{"http://bad host", net::Client(), ""}.Fetch(core::Background());
  ASSERT_TRUE(p.err);
  EXPECT_EQ(p.err.message().rfind("parse \"http://bad host/api/manifest/mirevant/latest\": ", 0), 0u)
      << p.err.message();
  EXPECT_TRUE(srv.Requests().empty());
}

TEST_F(FetchTest, WithoutAClientUsesAFreshOne) {
  srv.Reply(kLatest, 200, kValidJSON);
  // With std::nullopt instead of a net::Client, Fetch still succeeds.
  Parsed p = Client{srv.URL(), std::nullopt, ""}.Fetch(core::Background());
  EXPECT_FALSE(p.err) << p.err.message();
}

}  // namespace
}  // namespace velko::manifest
