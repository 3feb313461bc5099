// Signed releases end to end: the release tree the publishing step writes,
// served as plain files by a real nginx on loopback, installed and updated
// by the program built with release keys; every refusal leaves the machine
// as it was; the program built without keys never asks for a signature.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "build_settings.h"
#include "config/store.h"
#include "core/sha256.h"
#include "download/archive.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "release.h"
#include "update/records.h"
#include "testkit/minisign.h"
#include "testkit/tmux.h"

namespace velko::e2e {
namespace {

namespace fs = std::filesystem;

// The installer built for these tests; run hands it the trusted public keys through
// VELKO_TEST_RELEASE_KEYS, and it is run's default program.
const std::string kSignedInstaller = std::string(VELKO_BUILD_DIR) + "/tests/e2e/velko-installer-testkeys";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// text as it stands inside a JSON string (the messages here need only quotes escaped).
std::string jsonText(const std::string& text) {
  // Only quotes get a backslash, so signed for channel "beta" becomes signed for channel \"beta\",
  // the form the message takes inside the installer's JSON output.
  std::string out;
  for (char c : text) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// The serial a signature's trusted comment names.
std::string serialOf(const std::string& sig) {
  // For a trusted comment channel=latest serial=42 expires=..., at points at serial=. The text
  // starts seven characters later and runs to the next space, giving 42. With no serial= the
  // result is empty.
  const size_t at = sig.find("serial=");
  if (at == std::string::npos) return "";
  return sig.substr(at + 7, sig.find(' ', at) - at - 7);
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // The search restarts one character after each match, so overlapping matches count: count("aaa",
  // "aa") is 2.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// A port nothing listens on right now.
int freePort() {
  // Binding loopback with port zero lets the kernel pick a free port, which getsockname reads
  // back. The socket is closed again, so another process may take the port before nginx does,
  // which Nginx retries. A failed bind gives 0.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// nginx serving a release tree as the maker's guide configures it: the
// channel feeds and their signatures from manifests/, the artifacts as
// they are, nothing else.
class Nginx {
 public:
  explicit Nginx(const std::string& tree) {
    // Up to five ports are tried, and the loop stops once one accepts, so port_ stays 0 only when
    // all five fail.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      const int port = freePort();
      // Writing logs/.keep creates the logs folder, which the config and the command line point
      // nginx's logs into.
      dir_.Write("logs/.keep", "");
      dir_.Write("nginx.conf", config(tree, port));
      process_ = std::make_unique<testkit::ChildProcess>(
          std::vector<std::string>{binary(), "-p", dir_.path(), "-c", dir_ / "nginx.conf", "-e", dir_ / "logs/error.log"},
          std::vector<std::string>{}, dir_ / "logs/stderr.log");
      // Ready once it accepts; a port taken meanwhile ends it, and another
      // port is tried.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
        if (accepts(port)) port_ = port;
        // An [emerg] line in the error log means nginx gave up, so the wait is cut short before
        // the deadline.
        if (fs::exists(dir_ / "logs/error.log") && has(ErrorLog(), "[emerg]")) break;
      }
      // A start that never accepted is stopped before the next port is tried.
      if (port_ == 0) process_->Stop();
    }
  }

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool Running() const { return port_ != 0; }
  std::string AccessLog() const {
    struct stat st {};
    // nginx creates the access log on first use, so before any request the result is empty rather
    // than a read of a missing file.
    if (::stat((dir_ / "logs/access.log").c_str(), &st) != 0) return "";
    return testkit::TempDir::Read(dir_ / "logs/access.log");
  }
  std::string ErrorLog() const { return testkit::TempDir::Read(dir_ / "logs/error.log"); }

 private:
  static std::string binary() { return fs::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx"; }

  std::string config(const std::string& tree, int port) const {
    const std::string d = dir_.path();
    // daemon off and master_process off keep nginx as the single child process that was started,
    // and every pid, log and temp path lies in dir_. A request for /api/manifest/mirevant/latest
    // is served from manifests/latest.json, and the .minisig form likewise. Channel names have one
    // to twenty lowercase letters, digits or dashes. Files under /artifacts/ are served as they
    // are, and every other path answers 404.
    return "daemon off;\nmaster_process off;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/logs/error.log;\nevents { worker_connections 64; }\nhttp {\n"
           "  access_log " + d + "/logs/access.log;\n"
           "  client_body_temp_path " + d + "/tmp-body;\n  proxy_temp_path " + d + "/tmp-proxy;\n"
           "  fastcgi_temp_path " + d + "/tmp-fastcgi;\n  uwsgi_temp_path " + d + "/tmp-uwsgi;\n"
           "  scgi_temp_path " + d + "/tmp-scgi;\n"
           "  server {\n"
           "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
           "    root " + tree + ";\n"
           "    location ~ \"^/api/manifest/mirevant/([a-z0-9][a-z0-9-]{0,19})$\" {\n"
           "      default_type application/json;\n      add_header Cache-Control \"public, max-age=60\";\n"
           "      try_files /manifests/$1.json =404;\n    }\n"
           "    location ~ \"^/api/manifest/mirevant/([a-z0-9][a-z0-9-]{0,19})\\.minisig$\" {\n"
           "      default_type text/plain;\n      add_header Cache-Control \"public, max-age=60\";\n"
           "      try_files /manifests/$1.json.minisig =404;\n    }\n"
           "    location /artifacts/ {\n      default_type application/octet-stream;\n"
           "      add_header Cache-Control \"public, max-age=31536000, immutable\";\n    }\n"
           "    location / { return 404; }\n"
           "  }\n}\n";
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::ChildProcess> process_;
  int port_ = 0;
};

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    // minisign makes the keys and signatures, and nginx serves the tree.
    if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    for (const char* d : {"release", "Applications", "bin"}) ::mkdir((dir_ / d).c_str(), 0700);
    // nginx starts before the first publish because the release's base URL is nginx's URL.
    nginx_ = std::make_unique<Nginx>(dir_ / "release");
    ASSERT_TRUE(nginx_->Running()) << nginx_->ErrorLog();
    publish("1.0.0", a_);
  }

  void publish(const std::string& version, const testkit::MinisignKey& key) {
    // sample-release writes the version into the served tree and signs its manifest with the key's
    // secret file.
    auto made = testkit::RunProcess({kSampleRelease, "--out", dir_ / "release", "--base-url", nginx_->URL(),
                                     "--version", version, "--secret-key", key.SecretFile()});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
  }

  std::string manifestPath() const { return dir_ / "release/manifests/latest.json"; }
  std::string sigPath() const { return manifestPath() + ".minisig"; }
  // The serial store under the root; the tests compare its text before and after each run.
  std::string store() const { return dir_ / "root/velko/.release-serials.json"; }
  // A missing file reads as empty, so a file that must not exist can be compared with "".
  std::string read(const std::string& p) const { return fs::exists(p) ? testkit::TempDir::Read(p) : ""; }
  void put(const std::string& p, const std::string& text) const {
    // The old file is removed and a new one written, then set to mode 0644 whatever the umask.
    fs::remove(p);
    FILE* f = std::fopen(p.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    ::chmod(p.c_str(), 0644);
  }

  std::vector<std::string> env(const std::string& keys) const {
    const char* path = std::getenv("PATH");
    // The same variables as World::Env for this fixture's folders, plus VELKO_TEST_RELEASE_KEYS
    // naming the keys; an empty keys string names none.
    return {"PATH=" + (dir_ / "bin") + ":" + kStandIns + ":" + (path ? path : "/usr/bin:/bin"), "VELKO_TEST=1",
            "VELKO_APPLICATIONS_DIR=" + (dir_ / "Applications"), "VELKO_OPEN_LOG=" + (dir_ / "open.log"),
            "VELKO_TEST_RELEASE_KEYS=" + keys};
  }

  testkit::ProcessResult run(const std::string& keys, std::vector<std::string> args,
                             const std::string& program = kSignedInstaller) const {
    // Passing kInstaller as program runs the build without keys against the same root and server.
    std::vector<std::string> argv = {program, "--root", dir_ / "root", "--server", nginx_->URL()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::RunProcess(argv, env(keys));
  }

  std::string appVersion() const {
    // The version is the text between the README's first space and its first colon: for a README
    // starting with Mirevant 2.0.0: the result is 2.0.0. Without a README, as before any install,
    // the result is "".
    std::string readme = read(dir_ / "root/mirevant/Mirevant.app/Contents/Resources/README.txt");
    if (readme.empty()) return "";
    return readme.substr(readme.find(' ') + 1, readme.find(':') - readme.find(' ') - 1);
  }

  // Installs offline with the wizard, taking every default.
  void installWithWizard(const std::string& keys) const {
    testkit::Tmux tmux;
    // The variables go through /usr/bin/env inside tmux. sh -c runs the installer as "$@", prints
    // its exit status and then waits on read, so the pane still shows the status when it is
    // captured.
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& e : env(keys)) argv.push_back(e);
    for (const std::string& a : {std::string("sh"), std::string("-c"),
                                 std::string("\"$@\"; echo \"exit status $?\"; read x"), std::string("sh"),
                                 kSignedInstaller, std::string("--root"), dir_ / "root", std::string("--server"),
                                 nginx_->URL()}) {
      argv.push_back(a);
    }
    ASSERT_TRUE(tmux.Start(argv, 110, 36));
    ASSERT_TRUE(tmux.WaitForText("Install offline")) << tmux.Capture();
    // The keys follow the screens in order, and each wait makes sure the next screen shows before
    // keys are sent.
    tmux.Keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("Offline: no account")) << tmux.Capture();
    tmux.Keys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("PLAN")) << tmux.Capture();
    tmux.Keys({"Up", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("PERMISSIONS", 1200)) << tmux.Capture();
    tmux.Keys({"Up", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("LAUNCH")) << tmux.Capture();
    tmux.Keys({"Enter"});
    // Success needs both the final message and exit status 0, which the sh wrapper prints on the
    // next line.
    ASSERT_TRUE(tmux.WaitForText("Velko is installed and starting.\nexit status 0")) << tmux.Capture();
  }

  testkit::TempDir dir_;
  // a_ signs the releases of SetUp, b_ takes over in rotation, and no run trusts stranger_.
  testkit::MinisignKey a_, b_, stranger_;
  std::unique_ptr<Nginx> nginx_;
};

TEST_F(SignedRelease, InstallsUpdatesAndRefusesWhatTheMakerDidNotSign) {
  if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  // Both keys are trusted, as by a build that carries the old and the new key during rotation.
  const std::string keys = a_.Public() + "," + b_.Public();

  // The wizard installs the signed 1.0.0 offline; the installation raises
  // the stored serial, the check before it did not.
  auto check = run(keys, {"--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_FALSE(fs::exists(store()));
  installWithWizard(keys);
  if (HasFatalFailure()) return;
  EXPECT_EQ(appVersion(), "1.0.0");
  ASSERT_TRUE(fs::exists(store()));
  // The store is kept at owner read and write only, 0600.
  EXPECT_EQ(fs::status(store()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // The 1.0.0 manifest and its signature are kept for the replay case below.
  const std::string manifest1 = read(manifestPath()), sig1 = read(sigPath());

  // 2.0.0, a higher serial: the update applies it and keeps the serial.
  publish("2.0.0", a_);
  auto updated = run(keys, {"--update", "mirevant"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(appVersion(), "2.0.0");
  const std::string manifest2 = read(manifestPath()), sig2 = read(sigPath());
  const std::string serial1 = serialOf(sig1), serial2 = serialOf(sig2);
  ASSERT_LT(std::stoll(serial1), std::stoll(serial2));
  // The store records the accepted serial under the channel name latest.
  EXPECT_TRUE(has(read(store()), "\"latest\": " + serial2)) << read(store());
  const std::string raised = read(store());

  std::string changed = manifest2;
  // The ten characters "mirevant", quotes included, become "mirevanT": one byte differs and the
  // length stays the same, so only the signature check can tell.
  changed.replace(changed.find("\"mirevant\""), 10, "\"mirevanT\"");
  // Thirty days ahead, 30 * 86400 seconds, so the signatures made here have not expired.
  const std::string far = manifest::FormatUTC({manifest::Now().Seconds + 30 * 86400, 0});
  // In the unknown key case the serial is serial2 with a 1 appended as text, so 7 would become 71,
  // above the stored serial. The replay case serves the kept 1.0.0 pair. The last case trusts b_
  // only, while sig2 is a_'s.
  struct Case {
    std::string name, keys, manifest, sig, want;
  } cases[] = {
      {"missing", keys, manifest2, "", "missing: the server answered 404 Not Found for the signature"},
      {"malformed", keys, manifest2, "untrusted comment: x\nnot a signature\n", "malformed: "},
      {"unknown key", keys, manifest2, stranger_.Sign(manifest2, "channel=latest serial=" + serial2 + "1 expires=" + far),
       "signed by key "},
      {"one byte changed", keys, changed, sig2, "the signature does not verify for this manifest"},
      {"wrong channel", keys, manifest2, a_.Sign(manifest2, "channel=beta serial=3 expires=" + far),
       "signed for channel \"beta\", not \"latest\""},
      {"expired", keys, manifest2, a_.Sign(manifest2, "channel=latest serial=3 expires=2020-01-01T00:00:00Z"),
       "the release's signature expired at 2020-01-01T00:00:00Z; check this Mac's clock, or try again later"},
      {"replayed older serial", keys, manifest1, sig1,
       "serial " + serial1 + " is older than serial " + serial2 + " already accepted (rollback refused)"},
      {"the old key dropped", b_.Public(), manifest2, sig2, "signed by key "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the served manifest and signature; an empty sig removes the signature
    // file so nginx answers 404.
    put(manifestPath(), c.manifest);
    if (c.sig.empty()) {
      fs::remove(sigPath());
    } else {
      put(sigPath(), c.sig);
    }
    // The artifact requests made so far, to show that no refused command below downloads anything.
    const size_t downloads = count(nginx_->AccessLog(), "/artifacts/");
    // Both the update check and the update itself must refuse with status 1 and the same JSON
    // error event.
    for (const char* command : {"--check-update", "--update"}) {
      auto r = run(c.keys, {command, "mirevant", "--json"});
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_TRUE(has(r.out, "\"event\":\"error\",\"app\":\"mirevant\",\"message\":\"manifest signature: " +
                                 jsonText(c.want)))
          << r.out;
    }
    auto check = run(c.keys, {"--check"});
    EXPECT_EQ(check.status, 1);
    EXPECT_TRUE(check.err.starts_with("Velko installer: manifest signature: ")) << check.err;
    EXPECT_EQ(count(nginx_->AccessLog(), "/artifacts/"), downloads) << "nothing downloaded";
    EXPECT_EQ(appVersion(), "2.0.0");
    EXPECT_EQ(read(store()), raised);
  }

  // Rotation: a build holding both keys takes the new key's signature,
  // which starts its own series.
  publish("2.0.1", b_);
  // The last case left manifest2 and sig2 served; publishing 2.0.1 with b_ replaced both before
  // this update.
  auto rotated = run(keys, {"--update", "mirevant"});
  EXPECT_EQ(rotated.status, 0) << rotated.out << rotated.err;
  EXPECT_EQ(appVersion(), "2.0.1");
  auto newOnly = run(b_.Public(), {"--check-update", "mirevant"});
  EXPECT_EQ(newOnly.status, 0) << newOnly.out;

  // The build without keys never asks for a signature, good or bad.
  put(sigPath(), "garbage");
  // The signature requests made before the plain build runs; the count must not grow.
  const size_t asked = count(nginx_->AccessLog(), ".minisig");
  // kInstaller run with no keys succeeds even though the served signature is garbage.
  auto plain = run("", {"--check-update", "mirevant"}, kInstaller);
  EXPECT_EQ(plain.status, 0) << plain.out << plain.err;
  EXPECT_EQ(count(nginx_->AccessLog(), ".minisig"), asked);
}

// Keys rotate in the field: the installed updater trusts only key A; the
// release signed with A brings an updater build that trusts A and B; from
// then on B's releases install, and once the maker ships an updater that
// holds B only, a manifest signed by A alone is refused.
TEST_F(SignedRelease, KeysReachInstalledMachinesInsideANewUpdater) {
  const std::string root = dir_ / "root";
  // 1.0.0 laid out as an install leaves it, with an updater that holds A.
  fs::create_directories(root + "/mirevant");
  // The root is made owner-only, 0700.
  fs::permissions(root, fs::perms::owner_all);
  const std::string v1 = dir_ / "release/artifacts/1.0.0/";
  // The published 1.0.0 bundles are unpacked where an install puts them: Mirevant under the root,
  // Velko into Applications.
  ASSERT_FALSE(download::Extract(v1 + "Mirevant.zip", root + "/mirevant", 1 << 30));
  ASSERT_FALSE(download::Extract(v1 + "Velko.zip", dir_ / "Applications", 1 << 30));
  config::Config c;
  c.Schema = 1;
  c.Root = root;
  c.Mirevant = {"mirevant/Mirevant.app", "1.0.0"};
  c.Velko = config::Velko{dir_ / "Applications/Velko.app", "1.0.0"};
  c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt};
  c.Models.Chat = "models/chat/velko-chat-base.gguf";
  c.Slots = "slots";
  c.Logs = "logs";
  c.Account.Offline = true;
  ASSERT_FALSE(config::Store(root + "/velko.json").Save(c));
  // The served 1.0.0 manifest supplies the URLs, hashes and sizes for the install records of both
  // bundles.
  manifest::Parsed first = manifest::Parse(read(manifestPath()));
  ASSERT_FALSE(first.err) << first.err.message();
  ASSERT_FALSE(update::WriteRecord(root, first.manifest.App.URL, first.manifest.App.SHA256, first.manifest.App.Bytes,
                                   "1.0.0"));
  ASSERT_FALSE(update::WriteVelkoRecord(root, first.manifest.Velko.URL, first.manifest.Velko.SHA256,
                                        first.manifest.Velko.Bytes, "1.0.0"));
  // An updater build is the test program with the keys it holds.
  const auto updaterBuild = [&](const std::string& keys) {
    // A shell script that runs kSignedInstaller with the keys fixed in its environment. The file's
    // text therefore tells which keys it holds, and the comparisons below rely on that.
    return "#!/bin/sh\nVELKO_TEST_RELEASE_KEYS='" + keys + "' exec '" + kSignedInstaller + "' \"$@\"\n";
  };
  dir_.Write("root/velko/updater", updaterBuild(a_.Public()));
  ::chmod((root + "/velko/updater").c_str(), 0755);

  // The maker's release: sample-release publishes it, then the manifest
  // names an updater build and is signed again with the key given.
  const std::string far = manifest::FormatUTC({manifest::Now().Seconds + 30 * 86400, 0});
  const auto release = [&](const std::string& version, const testkit::MinisignKey& key, const std::string& keys) {
    publish(version, key);
    const std::string name = "updater-" + version;
    const std::string bytes = updaterBuild(keys);
    dir_.Write("release/artifacts/updaters/" + name, bytes);
    auto doc = nlohmann::ordered_json::parse(read(manifestPath()));
    // The manifest gains an updater entry naming the build for keys, with its hash, its size and
    // build::kVersion as its version.
    doc["updater"] = {{"url", nginx_->URL() + "/artifacts/updaters/" + name},
                      {"sha256", core::SHA256Hex(bytes)},
                      {"bytes", bytes.size()},
                      {"version", build::kVersion}};
    const std::string manifest = doc.dump(2) + "\n";
    // The serial publish just signed with, plus one, so the re-signed manifest is newer than the
    // one publish made.
    const int64_t serial = std::stoll(serialOf(read(sigPath()))) + 1;
    put(manifestPath(), manifest);
    // Adding the updater entry changed the manifest's bytes, so it is signed again with key.
    put(sigPath(), key.Sign(manifest, "channel=latest serial=" + std::to_string(serial) + " expires=" + far));
  };
  const auto updater = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {root + "/velko/updater", "--root", root, "--server", nginx_->URL()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The environment names no keys: the updater build's own count.
    return testkit::RunProcess(argv, env(""));
  };

  // 2.0.0 is signed with a_, which the installed updater trusts, and it brings an updater that
  // holds both keys.
  release("2.0.0", a_, a_.Public() + "," + b_.Public());
  auto told = updater({"--check-update", "velko"});
  EXPECT_EQ(told.status, 0) << told.out << told.err;
  EXPECT_TRUE(has(told.out, "velko: update_available")) << told.out;
  auto first_ = updater({"--update", "velko"});
  ASSERT_EQ(first_.status, 0) << first_.out << first_.err;
  EXPECT_EQ(read(root + "/velko/updater"), updaterBuild(a_.Public() + "," + b_.Public()));
  EXPECT_EQ(read(root + "/velko/updater.previous"), updaterBuild(a_.Public()));

  // The maker signs with B only now, and ships an updater holding B only.
  release("3.0.0", b_, b_.Public());
  // The updater installed by 2.0.0 trusts b_ as well, so it accepts the b_-signed 3.0.0 and its
  // b_-only updater.
  auto second = updater({"--update", "velko"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(read(root + "/velko/updater"), updaterBuild(b_.Public()));
  auto app = updater({"--update", "mirevant"});
  ASSERT_EQ(app.status, 0) << app.out << app.err;
  EXPECT_EQ(appVersion(), "3.0.0");

  // A manifest signed by A alone, however new its serial, is refused now.
  const std::string manifest = read(manifestPath());
  // The new signature's serial is ten above the last, so only the key can be the reason for the
  // refusal.
  put(sigPath(), a_.Sign(manifest, "channel=latest serial=" + std::to_string(std::stoll(serialOf(read(sigPath()))) + 10) +
                                       " expires=" + far));
  auto refused = updater({"--check-update", "mirevant"});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(has(refused.out + refused.err, "manifest signature: signed by key ")) << refused.out << refused.err;
}

// The example release of docs/releases.md, published with the publishing
// tool from the files the sample release makes, served by nginx as the
// guide configures it, installed with the wizard and updated to 2.0.0.
class MakersGuide : public SignedRelease {
 protected:
  // Unlike SignedRelease, nothing is published at set-up, so the tree stays empty until the test
  // runs the publishing tool. tmux is required because the test always installs with the wizard.
  void SetUp() override {
    if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
    if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
    if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
    for (const char* d : {"release", "Applications", "bin"}) ::mkdir((dir_ / d).c_str(), 0700);
    nginx_ = std::make_unique<Nginx>(dir_ / "release");
    ASSERT_TRUE(nginx_->Running()) << nginx_->ErrorLog();
  }

  // The first JSON block of the guide's step-by-step section.
  static std::string example() {
    const std::string guide = testkit::TempDir::Read(std::string(VELKO_SOURCE_DIR) + "/docs/releases.md");
    const size_t section = guide.find("## A first release, step by step");
    // The json fence is searched from the section on, and the closing fence from after the eight
    // characters of ```json and its newline; the block lies between them.
    const size_t start = guide.find("```json\n", section);
    const size_t end = guide.find("```\n", start + 8);
    if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return "";
    return guide.substr(start + 8, end - start - 8);
  }

  // The maker's build directory for a version: the sample release's files.
  void build(const std::string& version) {
    // sample-release writes into a folder of its own. Only its artifacts for the version are
    // copied to maker-<version>/build, the maker's build folder.
    const std::string made = dir_ / ("sample-" + version);
    auto r = testkit::RunProcess({kSampleRelease, "--out", made, "--base-url", nginx_->URL(), "--version", version});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    fs::create_directories(dir_ / ("maker-" + version + "/build"));
    for (const auto& e : fs::directory_iterator(made + "/artifacts/" + version)) {
      fs::copy_file(e.path(), dir_ / ("maker-" + version + "/build") / e.path().filename());
    }
  }

  // This publish takes a description file and hides the fixture's publish(version, key); the
  // release is signed with a_.
  testkit::ProcessResult publish(const std::string& description) const {
    return testkit::RunProcess({kPublish, "--out", dir_ / "release", "--base-url", nginx_->URL(), "--secret-key",
                                a_.SecretFile(), description});
  }

  const std::string kPublish = std::string(VELKO_BUILD_DIR) + "/tools/publish";
};

TEST_F(MakersGuide, TheExampleReleaseInstallsAndUpdates) {
  const std::string text = example();
  ASSERT_TRUE(has(text, "\"version\": \"1.0.0\"")) << text;
  build("1.0.0");
  // The guide's example is saved as maker-1.0.0/release.json; Write returns its path, which
  // publish is given.
  const std::string first = dir_.Write("maker-1.0.0/release.json", text);
  auto published = publish(first);
  ASSERT_EQ(published.status, 0) << published.out << published.err;

  auto check = run(a_.Public(), {"--check"});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_TRUE(has(check.out, "Ready to install.")) << check.out;
  installWithWizard(a_.Public());
  if (HasFatalFailure()) return;
  EXPECT_EQ(appVersion(), "1.0.0");

  // 2.0.0: the same description with the new version and the new bundles;
  // the engine and the models stay those of 1.0.0.
  build("2.0.0");
  std::string second = text;
  // 18 is the length of "version": "1.0.0", quotes included.
  second.replace(second.find("\"version\": \"1.0.0\""), 18, "\"version\": \"2.0.0\"");
  for (const std::string name : {"Mirevant.zip", "Velko.zip"}) {
    // 6 + name.size() covers build/ and the name, for example 15 for build/Velko.zip. The new path
    // leads from maker-1.0.0 to the 2.0.0 build folder.
    second.replace(second.find("build/" + name), 6 + name.size(), "../maker-2.0.0/build/" + name);
  }
  published = publish(dir_.Write("maker-1.0.0/release-2.0.0.json", second));
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  EXPECT_TRUE(has(published.out, "added artifacts/2.0.0/Mirevant.zip")) << published.out;
  auto updated = run(a_.Public(), {"--update", "mirevant"});
  ASSERT_EQ(updated.status, 0) << updated.out << updated.err;
  EXPECT_EQ(appVersion(), "2.0.0");
}

}  // namespace
}  // namespace velko::e2e
