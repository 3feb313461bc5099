/*
 * Tests the Service facade end to end, using a local HTTP server, a temporary root, and in-memory
 * or counting objects for the keychain, runner, opener, detector and inspector. ServiceTest builds
 * Options wired to its own members, and each test creates one or more services from them. Because
 * those services share the fixture's keychain, token() can read back whatever any of them stored.
 * The tests cover how New fills defaults, how the update channel is picked, plan building, the
 * sign-in routes, going offline, launching, listing and removing installed items, and the install
 * event stream. That includes the root lock, which makes changing operations wait, and the fresh
 * look at the root an install takes once it holds the lock.
 */
#include "service/service.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "config/config.h"
#include "config/store.h"
#include "core/sha256.h"
#include "manifest/manifest.h"
#include "net/client.h"
#include "platform/lock.h"
#include "platform/runner.h"
#include "probes/detector.h"
#include "probes/opener.h"
#include "probes/port_owner.h"
#include "signin/install_token.h"
#include "signin/keychain.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_runner.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"

namespace velko::service {
namespace {

using testkit::HttpReply;
using testkit::HttpRequest;

// A Mac with 32 GiB; every probe call is counted.
struct FakeDetector : probes::Detector {
  // Counts Detect calls, so tests can show that the probe ran once per plan, or not at all when
  // the manifest fails.
  std::atomic<int> calls{0};
  probes::Detection Detect(const core::Context&) override {
    calls++;
    // 32 << 30 bytes is 32 GiB, well above the 8 GB minimum in the manifests used here.
    return probes::Detection{probes::Result{"apple", "Apple M2", int64_t{32} << 30}, {}};
  }
};

struct FakeInspector : probes::Inspector {
  // Reports no owner (0) for every port, and refuses every process lookup.
  core::Result<int> PortOwner(const core::Context&, int) override { return 0; }
  core::Result<probes::Process> Process(const core::Context&, int) override {
    return core::Fail(core::Error("unsupported"));
  }
};

struct FakeOpener : probes::Opener {
  // Records every target in order and returns err, so a test can make opening fail and still see
  // what was asked for.
  std::vector<std::string> opened;
  core::Error err;
  core::Error Open(const core::Context&, const std::string& target) override {
    opened.push_back(target);
    return err;
  }
};

// A keychain that always fails, to show which operations touch it.
struct BrokenKeychain : signin::Keychain {
  core::Result<std::string> Get(std::string_view, std::string_view) override {
    return core::Fail(core::Error("keychain: broken"));
  }
  core::Error Set(std::string_view, std::string_view, std::string_view) override {
    return core::Error("keychain: broken");
  }
  core::Error Delete(std::string_view, std::string_view) override { return core::Error("keychain: broken"); }
};

// A machine without any keychain (no Secret Service on the bus): every
// operation answers as the system keychain then does.
struct AbsentKeychain : signin::Keychain {
  // Logs each call by name, so a test can show that going offline only tried a delete.
  std::vector<std::string> calls;
  core::Result<std::string> Get(std::string_view, std::string_view) override {
    calls.push_back("get");
    return core::Fail(signin::statusErrorCode("read", -25291));
  }
  core::Error Set(std::string_view, std::string_view, std::string_view) override {
    calls.push_back("set");
    return signin::statusErrorCode("add", -25291);
  }
  core::Error Delete(std::string_view, std::string_view) override {
    calls.push_back("delete");
    return signin::statusErrorCode("delete", -25291);
  }
};

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Only the pointer to name is kept, so it must outlive the object, as string literals do. A null
  // value unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  // Puts back the value seen at construction, or unsets the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Sixty-four hex characters, the length of a SHA-256 hex digest, used for every artifact in
// manifestJSON.
const std::string kSHA(64, 'a');

HttpReply reply(int status, std::string body) {
  HttpReply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

// Two required dependencies: an engine on port 8080 and a chat model. Passing an empty version
// gives a manifest the parser rejects as missing its version.
std::string manifestJSON(const std::string& version = "1.4.0") {
  return R"({"schema": 1, "product": "mirevant", "version": ")" + version + R"(",
    "app": {"url": "https://dl.example/Mirevant.zip", "sha256": ")" + kSHA + R"(", "bytes": 1000},
    "velko": {"url": "https://dl.example/Velko.zip", "sha256": ")" + kSHA + R"(", "bytes": 500},
    "dependencies": [
      {"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080,
       "url": "https://dl.example/llama.tar.gz", "sha256": ")" + kSHA + R"(", "bytes": 2000,
       "path": "engines/llama/", "check": {"type": "file_exists"}, "without": "No chat."},
      {"id": "chat", "kind": "model", "required": true, "version": "1",
       "url": "https://dl.example/chat.gguf", "sha256": ")" + kSHA + R"(", "bytes": 3000,
       "path": "models/chat.gguf", "check": {"type": "file_exists"}, "without": "No chat model."}],
    "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 8192, "parallel": 1, "cache_ram": 0}}})";
}

class ServiceTest : public ::testing::Test {
 protected:
  // Options for a service over this fixture's root, server and shared objects. Each call writes
  // the SelfPath file again.
  Options options() {
    Options o;
    o.Root = root_.path();
    o.Server = srv_.URL();
    o.HTTP = http_;
    o.Keychain = keychain_;
    o.Runner = runner_;
    o.Opener = opener_;
    o.Detector = detector_;
    o.Inspector = inspector_;
    // Write returns the path of the file it created, so SelfPath names an existing file that the
    // sign-in tests can tag with an extended attribute.
    o.SelfPath = root_.Write("bin/velko-installer", "#!");
    return o;
  }
  // A failed New is recorded as a test failure and gives nullptr.
  std::shared_ptr<Service> make(Options o) {
    auto s = New(std::move(o));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }
  std::shared_ptr<Service> make() { return make(options()); }
  std::string token() {
    auto t = keychain_->Get(kTokenService, hostOf(srv_.URL()));
    return t ? *t : "<none>";
  }

  testkit::TempDir root_;
  testkit::HttpServer srv_;
  std::shared_ptr<net::Client> http_ = std::make_shared<net::Client>();
  std::shared_ptr<signin::MemoryKeychain> keychain_ = signin::NewMemoryKeychain();
  std::shared_ptr<testkit::FakeRunner> runner_ = std::make_shared<testkit::FakeRunner>();
  std::shared_ptr<FakeOpener> opener_ = std::make_shared<FakeOpener>();
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<FakeInspector> inspector_ = std::make_shared<FakeInspector>();
  core::Context ctx_ = core::Background();
};

TEST_F(ServiceTest, NewFillsDefaultsInOrder) {
  Options o = options();
  o.Server = "";
  auto none = New(o);
  // An empty Server is rejected before any default is filled.
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "service: no server address");

  // With only Server set, every other option gets a default.
  Options minimal;
  minimal.Server = "https://account.example:8443/";
  auto bare = New(minimal);
  ASSERT_TRUE(bare) << bare.error().message();
  const Options& got = (*bare)->options();
  EXPECT_EQ(got.Root, platform::DefaultRoot(""));
  EXPECT_TRUE(got.HTTP && got.Runner && got.Opener && got.Detector && got.Inspector);
  // Connect and header timeouts are set, but there is no positive overall timeout, so a long
  // transfer is not cut off by a total deadline.
  EXPECT_EQ(got.HTTP->options().ConnectTimeout, std::chrono::seconds(15));
  EXPECT_EQ(got.HTTP->options().ResponseHeaderTimeout, std::chrono::seconds(30));
  EXPECT_LE(got.HTTP->options().Timeout.count(), 0);
  EXPECT_TRUE(got.SelfPath.starts_with("/")) << got.SelfPath;
  EXPECT_EQ(got.Executable, "");
  // The keychain account is the server's host and port, without scheme or trailing slash.
  EXPECT_EQ((*bare)->keyAccount(), "account.example:8443");
  // The fetcher keeps partial downloads under the root and makes three attempts, one second apart.
  EXPECT_EQ((*bare)->fetcher().PartialDir, platform::DefaultRoot("") + "/.partial");
  EXPECT_EQ((*bare)->fetcher().Attempts, 3);
  EXPECT_EQ((*bare)->fetcher().Backoff, std::chrono::seconds(1));
  EXPECT_FALSE((*bare)->offline());
}

TEST_F(ServiceTest, KeychainFollowsTheTestSwitchExactly) {
  Options o = options();
  // Keychain is left null so that New picks one from VELKO_TEST.
  o.Keychain = nullptr;
  {
    ScopedEnv test("VELKO_TEST", "1");
    auto a = make(o), b = make(o);
    ASSERT_TRUE(dynamic_cast<signin::MemoryKeychain*>(a->options().Keychain.get()));
    // Each service has its own: tokens live only as long as it does.
    EXPECT_NE(a->options().Keychain, b->options().Keychain);
  }
  {
    // Only the exact value "1" selects a memory keychain; "true" gets the system keychain.
    ScopedEnv test("VELKO_TEST", "true");
    EXPECT_TRUE(dynamic_cast<signin::SystemKeychain*>(make(o)->options().Keychain.get()));
  }
  ScopedEnv test("VELKO_TEST", "1");
  o.Keychain = keychain_;
  EXPECT_EQ(make(o)->options().Keychain, keychain_) << "a given keychain is used whatever the switch says";
}

// hostOf keeps host and port, including the brackets of an IPv6 literal. Text that gives no host,
// such as a bare word, a scheme alone or a bad escape, comes back unchanged.
TEST(HostOf, HostAndPortOrTheTextItself) {
  struct Case {
    std::string server, want;
  };
  const Case cases[] = {
      {"https://account.example:8443", "account.example:8443"},
      {"https://account.example/path", "account.example"},
      {"http://[::1]:9000/", "[::1]:9000"},
      {"word", "word"},
      {"https://", "https://"},
      {"%zz", "%zz"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostOf(c.server), c.want) << c.server;
}

// Declared here because the definition comes after the first test that uses it.
config::Config validConfig(const std::string& root);

// The channel is Options.Channel if set, otherwise the update channel of a velko.json that loads.
// An unreadable file falls back to the default feed, which is served from /latest.
TEST_F(ServiceTest, ChannelFromOptionThenVelkoJSON) {
  srv_.Reply("/api/manifest/mirevant/beta", 200, manifestJSON());
  srv_.Reply("/api/manifest/mirevant/latest", 200, manifestJSON());
  Options o = options();

  // No velko.json: the default feed.
  EXPECT_EQ(channelFor(o), "");
  // An update channel in a velko.json that loads.
  config::Config withChannel = validConfig(root_.path());
  withChannel.Update = config::Update{"beta"};
  ASSERT_FALSE(config::Store(root_ / "velko.json").Save(withChannel));
  // Load is checked so the test cannot pass on a file that failed to load and fell back to the
  // default.
  ASSERT_FALSE(config::Store(root_ / "velko.json").Load().err);
  EXPECT_EQ(channelFor(o), "beta");
  // The beta channel reaches the server as a request to /api/manifest/mirevant/beta.
  ASSERT_TRUE(make(o)->BuildPlan(ctx_));
  EXPECT_EQ(srv_.RequestsTo("/api/manifest/mirevant/beta").size(), 1u);
  // The option wins.
  o.Channel = "stable";
  EXPECT_EQ(channelFor(o), "stable");
  // A velko.json that cannot be read: the default feed, no error.
  o.Channel = "";
  // A file that is not JSON: channelFor gives the default, and BuildPlan still succeeds.
  root_.Write("velko.json", "{not json");
  EXPECT_EQ(channelFor(o), "");
  ASSERT_TRUE(make(o)->BuildPlan(ctx_));
  EXPECT_EQ(srv_.RequestsTo("/api/manifest/mirevant/latest").size(), 1u);
}

TEST_F(ServiceTest, BuildPlanFetchesProbesAndChecks) {
  srv_.Reply("/api/manifest/mirevant/latest", 200, manifestJSON());
  // BuildPlan fetches the manifest, asks the detector once, then checks each dependency under the
  // root. Nothing is installed yet, so the first row is missing.
  auto plan = make()->BuildPlan(ctx_);
  ASSERT_TRUE(plan) << plan.error().message();
  EXPECT_EQ(plan->Manifest.Version, "1.4.0");
  ASSERT_EQ(plan->Rows.size(), 2u);
  EXPECT_EQ(plan->Rows[0].Status, plan::StatusMissing);
  EXPECT_EQ(plan->Machine.TotalMemoryBytes, int64_t{32} << 30);
  EXPECT_EQ(plan->Paths.Root, root_.path());
  EXPECT_EQ(detector_->calls, 1);
}

TEST_F(ServiceTest, BuildPlanErrorsComeBackUnchangedWithoutAProbe) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  // A server error, a parse error and a size error, the last one byte over 1 MiB. Each comes back
  // with exactly the manifest layer's message.
  const Case cases[] = {
      {500, "oops", "manifest: server answered 500 Internal Server Error"},
      {200, manifestJSON(""), "manifest: missing version"},
      {200, std::string((1 << 20) + 1, ' '), "manifest: response exceeds the 1 MiB safety limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    srv_.Reply("/api/manifest/mirevant/latest", c.status, c.body);
    auto plan = make()->BuildPlan(ctx_);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message(), c.want);
  }
  // The count stays 0 across all three cases, because the probe only runs after a manifest is
  // accepted.
  EXPECT_EQ(detector_->calls, 0);
}

TEST_F(ServiceTest, RecoverTokenFromTheKeychainWithoutTheNetwork) {
  // A token stored for this server is enough: no request reaches the server at all.
  ASSERT_FALSE(keychain_->Set(kTokenService, hostOf(srv_.URL()), "stored"));
  auto account = make()->RecoverToken(ctx_);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_TRUE(account->SignedIn);
  EXPECT_FALSE(account->Offline);
  EXPECT_EQ(account->Source, "a device token already on this Mac");
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(ServiceTest, RecoverTokenIsPerServerAndFallsBackToTheDownload) {
  // Stored for another port of the same host: not this server's.
  ASSERT_FALSE(keychain_->Set(kTokenService, "127.0.0.1:1", "elsewhere"));
  Options o = options();
  auto account = make(o)->RecoverToken(ctx_);
  ASSERT_FALSE(account);
  EXPECT_TRUE(core::Is(account.error(), signin::ErrNoInstallToken)) << account.error().message();

  // A keychain that fails is passed over the same way.
  o.Keychain = std::make_shared<BrokenKeychain>();
  account = make(o)->RecoverToken(ctx_);
  ASSERT_FALSE(account);
  EXPECT_TRUE(core::Is(account.error(), signin::ErrNoInstallToken));
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(ServiceTest, RecoverTokenExchangesTheInstallTokenAndKeepsTheResult) {
  Options o = options();
  // The install token is the t parameter of the download link, which is read from the
  // user.xdg.origin.url attribute on SelfPath. Without user extended attributes the test cannot
  // set it up.
  const std::string link = "https://dl.velko.example/get?t=install-secret";
  if (setxattr(o.SelfPath.c_str(), "user.xdg.origin.url", link.data(), link.size(), 0) != 0) {
    GTEST_SKIP() << "no user extended attributes here";
  }
  // Only the exact body carrying that token gets a device token; anything else gets a 400.
  srv_.Handle("/api/device/token", [](const HttpRequest& r) {
    if (r.Body == R"({"install_token":"install-secret"})") return reply(200, R"({"device_token":"dev-1"})");
    return reply(400, R"({"error":"invalid"})");
  });
  auto account = make(o)->RecoverToken(ctx_);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Source, "the link this copy was downloaded from");
  EXPECT_EQ(token(), "dev-1");

  // A refused exchange is an error, and nothing is stored.
  ASSERT_FALSE(keychain_->Delete(kTokenService, hostOf(srv_.URL())));
  srv_.Reply("/api/device/token", 500, "down");
  account = make(o)->RecoverToken(ctx_);
  ASSERT_FALSE(account);
  // A token was found but the exchange failed, so the error is something other than
  // ErrNoInstallToken.
  EXPECT_FALSE(core::Is(account.error(), signin::ErrNoInstallToken));
  EXPECT_EQ(token(), "<none>");
}

TEST_F(ServiceTest, SignInStoresTheToken) {
  srv_.Handle("/api/device/login", [](const HttpRequest& r) {
    // The handler accepts only the password "right"; anything else is a 401 invalid_credentials,
    // which maps to ErrBadCredentials.
    if (r.Body.find(R"("password":"right")") != std::string::npos) return reply(200, R"({"device_token":"t-1"})");
    return reply(401, R"({"error":"invalid_credentials"})");
  });
  auto s = make();
  auto wrong = s->SignIn(ctx_, "me@example.com", "wrong");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(core::Is(wrong.error(), signin::ErrBadCredentials)) << wrong.error().message();
  EXPECT_EQ(token(), "<none>");

  auto account = s->SignIn(ctx_, "me@example.com", "right");
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Source, "Velko account");
  EXPECT_EQ(token(), "t-1");

  // A token that cannot be kept fails the sign-in.
  Options o = options();
  // Here the server accepts, but the token cannot be stored, so the keychain's own error fails the
  // sign-in.
  o.Keychain = std::make_shared<BrokenKeychain>();
  auto broken = make(o)->SignIn(ctx_, "me@example.com", "right");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "keychain: broken");
}

// A device-code answer whose user code contains a space, to show how the code is escaped in the
// address that gets opened.
std::string codeJSON(int interval) {
  return R"({"device_code":"dev-code","user_code":"AB CD","verify_url":"https://v.example/device",)"
         R"("interval_seconds":)" +
         std::to_string(interval) + "}";
}

TEST_F(ServiceTest, StartBrowserSignInOpensTheAddressAndIgnoresFailures) {
  srv_.Reply("/api/device/code", 200, codeJSON(1));
  {
    // With BROWSER unset, the opener is used. Its failure is ignored, and nothing goes through the
    // runner. The code is added as a query parameter, with the space written as +.
    ScopedEnv browser("BROWSER", nullptr);
    opener_->err = core::Error("exit status 1");
    auto code = make()->StartBrowserSignIn(ctx_);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(code->UserCode, "AB CD");
    ASSERT_EQ(opener_->opened.size(), 1u);
    EXPECT_EQ(opener_->opened[0], "https://v.example/device?code=AB+CD");
    EXPECT_TRUE(runner_->Calls().empty());
  }
  {
    ScopedEnv browser("BROWSER", "/no/such/browser");
    Options o = options();
    // An ExecRunner tries to start the missing program and fails. The call still succeeds, and the
    // opener is not tried as well: its count stays at the 1 from the block above.
    o.Runner = std::make_shared<platform::ExecRunner>();
    auto code = make(o)->StartBrowserSignIn(ctx_);
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(opener_->opened.size(), 1u) << "BROWSER replaces the opener";
  }
  ScopedEnv browser("BROWSER", "my-browser");
  // Every run answers exit status 3; with BROWSER set, that failure is ignored too.
  runner_->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) {
    return platform::RunResult{"", core::Error("exit status 3")};
  });
  ASSERT_TRUE(make()->StartBrowserSignIn(ctx_));
  // The browser runs with the address as its only argument.
  EXPECT_EQ(runner_->Lines(), std::vector<std::string>{"my-browser https://v.example/device?code=AB+CD"});

  // Only a failure to get a code fails the call, with the path and the status text in the message.
  srv_.Reply("/api/device/code", 503, "");
  auto failed = make()->StartBrowserSignIn(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "signin: /api/device/code: server answered 503 Service Unavailable");
}

