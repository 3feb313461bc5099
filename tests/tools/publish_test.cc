// The publishing tool: real files in, a release tree out whose manifest
// passes the installer's rules and whose signature the installer accepts;
// and a tree that no mistake of the maker's changes.
#include "publish/publish.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>

#include "core/sha256.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "manifest/versions.h"
#include "test_paths.h"
#include "testkit/minisign.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko {
namespace {

namespace fs = std::filesystem;

// The built publishing tool, found under the build directory given by the VELKO_BUILD_DIR macro.
const std::string kPublish = std::string(VELKO_BUILD_DIR) + "/tools/publish";
// Artifact URLs in the published manifest are built on this base.
constexpr char kBase[] = "http://127.0.0.1:8099";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Replaces only the first occurrence; a from that is not found fails the test and leaves the text
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Everything under dir as one digest: each entry's path, kind, mode and
// bytes.
std::string treeDigest(const std::string& dir) {
  // A missing directory digests to "absent". Entries are sorted so that iteration order does not
  // matter. symlink_status reports a link as a link rather than as what it points to. The mode is
  // included, so a permission change shows up as well as changed bytes.
  if (!fs::exists(dir)) return "absent";
  std::vector<fs::path> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) entries.push_back(e.path());
  std::sort(entries.begin(), entries.end());
  core::Sha256 h;
  for (const auto& p : entries) {
    const auto st = fs::symlink_status(p);
    h.Update(fs::relative(p, dir).string() + "\n");
    h.Update(std::to_string(static_cast<int>(st.type())) + " " + std::to_string(static_cast<int>(st.permissions())) +
             "\n");
    if (st.type() == fs::file_type::regular) h.Update(core::SHA256Hex(testkit::TempDir::Read(p.string())) + "\n");
  }
  return h.HexDigest();
}

// Whole seconds, the unit that serials and expiry times are compared in below.
int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

// Runs argv on a new pseudo-terminal, typing answer after each prompt
// that ends in "Password: ".
testkit::TerminalResult runOnTerminal(const std::vector<std::string>& argv, const std::vector<std::string>& answers) {
  return testkit::RunOnTerminal(argv, "Password: ", answers);
}

// The version rule admits exactly the texts the installer's order reads as
// meant.
TEST(VersionRule, ThreeNumbersAndAnOptionalPreReleaseLabel) {
  // A nine-digit part is admitted, while the ten-digit one below is not.
  for (const char* v : {"1.0.0", "0.0.1", "10.20.30", "2.1.0-rc1", "2.1.0-beta", "2.1.0-rc10", "999999999.0.0"}) {
    EXPECT_FALSE(tools::VersionError(v)) << v;
  }
  // The refused texts include a leading "v" or "+", two or four numbers, leading zeros, an empty
  // or upper-case label, a label with a dot, a label of digits only, a space, and a path.
  for (const char* v : {"", "v2.0.0", "2.0", "2", "1.0.0.0", "2.0.0 beta", "01.0.0", "1..0", "1.0.0-", "1.0.0-RC1",
                        "1.0.0-rc01", "1.0.0-rc.1", "1.0.0-1", "+1.0.0", "1234567890.0.0", "../1"}) {
    core::Error e = tools::VersionError(v);
    EXPECT_TRUE(has(e.message(), "does not follow the installer's version rule")) << v;
  }
  // What it admits, the installer orders as a person would read it.
  EXPECT_LT(manifest::CompareVersions("2.1.0-rc2", "2.1.0-rc10"), 0);
  EXPECT_LT(manifest::CompareVersions("2.1.0-rc10", "2.1.0"), 0);
  EXPECT_GT(manifest::CompareVersions("2.10.0", "2.9.0"), 0);
}

