/*
 * Tests the planning step against real temporary directories and fake command runners.
 * Checker.Status is run over a case table for each check type, then through a fake runner to see
 * the exact command line. Build is run around environment changes to see row selection, locking,
 * bundle detection and interrupted-update journals. Plan.Toggle is tried on locked and free rows,
 * and ProbeMachine is fed canned sysctl and lsof output. Each test that calls Build sets the
 * applications-directory variable first and unsets it after, so Build looks in a test directory
 * rather than the host's.
 */
#include "plan/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "core/sha256.h"
#include "fixtures.h"
#include "plan/machine.h"
#include "probes/detector.h"
#include "probes/port_owner.h"
#include "testkit/fake_runner.h"
#include "testkit/temp_dir.h"

namespace velko::plan {
namespace {

using namespace fixtures;
using testkit::TempDir;

// Writes a shell script under the temp root and returns its full path. Passing 0644 leaves it
// without execute bits, which the binary_version check reports as not executable instead of
// running it.
std::string script(const TempDir& dir, const std::string& rel, const std::string& body, mode_t mode = 0755) {
  std::string p = dir.Write(rel, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), mode);
  return p;
}

TEST(Checker, StatusOfEachCheck) {
  TempDir root;
  std::filesystem::create_directories(root / "engines/empty");
  root.Write("engines/hidden/.keep", "");
  root.Write("models/zero.bin", "");
  std::string model = root.Write("models/chat.gguf", "weights");
  std::string digest = core::FileSHA256(model).value();
  std::string upper = digest;
  // Upper-cases the hex digest so that a case below can show the sha check compares digests
  // without regard to letter case.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::filesystem::create_directories(root / "models/dir.gguf");
  // Prints the wanted version yet exits 1; the case table expects present, so the check judges the
  // output, not the exit status.
  script(root, "engines/llama/run", "echo 'llama version b4500'; exit 1");
  script(root, "engines/quiet/run", "exit 1");
  // Lives under bin/server and is reached only through the Binary field set in its case.
  script(root, "engines/old/bin/server", "echo 'llama version b3000'");
  script(root, "engines/plain/run", "echo should not run", 0644);

  struct Case {
    const char* name;
    std::string type;
    std::string path;
    std::string sha = "";
    std::string contains = "";
    std::string binary = "";
    Status want;
    std::string note;
  };
  // With Binary empty, the checked executable is run under the row's directory, as the llama,
  // quiet and plain cases show. A path that leaves the root gives missing plus a note rather than
  // an error. A sha check on a directory or an absent file gives missing, not wrong version.
  const Case cases[] = {
      {"empty directory", "file_exists", "engines/empty/", "", "", "", StatusMissing, "the directory is empty"},
      {"hidden file counts", "file_exists", "engines/hidden/", "", "", "", StatusPresent, ""},
      {"zero-byte file", "file_exists", "models/zero.bin", "", "", "", StatusPresent, ""},
      {"nothing there", "file_exists", "models/absent.bin", "", "", "", StatusMissing, ""},
      {"escapes the root", "file_exists", "../outside", "", "", "", StatusMissing,
       "platform: artifact path escapes the root: ../outside"},
      {"digest matches", "file_sha256", "models/chat.gguf", digest, "", "", StatusPresent, ""},
      {"upper-case digest matches", "file_sha256", "models/chat.gguf", upper, "", "", StatusPresent, ""},
      {"digest differs", "file_sha256", "models/chat.gguf", std::string(64, '0'), "", "", StatusWrongVersion,
       "the file on disk does not match the manifest checksum"},
      {"digest of a directory", "file_sha256", "models/dir.gguf", digest, "", "", StatusMissing, ""},
      {"digest of nothing", "file_sha256", "models/absent.gguf", digest, "", "", StatusMissing, ""},
      {"prints version, exits 1", "binary_version", "engines/llama/", "", "b4500", "", StatusPresent, ""},
      {"exits 1 silently", "binary_version", "engines/quiet/", "", "b4500", "", StatusWrongVersion,
       "it did not run"},
      {"reports another version", "binary_version", "engines/old/", "", "b4500", "bin/server", StatusWrongVersion,
       "it does not report b4500"},
      {"not executable", "binary_version", "engines/plain/", "", "should", "", StatusWrongVersion,
       "the file is not executable"},
      {"no executable", "binary_version", "engines/empty/", "", "x", "", StatusMissing, ""},
      {"executable escapes", "binary_version", "engines/", "", "x", "../../bin/sh", StatusMissing,
       "platform: artifact path escapes the root: engines/../../bin/sh"},
      {"unknown type", "file_size", "models/chat.gguf", "", "", "", StatusMissing, "unknown check type file_size"},
  };
  // No runner is passed, yet the cases that expect a reported version pass, so the scripts written
  // above are really executed.
  Checker checker{root.path(), nullptr};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Dep("x", "engine", c.path, 1, true);
    d.Check.Type = c.type;
    // Every case gets --version; only binary_version uses it, and Contains is the substring its
    // output must hold.
    d.Check.Args = {"--version"};
    d.Check.Contains = c.contains;
    d.SHA256 = c.sha;
    d.Binary = c.binary;
    // Each result pairs a Status with a Note, and most cases want an empty note.
    auto got = checker.Status(core::Background(), d);
    EXPECT_EQ(got.Status, c.want);
    EXPECT_EQ(got.Note, c.note);
  }
}