TEST_F(ServiceTest, WaitBrowserSignInPollsUntilApproved) {
  std::atomic<int> polls{0};
  // Answers pending once, then a token. With interval 1 the wait polls twice and stores what it
  // gets.
  srv_.Handle("/api/device/token", [&polls](const HttpRequest& r) {
    EXPECT_EQ(r.Body, R"({"device_code":"dev-code"})");
    if (++polls < 2) return reply(428, R"({"error":"authorization_pending"})");
    return reply(200, R"({"device_token":"t-browser"})");
  });
  signin::Code code{"dev-code", "AB", "https://v.example/device", "", 1, 600};
  auto account = make()->WaitBrowserSignIn(ctx_, code);
  ASSERT_TRUE(account) << account.error().message();
  EXPECT_EQ(account->Source, "approved in your browser");
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(token(), "t-browser");

  // A 410 expired_token answer ends the wait with ErrExpired.
  srv_.Reply("/api/device/token", 410, R"({"error":"expired_token"})");
  auto expired = make()->WaitBrowserSignIn(ctx_, code);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(core::Is(expired.error(), signin::ErrExpired));
}

TEST_F(ServiceTest, WaitBrowserSignInEndsAtOnceWhenCancelled) {
  // cancel is copied into the handler, so cancellation happens while the first answer is still
  // being sent.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // Cancelled while the first answer is on its way; the wait that follows
  // is five seconds long (interval 0) and must not be sat out.
  srv_.Handle("/api/device/token", [cancel = cancel](const HttpRequest&) {
    cancel();
    return reply(428, R"({"error":"authorization_pending"})");
  });
  signin::Code code{"dev-code", "AB", "https://v.example/device", "", 0, 600};
  const auto start = std::chrono::steady_clock::now();
  auto account = make()->WaitBrowserSignIn(ctx, code);
  ASSERT_FALSE(account);
  EXPECT_TRUE(core::Is(account.error(), core::ErrCanceled)) << account.error().message();
  // The four-second ceiling is below that five-second wait, so passing shows that cancellation cut
  // the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(ServiceTest, GoOfflineForgetsTheTokenUnlessDry) {
  const std::string account = hostOf(srv_.URL());
  ASSERT_FALSE(keychain_->Set(kTokenService, account, "kept"));
  Options dry = options();
  // A dry run reports offline but leaves the stored token in place.
  dry.DryRun = true;
  auto s = make(dry);
  auto got = s->GoOffline(ctx_);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Offline);
  EXPECT_FALSE(got->SignedIn);
  EXPECT_EQ(got->Source, "offline, by choice");
  EXPECT_TRUE(s->offline());
  EXPECT_EQ(token(), "kept");

  s = make();
  // A real run deletes the token.
  ASSERT_TRUE(s->GoOffline(ctx_));
  EXPECT_EQ(token(), "<none>");

  Options broken = options();
  broken.Keychain = std::make_shared<BrokenKeychain>();
  s = make(broken);
  // A failed delete fails GoOffline, and the service stays online.
  ASSERT_FALSE(s->GoOffline(ctx_));
  EXPECT_FALSE(s->offline()) << "a failed delete changes nothing";

  // Without any keychain there is no token to forget: going offline works.
  Options none = options();
  auto absent = std::make_shared<AbsentKeychain>();
  none.Keychain = absent;
  s = make(none);
  got = s->GoOffline(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Offline);
  EXPECT_TRUE(s->offline());
  // Delete is the only call made. The absent keychain's status error is taken to mean there is
  // nothing to forget.
  EXPECT_EQ(absent->calls, std::vector<std::string>{"delete"});
}