// Each test gets fresh input and output directories and its own minisign key. SetUp writes the
// build files the description names and skips the test when minisign cannot run.
class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::MinisignAvailable()) GTEST_SKIP() << "minisign is not installed";
    in_.Write("build/Mirevant.zip", "app bytes");
    in_.Write("build/Velko.zip", "launcher bytes");
    in_.Write("build/llama.tar.gz", "engine bytes");
    in_.Write("build/chat.gguf", "GGUF model bytes");
    // Only these bytes matter: a test later compares the manifest's digest with the digest of
    // exactly this text.
    in_.Write("build/audio-convert", "#!/bin/sh\necho audio-convert 1.0\n");
    // description_ is the path of release.json, so a test that rewrites release.json changes what
    // later calls passing description_ publish.
    description_ = in_.Write("release.json", description("1.0.0"));
  }

  // Three dependencies, the third of them optional, and no chat_models list; every download names
  // a local file.
  static std::string description(const std::string& version) {
    return R"({
  "schema": 1, "product": "mirevant", "version": ")" +
           version + R"(", "channel": "beta",
  "app": {"file": "build/Mirevant.zip"}, "velko": {"file": "build/Velko.zip"},
  "dependencies": [
    {"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080, "file": "build/llama.tar.gz",
     "path": "engines/llama/", "check": {"type": "file_exists"}, "without": "Mirevant cannot answer."},
    {"id": "chat", "kind": "model", "required": true, "version": "1", "file": "build/chat.gguf", "label": "Chat",
     "level": "base", "path": "models/chat/base.gguf", "check": {"type": "file_sha256"}, "without": "No chat."},
    {"id": "audio-convert", "kind": "tool", "required": false, "version": "1.0", "file": "build/audio-convert",
     "path": "tools/audio-convert", "check": {"type": "file_exists"}, "without": "Mirevant cannot import audio."}
  ],
  "memory": {"minimum_gb": 8, "engine_args": {"ctx_size": 4096, "parallel": 1, "cache_ram": 0}}
})";
  }

  // The tree sits one level under out_, so a sibling such as "fresh" can be published beside it.
  std::string tree() const { return out_ / "tree"; }

  // Runs the tool by its path, with the test's environment and no input.
  testkit::ProcessResult publish(std::vector<std::string> args) const {
    args.insert(args.begin(), kPublish);
    return testkit::RunProcess(args);
  }
  testkit::ProcessResult publishSigned(const std::string& desc, const testkit::MinisignKey& key) const {
    return publish({"--out", tree(), "--base-url", kBase, "--secret-key", key.SecretFile(), desc});
  }

  // The published channel's signature, verified as the installer would.
  core::Result<manifest::Signed> verify(const std::string& publicKey, const std::string& dir) const {
    auto keys = manifest::ParseReleaseKeys(publicKey);
    return manifest::Verify(*keys, testkit::TempDir::Read(dir + "/manifests/beta.json"),
                            testkit::TempDir::Read(dir + "/manifests/beta.json.minisig"), "beta", manifest::Now(),
                            manifest::SerialStore{});
  }
  core::Result<manifest::Signed> verify() const { return verify(key_.Public(), tree()); }

  // Nothing but the tree beside it: the staging directories are gone.
  void expectNoStaging() const {
    // Only "tree" and "fresh" may sit in out_; any other entry is something a run left behind.
    for (const auto& e : fs::directory_iterator(out_.path())) {
      const std::string name = e.path().filename().string();
      EXPECT_TRUE(name == "tree" || name == "fresh") << "left beside the tree: " << name;
    }
  }

  testkit::TempDir in_, out_;
  testkit::MinisignKey key_;
  std::string description_;
};

