// The sample release: deterministic, valid by the installer's own rules,
// and made of archives the installer's extractor accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "build_settings.h"
#include "core/sha256.h"
#include "download/archive.h"
#include "manifest/manifest.h"
#include "models/gguf.h"
#include "plan/plan.h"
#include "platform/paths.h"
#include "platform/runner.h"
#include "server_process.h"
#include "testkit/temp_dir.h"

namespace velko {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Loopback base URL for generated releases. fileOf strips exactly this prefix to map artifact URLs
// back to files, so any release whose artifacts are checked must be generated with it.
constexpr char kBase[] = "http://127.0.0.1:8099";

// Runs a program to completion under a background context; Err is set on failure and Output holds
// the text the program printed, which the tests search for messages.
platform::RunResult run(const std::string& program, const std::vector<std::string>& args) {
  platform::ExecRunner r;
  return r.Run(core::Background(), program, args);
}

platform::RunResult sampleRelease(const std::vector<std::string>& args) {
  return run(testkit::SampleReleaseBinary(), args);
}

// Every file below dir by its relative path, with its bytes.
std::map<std::string, std::string> tree(const std::string& dir) {
  // Keyed by relative path, so comparing two trees compares both the set of names and each file's
  // bytes.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Only regular files are recorded, so empty directories and other entries never affect a
    // comparison.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = testkit::TempDir::Read(e.path().string());
  }
  return out;
}

manifest::Manifest readManifest(const std::string& dir, const std::string& channel = "latest") {
  // Reads manifests/<channel>.json below dir. A parse error is recorded as a test failure, but
  // whatever manifest the result holds is still returned so the caller carries on.
  auto parsed = manifest::Parse(testkit::TempDir::Read(dir + "/manifests/" + channel + ".json"));
  EXPECT_FALSE(parsed.err) << parsed.err.message();
  return parsed.manifest;
}

// The file an artifact URL names inside the release directory.
std::string fileOf(const std::string& dir, const manifest::Artifact& a) {
  // Only URLs under the base's /artifacts/ map into the release; for example, kBase +
  // "/artifacts/1.0.0/X.zip" becomes dir + "/artifacts/1.0.0/X.zip".
  EXPECT_TRUE(a.URL.starts_with(std::string(kBase) + "/artifacts/")) << a.URL;
  // Cutting exactly the base's length keeps the path's leading slash.
  return dir + a.URL.substr(std::string(kBase).size());
}

void expectTrue(const std::string& dir, const std::string& what, const manifest::Artifact& a) {
  const std::string path = fileOf(dir, a);
  auto sha = core::FileSHA256(path);
  // ASSERT here returns only from this helper, so one missing file fails the test without stopping
  // the caller's loop.
  ASSERT_TRUE(sha) << what << ": " << sha.error().message();
  EXPECT_EQ(*sha, a.SHA256) << what;
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), a.Bytes) << what;
}

// Linear search by ID; returns nullptr when no dependency has that ID, so callers assert before
// dereferencing.
const manifest::Dependency* find(const manifest::Manifest& m, const std::string& id) {
  for (const auto& d : m.Dependencies) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

// One release generated before the first test and shared by every test that only reads it; tests
// needing other flags generate their own in a fresh TempDir.
class SampleRelease : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testkit::TempDir();
    auto r = sampleRelease({"--out", dir_->path(), "--base-url", kBase});
    ASSERT_FALSE(r.Err) << r.Output;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static const std::string& dir() { return dir_->path(); }
  // A static pointer because the directory must outlive each test and is created and destroyed in
  // the suite-wide hooks.
  static testkit::TempDir* dir_;
};
testkit::TempDir* SampleRelease::dir_ = nullptr;