TEST_F(ServiceTest, OpenPaneByExactKey) {
  auto s = make();
  // Keys match exactly: "Microphone" fails before the opener is asked, and "microphone" opens that
  // entry's URL.
  core::Error err = s->OpenPane(ctx_, "Microphone");
  EXPECT_EQ(err.message(), "service: no such permission Microphone");
  EXPECT_TRUE(opener_->opened.empty());
  EXPECT_FALSE(s->OpenPane(ctx_, "microphone"));
  ASSERT_EQ(opener_->opened.size(), 1u);
  EXPECT_EQ(opener_->opened[0], probes::Find("microphone")->URL);
}

// A configuration Encode accepts: the app at mirevant/Mirevant.app under the root, one engine, and
// one chat model that is also the catalog's only entry.
config::Config validConfig(const std::string& root) {
  config::Config c;
  c.Schema = 1;
  c.Root = root;
  c.Mirevant = {"mirevant/Mirevant.app", "2.0.0"};
  c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, config::EngineArgs{16384, 1, 0}, std::nullopt};
  c.Models.Chat = "models/base.gguf";
  c.Models.Catalog = {config::ChatModel{"base", "models/base.gguf", "", "", true, 0}};
  c.Slots = "slots";
  c.Logs = "logs";
  c.Account = {false, "https://account.velko.example", std::nullopt};
  return c;
}

