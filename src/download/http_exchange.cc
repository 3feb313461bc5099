#include "download/http_exchange.h"

#include <optional>

#include "net/client.h"

namespace velko::download {

namespace {
// Handed back by the body sink when the fetcher wants no more.
const core::Sentinel errStopped("download: body no longer wanted");
}  // namespace

exchangeResult exchange(const std::shared_ptr<net::Client>& client, const core::Context& ctx,
                        const httpRequest& req, const headFn& onHead, const bodyFn& onBody) {
  auto built = net::NewRequest("GET", req.url);
  if (!built) return {built.error(), {}};
  if (!req.range.empty()) built->Headers.Set("Range", req.range);

  // Without a shared client, each request gets a fresh one with the
  // default settings.
  std::optional<net::Client> fresh;
  if (!client) fresh.emplace();
  const net::Client& http = client ? *client : *fresh;

  auto resp = http.Do(ctx, *built);
  if (!resp) return {{}, resp.error()};

  httpHead head;
  head.status = resp->StatusCode;
  head.statusText = resp->Status;
  head.contentRange = resp->Headers.Get("Content-Range");
  head.etag = resp->Headers.Get("ETag");
  head.lastModified = resp->Headers.Get("Last-Modified");
  const httpDecision decision = onHead(head);
  if (!decision.read) {
    resp->Close();
    return {};
  }
  core::Error err = resp->ReadBody(
      [&](std::string_view chunk) -> core::Error {
        if (!onBody(chunk.data(), chunk.size())) return errStopped;
        return {};
      },
      decision.limit);
  resp->Close();
  // A body longer than the limit leaves its rest unread: the digest decides.
  if (core::Is(err, errStopped) || core::Is(err, net::ErrBodyTooLarge)) return {};
  return {{}, err};
}

}  // namespace velko::download
