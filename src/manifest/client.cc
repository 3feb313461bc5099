#include "manifest/client.h"

#include <chrono>

#include "manifest/patterns.h"

namespace velko::manifest {

std::string PathFor(std::string_view channel) {
  if (channel.empty() || channel == "latest" || !detail::matchChannel(channel)) {
    return "/api/manifest/mirevant/latest";
  }
  return "/api/manifest/mirevant/" + std::string(channel);
}

net::Client Client::httpClient() const {
  if (HTTP) return *HTTP;
  net::Client::Options opts;
  opts.Timeout = std::chrono::seconds(30);
  return net::Client(opts);
}

Parsed Client::Fetch(const core::Context& ctx, Signed* accepted) const {
  std::string_view server = Server;
  if (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const std::string url = std::string(server) + PathFor(Channel);
  auto req = net::NewRequest("GET", url);
  if (!req) return {Manifest{}, req.error()};
  // Only the feed is asked for: no credentials travel with it.
  req->Headers.Set("Accept", "application/json");

  auto resp = httpClient().Do(ctx, *req);
  if (!resp) return {Manifest{}, core::Wrapf(resp.error(), "manifest: fetch: {}", resp.error())};
  // The response closes its body when it goes out of scope, on every path.
  if (resp->StatusCode != 200) return {Manifest{}, core::Errorf("manifest: server answered {}", resp->Status)};

  auto body = resp->ReadAll(kMaxManifestBytes);
  if (!body) {
    if (core::Is(body.error(), net::ErrBodyTooLarge)) {
      return {Manifest{}, core::Error("manifest: response exceeds the 1 MiB safety limit")};
    }
    return {Manifest{}, core::Wrapf(body.error(), "manifest: read: {}", body.error())};
  }
  resp->Close();
  if (!Keys.empty()) {
    if (auto err = checkSignature(ctx, url, *body, accepted)) return {Manifest{}, err};
  }
  return Parse(*body);
}

}  // namespace velko::manifest