TEST_F(ServiceTest, LaunchOpensWhatVelkoJSONNames) {
  auto s = make();
  // With no velko.json, Launch fails with the read error.
  core::Error missing = s->Launch(ctx_);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing.message().starts_with("service: reading velko.json: ")) << missing.message();

  // A lambda, so that an ASSERT inside returns only from it. The text always comes from Encode,
  // and the file is made owner-only after writing.
  auto write = [&](const config::Config& c) {
    auto text = config::Encode(c);
    ASSERT_TRUE(text) << text.error().message();
    root_.Write("velko.json", *text);
    chmod((root_ / "velko.json").c_str(), 0600);
  };
  // Every command succeeds with no output.
  runner_->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) { return platform::RunResult{}; });

  // The launcher's section wins, with an absolute path.
  config::Config c = validConfig(root_.path());
  c.Velko = config::Velko{"/Applications/Velko.app", "1.0.0"};
  write(c);
  EXPECT_FALSE(s->Launch(ctx_));
  // Without it, the app, under the root.
  c.Velko.reset();
  write(c);
  EXPECT_FALSE(s->Launch(ctx_));
  // An absolute Velko path is opened as given; without it, Mirevant's relative path is joined to
  // the root.
  EXPECT_EQ(runner_->Lines(), (std::vector<std::string>{"open /Applications/Velko.app",
                                                        "open " + root_.path() + "/mirevant/Mirevant.app"}));

  // A relative path that leaves the root runs nothing.
  std::string text = *config::Encode(c);
  const std::string app = "\"mirevant/Mirevant.app\"";
  // The encoded text is edited directly so that the file names ../outside.app. The check therefore
  // happens when Launch reads it, and the runner count stays at 2.
  text.replace(text.find(app), app.size(), "\"../outside.app\"");
  root_.Write("velko.json", text);
  core::Error escapes = s->Launch(ctx_);
  ASSERT_TRUE(escapes);
  EXPECT_TRUE(escapes.message().find("escapes the root") != std::string::npos) << escapes.message();
  EXPECT_EQ(runner_->Lines().size(), 2u);

  // The tool's failure, with its output trimmed.
  c.Mirevant.App = "mirevant/Mirevant.app";
  write(c);
  runner_->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) {
    return platform::RunResult{"  LSOpenURLsWithRole() failed\n", core::Error("exit status 1")};
  });
  // Surrounding space in the tool's output is trimmed before it is appended after the exit status,
  // unlike SystemOpener, which keeps output as written.
  core::Error failed = s->Launch(ctx_);
  EXPECT_EQ(failed.message(), "service: open " + root_.path() +
                                  "/mirevant/Mirevant.app: exit status 1: LSOpenURLsWithRole() failed");
}

