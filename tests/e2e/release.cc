/*
 * Sets up the temporary world the end-to-end tests run the installer in. The constructor starts
 * the release server on a release folder, takes its URL and publishes sample version 1.0.0 there.
 * Installer then runs the built installer against that URL and root with Env's variables. Tool and
 * WriteInstalledConfig shape bin and the root beforehand.
 */
#include "release.h"

#include "config/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace velko::e2e {

// The three folders exist before the server starts, since the server serves release and Env names
// bin and Applications.
World::World(std::vector<std::string> serverArgs) {
  ::mkdir((dir_ / "release").c_str(), 0700);
  ::mkdir(Bin().c_str(), 0700);
  ::mkdir(Applications().c_str(), 0700);
  std::vector<std::string> argv = {kReleaseServer, "--dir", dir_ / "release"};
  argv.insert(argv.end(), serverArgs.begin(), serverArgs.end());
  server_ = std::make_unique<testkit::ChildProcess>(argv, std::vector<std::string>{}, dir_ / "server.log");
  // The server's first output line is its URL, and Publish below needs it as the base URL.
  url_ = server_->ReadLine();
  EXPECT_TRUE(url_.starts_with("http://127.0.0.1:")) << "release server: " << url_ << "\n" << ServerLog();
  Publish("1.0.0");
}

void World::Publish(const std::string& version) {
  // Publishing with url_ as the base makes the manifest's artifact URLs point at this server.
  auto made = testkit::RunProcess({kSampleRelease, "--out", dir_ / "release", "--base-url", url_, "--version", version});
  ASSERT_EQ(made.status, 0) << made.err;
}

void World::WriteInstalledConfig() const {
  config::Config c;
  c.Schema = 1;
  c.Root = Root();
  c.Mirevant = {"mirevant/Mirevant.app", "1.0.0"};
  c.Velko = config::Velko{Applications() + "/Velko.app", "1.0.0"};
  c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt};
  c.Models.Chat = "models/chat/velko-chat-base.gguf";
  c.Slots = "slots";
  c.Logs = "logs";
  c.Account.Offline = true;
  auto saved = config::Store(Root() + "/velko.json").Save(c);
  EXPECT_FALSE(saved) << saved.message();
}

std::string World::ServerLog() const {
  struct stat st {};
  if (::stat((dir_ / "server.log").c_str(), &st) != 0) return "";
  return testkit::TempDir::Read(dir_ / "server.log");
}

std::vector<std::string> World::Env() const {
  const char* path = std::getenv("PATH");
  // bin precedes kStandIns, so a script from Tool shadows one of the same name; an unset PATH
  // falls back to /usr/bin:/bin.
  return {"PATH=" + Bin() + ":" + kStandIns + ":" + (path ? path : "/usr/bin:/bin"), "VELKO_TEST=1",
          "VELKO_APPLICATIONS_DIR=" + Applications(), "VELKO_OPEN_LOG=" + (dir_ / "open.log")};
}

testkit::ProcessResult World::Installer(std::vector<std::string> args, const std::string& input,
                                        std::vector<std::string> env) const {
  std::vector<std::string> argv = {kInstaller, "--root", Root(), "--server", url_};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all = Env();
  all.insert(all.end(), env.begin(), env.end());
  return testkit::RunProcess(argv, all, input);
}

void World::Tool(const std::string& name, const std::string& script) const {
  std::string path = dir_.Write("bin/" + name, script);
  ::chmod(path.c_str(), 0700);
}

std::string CannotTrace() {
  if (::access("/usr/bin/strace", X_OK) != 0) return "strace is not installed";
  // Tracing true checks that ptrace is permitted here, not just that strace exists.
  auto r = testkit::RunProcess({"strace", "-f", "-qq", "-o", "/dev/null", "true"});
  if (r.status != 0) return "strace cannot trace here (ptrace not permitted?): " + r.err;
  return "";
}

bool HoldsSecret(const std::string& text) {
  // Any occurrence of kPassword or of the vdt_ prefix counts, wherever it appears in text.
  for (const std::string& secret : {kPassword, std::string("vdt_")}) {
    if (text.find(secret) != std::string::npos) return true;
  }
  return false;
}

}  // namespace velko::e2e