TEST_F(Publish, CopiesDigestsSignsAndCountsSerialsUp) {
  const int64_t before = now();
  // The base URL is given with a trailing slash, and the URL checked below has a single slash, so
  // the extra one is dropped.
  auto r = publish(
      {"--out", tree(), "--base-url", std::string(kBase) + "/", "--secret-key", key_.SecretFile(), description_});
  ASSERT_EQ(r.status, 0) << r.err;
  manifest::Parsed p = manifest::Parse(testkit::TempDir::Read(tree() + "/manifests/beta.json"));
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.manifest.App.URL, std::string(kBase) + "/artifacts/1.0.0/Mirevant.zip");
  EXPECT_EQ(p.manifest.App.SHA256, core::SHA256Hex("app bytes"));
  // "app bytes" is 9 bytes long.
  EXPECT_EQ(p.manifest.App.Bytes, 9);
  ASSERT_EQ(p.manifest.Dependencies.size(), 3u);
  // Dependencies keep the description's order, so index 2 is the optional tool.
  EXPECT_EQ(p.manifest.Dependencies[2].SHA256, core::SHA256Hex("#!/bin/sh\necho audio-convert 1.0\n"));
  EXPECT_EQ(testkit::TempDir::Read(tree() + "/artifacts/1.0.0/Velko.zip"), "launcher bytes");
  auto s = verify();
  ASSERT_TRUE(s) << s.error().message();
  // The signing time: above any serial a client holds from an earlier
  // signature made by the same rule, on any machine.
  EXPECT_GE(s->Serial, before);
  EXPECT_LE(s->Serial, now());
  // Without --valid-for, the signature expires about 30 days after signing; the 120 seconds of
  // slack cover the time the tool took.
  EXPECT_NEAR(static_cast<double>(s->Expires.Seconds - manifest::Now().Seconds), 30 * 86400.0, 120.0);
  int64_t last = s->Serial;

  // The next publication counts on, even within the same second.
  in_.Write("release.json", description("1.1.0"));
  ASSERT_EQ(publishSigned(description_, key_).status, 0);
  // The serial is strictly greater even when both runs fall within the same second.
  EXPECT_GT(verify()->Serial, last);
  last = verify()->Serial;

  // Identical bytes may be published again; nothing is copied.
  in_.Write("release.json", description("1.0.0"));
  r = publishSigned(description_, key_);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "kept artifacts/1.0.0/Mirevant.zip (already published with the same bytes)")) << r.out;
  EXPECT_FALSE(has(r.out, "added")) << r.out;
  EXPECT_GT(verify()->Serial, last);
  last = verify()->Serial;

  // --resign renews serial and expiry only.
  const std::string manifest = testkit::TempDir::Read(tree() + "/manifests/beta.json");
  r = publish(
      {"--resign", "--out", tree(), "--channel", "beta", "--secret-key", key_.SecretFile(), "--valid-for", "2h"});
  ASSERT_EQ(r.status, 0) << r.err;
  s = verify();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_GT(s->Serial, last);
  EXPECT_NEAR(static_cast<double>(s->Expires.Seconds - manifest::Now().Seconds), 7200.0, 120.0);
  EXPECT_EQ(testkit::TempDir::Read(tree() + "/manifests/beta.json"), manifest);
  // --serial sets the serial exactly, here 1000 above the live one.
  const std::string high = std::to_string(s->Serial + 1000);
  r = publish({"--resign", "--out", tree(), "--channel", "beta", "--secret-key", key_.SecretFile(), "--serial", high});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::to_string(verify()->Serial), high);
  // The longest validity the tool allows is what the installer accepts;
  // beyond it the tool refuses, as the installer would.
  r = publish(
      {"--resign", "--out", tree(), "--channel", "beta", "--secret-key", key_.SecretFile(), "--valid-for", "366d"});
  // 366d is accepted and verifies; 367d is refused with status 2, the same status the argument
  // errors below give.
  ASSERT_EQ(r.status, 0) << r.err;
  const auto longest = verify();
  ASSERT_TRUE(longest) << longest.error().message();
  r = publish(
      {"--resign", "--out", tree(), "--channel", "beta", "--secret-key", key_.SecretFile(), "--valid-for", "367d"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("at most 366d (a year)"), std::string::npos) << r.err;

  // A fresh directory (a CI job's) still outranks what clients hold.
  r = publish({"--out", out_ / "fresh", "--base-url", kBase, "--secret-key", key_.SecretFile(), description_});
  ASSERT_EQ(r.status, 0) << r.err;
  auto fresh = verify(key_.Public(), out_ / "fresh");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_GE(fresh->Serial, before);

  // Nothing half-written is left anywhere.
  for (const auto& e : fs::recursive_directory_iterator(tree())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    EXPECT_EQ(e.status().permissions() & fs::perms::others_read, fs::perms::others_read) << e.path();
  }
  expectNoStaging();
}

