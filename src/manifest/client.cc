#include "manifest/client.h"

#include <chrono>

#include "manifest/bounded.h"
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

Bounded::Bounded(const core::Context& parent, std::chrono::milliseconds limit) : parent_(parent), ctx_(parent) {
  if (limit.count() <= 0) return;
  auto [ctx, cancel] = core::WithTimeout(parent, limit);
  ctx_ = ctx;
  cancel_ = cancel;
  limit_ = limit;
}

Bounded::~Bounded() {
  if (cancel_) cancel_();
}

core::Error Bounded::Explain(const core::Error& err) const {
  if (!cancel_ || parent_.Done() || !core::Is(err, core::ErrDeadlineExceeded)) return err;
  return core::Wrapf(err, "{} (no whole answer within {}s)", err, limit_.count() / 1000.0);
}

core::Result<std::string> Client::fetchManifest(const core::Context& parent, const std::string& url,
                                                bool fresh) const {
  auto req = net::NewRequest("GET", url);
  if (!req) return core::Fail(req.error());
  // Only the feed is asked for: no credentials travel with it.
  req->Headers.Set("Accept", "application/json");
  if (fresh) req->Headers.Set("Cache-Control", "no-cache");

  const Bounded bounded(parent, Deadline);
  const core::Context& ctx = bounded.ctx();
  auto resp = httpClient().Do(ctx, *req);
  if (!resp) {
    const core::Error err = bounded.Explain(resp.error());
    return core::Fail(core::Wrapf(err, "manifest: fetch: {}", err));
  }
  // The response closes its body when it goes out of scope, on every path.
  if (resp->StatusCode != 200) return core::Failf("manifest: server answered {}", resp->Status);

  auto body = resp->ReadAll(kMaxManifestBytes);
  if (!body) {
    if (core::Is(body.error(), net::ErrBodyTooLarge)) {
      return core::Fail(core::Error("manifest: response exceeds the 1 MiB safety limit"));
    }
    const core::Error err = bounded.Explain(body.error());
    return core::Fail(core::Wrapf(err, "manifest: read: {}", err));
  }
  resp->Close();
  return std::move(*body);
}

Parsed Client::Fetch(const core::Context& parent, Signed* accepted) const {
  std::string_view server = Server;
  if (!server.empty() && server.back() == '/') server.remove_suffix(1);
  const std::string url = std::string(server) + PathFor(Channel);
  auto body = fetchManifest(parent, url, /*fresh=*/false);
  if (!body) return {Manifest{}, body.error()};
  if (!Keys.empty()) {
    core::Error err = checkSignature(parent, url, *body, accepted, /*fresh=*/false);
    // A cache between here and the server may pair a new manifest with the
    // signature of the one before it (or the other way round): both are
    // asked for once more past any cache before the pair counts as forged.
    if (core::Is(err, ErrMismatch)) {
      body = fetchManifest(parent, url, /*fresh=*/true);
      if (!body) return {Manifest{}, body.error()};
      err = checkSignature(parent, url, *body, accepted, /*fresh=*/true);
    }
    if (err) return {Manifest{}, err};
  }
  return Parse(*body);
}

}  // namespace velko::manifest