TEST_F(SampleRelease, IsByteIdenticalAcrossRunsAndPassesTheInstallersRules) {
  testkit::TempDir again;
  // The second run adds a trailing slash to the base URL, so an identical tree shows both that
  // output is deterministic and that the slash changes nothing.
  auto r = sampleRelease({"--out", again.path(), "--base-url", std::string(kBase) + "/"});
  ASSERT_FALSE(r.Err) << r.Output;
  EXPECT_EQ(tree(dir()), tree(again.path()));

  const manifest::Manifest m = readManifest(dir());
  // ReleaseError is the manifest's own release validation; a false error means it passes.
  EXPECT_FALSE(m.ReleaseError()) << m.ReleaseError().message();
  EXPECT_EQ(m.Version, "1.0.0");
  expectTrue(dir(), "app", m.App);
  expectTrue(dir(), "velko", m.Velko);
  // Distinct values across all dependencies, so the exact set comparisons below require each kind
  // and check type at least once and no others.
  std::set<std::string> kinds, checks;
  // Each flag records that at least one dependency has that shape; namedBinary means a directory
  // dependency whose binary is named something other than "run".
  bool managedSpeech = false, optionalChat = false, requiredChat = false, namedBinary = false;
  for (const auto& d : m.Dependencies) {
    expectTrue(dir(), d.ID, d);
    kinds.insert(d.Kind);
    checks.insert(d.Check.Type);
    managedSpeech = managedSpeech || d.IsManagedSpeech();
    optionalChat = optionalChat || (d.IsChatModel() && !d.Required);
    requiredChat = requiredChat || (d.IsChatModel() && d.Required);
    namedBinary = namedBinary || (d.IsDirectory() && !d.Binary.empty() && d.Binary != "run");
    if (d.Python) {
      EXPECT_FALSE(d.Required) << d.ID << ": a plan must be able to turn the runtime off";
      EXPECT_FALSE(d.ValidatePython()) << d.ValidatePython().message();
      // Each of the Python runtime's five artifacts must also match its hash and size.
      for (const auto* a : {&d.Python->UV, &d.Python->Model, &d.Python->ModelConfig, &d.Python->JapaneseWheel,
                            &d.Python->JapaneseDictionary}) {
        expectTrue(dir(), d.ID + " runtime", *a);
      }
    }
  }
  EXPECT_EQ(kinds, (std::set<std::string>{"engine", "model", "tool"}));
  EXPECT_EQ(checks, (std::set<std::string>{"file_exists", "file_sha256", "binary_version"}));
  EXPECT_TRUE(managedSpeech && optionalChat && requiredChat && namedBinary);
  // Asserted first, because the next line dereferences find's result.
  ASSERT_NE(find(m, "kokoro"), nullptr);
  EXPECT_TRUE(find(m, "kokoro")->Python.has_value());
}

