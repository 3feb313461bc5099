// Resumable, verified downloads of release artifacts.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velko::net {
class Client;
}

namespace velko::download {

// "download: checksum does not match the manifest"; every verification
// failure wraps it.
extern const core::Sentinel ErrChecksum;

// One progress report of a download.
struct Progress {
  std::string ID;     // the caller's download identifier
  int64_t Done = 0;   // bytes of the artifact on disk, resumed bytes included
  int64_t Total = 0;  // the expected size in bytes
};

// Receives progress on the downloading thread; it must not block for long.
// An empty Report reports nothing.
using Report = std::function<void(const Progress&)>;

// The downloader. A small value, copied freely; it owns no open resources
// apart from a share of the HTTP client.
struct Fetcher {
  // The client used for every request; when empty, each request uses a fresh
  // client with default settings.
  std::shared_ptr<net::Client> HTTP;
  // Directory that holds the part files of unfinished downloads.
  std::string PartialDir;
  // Attempts per File call; below 1 means 3.
  int Attempts = 0;
  // Fixed pause before every attempt but the first; 0 or less means none.
  std::chrono::milliseconds Backoff{0};
  // The digest memory (platform::DigestMemoryPath of the install root) that
  // learns the digest of every file File verifies and places, so status
  // checks need not hash it again; empty means none.
  std::string Digests{};
  // Connections for one large download; 0 or less: VELKO_DOWNLOAD_CONNECTIONS
  // from the environment (1 to 16), else the build's setting. 1 keeps every
  // download on a single stream.
  int Connections = 0;
  // Downloads from this many bytes up use several connections; 0 or less:
  // 64 MiB.
  int64_t ParallelFrom = 0;
  // Bytes handed to one connection at a time; 0 or less: 8 to 16 MiB by the
  // download's size.
  int64_t Piece = 0;

  // Downloads url into dest, resuming from the identifier's part file, and
  // places it (with mode) only once its SHA-256 equals sha256 (hexadecimal,
  // any letter case) and its length is size. Report may be empty.
  core::Error File(const core::Context& ctx, const std::string& id, const std::string& url,
                   const std::string& sha256, int64_t size, const std::string& dest, uint32_t mode,
                   const Report& report) const;

  // The part file of an identifier: PartialDir/<id with "/" as "_">.part.
  // A download over several connections keeps the record of its received
  // ranges beside it, in "<part file>.ranges"; the two go together.
  std::string PartPath(const std::string& id) const;

  // Downloads and verifies an archive like File, then unpacks it into a
  // staging directory beside dest and swaps it in, replacing dest. A failed
  // unpacking leaves the old dest in place; the verified archive is deleted
  // whatever happens after the download.
  core::Error Archive(const core::Context& ctx, const std::string& id, const std::string& url,
                      const std::string& sha256, int64_t size, const std::string& dest,
                      const Report& report) const;

  // Attempts per File call after applying the default.
  int attempts() const { return Attempts >= 1 ? Attempts : 3; }
};

}  // namespace velko::download
