// Download an archive, unpack it beside its destination and swap it in.
#include <cstdio>

#include "core/paths.h"
#include "download/archive.h"
#include "download/fetcher.h"
#include "download/internal.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tree.h"

namespace velko::download {

core::Error Fetcher::Archive(const core::Context& ctx, const std::string& id,
                             const std::string& url, const std::string& sha256, int64_t size,
                             const std::string& dest, const Report& report) const {
  const std::string verified = platform::Paths::Verified(PartPath(id));
  const std::string staging = platform::Paths::StagingOf(dest);

  // The verified archive is gone by the end: the digest memory need not
  // hear of it.
  Fetcher plain = *this;
  plain.Digests.clear();
  if (auto err = plain.File(ctx, id, url, sha256, size, verified, 0600, report)) return err;

  // Whatever happens next, the next attempt downloads again.
  platform::RemoveOnExit remover(verified);

  if (auto err = platform::RemoveAll(staging)) return err;
  if (auto err = platform::EnsurePrivateDir(staging)) return err;

  if (auto err = Extract(verified, staging, ExtractLimit(size))) {
    (void)platform::RemoveAll(staging);
    return withID(id, err);
  }
  // Extract left the new tree on disk; it takes the old one's place in one
  // step, and the directory is flushed after: the destination names the
  // complete old tree or the complete new one at every instant, a power
  // loss included.
  if (auto err = platform::ReplacePath(staging, dest)) {
    (void)platform::RemoveAll(staging);
    return err;
  }
  return {};
}

}  // namespace velko::download
