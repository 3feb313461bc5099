#include "net/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/format.h"
#include "testkit/http_server.h"

namespace velko::net {
namespace {

using namespace std::chrono_literals;
using testkit::HttpServer;
using testkit::ServeOptions;

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

Client::Options limits(std::chrono::milliseconds connect, std::chrono::milliseconds headers,
                       std::chrono::milliseconds overall) {
  Client::Options o;
  o.ConnectTimeout = connect;
  o.ResponseHeaderTimeout = headers;
  o.Timeout = overall;
  return o;
}

// Sends a GET and reads the whole body; the body error comes back in the pair.
struct Fetched {
  int code = 0;
  std::string status;
  std::string body;
  core::Error err;
};

Fetched fetch(const Client& c, const std::string& url, Header h = {}, int64_t limit = -1,
              const core::Context& ctx = core::Background()) {
  Fetched f;
  auto resp = c.Get(ctx, url, std::move(h));
  if (!resp) {
    f.err = resp.error();
    return f;
  }
  f.code = resp->StatusCode;
  f.status = resp->Status;
  auto body = resp->ReadAll(limit);
  if (!body) {
    f.err = body.error();
  } else {
    f.body = *body;
  }
  return f;
}

TEST(ClientTest, GetsBodyStatusAndHeaders) {
  HttpServer srv;
  std::string data = pattern(300000);
  srv.Serve("/a", data, ServeOptions().WithHeader("X-Thing", "value 1"));
  Client c;
  auto resp = c.Get(core::Background(), srv.URL("/a"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 200);
  EXPECT_EQ(resp->Status, "200 OK");
  EXPECT_EQ(resp->Proto, "HTTP/1.1");
  EXPECT_EQ(resp->ContentLength, 300000);
  EXPECT_EQ(resp->URL, srv.URL("/a"));
  EXPECT_EQ(resp->Headers.Get("x-thing"), "value 1");
  EXPECT_EQ(resp->Headers.Get("X-THING"), "value 1");
  EXPECT_EQ(resp->Headers.Get("content-length"), "300000");
  EXPECT_EQ(resp->Headers.Get("X-Missing"), "");
  auto body = resp->ReadAll();
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, data);
  // A body is read once.
  EXPECT_TRUE(resp->ReadAll().error());
}

TEST(ClientTest, StatusLineText) {
  struct Case {
    std::string raw;
    int code;
    std::string status;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, "404 Not Found"},
      // The server's own phrase stands.
      {"HTTP/1.1 404 Gone Fishing\r\nContent-Length: 0\r\n\r\n", 404, "404 Gone Fishing"},
      // No phrase: the standard one for the code.
      {"HTTP/1.1 416\r\nContent-Length: 0\r\n\r\n", 416, "416 Requested Range Not Satisfiable"},
      {"HTTP/1.1 204 \r\n\r\n", 204, "204 No Content"},
      // No phrase and no standard one: the code and a space.
      {"HTTP/1.1 599\r\nContent-Length: 0\r\n\r\n", 599, "599 "},
      {"HTTP/1.0 200 OK\r\n\r\nall of it", 200, "200 OK"},
  };
  Client c;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw);
    testkit::CannedHttpServer srv(tc.raw);
    auto f = fetch(c, srv.URL());
    ASSERT_FALSE(f.err) << f.err.message();
    EXPECT_EQ(f.code, tc.code);
    EXPECT_EQ(f.status, tc.status);
  }
}

// A header block past the limit ends the request (curl's own, lower limit
// may come first); so do trailer lines after a chunked body, which would
// otherwise pile up without bound.
TEST(ClientTest, OversizedHeadersAndTrailersAreRefused) {
  std::string lines;
  while (lines.size() <= (1u << 20)) lines += "X-Pad: " + std::string(1000, 'p') + "\r\n";
  const std::string want = "net: server response headers exceeded 1048576 bytes; aborted";
  Client c;

  testkit::CannedHttpServer headers("HTTP/1.1 200 OK\r\n" + lines + "Content-Length: 2\r\n\r\nok");
  auto f = fetch(c, headers.URL());
  EXPECT_THAT(f.err.message(), testing::HasSubstr("headers"));

  testkit::CannedHttpServer trailers("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" +
                                     lines + "\r\n");
  f = fetch(c, trailers.URL());
  EXPECT_EQ(f.code, 200);
  EXPECT_THAT(f.err.message(), testing::HasSubstr(want));

  // A few trailers are fine.
  testkit::CannedHttpServer few("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: 1\r\n\r\n");
  f = fetch(c, few.URL());
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.body, "ok");
}

