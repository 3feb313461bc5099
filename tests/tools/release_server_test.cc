// The dev release server, run as a child process the way end-to-end tests
// run it, and spoken to with the installer's own clients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "core/sha256.h"
#include "download/fetcher.h"
#include "manifest/client.h"
#include "net/client.h"
#include "platform/runner.h"
#include "server_process.h"
#include "signin/account.h"
#include "test_paths.h"
#include "testkit/temp_dir.h"

namespace velko {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kAccounts = VELKO_SOURCE_DIR "/tools/release-server/accounts.json";
// The fixed test accounts and install tokens of accounts.json.
constexpr char kVerified[] = "ada@velko.example";
constexpr char kVerifiedPassword[] = "velko-test-password";
constexpr char kUnverified[] = "unverified@velko.example";
constexpr char kUnverifiedPassword[] = "unverified-password";
constexpr char kInstallToken[] = "vit_test_install_token_0001";
constexpr char kExpiredInstallToken[] = "vit_expired_install_token_0001";

// Runs the sample release binary to publish the given version into dir. A failed run records a
// test failure but still returns the output, so the caller carries on.
std::string publish(const std::string& dir, const std::string& version) {
  platform::ExecRunner r;
  auto res = r.Run(core::Background(), testkit::SampleReleaseBinary(),
                   {"--out", dir, "--base-url", "http://127.0.0.1:1", "--version", version});
  EXPECT_FALSE(res.Err) << res.Output;
  return res.Output;
}

// Publishes version 1.0.0 once per suite into release_, which every test shares. Each test then
// starts its own server process or processes against that release, or against a directory of its
// own.
class ReleaseServer : public ::testing::Test {
 protected:
  // Runs before the first test, so release_ already exists when start evaluates its default dir
  // argument.
  static void SetUpTestSuite() {
    release_ = new testkit::TempDir();
    publish(release_->path(), "1.0.0");
  }
  static void TearDownTestSuite() {
    delete release_;
    release_ = nullptr;
  }

  // Starts the server on the shared release with extra options.
  std::unique_ptr<testkit::ServerProcess> start(std::vector<std::string> extra = {},
                                                const std::string& dir = release_->path()) {
    // Extra options go after the fixed --dir and --accounts pair, so each test only passes what it
    // changes.
    std::vector<std::string> args = {"--dir", dir, "--accounts", kAccounts};
    args.insert(args.end(), extra.begin(), extra.end());
    auto srv = testkit::ServerProcess::Start(testkit::ReleaseServerBinary(), args);
    EXPECT_TRUE(srv) << (srv ? "" : srv.error().message());
    // Returning nullptr after the failed expectation lets the caller's ASSERT_TRUE stop the test
    // instead of dereferencing a failed start.
    if (!srv) return nullptr;
    // Either scheme is accepted here because the HTTPS test passes --cert and gets an https URL.
    // The host must always be loopback.
    EXPECT_THAT((*srv)->URL(), ::testing::MatchesRegex("https?://127\\.0\\.0\\.1:[0-9]+"));
    return std::move(*srv);
  }

  // Reads from the shared suite release, not from a directory that a test published itself.
  static std::string artifact(const std::string& name) {
    return testkit::TempDir::Read(release_->path() + "/artifacts/1.0.0/" + name);
  }

  // A default Answer (status 0, empty fields) means the request or the body read failed; that
  // failure has already been recorded.
  struct Answer {
    int status = 0;
    std::string contentRange;
    std::string body;
  };
  // Records transport and body-read errors as test failures rather than returning them.
  // Content-Range is kept so tests can check partial and refused range answers.
  Answer get(const std::string& url, net::Header headers = {}) {
    auto res = http_.Get(core::Background(), url, std::move(headers));
    EXPECT_TRUE(res) << url << ": " << (res ? "" : res.error().message());
    if (!res) return {};
    Answer a;
    a.status = res->StatusCode;
    a.contentRange = res->Headers.Get("Content-Range");
    auto body = res->ReadAll();
    EXPECT_TRUE(body) << url;
    if (body) a.body = *body;
    return a;
  }

