// The two download calls an update and an install make. The fetcher serves
// them in the program; tests put their own in its place.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "download/fetcher.h"
#include "manifest/manifest.h"

namespace velko::update {

class Downloads {
 public:
  virtual ~Downloads() = default;
  virtual core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                           const std::string& dest, uint32_t mode, const download::Report& report) = 0;
  virtual core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                              const std::string& dest, const download::Report& report) = 0;
};

// Downloads through a fetcher.
class FetcherDownloads : public Downloads {
 public:
  explicit FetcherDownloads(download::Fetcher f) : f_(std::move(f)) {}
  core::Error File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                   const std::string& dest, uint32_t mode, const download::Report& report) override;
  core::Error Archive(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                      const std::string& dest, const download::Report& report) override;

 private:
  download::Fetcher f_;
};

}  // namespace velko::update