TEST_F(Publish, TheReleaseMayNameTheUpdaterBuild) {
  in_.Write("build/velko-installer", "#!/bin/sh\necho velko-installer 0.9.3\n");
  std::string desc = description("1.0.0");
  // 36 is the length of the entry searched for (7 + 2 + 1 + 6 + 2 + 17 + 1 characters), so exactly
  // that entry is replaced by itself followed by an "updater" entry.
  desc.replace(desc.find("\"velko\": {\"file\": \"build/Velko.zip\"}"), 36,
               "\"velko\": {\"file\": \"build/Velko.zip\"}, \"updater\": {\"file\": \"build/velko-installer\", \"version\": \"0.9.3\"}");
  ASSERT_EQ(publishSigned(in_.Write("release.json", desc), key_).status, 0);
  manifest::Parsed p = manifest::Parse(testkit::TempDir::Read(tree() + "/manifests/beta.json"));
  ASSERT_FALSE(p.err) << p.err.message();
  ASSERT_TRUE(p.manifest.Updater);
  EXPECT_EQ(p.manifest.Updater->Version, "0.9.3");
  EXPECT_EQ(p.manifest.Updater->URL, std::string(kBase) + "/artifacts/1.0.0/velko-installer");
  EXPECT_EQ(p.manifest.Updater->SHA256, core::SHA256Hex("#!/bin/sh\necho velko-installer 0.9.3\n"));

  // Without the version the installer could not try it: refused, nothing published.
  desc.replace(desc.find(", \"version\": \"0.9.3\""), 20, "");
  in_.Write("release.json", desc);
  // The manifest from the first run is kept, to show that the refused run left it untouched.
  const std::string before = testkit::TempDir::Read(tree() + "/manifests/beta.json");
  auto r = publishSigned(description_, key_);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(has(r.err, "updater")) << r.err;
  EXPECT_EQ(testkit::TempDir::Read(tree() + "/manifests/beta.json"), before);
}

TEST_F(Publish, AnUnsignedChannelMayStayUnsigned) {
  // Without --secret-key the channel is written with no .minisig beside it.
  auto r = publish({"--out", tree(), "--base-url", kBase, description_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "written for channel beta, not signed")) << r.out;
  EXPECT_FALSE(fs::exists(tree() + "/manifests/beta.json.minisig"));
  // Signing it later makes it a signed channel.
  in_.Write("release.json", description("1.1.0"));
  // Publishing with a key later is allowed, and the signature it writes verifies.
  ASSERT_EQ(publishSigned(description_, key_).status, 0);
  EXPECT_TRUE(verify());
}