  net::Client http_;
  static testkit::TempDir* release_;
};
testkit::TempDir* ReleaseServer::release_ = nullptr;

// Builds an open-ended range. For example, start 100 on a 1000-byte file asks for bytes 100 to
// 999.
net::Header rangeFrom(int64_t start) {
  net::Header h;
  h.Set("Range", "bytes=" + std::to_string(start) + "-");
  return h;
}

TEST_F(ReleaseServer, ServesManifestsAndArtifactsWithRanges) {
  // Uses a directory of its own because publishing 2.0.0 into the shared release would change the
  // version that later tests expect.
  testkit::TempDir rel;
  publish(rel.path(), "1.0.0");
  auto srv = start({}, rel.path());
  ASSERT_TRUE(srv);
  const std::string url = srv->URL();

  manifest::Client mc{url, net::Client(), ""};
  auto fetched = mc.Fetch(core::Background());
  ASSERT_FALSE(fetched.err) << fetched.err.message();
  EXPECT_EQ(fetched.manifest.Version, "1.0.0");
  // A new version published into the directory is served at once.
  publish(rel.path(), "2.0.0");
  EXPECT_EQ(mc.Fetch(core::Background()).manifest.Version, "2.0.0");
  // No beta manifest was published, so the same client must now get a 404 error message.
  mc.Channel = "beta";
  EXPECT_EQ(mc.Fetch(core::Background()).err.message(), "manifest: server answered 404 Not Found");

  const std::string zip = testkit::TempDir::Read(rel / "artifacts/1.0.0/Mirevant.zip");
  const auto size = static_cast<int64_t>(zip.size());
  const std::string path = url + "/artifacts/1.0.0/Mirevant.zip";
  Answer whole = get(path);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, zip);
  Answer tail = get(path, rangeFrom(100));
  EXPECT_EQ(tail.status, 206);
  // Content-Range runs from 100 to the last index, size-1. For a 1000-byte zip it reads "bytes
  // 100-999/1000".
  EXPECT_EQ(tail.contentRange, "bytes 100-" + std::to_string(size - 1) + "/" + std::to_string(size));
  EXPECT_EQ(tail.body, zip.substr(100));
  // A range starting at size begins one past the last byte (index size-1), so the server must
  // answer 416 and report only the total.
  Answer past = get(path, rangeFrom(size));
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.contentRange, "bytes */" + std::to_string(size));

  // Nothing outside the artifacts, no link out, no file still being written.
  fs::create_symlink("/etc/passwd", rel / "artifacts/1.0.0/passwd");
  testkit::TempDir outside;
  fs::create_directory_symlink(outside.path(), rel / "artifacts/elsewhere");
  outside.Write("x", "secret");
  rel.Write("artifacts/1.0.0/.Velko.zip.incoming", "half");
  // Each of these paths must get 404: encoded dot segments climbing out of artifacts, a file
  // symlink to a system file, a directory symlink into another temp dir, a hidden .incoming file,
  // a doubled slash, and an encoded slash in an api path.
  for (const std::string p : {"/artifacts/%2e%2e/manifests/latest.json", "/artifacts/1.0.0/%2e%2e/%2e%2e/x",
                              "/artifacts/1.0.0/passwd", "/artifacts/elsewhere/x", "/artifacts/1.0.0/.Velko.zip.incoming",
                              "/artifacts/1.0.0//Mirevant.zip", "/api/manifest/mirevant/..%2fartifacts"}) {
    EXPECT_EQ(get(url + p).status, 404) << p;
  }
  // Stop must end the server with exit status 0, which each test also checks.
  EXPECT_EQ(srv->Stop(), 0);
}

TEST_F(ReleaseServer, CutOnceBreaksOnlyTheFirstAnswerAndTheFetcherResumes) {
  const std::string path = "/artifacts/1.0.0/Velko.zip";
  // The option value is path=count. The log checked below shows the first answer logged as 200
  // with 100 bytes.
  auto srv = start({"--cut-once", path + "=100"});
  ASSERT_TRUE(srv);
  const std::string zip = artifact("Velko.zip");
  const auto size = static_cast<int64_t>(zip.size());
  core::Sha256 h;
  h.Update(zip);
  const std::string sha = h.HexDigest();

  testkit::TempDir out;
  download::Fetcher f;
  f.PartialDir = out / ".partial";
  // With a single attempt, the cut answer surfaces as an error instead of being retried. That
  // leaves exactly 100 bytes in the partial file for the second call to resume.
  f.Attempts = 1;
  core::Error err = f.File(core::Background(), "velko", srv->URL() + path, sha, size, out / "Velko.zip", 0600, {});
  EXPECT_THAT(err.message(), HasSubstr("(100 of " + std::to_string(size) + " bytes are on disk and will be resumed)"));
  EXPECT_EQ(fs::file_size(f.PartPath("velko")), 100u);
  // The second call is expected to resume from byte 100, which the log shows as a 206 answer of
  // size-100 bytes.
  err = f.File(core::Background(), "velko", srv->URL() + path, sha, size, out / "Velko.zip", 0600, {});
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testkit::TempDir::Read(out / "Velko.zip"), zip);

  EXPECT_EQ(srv->Stop(), 0);
  const std::string log = srv->Log();
  // Each request is logged as method, path, status and byte count, and each line ends in a
  // newline.
  EXPECT_THAT(log, HasSubstr("GET " + path + " 200 100\n"));
  EXPECT_THAT(log, HasSubstr("GET " + path + " 206 " + std::to_string(size - 100) + "\n"));
}

