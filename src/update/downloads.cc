/*
 * Adapts Downloads to download::Fetcher: each call unpacks the artifact's URL, SHA-256 and size
 * and passes them, with the caller's id, destination and report, to the fetcher's call of the same
 * name.
 */
#include "update/downloads.h"

namespace velko::update {

core::Error FetcherDownloads::File(const core::Context& ctx, const std::string& id, const manifest::Artifact& art,
                                   const std::string& dest, uint32_t mode, const download::Report& report) {
  return f_.File(ctx, id, art.URL, art.SHA256, art.Bytes, dest, mode, report);
}

core::Error FetcherDownloads::Archive(const core::Context& ctx, const std::string& id,
                                      const manifest::Artifact& art, const std::string& dest,
                                      const download::Report& report) {
  return f_.Archive(ctx, id, art.URL, art.SHA256, art.Bytes, dest, report);
}

}  // namespace velko::update