TEST_F(ServiceTest, RemovalsAreWalkedOnEveryCall) {
  // A 100-byte file inside the app bundle makes one removal entry labelled Mirevant.
  root_.Write("mirevant/Mirevant.app/Contents/MacOS/Mirevant", std::string(100, 'x'));
  auto s = make();
  auto first = s->Removals(false);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Label, "Mirevant");
  EXPECT_EQ(first[0].Bytes, 100);
  // What the app writes meanwhile is counted.
  root_.Write("mirevant/more", std::string(50, 'x'));
  EXPECT_EQ(s->Removals(false)[0].Bytes, 150);
  // Passing true gives the same single 150-byte entry here.
  EXPECT_TRUE(s->Removals(true).size() == 1u && s->Removals(true)[0].Bytes == 150);

  // A dry-run removal changes nothing; a real one leaves nothing to list.
  Options dry = options();
  dry.DryRun = true;
  auto d = make(dry);
  // A dry-run Uninstall reports the 150 bytes it would free, but the entry is still listed
  // afterwards.
  auto freed = d->Uninstall(ctx_, false);
  EXPECT_FALSE(freed.err);
  EXPECT_EQ(freed.bytes, 150);
  EXPECT_EQ(d->Removals(false).size(), 1u);

  freed = s->Uninstall(ctx_, false);
  ASSERT_FALSE(freed.err) << freed.err.message();
  EXPECT_EQ(freed.bytes, 150);
  EXPECT_TRUE(s->Removals(false).empty());
  EXPECT_TRUE(s->Removals(true).empty());
}