TEST_F(ReleaseServer, FailsAndStallsOnRequestAndStillStopsCleanly) {
  const std::string stalled = "/artifacts/1.0.0/Mirevant.zip";
  // --fail makes the manifest endpoint answer 500; --stall sends the artifact's headers but holds
  // its body.
  auto srv = start({"--fail", "/api/manifest/mirevant/latest", "--stall", stalled});
  ASSERT_TRUE(srv);
  manifest::Client mc{srv->URL(), net::Client(), ""};
  EXPECT_EQ(mc.Fetch(core::Background()).err.message(), "manifest: server answered 500 Internal Server Error");

  // The stalled answer's headers come; its body never does.
  auto res = http_.Get(core::Background(), srv->URL() + stalled);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->ContentLength, static_cast<int64_t>(artifact("Mirevant.zip").size()));
  // Ending the server releases the held answer: the body ends short.
  EXPECT_EQ(srv->Stop(), 0);
  auto body = res->ReadAll();
  EXPECT_FALSE(body);
}

TEST_F(ReleaseServer, OneConnectionRefusesASecondAnswerWhileTheFirstIsSent) {
  const std::string path = "/artifacts/1.0.0/Mirevant.zip";
  // With --stall, the first answer stays open. Under --one-connection, a second request for the
  // same artifact must then get 503.
  auto srv = start({"--one-connection", "--stall", path});
  ASSERT_TRUE(srv);
  // The first answer's body is held back: it is still being sent.
  auto first = http_.Get(core::Background(), srv->URL() + path);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->StatusCode, 200);
  EXPECT_EQ(get(srv->URL() + path, rangeFrom(100)).status, 503);
  // Other artifacts are not held up by it.
  EXPECT_EQ(get(srv->URL() + "/artifacts/1.0.0/Velko.zip", rangeFrom(100)).status, 206);
  EXPECT_EQ(srv->Stop(), 0);
}

TEST_F(ReleaseServer, TheFetcherFinishesOverCappedOrRefusedConnections) {
  const std::string path = "/artifacts/1.0.0/Mirevant.zip";
  const std::string zip = artifact("Mirevant.zip");
  const auto size = static_cast<int64_t>(zip.size());
  // Runs the same download against a rate-capped server and a one-connection server. SCOPED_TRACE
  // tags any failure with the option in play.
  for (const auto& extra : std::vector<std::vector<std::string>>{{"--connection-rate", "50000000"},
                                                                 {"--one-connection"}}) {
    SCOPED_TRACE(extra[0]);
    auto srv = start(extra);
    ASSERT_TRUE(srv);
    testkit::TempDir out;
    download::Fetcher f;
    f.PartialDir = out / ".partial";
    f.Attempts = 3;
    f.Connections = 4;
    f.ParallelFrom = 1;
    // Pieces are an eighth of the file, at least 1 byte. An 8000-byte zip gives 1000-byte pieces
    // spread over up to 4 connections. The test expects the fetcher to finish within 3 attempts
    // even when some ranges are refused with 503.
    f.Piece = std::max<int64_t>(size / 8, 1);
    core::Error err =
        f.File(core::Background(), "mirevant", srv->URL() + path, core::SHA256Hex(zip), size, out / "M.zip", 0600, {});
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(testkit::TempDir::Read(out / "M.zip"), zip);
    EXPECT_EQ(srv->Stop(), 0);
    // At least one range answer must appear, showing the download really was split into ranges.
    EXPECT_THAT(srv->Log(), HasSubstr("GET " + path + " 206 "));
  }
}