TEST_F(Publish, NaturalMistakesLeaveTheTreeAsItWas) {
  // Every case below runs against this one published tree, whose digest must stay equal to before
  // after each case.
  ASSERT_EQ(publishSigned(description_, key_).status, 0);
  const std::string liveSerial = std::to_string(verify()->Serial);
  // One below the live serial, for the re-signing case.
  const std::string below = std::to_string(verify()->Serial - 1);
  const std::string before = treeDigest(tree());
  const std::string notAKey = in_.Write("not-a-key", "untrusted comment: x\nnot a key\n");
  const std::string text = description("1.0.0");
  // The line and column of the trailing comma below.
  const size_t comma = text.find("\"cache_ram\": 0") + 14;
  const std::string line = std::to_string(std::count(text.begin(), text.begin() + static_cast<long>(comma), '\n') + 1);

  struct Case {
    std::string name;
    std::string description;        // written as the release description
    std::vector<std::string> args;  // "DESC", "KEY" and "TREE" stand for those paths
    std::string want;               // in the standard error
    // 1 for a refused publication, 2 for the argument errors marked so below.
    int status = 1;
    std::string app = "app bytes";  // the maker's Mirevant.zip
  };
  const std::vector<std::string> signedArgs = {"--out", "TREE", "--base-url", kBase, "--secret-key", "KEY", "DESC"};
  // Puts the extra arguments before the last one, so the description path stays last:
  // with({"--serial", "0"}) ends "--secret-key", "KEY", "--serial", "0", "DESC".
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = signedArgs;
    a.insert(a.end() - 1, extra.begin(), extra.end());
    return a;
  };
  const std::string unknown = "unknown field; did you mean ";
  const std::string rule = "does not follow the installer's version rule: three numbers joined by dots";
  // The schema-99 case that also changes the app archive expects only the conflict on the already
  // published artifact in its message. The "no chat model" case removes the only chat dependency,
  // so the release fails at the plan step the message names.
  const Case cases[] = {
      {"a signed channel published without a key",
       text,
       {"--out", "TREE", "--base-url", kBase, "DESC"},
       "channel beta is signed (manifests/beta.json.minisig); publishing it without --secret-key"},
      {"a signed channel re-signed without a key",
       text,
       {"--resign", "--out", "TREE", "--channel", "beta"},
       "re-signing needs the secret key (--secret-key)"},
      {"serial 0", text, with({"--serial", "0"}), "--serial needs a whole number from 1", 2},
      {"serial at the live one", text, with({"--serial", liveSerial}),
       "serial " + liveSerial + " is not above the live serial " + liveSerial + " of channel beta"},
      {"re-signed below the live serial",
       text,
       {"--resign", "--out", "TREE", "--channel", "beta", "--secret-key", "KEY", "--serial", below},
       "serial " + below + " is not above the live serial"},
      {"a published file changed, with a bad field", replaced(text, "\"schema\": 1", "\"schema\": 99"), signedArgs,
       "artifacts/1.0.0/Mirevant.zip is already published with other bytes", 1, "changed app bytes"},
      {"a bad field", replaced(text, "\"schema\": 1", "\"schema\": 99"), signedArgs,
       "the manifest does not validate: manifest: unsupported schema 99"},
      {"version with a v", description("v2.0.0"), signedArgs, "\"v2.0.0\" " + rule},
      {"version of two numbers", description("2.0"), signedArgs, "\"2.0\" " + rule},
      {"version with a space", description("2.0.0 beta"), signedArgs, "\"2.0.0 beta\" " + rule},
      {"requried", replaced(text, "\"required\": true", "\"requried\": true"), signedArgs,
       "release description: dependencies[0].requried: " + unknown + "\"required\"?"},
      {"lable", replaced(text, "\"label\"", "\"lable\""), signedArgs,
       "release description: dependencies[1].lable: " + unknown + "\"label\"?"},
      {"chanel", replaced(text, "\"channel\"", "\"chanel\""), signedArgs,
       "release description: chanel: " + unknown + "\"channel\"?"},
      {"fiel", replaced(text, "{\"file\": \"build/Mirevant.zip\"}", "{\"fiel\": \"build/Mirevant.zip\"}"), signedArgs,
       "release description: app.fiel: " + unknown + "\"file\"?"},
      {"memroy", replaced(text, "\"memory\"", "\"memroy\""), signedArgs,
       "release description: memroy: " + unknown + "\"memory\"?"},
      {"mirevnat", replaced(text, "\"mirevant\"", "\"mirevnat\""), signedArgs,
       "release description: product: \"mirevnat\" is not a product (mirevant); did you mean \"mirevant\"?"},
      {"bsae", replaced(text, "\"base\"", "\"bsae\""), signedArgs,
       "release description: dependencies[1].level: \"bsae\" is not a level (fast, base, smart); did you mean "
       "\"base\"?"},
      {"a required field left out", replaced(text, "\"required\": true, ", ""), signedArgs,
       "release description: dependencies[0].required: missing (true or false)"},
      {"a field given twice", replaced(text, "\"schema\": 1,", "\"schema\": 1, \"schema\": 1,"), signedArgs,
       "the field \"schema\" appears twice in one object"},
      {"a trailing comma", replaced(text, "\"cache_ram\": 0}", "\"cache_ram\": 0,}"), signedArgs,
       "release description: not valid JSON at line " + line + ", column "},
      {"no chat model",
       replaced(
           text,
           R"({"id": "chat", "kind": "model", "required": true, "version": "1", "file": "build/chat.gguf", "label": "Chat",
     "level": "base", "path": "models/chat/base.gguf", "check": {"type": "file_sha256"}, "without": "No chat."},)",
           ""),
       signedArgs, "the installer could not finish this release: plan: the manifest names no chat model"},
      {"a file that is not there", replaced(text, "build/Velko.zip", "build/none.zip"), signedArgs,
       "open " + in_.path() + "/build/none.zip"},
      {"valid for longer than ten years", text, with({"--valid-for", "3000000d"}),
       "--valid-for 3000000d: a signature must be valid for at least 1m and at most 366d (a year)", 2},
      {"valid for an amount that overflows", text, with({"--valid-for", "9223372036854775807s"}), "at most 366d", 2},
      {"valid for seconds", text, with({"--valid-for", "30s"}), "at least 1m", 2},
      {"--channel beside a description", text, with({"--channel", "latest"}),
       "--channel is for --resign; a release goes to its description's \"channel\"", 2},
      {"a secret key that is not one",
       text,
       {"--out", "TREE", "--base-url", kBase, "--secret-key", notAKey, "DESC"},
       "minisign: exit status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes its own app archive bytes, so the changed bytes of one case do not carry
    // into the next.
    in_.Write("build/Mirevant.zip", c.app);
    const std::string desc = in_.Write("case.json", c.description);
    std::vector<std::string> args;
    // The placeholders become this run's real paths.
    for (const auto& a : c.args)
      args.push_back(a == "DESC" ? desc : a == "KEY" ? key_.SecretFile() : a == "TREE" ? tree() : a);
    auto r = publish(args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, c.want)) << r.err;
    // Whatever failed, the served tree must be byte for byte what it was.
    EXPECT_EQ(treeDigest(tree()), before) << "the served tree changed";
    expectNoStaging();
  }

  // Another publication holds the tree: this one waits for nothing.
  const int held = ::open(tree().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  in_.Write("build/Mirevant.zip", "app bytes");
  in_.Write("release.json", description("2.0.0"));
  auto r = publishSigned(description_, key_);
  ::close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "another publication is changing " + tree() + " right now")) << r.err;
  EXPECT_EQ(treeDigest(tree()), before);
  expectNoStaging();
}