// Receives until the stream reports it is closed, so this returns only after the install's task
// ends.
std::vector<install::Event> drain(const std::shared_ptr<install::EventStream>& stream) {
  std::vector<install::Event> events;
  while (auto ev = stream->Receive()) events.push_back(*ev);
  return events;
}

TEST_F(ServiceTest, InstallRunsOnItsOwnTaskAndClosesTheStream) {
  srv_.Reply("/api/manifest/mirevant/latest", 200, manifestJSON());
  Options dry = options();
  dry.DryRun = true;
  auto s = make(dry);
  auto plan = s->BuildPlan(ctx_);
  ASSERT_TRUE(plan) << plan.error().message();

  auto stream = s->Install(ctx_, *plan, true);
  // The caller's plan is its own: changing it now reaches nothing.
  plan->Rows.clear();
  // Events start with the first dependency and end with velko.json. In a dry run each one is
  // marked skipped, and none carries an error.
  std::vector<install::Event> events = drain(stream);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().ID, "llama");
  EXPECT_EQ(events.front().Skipped, "dry run");
  EXPECT_EQ(events.back().ID, "velko.json");
  EXPECT_EQ(events.back().Skipped, "dry run");
  EXPECT_FALSE(events.back().Err) << events.back().Err.message();
  struct stat st {};
  EXPECT_NE(::stat((root_ / "velko.json").c_str(), &st), 0) << "a dry run writes nothing";

  // A plan that cannot be installed ends with one failure event.
  plan::Plan small = *s->BuildPlan(ctx_);
  // One GiB is below the manifest's 8 GB minimum, so the install emits only a single failed
  // velko.json event, with no label.
  small.Machine.TotalMemoryBytes = 1 << 30;
  events = drain(s->Install(ctx_, small, false));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ID, "velko.json");
  EXPECT_TRUE(events[0].Err);
  EXPECT_EQ(events[0].Label, "");
}