TEST_F(ReleaseServer, SignInEndpointsAnswerAsTheAccountClientExpects) {
  // One server approves codes by itself after two pending polls. The second server, started with
  // defaults, only approves when the /device page is opened.
  auto srv = start({"--approve-after-polls", "2"});
  ASSERT_TRUE(srv);
  auto manual = start();
  ASSERT_TRUE(manual);
  signin::Client c{srv->URL(), nullptr};
  signin::Client m{manual->URL(), nullptr};
  const auto ctx = core::Background();
  // Every password, token and code seen in this test is collected, so the end of the test can
  // check that none reaches either log.
  std::vector<std::string> secrets = {kVerifiedPassword, kUnverifiedPassword, kInstallToken, kExpiredInstallToken};

  // Browser flow approved on the /device page.
  auto code = m.StartDeviceCode(ctx, "test-mac", "darwin", "arm64");
  ASSERT_TRUE(code) << code.error().message();
  EXPECT_EQ(code->VerifyURL, manual->URL() + "/device");
  EXPECT_EQ(code->BrowserURL(), manual->URL() + "/device?code=" + code->UserCode);
  EXPECT_EQ(code->Interval(), std::chrono::seconds(1));
  EXPECT_GT(code->ExpiresIn, 0);
  secrets.push_back(code->DeviceCode);
  secrets.push_back(code->UserCode);
  // The code stays pending until its page is opened. Asking for an unknown code with NOPE-NOPE
  // gets 404 and does not approve anything.
  EXPECT_TRUE(core::Is(m.PollDeviceToken(ctx, code->DeviceCode).error(), signin::ErrPending));
  EXPECT_EQ(get(manual->URL() + "/device?code=NOPE-NOPE").status, 404);
  EXPECT_TRUE(core::Is(m.PollDeviceToken(ctx, code->DeviceCode).error(), signin::ErrPending));
  Answer page = get(code->BrowserURL());
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("approved"));
  auto token = m.PollDeviceToken(ctx, code->DeviceCode);
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_THAT(*token, ::testing::StartsWith("vdt_"));
  secrets.push_back(*token);
  // A code yields one token.
  auto again = m.PollDeviceToken(ctx, code->DeviceCode);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "signin: /api/device/token: server answered 400 Bad Request");

  // Approved by itself after two pending polls.
  code = c.StartDeviceCode(ctx, "test-mac", "darwin", "arm64");
  ASSERT_TRUE(code);
  secrets.push_back(code->DeviceCode);
  EXPECT_TRUE(core::Is(c.PollDeviceToken(ctx, code->DeviceCode).error(), signin::ErrPending));
  EXPECT_TRUE(core::Is(c.PollDeviceToken(ctx, code->DeviceCode).error(), signin::ErrPending));
  token = c.PollDeviceToken(ctx, code->DeviceCode);
  ASSERT_TRUE(token) << token.error().message();
  secrets.push_back(*token);

  // Password sign-in.
  token = c.Login(ctx, "  ADA@velko.example ", kVerifiedPassword, "test-mac", "darwin", "arm64");
  ASSERT_TRUE(token) << token.error().message();
  secrets.push_back(*token);
  struct Case {
    std::string email, password;
    const core::Sentinel* want;
  };
  // A wrong password and an unknown email both give ErrBadCredentials, as does an unverified
  // account with a wrong password. ErrUnverified comes only when the password is right.
  for (const auto& k : std::vector<Case>{{kVerified, "wrong", &signin::ErrBadCredentials},
                                         {"nobody@velko.example", kVerifiedPassword, &signin::ErrBadCredentials},
                                         {kUnverified, "wrong", &signin::ErrBadCredentials},
                                         {kUnverified, kUnverifiedPassword, &signin::ErrUnverified}}) {
    auto r = c.Login(ctx, k.email, k.password, "test-mac", "darwin", "arm64");
    ASSERT_FALSE(r) << k.email;
    EXPECT_TRUE(core::Is(r.error(), *k.want)) << k.email << ": " << r.error().message();
  }

  // The install token of a download.
  token = c.ExchangeInstallToken(ctx, kInstallToken);
  ASSERT_TRUE(token) << token.error().message();
  secrets.push_back(*token);
  EXPECT_TRUE(core::Is(c.ExchangeInstallToken(ctx, kExpiredInstallToken).error(), signin::ErrExpired));
  // An unknown install token is reported as a 401 from the token endpoint, not as ErrExpired.
  EXPECT_EQ(c.ExchangeInstallToken(ctx, "vit_not_a_token").error().message(),
            "signin: /api/device/token: server answered 401 Unauthorized");

  // One line per request, and no secret in any of them.
  ASSERT_EQ(srv->Stop(), 0);
  ASSERT_EQ(manual->Stop(), 0);
  const std::string log = srv->Log() + manual->Log();
  std::istringstream lines(log);
  // Each log line must be a request line or the shutdown line for signal 15 (SIGTERM). [!-~]
  // allows only printable ASCII without spaces in the path.
  const std::regex shape(R"((GET|POST) /[!-~]* [0-9]{3} [0-9]+|release-server: stopping on signal 15)");
  int requests = 0;
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    requests += line.starts_with("release-server:") ? 0 : 1;
  }
  // The manual server gets 7 requests: start, 3 pending polls and /device with NOPE-NOPE in order,
  // then the page, the token poll and the repeat. The auto server gets 12: start, 3 polls, 5
  // logins, and 3 install-token exchanges.
  EXPECT_EQ(requests, 19);
  EXPECT_THAT(log, HasSubstr("POST /api/device/login 403 "));
  for (const auto& s : secrets) EXPECT_THAT(log, Not(HasSubstr(s))) << "secret in the log";
}

