// Fetching the release manifest of a channel from the account and manifest
// server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "manifest/manifest.h"
#include "net/client.h"

namespace velko::manifest {

// The largest manifest the client accepts.
inline constexpr int64_t kMaxManifestBytes = int64_t{1} << 20;

// The server path of a channel's feed. An empty, "latest" or malformed
// channel name reads the default feed.
std::string PathFor(std::string_view channel);

struct Client {
  // Base URL of the server, for example "https://account.velko.example".
  std::string Server;
  // The client to send with; none means a fresh one with a 30-second overall
  // time limit.
  std::optional<net::Client> HTTP;
  // The channel name; may be empty.
  std::string Channel;

  // Fetches, bounds and parses the channel's manifest. The request ends
  // when ctx does. On a validation failure the decoded manifest comes back
  // with the error; every other failure leaves it empty.
  Parsed Fetch(const core::Context& ctx) const;

 private:
  net::Client httpClient() const;
};

}  // namespace velko::manifest