TEST_F(ServiceTest, EveryOperationThatChangesTheRootWaitsForAnotherRun) {
  srv_.Reply("/api/manifest/mirevant/latest", 200, manifestJSON());
  // Zero wait: this test's own process takes the root lock at once, so the pid in every message
  // below is this process's pid.
  auto held = platform::RootLock::Acquire(ctx_, root_.path(), std::chrono::milliseconds(0));
  ASSERT_TRUE(held) << held.error().message();
  Options o = options();
  // With a 50 ms wait, every changing operation gives up with the same busy message instead of
  // blocking.
  o.LockWait = std::chrono::milliseconds(50);
  auto s = make(o);
  const std::string busy = fmt::format("another velko-installer is working on {} (pid {})", root_.path(), ::getpid());

  auto plan = s->BuildPlan(ctx_);
  ASSERT_TRUE(plan) << plan.error().message();
  std::vector<install::Event> events = drain(s->Install(ctx_, *plan, true));
  // The stream reports the wait first and then the failure, both under the root-lock ID, and
  // nothing else.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].ID, "root-lock");
  EXPECT_EQ(events[0].Label, fmt::format("waiting for another velko-installer working here (pid {})", ::getpid()));
  EXPECT_EQ(events[1].ID, "root-lock");
  EXPECT_EQ(events[1].Err.message(), busy);

  EXPECT_EQ(s->Uninstall(ctx_, true).err.message(), busy);
  EXPECT_EQ(s->Update(ctx_, 0, nullptr).Err.message(), busy);
  EXPECT_EQ(s->UpdateVelko(ctx_, nullptr).Err.message(), busy);
  EXPECT_EQ(s->Rollback(ctx_, 0).Err.message(), busy);
  struct stat st {};
  // velko.json is still absent, so none of the calls went past the lock.
  EXPECT_NE(::stat((root_ / "velko.json").c_str(), &st), 0) << "nothing was installed";
}

}  // namespace
}  // namespace velko::service

namespace velko::service {
namespace {

// A release whose every artifact the test server holds: the two app
// bundles, an engine, the required chat model and an optional speech model.
struct ServedRelease {
  std::string manifest;