TEST(Checker, RunsTheExecutableWithTheCheckArguments) {
  TempDir root;
  std::string exe = script(root, "engines/llama/bin/server", "exit 0");
  std::string plain = script(root, "engines/plain/run", "exit 0", 0644);
  auto runner = std::make_shared<testkit::FakeRunner>();
  // The fake runner matches on the whole command line, the executable path joined to each check
  // argument by single spaces, and returns the canned output.
  runner->On(exe + " --version --verbose", "server b4500\n");
  Checker checker{root.path(), runner};

  auto d = Dep("llama", "engine", "engines/llama/", 1, true);
  d.Binary = "bin/server";
  d.Check = {"binary_version", {"--version", "--verbose"}, "b4500"};
  EXPECT_EQ(checker.Status(core::Background(), d).Status, StatusPresent);

  d.Path = "engines/plain/";
  d.Binary = "";
  // The 0644 script is judged wrong version without the runner being called, so the recorded lines
  // hold only the first call.
  EXPECT_EQ(checker.Status(core::Background(), d).Status, StatusWrongVersion);
  // A file without execute bits is never run.
  EXPECT_THAT(runner->Lines(), ::testing::ElementsAre(exe + " --version --verbose"));
}

TEST(Build, SelectsLocksAndFindsTheApps) {
  TempDir root;
  TempDir apps;
  root.Write("models/have.gguf", "x");
  root.Write("engines/tts/run", "x");
  std::filesystem::create_directories(root / "mirevant/Mirevant.app/Contents");
  std::filesystem::create_directories(root / "velko");  // empty: no launcher

  auto m = BaseManifest();
  // Row order follows manifest order. Optional non-chat rows are selected whatever their status;
  // optional chat rows, .gguf paths in any letter case, are selected only when present; required
  // rows are selected and locked.
  m.Dependencies = {
      Dep("llama", "engine", "engines/llama/", 1, true),         // required, missing
      Dep("tts", "engine", "engines/tts/run", 1, false),         // optional non-chat, present
      Dep("whisper", "model", "models/whisper.bin", 1, false),   // optional non-chat, missing
      Dep("chat-have", "model", "models/have.gguf", 1, false),   // optional chat, present
      Dep("chat-want", "model", "models/want.GGUF", 1, false),   // optional chat, missing
      Dep("chat-base", "model", "models/base.gguf", 1, true),    // required chat, missing
  };
  ::setenv("VELKO_APPLICATIONS_DIR", apps.path().c_str(), 1);
  // Built once before the launcher exists and once after, so only the applications directory
  // differs between the two plans; the empty launcher directory under root does not count.
  auto p = Build(core::Background(), platform::Paths{root.path()}, Checker{root.path(), nullptr}, Machine{}, m);
  apps.Write("Velko.app/Contents/MacOS/Velko", "launcher");
  auto withLauncher =
      Build(core::Background(), platform::Paths{root.path()}, Checker{root.path(), nullptr}, Machine{}, m);
  ::unsetenv("VELKO_APPLICATIONS_DIR");

  struct Want {
    Status status;
    bool selected, locked;
  };
  // One entry per manifest dependency, in manifest order: status, selected, locked.
  const Want want[] = {
      {StatusMissing, true, true},  {StatusPresent, true, false}, {StatusMissing, true, false},
      {StatusPresent, true, false}, {StatusMissing, false, false}, {StatusMissing, true, true},
  };
  ASSERT_EQ(p.Rows.size(), 6u);
  for (size_t i = 0; i < p.Rows.size(); i++) {
    SCOPED_TRACE(p.Rows[i].ID);
    EXPECT_EQ(p.Rows[i].Status, want[i].status);
    EXPECT_EQ(p.Rows[i].Selected, want[i].selected);
    EXPECT_EQ(p.Rows[i].Locked, want[i].locked);
  }
  EXPECT_TRUE(p.AppPresent);
  EXPECT_FALSE(p.VelkoPresent);
  EXPECT_TRUE(withLauncher.VelkoPresent);
  EXPECT_EQ(p.Paths.Root, root.path());
  // The plan keeps a copy of the manifest it was built from.
  EXPECT_EQ(p.Manifest, m);
}