TEST(ClientTest, FoldedHeaderLinesJoinThePreviousField) {
  testkit::CannedHttpServer srv(
      "HTTP/1.1 200 OK\r\nX-Long: first\r\n  second\r\n\tthird\r\nContent-Length: 2\r\n\r\nok");
  Client c;
  core::Context ctx;
  auto resp = c.Get(ctx, srv.URL());
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->Headers.Get("x-long"), "first second third");
  EXPECT_EQ(resp->ContentLength, 2);
}

TEST(ClientTest, NonSuccessStatusIsNotAnError) {
  HttpServer srv;
  srv.Reply("/missing", 404, "nothing here");
  Client c;
  auto f = fetch(c, srv.URL("/missing"));
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.code, 404);
  EXPECT_EQ(f.status, "404 Not Found");
  EXPECT_EQ(f.body, "nothing here");
  // A path without a route answers 404 too.
  EXPECT_EQ(fetch(c, srv.URL("/nowhere")).code, 404);
}

TEST(ClientTest, BodyLimit) {
  HttpServer srv;
  std::string data = pattern(100000);
  srv.Serve("/big", data);
  Client c;
  struct Case {
    int64_t limit;
    bool tooLarge;
  };
  for (auto tc : {Case{100000, false}, Case{99999, true}, Case{0, true}, Case{1 << 20, false}}) {
    SCOPED_TRACE(tc.limit);
    auto resp = c.Get(core::Background(), srv.URL("/big"));
    ASSERT_TRUE(resp) << resp.error().message();
    std::string got;
    auto err = resp->ReadBody(
        [&](std::string_view chunk) {
          got.append(chunk);
          return core::Error();
        },
        tc.limit);
    if (tc.tooLarge) {
      EXPECT_TRUE(core::Is(err, ErrBodyTooLarge)) << err.message();
      // What the sink saw is the body up to the limit, and no more.
      EXPECT_EQ(got, data.substr(0, static_cast<size_t>(tc.limit)));
    } else {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(got, data);
    }
  }
}

TEST(ClientTest, SinkStreamsChunksAndCanStopTheTransfer) {
  HttpServer srv;
  std::string data = pattern(1 << 20);
  srv.Serve("/big", data);
  Client c;

  auto resp = c.Get(core::Background(), srv.URL("/big"));
  ASSERT_TRUE(resp);
  size_t chunks = 0;
  std::string got;
  auto err = resp->ReadBody([&](std::string_view chunk) {
    ++chunks;
    got.append(chunk);
    return core::Error();
  });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(got, data);
  EXPECT_GT(chunks, 1u);  // streamed, not collected first

  const core::Sentinel full("disk full");
  resp = c.Get(core::Background(), srv.URL("/big"));
  ASSERT_TRUE(resp);
  size_t seen = 0;
  err = resp->ReadBody([&](std::string_view chunk) {
    seen += chunk.size();
    return seen > 1000 ? full : core::Error();
  });
  EXPECT_TRUE(err.same(full)) << err.message();

  // The client still works after a transfer was stopped half-way.
  auto f = fetch(c, srv.URL("/big"));
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.body, data);
}

