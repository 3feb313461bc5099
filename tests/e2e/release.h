// The built program against a real release: the sample release served by
// the development release server on a free loopback port, with the macOS
// stand-ins first on PATH.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "test_paths.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko::e2e {

inline const std::string kInstaller = std::string(VELKO_BUILD_DIR) + "/src/cli/velko-installer";
inline const std::string kReleaseServer = std::string(VELKO_BUILD_DIR) + "/tools/release-server";
inline const std::string kSampleRelease = std::string(VELKO_BUILD_DIR) + "/tools/sample-release";
inline const std::string kStandIns = std::string(VELKO_SOURCE_DIR) + "/tools/macos";

// The test accounts of tools/release-server/accounts.json.
inline const std::string kEmail = "ada@velko.example";
inline const std::string kPassword = "velko-test-password";

// A temporary world: a release directory served by the release server, an
// install root, an Applications folder and a bin folder put before the
// stand-ins on PATH (for tools a test replaces).
class World {
 public:
  explicit World(std::vector<std::string> serverArgs = {});

  // Publishes a version of the sample release.
  void Publish(const std::string& version);

  const std::string& URL() const { return url_; }
  std::string Root() const { return dir_ / "root"; }
  std::string Applications() const { return dir_ / "Applications"; }
  std::string Bin() const { return dir_ / "bin"; }
  const testkit::TempDir& Dir() const { return dir_; }
  // Everything the server has logged so far.
  std::string ServerLog() const;
  // PATH, VELKO_TEST, VELKO_APPLICATIONS_DIR, VELKO_OPEN_LOG.
  std::vector<std::string> Env() const;
  // Runs velko-installer with --root and --server of this world.
  testkit::ProcessResult Installer(std::vector<std::string> args, const std::string& input = "",
                                   std::vector<std::string> env = {}) const;
  // Puts a script named name into Bin().
  void Tool(const std::string& name, const std::string& script) const;
  // Writes the velko.json an offline install of version 1.0.0 of the sample
  // release leaves, with the launcher in Applications().
  void WriteInstalledConfig() const;

 private:
  testkit::TempDir dir_;
  std::unique_ptr<testkit::ChildProcess> server_;
  std::string url_;
};

// Why strace cannot trace a child here, or "" when it can.
std::string CannotTrace();

// True when text holds a password or a token of the test accounts, or a
// device token the server hands out.
bool HoldsSecret(const std::string& text);

}  // namespace velko::e2e
