/*
 * Tests the console commands check, readAnswer and uninstall against FakeServices, which hands
 * back a prepared plan or removal list and counts how often Uninstall runs. check gets plans built
 * from one fixed manifest on machines with more or less memory, or a failed plan, and its stdout,
 * stderr and status are compared whole. uninstall reads its answers from a string stream, or from
 * a pipe through CancellableInput whose context another thread cancels. Together they show that
 * only a confirming answer or the yes flag reaches Uninstall, and that text from outside never
 * reaches the terminal raw.
 */
#include "cli/commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "cli/signals.h"

#include "manifest/manifest.h"
#include "plan/plan.h"
#include "testkit/temp_dir.h"

namespace velko::cli {
namespace {

// 64 hex characters, the length of a SHA-256 digest, shared by all three artifacts in the manifest
// below.
const std::string kSHA(64, 'a');

// One required engine and memory.minimum_gb 16, so with disk fixed at 100 GiB by planWithMemory,
// 32 GiB of memory is admitted and 8 GiB is refused.
const std::string kManifest = R"({"schema": 1, "product": "mirevant", "version": "1.4.0",
  "app": {"url": "https://dl.example/Mirevant.zip", "sha256": ")" + kSHA + R"(", "bytes": 1000},
  "velko": {"url": "https://dl.example/Velko.zip", "sha256": ")" + kSHA + R"(", "bytes": 500},
  "dependencies": [
    {"id": "llama", "kind": "engine", "required": true, "version": "b1", "port": 8080,
     "url": "https://dl.example/llama.tar.gz", "sha256": ")" + kSHA + R"(", "bytes": 2000,
     "path": "engines/llama/", "check": {"type": "file_exists"}, "without": "No chat."}],
  "memory": {"minimum_gb": 16, "engine_args": {"ctx_size": 8192, "parallel": 1, "cache_ram": 0}}})";

// Services that answer the plan and removals the test prepared, and count
// removals.
struct FakeServices : app::NopServices {
  // Starts as a failure, so a test that forgets to set it gets an error rather than an empty plan.
  core::Result<plan::Plan> plan = core::Fail(core::Error("unset"));
  std::vector<install::Removal> removals;
  install::UninstallResult uninstallResult;
  int uninstalls = 0;
  // Holds the all flag of the latest Removals or Uninstall call, so a test can tell which flag the
  // command passed on.
  bool lastAll = false;

  core::Result<plan::Plan> BuildPlan(const core::Context&) override { return plan; }
  std::vector<install::Removal> Removals(bool all) override {
    lastAll = all;
    return removals;
  }
  install::UninstallResult Uninstall(const core::Context&, bool all) override {
    uninstalls++;
    lastAll = all;
    return uninstallResult;
  }
};

// Parses kManifest and builds the plan for a machine with the given memory and 100 << 30 bytes
// (100 GiB) of free disk, rooted at root; a parse failure is reported, but the build still runs.
plan::Plan planWithMemory(const std::string& root, int64_t memory) {
  manifest::Parsed parsed = manifest::Parse(kManifest);
  EXPECT_FALSE(parsed.err) << parsed.err.message();
  plan::Machine machine;
  machine.TotalMemoryBytes = memory;
  machine.FreeDiskBytes = int64_t{100} << 30;
  return plan::Build(core::Background(), platform::Paths{root}, plan::Checker{root, nullptr}, machine,
                     parsed.manifest);
}

TEST(CheckCommand, PrintsTheSummaryAndExitsByAdmission) {
  testkit::TempDir root;
  FakeServices fits;
  fits.plan = planWithMemory(root.path(), int64_t{32} << 30);
  std::ostringstream out, err;
  // Status 0 and stdout equal to Summary byte for byte: on success check adds nothing of its own
  // and writes nothing to stderr.
  EXPECT_EQ(check(fits, core::Background(), out, err), 0);
  EXPECT_EQ(out.str(), plan::Summary(*fits.plan));
  EXPECT_TRUE(out.str().ends_with("Ready to install.\n"));
  EXPECT_EQ(err.str(), "");

  FakeServices small;
  // 8 << 30 bytes is 8 GiB, below the 16 GiB minimum; the status is 1, yet the summary with its
  // reason still goes to stdout, not stderr.
  small.plan = planWithMemory(root.path(), int64_t{8} << 30);
  std::ostringstream out2, err2;
  EXPECT_EQ(check(small, core::Background(), out2, err2), 1);
  EXPECT_EQ(out2.str(), plan::Summary(*small.plan));
  EXPECT_NE(out2.str().find("\nCannot install: "), std::string::npos);
  EXPECT_EQ(err2.str(), "");

  FakeServices broken;
  // A plan that could not be built prints nothing on stdout and only the error, behind the
  // program's prefix, on stderr.
  broken.plan = core::Fail(core::Error("manifest: missing version"));
  std::ostringstream out3, err3;
  EXPECT_EQ(check(broken, core::Background(), out3, err3), 1);
  EXPECT_EQ(out3.str(), "");
  EXPECT_EQ(err3.str(), "Velko installer: manifest: missing version\n");
}