TEST_F(ReleaseServer, LoginUnavailableAndCodesExpire) {
  // A code lifetime of 0 makes a fresh device code already expired at its first poll.
  // --unavailable turns password login into ErrUnavailable.
  auto srv = start({"--unavailable", "--code-lifetime", "0"});
  ASSERT_TRUE(srv);
  signin::Client c{srv->URL(), nullptr};
  auto r = c.Login(core::Background(), kVerified, kVerifiedPassword, "m", "darwin", "arm64");
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::Is(r.error(), signin::ErrUnavailable));
  auto code = c.StartDeviceCode(core::Background(), "m", "darwin", "arm64");
  ASSERT_TRUE(code);
  EXPECT_TRUE(core::Is(c.PollDeviceToken(core::Background(), code->DeviceCode).error(), signin::ErrExpired));
}

// A self-signed certificate for 127.0.0.1, written as PEM files.
bool writeCertificate(const std::string& certPath, const std::string& keyPath) {
  // The unique_ptr deleters free the key and certificate on every early return below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) return false;
  X509* x = cert.get();
  // Version value 2 is X.509 v3, which is needed for the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago to a day ahead, so small clock differences do not make it not yet
  // valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key.get());
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  // The IP subjectAltName lets the client match 127.0.0.1. CA:TRUE lets the same certificate act
  // as the trust anchor given in CAFile.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    // X509_add_ext stores its own copy, so the built extension is freed right after.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // X509_sign returns the signature length, or 0 on failure.
  if (X509_sign(x, key.get(), EVP_sha256()) == 0) return false;
  FILE* c = std::fopen(certPath.c_str(), "w");
  FILE* k = std::fopen(keyPath.c_str(), "w");
  // Whichever files opened are closed whether or not the writes succeeded.
  bool ok = c && k && PEM_write_X509(c, x) == 1 &&
            PEM_write_PrivateKey(k, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) std::fclose(c);
  if (k) std::fclose(k);
  return ok;
}

TEST_F(ReleaseServer, ServesHTTPSWithACertificate) {
  testkit::TempDir certs;
  ASSERT_TRUE(writeCertificate(certs / "cert.pem", certs / "key.pem"));
  auto srv = start({"--cert", certs / "cert.pem", "--key", certs / "key.pem"});
  ASSERT_TRUE(srv);
  EXPECT_THAT(srv->URL(), ::testing::StartsWith("https://127.0.0.1:"));
  net::Client::Options o;
  // The client trusts only this certificate, so the fetch succeeds only if the server presents it.
  o.CAFile = certs / "cert.pem";
  manifest::Client mc{srv->URL(), net::Client(o), ""};
  auto fetched = mc.Fetch(core::Background());
  ASSERT_FALSE(fetched.err) << fetched.err.message();
  EXPECT_EQ(fetched.manifest.Version, "1.0.0");
  EXPECT_EQ(srv->Stop(), 0);
}

TEST_F(ReleaseServer, RefusesANonLoopbackHostAndBadOptions) {
  // Each set of arguments must make the server exit with an error and a message starting with
  // "release-server: ". The cases are a non-loopback host, --cut-once without a count, a zero
  // rate, a missing accounts file, and no --dir.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--dir", release_->path(), "--accounts", kAccounts, "--host", "0.0.0.0"},
           {"--dir", release_->path(), "--accounts", kAccounts, "--cut-once", "/x"},
           {"--dir", release_->path(), "--accounts", kAccounts, "--connection-rate", "0"},
           {"--dir", release_->path(), "--accounts", release_->path() + "/missing.json"},
           {"--accounts", kAccounts}}) {
    platform::ExecRunner r;
    auto res = r.Run(core::Background(), testkit::ReleaseServerBinary(), args);
    // The last argument is printed to show which case failed.
    EXPECT_TRUE(res.Err) << args.back();
    EXPECT_THAT(res.Output, HasSubstr("release-server: "));
  }
}

}  // namespace
}  // namespace velko