// A failure after the artifacts and the manifest entered the tree takes
// them back out: here the signature's place is taken by a directory, so
// the last step fails.
TEST_F(Publish, AFailedLastStepTakesEverythingBack) {
  ASSERT_EQ(publishSigned(description_, key_).status, 0);
  const std::string sig = tree() + "/manifests/beta.json.minisig";
  // One above the live serial, so the run passes the serial check and reaches the signing step.
  const std::string serial = std::to_string(verify()->Serial + 1);
  // A directory with an entry in it now sits at the signature's path, so writing the signature
  // there fails.
  fs::remove(sig);
  fs::create_directories(sig + "/blocked");
  const std::string before = treeDigest(tree());
  in_.Write("release.json", description("2.0.0"));
  auto r = publish(
      {"--out", tree(), "--base-url", kBase, "--secret-key", key_.SecretFile(), "--serial", serial, description_});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(has(r.err, "beta.json.minisig: is a directory")) << r.err;
  EXPECT_EQ(treeDigest(tree()), before);
  // The 2.0.0 artifacts that had entered the tree are gone again.
  EXPECT_FALSE(fs::exists(tree() + "/artifacts/2.0.0"));
  expectNoStaging();
}

// Signs with a key that has a password, made for each test in keys_.
class PasswordKey : public Publish {
 protected:
  void SetUp() override {
    Publish::SetUp();
    // Stops here when the base SetUp has skipped the test.
    if (IsSkipped()) return;
    // minisign reads the new password from standard input when it is not a
    // terminal.
    auto made = testkit::RunProcess({"minisign", "-G", "-p", keys_ / "pw.pub", "-s", keys_ / "pw.sec"}, {},
                                    std::string(kPassword) + "\n" + kPassword + "\n");
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const std::string pub = testkit::TempDir::Read(keys_ / "pw.pub");
    // The public key file's first line is a comment. public_ is its second line, the key itself,
    // in the form verify takes.
    const size_t start = pub.find('\n') + 1;
    public_ = pub.substr(start, pub.find('\n', start) - start);
  }

