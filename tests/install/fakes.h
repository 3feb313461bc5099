// Downloads for the installer tests: each call is recorded, reports its
// artifact as complete once, and builds its result from a recipe instead of
// the network.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/paths.h"
#include "update/downloads.h"

namespace velko::install::testing {

// Writes a file with its parents and mode.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0600) {
  std::filesystem::create_directories(core::path::Dir(path));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

class FakeDownloads : public update::Downloads {
 public:
  using Recipe = std::function<core::Error(const core::Context&, const std::string& dest)>;
  // What an archive of this identifier unpacks to (into an empty directory).
  std::map<std::string, Recipe> archives;
  // A download that fails, or does something else, instead of writing.
  std::map<std::string, Recipe> files;

  core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                   const std::string& dest, uint32_t mode, const download::Report& report) override {
    record("file " + id);
    if (auto it = files.find(id); it != files.end()) {
      if (auto err = it->second(ctx, dest)) return err;
    } else {
      WriteFile(dest, "content of " + id, static_cast<mode_t>(mode));
    }
    if (report) report({id, art.Bytes, art.Bytes});
    return {};
  }

  core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                      const std::string& dest, const download::Report& report) override {
    record("archive " + id);
    const std::string staging = dest + ".fake-staging";
    std::filesystem::remove_all(staging);
    std::filesystem::create_directories(staging);
    if (auto it = archives.find(id); it != archives.end()) {
      if (auto err = it->second(ctx, staging)) {
        std::filesystem::remove_all(staging);
        return err;
      }
    }
    std::filesystem::remove_all(dest);
    std::filesystem::rename(staging, dest);
    if (report) report({id, art.Bytes, art.Bytes});
    return {};
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::string line) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(line));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// An app archive holding name with a marker file.
inline FakeDownloads::Recipe Bundle(const std::string& name, const std::string& marker = "new") {
  return [=](const core::Context&, const std::string& dest) {
    WriteFile(dest + "/" + name + "/Contents/Info.plist", marker);
    return core::Error();
  };
}

}  // namespace velko::install::testing
