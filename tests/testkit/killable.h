// Work killed from outside at a chosen point: a child process runs the work
// and stops at every rendezvous it reaches; the test lets it go on, or kills
// it with SIGKILL at the chosen one.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "update/downloads.h"

namespace velko::testkit {

// Runs body in a forked child. Every call of the sync it is given is a
// rendezvous; the kill-th one kills the child (0: never, and then the child
// must exit with status 0, which is checked). Returns the number of
// rendezvous reached. The child ends with body's return value.
int RunKillable(int kill, const std::function<int(const std::function<void()>& sync)>& body);

// Downloads that stop at a rendezvous before and after every call and at
// every progress report, and otherwise fetch for real.
class SyncedDownloads : public update::Downloads {
 public:
  SyncedDownloads(download::Fetcher f, std::function<void()> sync) : inner_(std::move(f)), sync_(std::move(sync)) {}
  core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                   const std::string& dest, uint32_t mode, const download::Report& report) override {
    sync_();
    auto err = inner_.File(ctx, id, art, dest, mode, wrap(report));
    sync_();
    return err;
  }
  core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                      const std::string& dest, const download::Report& report) override {
    sync_();
    auto err = inner_.Archive(ctx, id, art, dest, wrap(report));
    sync_();
    return err;
  }

 private:
  download::Report wrap(const download::Report& report) {
    return [this, report](const download::Progress& p) {
      sync_();
      if (report) report(p);
    };
  }
  update::FetcherDownloads inner_;
  std::function<void()> sync_;
};

}  // namespace velko::testkit