  static constexpr char kPassword[] = "correct horse battery";
  testkit::TempDir keys_;
  std::string public_;
};

TEST_F(PasswordKey, MinisignAsksOnTheTerminalAndCIIsToldWhatToDo) {
  const std::vector<std::string> args = {kPublish, "--out",        tree(),           "--base-url",
                                         kBase,    "--secret-key", keys_ / "pw.sec", description_};
  // No terminal at all (a new session, as a CI job runs): refused before
  // anything is made, with the way a CI job signs.
  std::vector<std::string> detached = {"setsid", "-w"};
  detached.insert(detached.end(), args.begin(), args.end());
  auto r = testkit::RunProcess(detached);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.err, "the secret key " + (keys_ / "pw.sec") +
                             " is protected by a password and there is no "
                             "terminal to type it on"))
      << r.err;
  EXPECT_TRUE(has(r.err, "A CI job signs with a key made without a password (minisign -G -W)")) << r.err;
  // "absent" means the tree directory was never created.
  EXPECT_EQ(treeDigest(tree()), "absent");

  // A wrong password: minisign says so on the terminal; nothing published.
  testkit::TerminalResult wrong = runOnTerminal(args, {"not the password"});
  // The tool exits with 1, and minisign's failure shows on the terminal.
  EXPECT_EQ(wrong.status, 1) << wrong.screen;
  EXPECT_TRUE(has(wrong.screen, "minisign: exit status")) << wrong.screen;
  EXPECT_EQ(treeDigest(tree()), "absent");

  // The right one, typed where minisign asked, without an echo.
  testkit::TerminalResult right = runOnTerminal(args, {kPassword});
  EXPECT_EQ(right.status, 0) << right.screen;
  // The typed password is not echoed, so it never appears on the screen.
  EXPECT_FALSE(has(right.screen, kPassword)) << right.screen;
  auto s = verify(public_, tree());
  ASSERT_TRUE(s) << s.error().message();

  // Re-signing asks the same way.
  testkit::TerminalResult resigned = runOnTerminal(
      {kPublish, "--resign", "--out", tree(), "--channel", "beta", "--secret-key", keys_ / "pw.sec"}, {kPassword});
  EXPECT_EQ(resigned.status, 0) << resigned.screen;
  auto again = verify(public_, tree());
  ASSERT_TRUE(again) << again.error().message();
  // Re-signing with the typed password still raises the serial.
  EXPECT_GT(again->Serial, s->Serial);
  expectNoStaging();
}

}  // namespace
}  // namespace velko
