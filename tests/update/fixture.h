// An installed suite in a temporary root for the updater's tests: Mirevant
// and the launcher of one build with their records and velko.json, a loopback
// server for the next build's archives and a fake runner for the platform
// tools.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build_settings.h"
#include "config/store.h"
#include "core/sha256.h"
#include "net/client.h"
#include "platform/paths.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_runner.h"
#include "testkit/http_server.h"
#include "testkit/temp_dir.h"
#include "update/apply.h"
#include "update/records.h"
#include "update/updater.h"

namespace velko::update::testing {

namespace fs = std::filesystem;


inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A bundle's property list naming its executable.
inline std::string infoPlist(const std::string& name) {
  return "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>\n\t<string>" + name + "</string></dict></plist>\n";
}

// A whole installed bundle of one build at dir/<name>.app.
inline void writeBundle(testkit::TempDir& tmp, const std::string& dir, const std::string& name,
                        const std::string& version) {
  const std::string app = dir + "/" + name + ".app/Contents/";
  tmp.Write(app + "version", version);
  tmp.Write(app + "Info.plist", infoPlist(name));
  tmp.Write(app + "MacOS/" + name, "#!/bin/sh\n");
  fs::permissions(tmp / (app + "MacOS/" + name), fs::perms::owner_all);
}

// The bundle files of a build: its version text, and the signature marker
// with the given team ("" for none).
inline testkit::ZipBuilder bundleZip(const std::string& name, const std::string& version,
                                     const std::string& team = build::kTeamID) {
  testkit::ZipBuilder z;
  z.Dir(name + ".app/").Dir(name + ".app/Contents/").File(name + ".app/Contents/version", version);
  z.File(name + ".app/Contents/Info.plist", infoPlist(name)).File(name + ".app/Contents/MacOS/" + name, "#!/bin/sh\n", 0755);
  if (!team.empty()) z.File(name + ".app/Contents/_CodeSignature/team", team + "\n");
  return z;
}

// Downloads that record their identifiers in order and fetch for real.
class RecordingDownloads : public Downloads {
 public:
  explicit RecordingDownloads(download::Fetcher f) : real_(std::move(f)) {}
  core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                   const std::string& dest, uint32_t mode, const download::Report& report) override {
    note(id);
    return real_.File(ctx, id, art, dest, mode, report);
  }
  core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                      const std::string& dest, const download::Report& report) override {
    note(id);
    return real_.Archive(ctx, id, art, dest, report);
  }
  std::vector<std::string> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }

 private:
  void note(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.push_back(id);
  }
  FetcherDownloads real_;
  mutable std::mutex mu_;
  std::vector<std::string> ids_;
};

// Version 1.0.0 installed, version 2.0.0 published.
struct Suite {
  testkit::TempDir tmp;
  testkit::HttpServer srv;
  std::shared_ptr<testkit::FakeRunner> runner = std::make_shared<testkit::FakeRunner>();
  std::shared_ptr<RecordingDownloads> downloads;
  std::string root = tmp / "root";
  std::string launcher = tmp / "Applications/Velko.app";
  manifest::Manifest m;
  // What the platform tools say; changed by tests.
  std::string team = build::kTeamID;
  bool gatekeeper = true;
  std::string pgrep;
  // A bundle pgrep finds running, whatever pgrep says of the others.
  std::string runningBundle;
  // What a new updater build says to --version.
  std::string updaterSays = "velko-installer 9.9.9 (test)\n";

  Suite() {
    writeBundle(tmp, "root/mirevant", "Mirevant", "1.0.0");
    writeBundle(tmp, "Applications", "Velko", "1.0.0");
    EXPECT_FALSE(config::Store(root + "/velko.json").Save(config()));
    EXPECT_FALSE(WriteRecord(root, "https://old/Mirevant.zip", core::SHA256Hex("app 1"), 5, "1.0.0"));
    EXPECT_FALSE(WriteVelkoRecord(root, "https://old/Velko.zip", core::SHA256Hex("velko 1"), 7, "1.0.0"));

    m.Schema = 1;
    m.Version = "2.0.0";
    m.App = Publish("Mirevant.zip", bundleZip("Mirevant", "2.0.0"));
    m.Velko = Publish("Velko.zip", bundleZip("Velko", "2.0.0"));

    runner->Otherwise([this](const core::Context&, const testkit::FakeRunner::Call& c) {
      platform::RunResult r;
      if (c.Name == "spctl") {
        if (!gatekeeper) r = {c.Args.back() + ": rejected\n", core::Error("exit status 3")};
      } else if (c.Name == "codesign" && c.Args.front() == "-dv") {
        r.Output = "Executable=x\nIdentifier=com.velko\n" +
                   (team.empty() ? std::string() : "TeamIdentifier=" + team + "\n");
      } else if (c.Name == "codesign") {
        // --verify of a runtime executable
      } else if (c.Name.ends_with("/.updater.incoming")) {
        r.Output = updaterSays;
      } else if (c.Name == "pgrep" && !runningBundle.empty() && c.Args.back() == literalPattern(runningBundle)) {
        r.Output = "77\n";
      } else if (c.Name == "pgrep") {
        r.Output = pgrep;
        if (pgrep.empty()) r.Err = core::Error("exit status 1");
      } else {
        r.Err = core::Error("unexpected " + c.Line());
      }
      return r;
    });
  }

  config::Config config() const {
    config::Config c;
    c.Schema = 1;
    c.Root = root;
    c.Mirevant = {"mirevant/Mirevant.app", "1.0.0"};
    c.Velko = config::Velko{launcher, "1.0.0"};
    c.Engines["llama"] = config::Engine{"engines/llama/run", 8080, std::nullopt, std::nullopt};
    c.Models.Chat = "models/chat/base.gguf";
    c.Slots = "slots";
    c.Logs = "logs";
    c.Account.Offline = true;
    return c;
  }
  void Save(const config::Config& c) const { ASSERT_FALSE(config::Store(root + "/velko.json").Save(c)); }
  config::Config Load() const { return config::Store(root + "/velko.json").Load().cfg; }

  manifest::Artifact Serve(const std::string& name, const std::string& bytes) {
    srv.Serve("/" + name, bytes);
    return {srv.URL("/" + name), core::SHA256Hex(bytes), static_cast<int64_t>(bytes.size())};
  }
  manifest::Artifact Publish(const std::string& name, const testkit::ZipBuilder& zip) {
    EXPECT_FALSE(zip.WriteTo(tmp / name));
    return Serve(name, testkit::TempDir::Read(tmp / name));
  }

  Updater updater(int64_t runningPID = 0) {
    Updater u;
    u.Root = root;
    u.Fetcher.HTTP = std::make_shared<net::Client>();
    u.Fetcher.PartialDir = root + "/.partial";
    u.Runner = runner;
    u.Manifest = m;
    u.RunningPID = runningPID;
    downloads = std::make_shared<RecordingDownloads>(u.Fetcher);
    u.downloads = downloads;
    return u;
  }

  // The version file of the installed Mirevant and launcher.
  std::string appVersion() const { return testkit::TempDir::Read(root + "/mirevant/Mirevant.app/Contents/version"); }
  std::string launcherVersion() const { return testkit::TempDir::Read(launcher + "/Contents/version"); }
};

// The launcher's release also names a new updater; the old one is in place.
inline void withUpdater(Suite& s) {
  s.tmp.Write("root/velko/updater", "old updater");
  manifest::UpdaterBuild build;
  static_cast<manifest::Artifact&>(build) = s.Serve("updater", "new updater");
  build.Version = "9.9.9";
  s.m.Updater = build;
}

}  // namespace velko::update::testing