TEST(Build, BundleTestWantsARealDirectoryNamedLikeAnApp) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;
    bool want;
  };
  // App detection wants a real directory directly under the app folder whose name ends in .app,
  // even a bare .app; a plain file, a symlink to a bundle and a bundle one level deeper all fail.
  const Case cases[] = {
      {"nothing", [](const TempDir&) {}, false},
      {"bundle", [](const TempDir& r) { std::filesystem::create_directories(r / "mirevant/Mirevant.app"); }, true},
      {"bare .app", [](const TempDir& r) { std::filesystem::create_directories(r / "mirevant/.app"); }, true},
      {"file named .app", [](const TempDir& r) { r.Write("mirevant/Mirevant.app", "x"); }, false},
      {"link to a bundle",
       [](const TempDir& r) {
         std::filesystem::create_directories(r / "elsewhere/Mirevant.app");
         std::filesystem::create_directories(r / "mirevant");
         std::filesystem::create_directory_symlink(r / "elsewhere/Mirevant.app", r / "mirevant/Mirevant.app");
       },
       false},
      {"nested too deep",
       [](const TempDir& r) { std::filesystem::create_directories(r / "mirevant/x/Mirevant.app"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    c.make(root);
    ::setenv("VELKO_APPLICATIONS_DIR", (root / "no-apps").c_str(), 1);
    auto p = Build(core::Background(), platform::Paths{root.path()}, Checker{root.path(), nullptr}, Machine{},
                   BaseManifest());
    ::unsetenv("VELKO_APPLICATIONS_DIR");
    EXPECT_EQ(p.AppPresent, c.want);
  }
}

// The check takes no lock and recovers nothing: an interrupted update's
// journal, whichever item it is about, is told as waiting.
TEST(Build, TellsOfAnInterruptedUpdate) {
  TempDir root;
  const platform::Paths paths{root.path()};
  ::setenv("VELKO_APPLICATIONS_DIR", (root / "no-apps").c_str(), 1);
  const auto build = [&] {
    return Build(core::Background(), paths, Checker{root.path(), nullptr}, Machine{}, BaseManifest());
  };
  const std::string line = "An interrupted update is finished by the next update or install.\n";
  EXPECT_FALSE(build().Interrupted);
  EXPECT_EQ(Summary(build()).find(line), std::string::npos);
  // Each journal is written alone and removed afterwards, so each pass shows that any single
  // journal sets Interrupted and adds the line to Summary.
  for (const std::string& journal : {paths.AppJournal(), paths.LauncherJournal(), paths.UpdaterJournal()}) {
    SCOPED_TRACE(journal);
    // Write takes a path relative to the temp root, so the journal's absolute path is made
    // relative first.
    root.Write(std::filesystem::relative(journal, root.path()).string(), "update\n");
    EXPECT_TRUE(build().Interrupted);
    EXPECT_NE(Summary(build()).find(line), std::string::npos);
    std::filesystem::remove(journal);
  }
  ::unsetenv("VELKO_APPLICATIONS_DIR");
}

TEST(Toggle, RefusesRequiredRowsAndFlipsOthers) {
  Plan p;
  auto required = Dep("chat", "model", "models/chat.gguf", 1, true);
  required.Without = "MIREVANT CANNOT ANSWER YOU.";
  p.Rows = {MakeRow(required, StatusMissing, true), MakeRow(Dep("tts", "engine", "engines/tts/", 1, false),
                                                            StatusMissing, true)};

  // A locked row refuses and stays selected; the message lower-cases the Without text and drops
  // its trailing period.
  EXPECT_EQ(p.Toggle(0).message(), "chat is required: without it, mirevant cannot answer you");
  EXPECT_TRUE(p.Rows[0].Selected);
  // Indices past the end and negative indices are rejected with the same error.
  EXPECT_EQ(p.Toggle(2).message(), "plan: no such row");
  EXPECT_EQ(p.Toggle(-1).message(), "plan: no such row");

  // A free row flips on each call, and Toggle returns no error.
  EXPECT_FALSE(p.Toggle(1));
  EXPECT_FALSE(p.Rows[1].Selected);
  EXPECT_FALSE(p.Toggle(1));
  EXPECT_TRUE(p.Rows[1].Selected);

  p.Rows[0].Without = "Ünïcode Stays Whole";
  // Lower-casing covers the multi-byte letters as well, not only ASCII.
  EXPECT_EQ(p.Toggle(0).message(), "chat is required: without it, ünïcode stays whole");
}

TEST(ProbeMachine, MeasuresMemoryDiskAndTakenPorts) {
  TempDir root;
  auto runner = std::make_shared<testkit::FakeRunner>();
  // 17179869184 bytes is 16 GiB. Port 8080 has listener pid 4242; lsof on 50021 exits 1, meaning
  // no listener, so that port is left out of PortsInUse.
  runner->On("sysctl -n hw.memsize", "17179869184\n")
      .On("sysctl -n machdep.cpu.brand_string", "Apple M2\n")
      .On("lsof -nP -iTCP:8080 -sTCP:LISTEN -t", "4242\n")
      .On("lsof -nP -iTCP:50021 -sTCP:LISTEN -t", "", core::Error("exit status 1"));
  probes::AppleDetector detector(runner);
  probes::DarwinInspector inspector(runner);

  auto m = ProbeMachine(core::Background(), detector, inspector, platform::Paths{root.path()});
  ASSERT_TRUE(m.has_value()) << m.error().message();
  EXPECT_EQ(m->TotalMemoryBytes, 17179869184);
  EXPECT_EQ(m->Name, "Apple M2");
  EXPECT_GT(m->FreeDiskBytes, 0);
  // Nothing in these canned answers fills Backend, so it stays empty.
  EXPECT_EQ(m->Backend, "");
  EXPECT_EQ(m->PortsInUse, (std::map<int, int>{{8080, 4242}}));

  auto failing = std::make_shared<testkit::FakeRunner>();
  // Empty output for the memory size makes the whole probe fail with an error rather than report a
  // zero total.
  failing->On("sysctl -n hw.memsize", "");
  probes::AppleDetector broken(failing);
  auto bad = ProbeMachine(core::Background(), broken, inspector, platform::Paths{root.path()});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "gpu: could not read hw.memsize");
}

}  // namespace
}  // namespace velko::plan
