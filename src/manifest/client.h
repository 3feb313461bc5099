// Fetching the release manifest of a channel from the account and manifest
// server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "manifest/manifest.h"
#include "manifest/signature.h"
#include "net/client.h"

namespace velko::manifest {

// The largest manifest the client accepts.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;
// How long the manifest, and apart from it its signature, may take from the
// request to the last byte: both are small, so a server that holds them
// longer holds a check or an update for nothing.
inline constexpr std::chrono::milliseconds kFetchDeadline{60000};

// The server path of a channel's feed. An empty, "latest" or malformed
// channel name reads the default feed.
std::string PathFor(std::string_view channel);

// The channel whose feed PathFor reads: "latest" for the default feed.
std::string FeedName(std::string_view channel);

struct Client {
  Client() = default;
  Client(std::string server, std::optional<net::Client> http, std::string channel)
      : Server(std::move(server)), HTTP(std::move(http)), Channel(std::move(channel)) {}

  // Base URL of the server, for example "https://account.velko.example".
  std::string Server;
  // The client to send with; none means a fresh one with a 30-second overall
  // time limit.
  std::optional<net::Client> HTTP;
  // The channel name; may be empty.
  std::string Channel;
  // Release keys. With any, a manifest is accepted only with a valid
  // signature at its own URL followed by ".minisig", checked before it is
  // decoded; without, nothing more is asked for.
  std::vector<ReleaseKey> Keys;
  // The serial store a signature is held against (SerialStore::PathFor);
  // only read here.
  std::string Serials;
  // The deadline of each fetch, the manifest's and the signature's, from
  // sending the request to the end of the answer. Zero or less: none.
  std::chrono::milliseconds Deadline = kFetchDeadline;

  // Fetches, bounds and parses the channel's manifest. A manifest and
  // signature that do not verify together are both fetched once more,
  // with "Cache-Control: no-cache", before the pair is refused. The request ends
  // when ctx does, or at Deadline. On a validation failure the decoded manifest comes back
  // with the error; every other failure leaves it empty. With keys, what
  // the accepted signature vouches for goes to accepted when given.
  Parsed Fetch(const core::Context& ctx, Signed* accepted = nullptr) const;

 private:
  net::Client httpClient() const;
  // Fetches the manifest at url, bounded by Deadline and kMaxManifestBytes;
  // fresh asks every cache on the way to pass the request on.
  core::Result<std::string> fetchManifest(const core::Context& ctx, const std::string& url, bool fresh) const;
  // Fetches url + ".minisig" (past any cache when fresh) and verifies it for
  // body (client_signature.cc).
  core::Error checkSignature(const core::Context& ctx, const std::string& url, std::string_view body,
                             Signed* accepted, bool fresh) const;
};

}  // namespace velko::manifest