TEST(CheckCommand, TextsFromTheManifestNeverReachTheTerminalRaw) {
  testkit::TempDir root;
  FakeServices hostile;
  hostile.plan = planWithMemory(root.path(), int64_t{8} << 30);
  // Control bytes are planted in a manifest field and a row id after the plan is built, so only
  // the printing can neutralise them.
  hostile.plan->Manifest.Version = "2.0\x1B]0;owned\x07";
  hostile.plan->Rows[0].ID = "llama\x1B[2J";
  std::ostringstream out, err;
  EXPECT_EQ(check(hostile, core::Background(), out, err), 1);
  EXPECT_EQ(out.str().find('\x1B'), std::string::npos) << out.str();
  EXPECT_EQ(out.str().find('\x07'), std::string::npos);
  // Each escape and bell byte becomes the same three-byte replacement while the printable rest
  // stays, so the text remains readable.
  EXPECT_NE(out.str().find("Mirevant 2.0\xEF\xBF\xBD]0;owned\xEF\xBF\xBD into "), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("llama\xEF\xBF\xBD[2J"), std::string::npos) << out.str();

  FakeServices broken;
  broken.plan = core::Fail(core::Error("manifest: bad \x1B[31mred"));
  std::ostringstream out2, err2;
  EXPECT_EQ(check(broken, core::Background(), out2, err2), 1);
  // The error message on stderr gets the same treatment.
  EXPECT_EQ(err2.str(), "Velko installer: manifest: bad \xEF\xBF\xBD[31mred\n");
}

TEST(ReadAnswer, FirstWordOfOneLine) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The first whitespace-delimited word of the first line only: leading spaces are skipped, the
  // rest of the line and later lines are ignored, and an empty line, empty input or a missing
  // final newline all work.
  const Case cases[] = {
      {"y\n", "y"}, {"  Y  \nmore\n", "Y"}, {"yes please\n", "yes"}, {"\n", ""}, {"", ""}, {"n", "n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(readAnswer(in), c.want) << c.input;
  }
  // A stream that cannot be read at all answers at once.
  std::istringstream bad("y\n");
  // With badbit set the stream fails before reading, so readAnswer must return empty at once
  // rather than wait.
  bad.setstate(std::ios::badbit);
  EXPECT_EQ(readAnswer(bad), "");
}

struct Uninstalled {
  int status;
  std::string out, err;
};

// Runs uninstall under root /root with the given flags and a string stream as stdin; the default
// empty input means end of input at the prompt.
Uninstalled runUninstall(FakeServices& s, bool all, bool yes, bool dry, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  int status = uninstall(s, core::Background(), "/root", all, yes, dry, in, out, err);
  return {status, out.str(), err.str()};
}

// "  remove  %-22s %9s  %s": label padded to 22, size to 9.
const std::string kListing =
    "  remove  Mirevant                 1.5 MiB  /root/mirevant\n"
    "  remove  velko.json                 512 B  /root/velko.json\n"
    "  remove  saved prompt prefixes   16.0 GiB  /root/slots\n";