TEST(ClientTest, BodyCutShortIsUnexpectedEOF) {
  HttpServer srv;
  // Broken on the first request, whole on the second.
  srv.ServeEach("/cut", pattern(50000), {ServeOptions().WithCutAfter(20000), ServeOptions()});
  Client c;
  auto resp = c.Get(core::Background(), srv.URL("/cut"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->ContentLength, 50000);
  size_t got = 0;
  auto err = resp->ReadBody([&](std::string_view chunk) {
    got += chunk.size();
    return core::Error();
  });
  EXPECT_TRUE(core::Is(err, ErrUnexpectedEOF)) << err.message();
  EXPECT_EQ(got, 20000u);

  auto again = fetch(c, srv.URL("/cut"));
  ASSERT_FALSE(again.err) << again.err.message();
  EXPECT_EQ(again.body, pattern(50000));
}

TEST(ClientTest, RangeRequests) {
  HttpServer srv;
  std::string data = pattern(1000);
  srv.Serve("/f", data);
  srv.Serve("/ignores", data, ServeOptions().WithIgnoreRange());
  srv.Serve("/wrong", data, ServeOptions().WithContentRange("bytes 5-999/1000"));
  srv.Serve("/none", data, ServeOptions().WithContentRange(""));
  Client c;
  struct Case {
    std::string path, range;
    int code;
    std::string contentRange, body;
  };
  const Case cases[] = {
      {"/f", "bytes=400-", 206, "bytes 400-999/1000", data.substr(400)},
      {"/f", "bytes=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"/f", "bytes=999-", 206, "bytes 999-999/1000", data.substr(999)},
      {"/f", "bytes=1000-", 416, "bytes */1000", ""},
      {"/f", "", 200, "", data},
      {"/ignores", "bytes=400-", 200, "", data},
      {"/wrong", "bytes=400-", 206, "bytes 5-999/1000", data.substr(400)},
      {"/none", "bytes=400-", 206, "", data.substr(400)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " " + tc.range);
    Header h;
    if (!tc.range.empty()) h.Set("Range", tc.range);
    auto resp = c.Get(core::Background(), srv.URL(tc.path), h);
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->StatusCode, tc.code);
    EXPECT_EQ(resp->Headers.Get("Content-Range"), tc.contentRange);
    auto body = resp->ReadAll();
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, tc.body);
    EXPECT_EQ(srv.Requests().back().Header("Range"), tc.range);
  }
}

