// Download an archive, unpack it beside its destination and swap it in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "core/paths.h"
#include "download/archive.h"
#include "download/fetcher.h"
#include "download/internal.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::download {

namespace {

// Removes a path with everything below it, never following links; a path
// that is not there is not an error.
core::Error removeAll(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
  if (ec) return core::FromErrorCode("unlinkat", p, ec);
  return {};
}

}  // namespace

core::Error Fetcher::Archive(const core::Context& ctx, const std::string& id,
                             const std::string& url, const std::string& sha256, int64_t size,
                             const std::string& dest, const Report& report) const {
  const std::string verified = PartPath(id) + ".verified";
  const std::string staging =
      core::path::Join(core::path::Dir(dest), fmt::format(".{}.incoming", core::path::Base(dest)));

  // The verified archive is gone by the end: the digest memory need not
  // hear of it.
  Fetcher plain = *this;
  plain.Digests.clear();
  if (auto err = plain.File(ctx, id, url, sha256, size, verified, 0600, report)) return err;

  // Whatever happens next, the next attempt downloads again.
  struct verifiedRemover {
    const std::string& p;
    ~verifiedRemover() { ::unlink(p.c_str()); }
  } remover{verified};

  if (auto err = removeAll(staging)) return err;
  if (auto err = platform::EnsurePrivateDir(staging)) return err;

  if (auto err = Extract(verified, staging, ExtractLimit(size))) {
    removeAll(staging);
    return withID(id, err);
  }
  // From here until the rename no destination exists; every earlier failure
  // leaves the old one in place.
  if (auto err = removeAll(dest)) {
    removeAll(staging);
    return err;
  }
  if (::rename(staging.c_str(), dest.c_str()) != 0) {
    auto err = core::FromErrorCode("rename", staging + " " + dest,
                                   std::error_code(errno, std::generic_category()));
    removeAll(staging);
    return err;
  }
  // Make the swap durable; failing to flush does not undo it.
  (void)platform::SyncDir(core::path::Dir(dest));
  return {};
}

}  // namespace velko::download