TEST(UninstallCommand, ListsAsksAndRemoves) {
  FakeServices s;
  // Sizes 1536 * 1024 = 1.5 MiB, 512 B and 16 << 30 = 16.0 GiB; together 17181442560 bytes, which
  // still rounds to 16.0 GiB in the total line.
  s.removals = {{"Mirevant", "/root/mirevant", 1536 * 1024},
                {"velko.json", "/root/velko.json", 512},
                {"saved prompt prefixes", "/root/slots", int64_t{16} << 30}};
  // The freed amount comes from the result, not the listing: 1234567 / 1048576 is about 1.18,
  // printed as 1.2 MiB.
  s.uninstallResult.bytes = 1234567;
  const std::string total = "16.0 GiB to free";

  // A dry run lists and stops.
  auto got = runUninstall(s, true, false, true);
  // Even a dry run asks Removals with all=true, so the listing matches what -uninstall-all would
  // remove.
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kListing + total + " (dry run: nothing removed)\n");
  EXPECT_TRUE(s.lastAll);
  EXPECT_EQ(s.uninstalls, 0);

  // Only "y" and "Y" confirm; anything else keeps, end of input included.
  for (const std::string answer : {"n\n", "\n", "yes\n", "", "no y\n"}) {
    // "yes" is refused too, since the first word must be y or Y exactly, and "no y" shows that a
    // later word never counts.
    got = runUninstall(s, false, false, false, answer);
    EXPECT_EQ(got.status, 0) << answer;
    // The prompt ends without a newline, so the outcome follows it on the same line.
    EXPECT_EQ(got.out, kListing + total + "\nRemove? [y/N] Kept.\n") << answer;
  }
  EXPECT_EQ(s.uninstalls, 0);
  EXPECT_FALSE(s.lastAll);

  got = runUninstall(s, false, false, false, "Y\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, kListing + total + "\nRemove? [y/N] Removed. 1.2 MiB freed.\n");
  EXPECT_EQ(s.uninstalls, 1);

  // With yes there is no prompt.
  got = runUninstall(s, true, true, false);
  EXPECT_EQ(got.out, kListing + total + "\nRemoved. 1.2 MiB freed.\n");
  EXPECT_EQ(s.uninstalls, 2);
  EXPECT_TRUE(s.lastAll);

  // The removal fails after freeing 100 bytes: no Removed line is printed, the status is 1 and
  // only the error reaches stderr.
  s.uninstallResult = {100, core::Error("could not remove /root/slots: permission denied")};
  got = runUninstall(s, false, true, false);
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, kListing + total + "\n");
  EXPECT_EQ(got.err, "Velko installer: could not remove /root/slots: permission denied\n");
}

TEST(UninstallCommand, InterruptedWhileAskingRemovesNothing) {
  FakeServices s;
  s.removals = {{"Mirevant", "/root/mirevant", 1024}};
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // a terminal that never answers
  // The cancel function runs on its own thread, so the cancellation may come before the read
  // starts or while it blocks.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  // A stream buffer reading the pipe's read end; nothing is ever written, so only the context can
  // end the read.
  CancellableInput input(fds[0], ctx);
  std::istream in(&input);
  std::ostringstream out, err;
  // The signal arrives while the question waits (or just before it).
  std::thread signal(cancel);
  EXPECT_EQ(uninstall(s, ctx, "/root", false, false, false, in, out, err), 1);
  signal.join();
  // A newline closes the unanswered prompt line before the error is printed; 1024 bytes prints as
  // 1.0 KiB.
  EXPECT_EQ(out.str(), "  remove  Mirevant                 1.0 KiB  /root/mirevant\n1.0 KiB to free\nRemove? [y/N] \n");
  // The cancellation ends the read and its error goes to stderr with status 1; Uninstall is never
  // called.
  EXPECT_EQ(err.str(), "Velko installer: context canceled\n");
  EXPECT_EQ(s.uninstalls, 0);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(UninstallCommand, CancellableInputReadsLikeTheDescriptor) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // 14 bytes: "Y please\n" is 9 and "next\n" is 5. The write end is closed next, so the third read
  // sees end of input.
  ASSERT_EQ(::write(fds[1], "Y please\nnext\n", 14), 14);
  ::close(fds[1]);
  auto [ctx, cancel] = core::WithCancel(core::Background());
  CancellableInput input(fds[0], ctx);
  std::istream in(&input);
  // Each call consumes a whole line, so the second call starts at "next", not at "please".
  EXPECT_EQ(readAnswer(in), "Y");
  EXPECT_EQ(readAnswer(in), "next");
  EXPECT_EQ(readAnswer(in), "") << "end of input";
  ::close(fds[0]);
}

TEST(UninstallCommand, NothingInstalled) {
  FakeServices s;
  // With no removals there is nothing to list or ask, so the waiting "y" does not lead to
  // Uninstall and the status is 0.
  auto got = runUninstall(s, false, false, false, "y\n");
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "Nothing of Mirevant's is installed under /root\n");
  EXPECT_EQ(s.uninstalls, 0);
}

}  // namespace
}  // namespace velko::cli