TEST(ClientTest, CancelAbortsStalledRequestAtOnce) {
  HttpServer srv;
  srv.Stall("/slow");
  srv.Serve("/body", pattern(100000), ServeOptions().WithStallAfter(1000));
  // No time limit could end these requests: only the cancellation can.
  Client c(limits(0ms, 0ms, 0ms));

  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto result = std::async(std::launch::async, [&, ctx = ctx] { return c.Get(ctx, srv.URL("/slow")); });
    ASSERT_TRUE(srv.WaitForHeld(1));
    cancel();
    auto resp = result.get();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled)) << resp.error().message();
    EXPECT_EQ(resp.error().message(), "Get " + core::Quote(srv.URL("/slow")) + ": context canceled");
  }
  {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    auto resp = c.Get(ctx, srv.URL("/body"));
    ASSERT_TRUE(resp) << resp.error().message();
    std::promise<void> firstBytes;
    bool signalled = false;
    auto result = std::async(std::launch::async, [&] {
      return resp->ReadBody([&](std::string_view) {
        if (!signalled) {
          signalled = true;
          firstBytes.set_value();
        }
        return core::Error();
      });
    });
    firstBytes.get_future().wait();
    ASSERT_TRUE(srv.WaitForHeld(2));  // the held /slow answer and this one
    cancel();
    auto err = result.get();
    EXPECT_TRUE(core::Is(err, core::ErrCanceled)) << err.message();
  }
  // A context cancelled before the request never reaches the server.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  size_t before = srv.Requests().size();
  auto resp = c.Get(ctx, srv.URL("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), core::ErrCanceled));
  EXPECT_EQ(srv.Requests().size(), before);
}

TEST(ClientTest, ResponseHeaderTimeLimit) {
  HttpServer srv;
  srv.Stall("/slow");
  srv.Serve("/body", pattern(5000), ServeOptions().WithStallAfter(100));
  Client c(limits(15s, 200ms, 0ms));
  auto resp = c.Get(core::Background(), srv.URL("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), ErrResponseHeaderTimeout)) << resp.error().message();
  EXPECT_TRUE(IsTimeout(resp.error()));
  EXPECT_EQ(resp.error().message(),
            "Get " + core::Quote(srv.URL("/slow")) + ": net: timeout awaiting response headers");

  // The limit covers the headers only: a body that pauses is not cut by it.
  auto body = c.Get(core::Background(), srv.URL("/body"));
  ASSERT_TRUE(body) << body.error().message();
  auto reader = std::async(std::launch::async, [&] { return body->ReadAll(); });
  ASSERT_TRUE(srv.WaitForHeld(2));
  // Give the header limit every chance to fire wrongly before releasing.
  std::this_thread::sleep_for(400ms);
  srv.Release();
  auto all = reader.get();
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 5000u);
}

TEST(ClientTest, IdleLimitEndsABodyThatStopsComing) {
  HttpServer srv;
  srv.Serve("/body", pattern(100000), ServeOptions().WithStallAfter(30000));
  Client::Options o;
  o.IdleTimeout = 200ms;
  Client c(o);
  // Without the idle limit only this guard would end the read.
  auto [guard, cancel] = core::WithTimeout(core::Background(), 30s);
  auto resp = c.Get(guard, srv.URL("/body"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  auto err = resp->ReadBody([&](std::string_view chunk) {
    got.append(chunk);
    return core::Error();
  });
  EXPECT_TRUE(core::Is(err, ErrIdleTimeout)) << err.message();
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_EQ(err.message(), "net: timeout awaiting response body (no byte for 200ms)");
  EXPECT_EQ(got, pattern(100000).substr(0, 30000)) << "what came before the stall reached the sink";
  cancel();
}

TEST(ClientTest, FloorEndsABodyThatTrickles) {
  HttpServer srv;
  srv.Serve("/body", pattern(100000), ServeOptions().WithTrickle(3000, 20ms));
  Client::Options o;
  o.IdleTimeout = 30s;
  o.BodyFloorBytes = 1024;
  o.BodyFloorWindow = 300ms;
  Client c(o);
  auto [guard, cancel] = core::WithTimeout(core::Background(), 30s);
  auto resp = c.Get(guard, srv.URL("/body"));
  ASSERT_TRUE(resp) << resp.error().message();
  std::string got;
  auto err = resp->ReadBody([&](std::string_view chunk) {
    got.append(chunk);
    return core::Error();
  });
  EXPECT_TRUE(core::Is(err, ErrTooSlow)) << err.message();
  EXPECT_TRUE(IsTimeout(err));
  EXPECT_EQ(err.message(), "net: response body arrives too slowly (fewer than 1024 bytes in 300ms)");
  // The first window had its 3000 bytes; the second brought a trickle.
  EXPECT_GE(got.size(), 3000u);
  EXPECT_LT(got.size(), 3000u + 1024u);
  EXPECT_EQ(got, pattern(100000).substr(0, got.size()));
  cancel();
}

TEST(ClientTest, OverallTimeLimit) {
  HttpServer srv;
  srv.Stall("/slow");
  Client c(limits(15s, 0ms, 200ms));
  auto resp = c.Get(core::Background(), srv.URL("/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(core::Is(resp.error(), core::ErrDeadlineExceeded)) << resp.error().message();
  EXPECT_THAT(resp.error().message(), testing::HasSubstr("Client.Timeout exceeded while awaiting headers"));
}

TEST(ClientTest, PostSendsBodyAndHeaders) {
  HttpServer srv;
  srv.Handle("/api/echo", [](const testkit::HttpRequest& r) {
    return testkit::HttpReply{201, "{\"got\":" + std::to_string(r.Body.size()) + "}", "application/json", {}};
  });
  Client c;
  std::string body = "{\"email\":\"a@b.example\",\"password\":\"" + std::string(5000, 'x') + "\"}";
  auto resp = c.Post(core::Background(), srv.URL("/api/echo"), body,
                     {{"Content-Type", "application/json"}, {"Accept", "application/json"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 201);
  EXPECT_EQ(resp->Status, "201 Created");
  EXPECT_EQ(*resp->ReadAll(), "{\"got\":" + std::to_string(body.size()) + "}");
  auto reqs = srv.RequestsTo("/api/echo");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Body, body);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Expect"));
}

TEST(ClientTest, SendsOnlyTheCallersHeaders) {
  HttpServer srv;
  srv.Serve("/a", "x");
  Client c;
  ASSERT_FALSE(fetch(c, srv.URL("/a")).err);
  ASSERT_FALSE(fetch(c, srv.URL("/a"), {{"Accept", "application/json"}}).err);
  auto reqs = srv.RequestsTo("/a");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].HasHeader("Accept"));
  EXPECT_FALSE(reqs[0].HasHeader("Range"));
  EXPECT_EQ(reqs[1].Header("Accept"), "application/json");
}

TEST(ClientTest, Redirects) {
  HttpServer srv;
  srv.Serve("/final", "landed");
  srv.Redirect("/rel", "/final");
  srv.Redirect("/abs", srv.URL("/rel"), 301);
  // A chain of n redirects starting at /chain<n>.
  for (int i = 1; i <= 12; ++i) {
    srv.Redirect("/chain" + std::to_string(i), i == 1 ? "/final" : "/chain" + std::to_string(i - 1), 307);
  }
  Client c;
  auto resp = c.Get(core::Background(), srv.URL("/abs"), {{"Range", "bytes=2-"}});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->StatusCode, 206);
  EXPECT_EQ(resp->URL, srv.URL("/final"));
  EXPECT_EQ(*resp->ReadAll(), "nded");
  // The request's headers travel along the redirects.
  EXPECT_EQ(srv.RequestsTo("/final").back().Header("Range"), "bytes=2-");

  auto nine = fetch(c, srv.URL("/chain9"));
  ASSERT_FALSE(nine.err) << nine.err.message();
  EXPECT_EQ(nine.body, "landed");
  auto ten = fetch(c, srv.URL("/chain10"));
  EXPECT_EQ(ten.err.message(), "Get " + core::Quote(srv.URL("/final")) + ": stopped after 10 redirects");

  // A redirect status without a Location is an answer like any other.
  srv.Reply("/noloc", 302, "stay");
  auto noloc = fetch(c, srv.URL("/noloc"));
  ASSERT_FALSE(noloc.err);
  EXPECT_EQ(noloc.code, 302);

  // A POST answered with 303 becomes a GET without a body.
  srv.Redirect("/post", "/final", 303);
  auto post = c.Post(core::Background(), srv.URL("/post"), "payload", {{"Content-Type", "text/plain"}});
  ASSERT_TRUE(post) << post.error().message();
  EXPECT_EQ(srv.RequestsTo("/final").back().Method, "GET");
  EXPECT_EQ(srv.RequestsTo("/final").back().Body, "");
}

TEST(ClientTest, TransportAndRequestErrors) {
  Client c;
  struct Case {
    std::string url;
    std::string want;
  };
  // A port nobody listens on: bind one and close it.
  int deadPort = 0;
  {
    HttpServer s;
    deadPort = s.Port();
  }
  const Case cases[] = {
      {"ftp://127.0.0.1/x", "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:" + std::to_string(deadPort) + "/x", "Get \"http://127.0.0.1:" + std::to_string(deadPort) + "/x\": net: "},
      {"http://user:secret@127.0.0.1:" + std::to_string(deadPort) + "/x", "Get \"http://user:xxxxx@127.0.0.1:"},
      {"http://127.0.0.1/a\nb", "Get \"http://127.0.0.1/a\\nb\": parse "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto resp = c.Get(core::Background(), tc.url);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), testing::StartsWith(tc.want));
    EXPECT_THAT(resp.error().message(), testing::Not(testing::HasSubstr("secret")));
  }
  HttpServer srv;
  srv.Serve("/a", "x");
  auto bad = c.Get(core::Background(), srv.URL("/a"), {{"X-Evil", "a\r\nInjected: yes"}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), testing::HasSubstr("invalid header field value"));
  EXPECT_TRUE(srv.Requests().empty());

  auto req = NewRequest("GET", "::not a url");
  ASSERT_FALSE(req);
  EXPECT_THAT(req.error().message(), testing::StartsWith("parse \"::not a url\": "));
  EXPECT_TRUE(NewRequest("GET", srv.URL("/a")));
}

TEST(ClientTest, CloseReleasesIdleConnectionsAndStaysUsable) {
  HttpServer srv;
  srv.Serve("/a", "hello");
  Client c;
  Client copy = c;
  EXPECT_EQ(fetch(c, srv.URL("/a")).body, "hello");
  EXPECT_EQ(fetch(copy, srv.URL("/a")).body, "hello");
  c.Close();
  EXPECT_EQ(fetch(copy, srv.URL("/a")).body, "hello");
  auto reqs = srv.RequestsTo("/a");
  ASSERT_EQ(reqs.size(), 3u);
  // Copies share one connection; Close drops it and the next request opens another.
  EXPECT_EQ(reqs[0].RemotePort, reqs[1].RemotePort);
  EXPECT_NE(reqs[1].RemotePort, reqs[2].RemotePort);
}

TEST(ClientTest, ConcurrentRequests) {
  HttpServer srv;
  std::string data = pattern(200000);
  srv.Serve("/a", data);
  Client c;
  std::vector<std::future<Fetched>> all;
  for (int i = 0; i < 6; ++i) {
    all.push_back(std::async(std::launch::async, [&] { return fetch(c, srv.URL("/a")); }));
  }
  for (auto& f : all) {
    auto got = f.get();
    ASSERT_FALSE(got.err) << got.err.message();
    EXPECT_EQ(got.body, data);
  }
}

TEST(ClientTest, TLSIsVerified) {
  HttpServer tls(HttpServer::kTLS);
  tls.Serve("/a", "secret stuff");
  Client::Options trusting;
  trusting.CAFile = tls.CAFile();
  auto f = fetch(Client(trusting), tls.URL("/a"));
  ASSERT_FALSE(f.err) << f.err.message();
  EXPECT_EQ(f.body, "secret stuff");

  // The system's authorities know nothing of the test certificate.
  auto refused = fetch(Client(), tls.URL("/a"));
  ASSERT_TRUE(refused.err);
  EXPECT_THAT(refused.err.message(), testing::StartsWith("Get " + core::Quote(tls.URL("/a")) + ": net: "));
  EXPECT_TRUE(tls.RequestsTo("/a").size() == 1);
}

TEST(ClientTest, RedirectFromHTTPSToPlainHTTPOnlyOnLoopback) {
  HttpServer tls(HttpServer::kTLS);
  HttpServer plain;
  plain.Serve("/final", "plain landing");
  tls.Redirect("/to-loopback", plain.URL("/final"));
  tls.Redirect("/to-localhost", "http://localhost:" + std::to_string(plain.Port()) + "/final");
  // Never resolved or contacted: the redirect is refused first.
  tls.Redirect("/to-remote", "http://downloads.velko.invalid/final");
  plain.Redirect("/up", tls.URL("/to-loopback"));
  Client::Options o;
  o.CAFile = tls.CAFile();
  Client c(o);

  for (std::string path : {"/to-loopback", "/to-localhost"}) {
    SCOPED_TRACE(path);
    auto f = fetch(c, tls.URL(path));
    ASSERT_FALSE(f.err) << f.err.message();
    EXPECT_EQ(f.body, "plain landing");
  }
  auto up = fetch(c, plain.URL("/up"));
  ASSERT_FALSE(up.err) << up.err.message();
  EXPECT_EQ(up.body, "plain landing");

  auto remote = fetch(c, tls.URL("/to-remote"));
  EXPECT_TRUE(core::Is(remote.err, ErrInsecureRedirect)) << remote.err.message();
  EXPECT_EQ(remote.err.message(),
            "Get \"http://downloads.velko.invalid/final\": net: refusing redirect from https to plain http");
  // An https target is allowed; this one fails only because a plain server
  // cannot complete the TLS handshake.
  tls.Redirect("/to-https", "https://127.0.0.1:" + std::to_string(plain.Port()) + "/final");
  auto secure = fetch(c, tls.URL("/to-https"));
  ASSERT_TRUE(secure.err);
  EXPECT_FALSE(core::Is(secure.err, ErrInsecureRedirect));
}

}  // namespace
}  // namespace velko::net