TEST_F(SampleRelease, ArchivesAndModelsAreWhatTheInstallerExpects) {
  const manifest::Manifest m = readManifest(dir());
  testkit::TempDir out;

  // The app bundle: an executable, and the team marker the stand-ins read.
  const std::string app = out / "mirevant";
  fs::create_directories(app);
  // Extraction is bounded by a limit computed from the archive's declared size; Extract returns an
  // error that is false on success.
  ASSERT_FALSE(download::Extract(fileOf(dir(), m.App), app, download::ExtractLimit(m.App.Bytes)));
  // Locates the app bundle inside the extracted tree and returns its path relative to out.
  auto bundle = download::AppBundle(out.path(), app);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(*bundle, "mirevant/Mirevant.app");
  struct stat st{};
  ASSERT_EQ(::stat((app + "/Mirevant.app/Contents/MacOS/Mirevant").c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The bundle must carry a team marker file holding the build's team ID and a newline, which the
  // signing checks read.
  EXPECT_EQ(testkit::TempDir::Read(app + "/Mirevant.app/Contents/_CodeSignature/team"),
            std::string(build::kTeamID) + "\n");
  EXPECT_THAT(testkit::TempDir::Read(app + "/Mirevant.app/Contents/Info.plist"),
              HasSubstr("<string>1.0.0</string>"));

  // Every version-checked engine prints what its check looks for.
  for (const auto& d : m.Dependencies) {
    // Only binary_version checks run a program, so only those engines are extracted, each into its
    // own directory named by its ID.
    if (d.Check.Type != "binary_version") continue;
    const std::string dest = out / d.ID;
    fs::create_directories(dest);
    ASSERT_FALSE(download::Extract(fileOf(dir(), d), dest, download::ExtractLimit(d.Bytes))) << d.ID;
    // The check runs the dependency's named binary with the check's arguments; its output must
    // contain the check's expected substring.
    auto r = run(dest + "/" + d.Binary, d.Check.Args);
    EXPECT_FALSE(r.Err) << d.ID << ": " << r.Err.message();
    EXPECT_THAT(r.Output, HasSubstr(d.Check.Contains)) << d.ID;
  }

  // The chat models are GGUF headers whose shape gives the catalog's numbers.
  for (const auto& d : m.Dependencies) {
    if (!d.IsChatModel()) continue;
    auto g = models::ReadGGUF(fileOf(dir(), d));
    ASSERT_TRUE(g) << d.ID << ": " << g.error().message();
    EXPECT_EQ(g->Architecture, "llama");
    // The per-token KV size computed from the GGUF header must equal the number the manifest
    // declares.
    EXPECT_EQ(static_cast<uint64_t>(g->KVBytesPerToken(1)), d.KVBytesPerToken) << d.ID;
    // With 16 GiB of memory (16 << 30 bytes), the derived context must be more than 8191, so at
    // least 8192.
    EXPECT_GT(models::DeriveContextSize(*g, d.Bytes, int64_t{16} << 30, 1), 8191) << d.ID;
  }
}

TEST_F(SampleRelease, ANewVersionIsPublishedBesideTheOld) {
  testkit::TempDir rel;
  // First publishes the default 1.0.0 release, then a second version into the same directory.
  ASSERT_FALSE(sampleRelease({"--out", rel.path(), "--base-url", kBase}).Err);
  auto r = sampleRelease({"--out", rel.path(), "--base-url", kBase, "--version", "2.0.0", "--velko-version", "1.5.0",
                          "--min-version", "1.0.0"});
  ASSERT_FALSE(r.Err) << r.Output;
  // The old version's artifact stays under its own versioned path after the new one is published.
  EXPECT_TRUE(fs::exists(rel / "artifacts/1.0.0/Mirevant.zip"));
  // latest.json now describes the newest version.
  const manifest::Manifest m = readManifest(rel.path());
  EXPECT_EQ(m.Version, "2.0.0");
  EXPECT_EQ(m.MinVersion, "1.0.0");
  EXPECT_THAT(m.App.URL, HasSubstr("/artifacts/2.0.0/Mirevant.zip"));
  expectTrue(rel.path(), "app", m.App);
  // Updater is empty because no --updater flag was given.
  EXPECT_FALSE(m.Updater) << "no updater unless asked";

  // An installer build named as the updater.
  const std::string build = rel.Write("velko-installer", "#!/bin/sh\necho velko-installer 0.9.9\n");
  r = sampleRelease({"--out", rel.path(), "--base-url", kBase, "--version", "2.1.0", "--updater", build,
                     "--updater-version", "0.9.9"});
  ASSERT_FALSE(r.Err) << r.Output;
  const manifest::Manifest withUpdater = readManifest(rel.path());
  ASSERT_TRUE(withUpdater.Updater);
  EXPECT_EQ(withUpdater.Updater->Version, "0.9.9");
  expectTrue(rel.path(), "updater", *withUpdater.Updater);
  // No temporary file is left beside the published ones.
  for (const auto& [name, _] : tree(rel.path())) EXPECT_EQ(name.find("/."), std::string::npos) << name;
}

TEST_F(SampleRelease, LargeModelIsExactlyTheAskedSize) {
  testkit::TempDir rel;
  // 3 MiB plus 7 bytes (3145735), an odd size, so any rounding or padding would show.
  const int64_t n = (int64_t{3} << 20) + 7;
  auto r = sampleRelease({"--out", rel.path(), "--base-url", kBase, "--large-model-bytes", std::to_string(n)});
  ASSERT_FALSE(r.Err) << r.Output;
  const manifest::Manifest m = readManifest(rel.path());
  const manifest::Dependency* large = find(m, "chat-large");
  ASSERT_NE(large, nullptr);
  EXPECT_FALSE(large->Required);
  EXPECT_EQ(large->Bytes, n);
  expectTrue(rel.path(), "chat-large", *large);
  // The file must still parse as a GGUF header at the requested size.
  EXPECT_TRUE(models::ReadGGUF(fileOf(rel.path(), *large)));

  testkit::TempDir req;
  // With --large-model-required the large model becomes required and, by the expectations below,
  // the base chat model is no longer listed.
  r = sampleRelease({"--out", req.path(), "--base-url", kBase, "--large-model-bytes", std::to_string(n),
                     "--large-model-required"});
  ASSERT_FALSE(r.Err) << r.Output;
  const manifest::Manifest m2 = readManifest(req.path());
  ASSERT_NE(find(m2, "chat-large"), nullptr);
  EXPECT_TRUE(find(m2, "chat-large")->Required);
  EXPECT_EQ(find(m2, "chat-base"), nullptr);
}

TEST_F(SampleRelease, RefusesBadInputWithoutPublishingAManifest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--base-url", kBase}, "--out and --base-url are required"},
      {{"--version", "../1"}, "does not follow the installer's version rule"},
      {{"--channel", "Beta"}, "is not a channel name"},
      {{"--large-model-bytes", "100"}, "must be at least"},
      {{"--updater", "/bin/sh"}, "--updater and --updater-version go together"},
  };
  for (const auto& c : cases) {
    testkit::TempDir rel;
    std::vector<std::string> args = c.args;
    // Only the first case omits --out and --base-url; the rest get valid ones prepended, so the
    // bad option alone is what gets rejected.
    if (c.message != "--out and --base-url are required") {
      args.insert(args.begin(), {"--out", rel.path(), "--base-url", kBase});
    }
    auto r = sampleRelease(args);
    EXPECT_TRUE(r.Err) << c.message;
    EXPECT_THAT(r.Output, HasSubstr(c.message));
    // Each case has its own fresh directory, so a manifest found there could only come from this
    // failed run.
    EXPECT_FALSE(fs::exists(rel / "manifests/latest.json")) << c.message;
  }
  // A base URL the installer would refuse fails the validation loudly.
  testkit::TempDir rel;
  // An http base on a non-loopback host: the generator's own validation of the manifest must
  // refuse it, and nothing may be published.
  auto r = sampleRelease({"--out", rel.path(), "--base-url", "http://releases.velko.example"});
  EXPECT_TRUE(r.Err);
  EXPECT_THAT(r.Output, HasSubstr("does not validate: manifest: app uses http against a non-loopback host"));
  EXPECT_FALSE(fs::exists(rel / "manifests/latest.json"));
}

// The Python runtime's pieces, driven with the installer's own command lines.
TEST_F(SampleRelease, PythonRuntimeBuildsWithTheUvStandIn) {
  const manifest::Manifest m = readManifest(dir());
  const manifest::Dependency* k = find(m, "kokoro");
  ASSERT_NE(k, nullptr);
  const auto& py = *k->Python;
  testkit::TempDir out;
  // D is the runtime directory; P is the project directory inside it, as named by the manifest.
  const std::string D = out / "runtime";
  const std::string P = D + "/" + py.Project;
  // The .uv directory must exist before the uv archive is extracted into it.
  fs::create_directories(D + "/.uv");
  ASSERT_FALSE(download::Extract(fileOf(dir(), *k), D, download::ExtractLimit(k->Bytes)));
  ASSERT_TRUE(fs::exists(P + "/uv.lock"));
  ASSERT_FALSE(download::Extract(fileOf(dir(), py.UV), D + "/.uv", download::ExtractLimit(py.UV.Bytes)));
  // The uv executable's path inside its archive, under a fixed aarch64 macOS directory name.
  const std::string U = D + "/.uv/uv-aarch64-apple-darwin/uv";
  fs::create_directories(D + "/.home");
  // Copied under its wheel file name, because the pip step's record is later compared with exactly
  // this name.
  const std::string wheel = D + "/pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";
  fs::copy_file(fileOf(dir(), py.JapaneseWheel), wheel);

  // env -i starts from an empty environment. PATH is minimal, and CC and CXX point at
  // /usr/bin/false, so any attempt to compile fails. HOME, the Python install directory and the
  // cache all live under D.
  const std::vector<std::string> prefix = {"-i",
                                           "PATH=/usr/bin:/bin",
                                           "CC=/usr/bin/false",
                                           "CXX=/usr/bin/false",
                                           "HOME=" + D + "/.home",
                                           "UV_PYTHON_INSTALL_DIR=" + D + "/.python",
                                           "UV_CACHE_DIR=" + D + "/.cache",
                                           U,
                                           "--no-config",
                                           "--no-progress",
                                           "--directory",
                                           P};
  // Appends a subcommand's arguments to the fixed env and uv prefix.
  auto with = [&](std::vector<std::string> rest) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  };
  // A sync from the frozen lock with the cpu extra and a managed Python of the manifest's version,
  // leaving pyopenjtalk to be installed from the wheel.
  const std::vector<std::string> sync = {"sync", "--frozen", "--extra", "cpu", "--managed-python", "--python",
                                         py.Version, "--no-install-package", "pyopenjtalk"};
  // Installs that one wheel into the project's venv offline, with no dependencies and no source
  // builds.
  const std::vector<std::string> pip = {"pip", "install", "--python", P + "/.venv/bin/python", "--no-deps",
                                        "--no-index", "--no-build", wheel};

  // Unexpected command lines fail clearly, before anything is made.
  for (const auto& bad : std::vector<std::vector<std::string>>{
           {"sync", "--extra", "cpu"}, {"add", "numpy"}, {"pip", "install", "numpy"}, pip}) {
    // The otherwise valid pip command is among these because no venv exists yet. Each must exit
    // with status 2 and print an "error: " line.
    auto r = run("/usr/bin/env", with(bad));
    EXPECT_EQ(r.Err.message(), "exit status 2") << bad[0] << ": " << r.Output;
    EXPECT_THAT(r.Output, HasSubstr("error: "));
  }

  auto r = run("/usr/bin/env", with(sync));
  ASSERT_FALSE(r.Err) << r.Output;
  std::error_code ec;
  // Resolving symlinks shows the venv's python lives in the managed install directory under D and
  // not on the host.
  const std::string python = fs::canonical(P + "/.venv/bin/python", ec).string();
  ASSERT_FALSE(ec);
  EXPECT_TRUE(python.starts_with(D + "/.python/")) << python;
  r = run(P + "/.venv/bin/python", {"--version"});
  EXPECT_THAT(r.Output, HasSubstr("Python " + py.Version));

  r = run("/usr/bin/env", with(pip));
  ASSERT_FALSE(r.Err) << r.Output;
  // The record lists the installed wheel's file name, one per line.
  EXPECT_EQ(testkit::TempDir::Read(P + "/.venv/installed-wheels.txt"),
            "pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl\n");

  const std::string dict = D + "/.dictionary";
  fs::create_directories(dict);
  ASSERT_FALSE(download::Extract(fileOf(dir(), py.JapaneseDictionary), dict,
                                 download::ExtractLimit(py.JapaneseDictionary.Bytes)));
  // The five files the dictionary archive must provide under unidic.
  for (const char* f : {"sys.dic", "matrix.bin", "char.bin", "unk.dic", "dicrc"}) {
    EXPECT_TRUE(fs::is_regular_file(dict + "/unidic/" + f)) << f;
  }
}