  // Each artifact is served by the test server and described by its URL, its actual SHA-256 digest
  // and its size, so a non-dry install can check the bytes it downloads.
  explicit ServedRelease(testkit::HttpServer& srv, testkit::TempDir& tmp) {
    auto serve = [&](const std::string& name, const std::string& bytes) {
      srv.Serve("/" + name, bytes);
      return fmt::format(R"("url": "{}", "sha256": "{}", "bytes": {})", srv.URL("/" + name), core::SHA256Hex(bytes),
                         bytes.size());
    };
    // Writes the archive into tmp, then serves the bytes read back from that file.
    auto zip = [&](const std::string& name, const testkit::ZipBuilder& z) {
      EXPECT_FALSE(z.WriteTo(tmp / name));
      return serve(name, testkit::TempDir::Read(tmp / name));
    };
    // The smallest bundle used here: an Info.plist and an executable script under Contents/MacOS.
    auto bundle = [](const std::string& name) {
      testkit::ZipBuilder z;
      z.File(name + ".app/Contents/Info.plist", "<plist/>").File(name + ".app/Contents/MacOS/" + name, "#!/bin/sh\n", 0755);
      return z;
    };
    const std::string app = zip("Mirevant.zip", bundle("Mirevant"));
    const std::string velko = zip("Velko.zip", bundle("Velko"));
    const std::string engine = zip("llama.zip", testkit::ZipBuilder().File("llama-server", "#!/bin/sh\n", 0755));
    const std::string chat = serve("chat.gguf", "chat model bytes");
    const std::string voice = serve("voice.bin", "speech model bytes");
    // Doubled braces are literal braces in fmt. Each {} takes one artifact's url, sha256 and bytes
    // fields, in order.
    manifest = fmt::format(R"({{"schema": 1, "product": "mirevant", "version": "1.4.0",
      "app": {{{}}}, "velko": {{{}}},
      "dependencies": [
        {{"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080, {},
         "path": "engines/llama/", "check": {{"type": "file_exists"}}, "without": "No chat."}},
        {{"id": "chat", "kind": "model", "required": true, "version": "1", {},
         "path": "models/chat.gguf", "check": {{"type": "file_exists"}}, "without": "No chat model."}},
        {{"id": "voice", "kind": "model", "required": false, "version": "1", {},
         "path": "models/voice.bin", "check": {{"type": "file_exists"}}, "without": "No speech."}}],
      "memory": {{"minimum_gb": 8, "engine_args": {{"ctx_size": 8192, "parallel": 1, "cache_ram": 0}}}}}})",
                           app, velko, engine, chat, voice);
  }
};

// Index of the row with this ID, or -1 if there is none; callers here pass only IDs the manifest
// has.
int rowIndex(const plan::Plan& p, const std::string& id) {
  for (size_t i = 0; i < p.Rows.size(); ++i) {
    if (p.Rows[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// The plan on the screen was drawn before another run (an uninstall)
// removed a model; the installation looks at the root again once it holds
// the lock, so the model is fetched again rather than skipped as installed,
// and the row the user turned off stays off.
TEST_F(ServiceTest, AnInstallLooksAtTheRootAgainOnceItHoldsTheLock) {
  testkit::TempDir elsewhere;
  // VELKO_APPLICATIONS_DIR points into the test's other temporary directory for the whole test.
  ScopedEnv apps("VELKO_APPLICATIONS_DIR", (elsewhere / "Applications").c_str());
  ServedRelease release(srv_, elsewhere);
  srv_.Reply("/api/manifest/mirevant/latest", 200, release.manifest);
  Options o = options();
  o.Executable = elsewhere.Write("bin/velko-installer", "#!installer");
  auto s = make(o);

  auto first = s->BuildPlan(ctx_);
  ASSERT_TRUE(first) << first.error().message();
  // The first install must finish every row without error, leaving both models on disk.
  for (const install::Event& ev : drain(s->Install(ctx_, *first, true))) {
    ASSERT_FALSE(ev.Err) << ev.ID << ": " << ev.Err.message();
  }
  ASSERT_TRUE(std::filesystem::exists(root_ / "models/chat.gguf"));
  ASSERT_TRUE(std::filesystem::exists(root_ / "models/voice.bin"));

  auto drawn = s->BuildPlan(ctx_);
  ASSERT_TRUE(drawn) << drawn.error().message();
  ASSERT_EQ(drawn->Rows[static_cast<size_t>(rowIndex(*drawn, "chat"))].Status, plan::StatusPresent);
  // Toggle returns an error that is false on success. Here it turns off the optional voice row on
  // the plan that will be installed.
  ASSERT_FALSE(drawn->Toggle(rowIndex(*drawn, "voice")));
  // Meanwhile, another run removes the chat model.
  ASSERT_TRUE(std::filesystem::remove(root_ / "models/chat.gguf"));

  // Keeps the last event for each ID, which carries that row's final outcome.
  std::map<std::string, install::Event> last;
  for (const install::Event& ev : drain(s->Install(ctx_, *drawn, true))) {
    ASSERT_FALSE(ev.Err) << ev.ID << ": " << ev.Err.message();
    last[ev.ID] = ev;
  }
  // chat was drawn as present but is fetched again, because the install looks at the root
  // afterwards. llama is still on disk, and voice stays off as toggled.
  EXPECT_TRUE(last["chat"].Finished);
  EXPECT_EQ(last["chat"].Skipped, "");
  EXPECT_EQ(testkit::TempDir::Read(root_ / "models/chat.gguf"), "chat model bytes");
  EXPECT_EQ(last["llama"].Skipped, "already installed");
  EXPECT_EQ(last["voice"].Skipped, "turned off");
}

}  // namespace
}  // namespace velko::service