// The plan's status checks act on the real files, and a plan of every row
// yields a configuration that validates.
TEST_F(SampleRelease, PlansChecksAndConfiguresFromTheRelease) {
  const manifest::Manifest m = readManifest(dir());
  testkit::TempDir root;
  platform::Paths paths{root.path()};
  // The checker is rooted at the temporary root, so every status check looks only at files placed
  // there.
  plan::Checker checker{root.path(), nullptr};
  plan::Machine machine;
  // A fixed machine with 16 GiB of memory and 200 GiB of free disk, so the result does not depend
  // on the test host.
  machine.TotalMemoryBytes = int64_t{16} << 30;
  machine.FreeDiskBytes = int64_t{200} << 30;

  // Place the chat engine, the chat model and the tool as the installer would.
  const manifest::Dependency* llama = find(m, "llama");
  const manifest::Dependency* chat = find(m, "chat-base");
  const manifest::Dependency* tool = find(m, "audio-convert");
  ASSERT_TRUE(llama && chat && tool);
  // The engine is extracted and the model and tool are copied to the paths where the plan's checks
  // look for them.
  fs::create_directories(root / "engines/llama");
  ASSERT_FALSE(download::Extract(fileOf(dir(), *llama), root / "engines/llama", download::ExtractLimit(llama->Bytes)));
  fs::create_directories(root / "models/chat");
  fs::copy_file(fileOf(dir(), *chat), root / chat->Path);
  fs::create_directories(root / "tools");
  fs::copy_file(fileOf(dir(), *tool), root / tool->Path);

  plan::Plan p = plan::Build(core::Background(), paths, checker, machine, m);
  std::map<std::string, std::string> status;
  // A note is appended to the status, so an unexpected note shows up in a failed comparison.
  for (const auto& r : p.Rows) status[r.ID] = std::string(r.Status) + (r.Note.empty() ? "" : ": " + r.Note);
  EXPECT_EQ(status["llama"], "present");
  EXPECT_EQ(status["chat-base"], "present");
  EXPECT_EQ(status["audio-convert"], "present");
  EXPECT_EQ(status["whisper"], "missing");
  EXPECT_EQ(status["kokoro"], "missing");

  // Toggling every row that is not yet selected leaves all rows selected; Toggle returns an error
  // when a row cannot change.
  for (size_t i = 0; i < p.Rows.size(); ++i) {
    if (!p.Rows[i].Selected) {
      ASSERT_FALSE(p.Toggle(static_cast<int>(i)));
    }
  }
  // CanInstall returns a false error when the fully selected plan can be installed.
  EXPECT_FALSE(p.CanInstall()) << p.CanInstall().message();
  // Derives the configuration from the plan; the error field is false when the derivation
  // succeeds.
  plan::Derived d = p.Config("mirevant/Mirevant.app", root / "Applications/Velko.app", "http://127.0.0.1:1", false);
  ASSERT_FALSE(d.err) << d.err.message();
  EXPECT_EQ(d.cfg.Engines.at("llama").Port, 8080);
  EXPECT_EQ(d.cfg.Engines.at("whisper").Binary, "engines/whisper/bin/whisper-server");
  EXPECT_EQ(d.cfg.Engines.at("kokoro").Port, 8880);
  EXPECT_EQ(d.cfg.Models.Chat, chat->Path);
  // The context sizing read the model on disk.
  EXPECT_THAT(p.EngineArgs().Why, HasSubstr("manifest ceiling 32768"));
}

}  // namespace
}  // namespace velko
