// The manifest client's signature step: with release keys, the signature at
// the manifest's own URL followed by ".minisig" must vouch for the bytes
// just fetched before they are decoded.
#include "manifest/bounded.h"
#include "manifest/client.h"
#include "manifest/patterns.h"

namespace velko::manifest {

namespace {

// A signature file is four short lines; anything this large is not one.
constexpr int64_t kMaxSignatureBytes = 16 << 10;

}  // namespace

std::string FeedName(std::string_view channel) {
  if (channel.empty() || channel == "latest" || !detail::matchChannel(channel)) return "latest";
  return std::string(channel);
}

core::Error Client::checkSignature(const core::Context& parent, const std::string& url, std::string_view body,
                                   Signed* accepted, bool fresh) const {
  auto req = net::NewRequest("GET", url + ".minisig");
  if (!req) return core::Wrapf(req.error(), "manifest signature: cannot fetch the signature: {}", req.error());
  if (fresh) req->Headers.Set("Cache-Control", "no-cache");
  // A deadline of its own: the manifest's may be nearly spent.
  const Bounded bounded(parent, Deadline);
  auto resp = httpClient().Do(bounded.ctx(), *req);
  if (!resp) {
    const core::Error err = bounded.Explain(resp.error());
    return core::Wrapf(err, "manifest signature: cannot fetch the signature: {}", err);
  }
  if (resp->StatusCode != 200) {
    return core::Errorf("manifest signature: missing: the server answered {} for the signature", resp->Status);
  }
  auto sig = resp->ReadAll(kMaxSignatureBytes);
  if (!sig) {
    if (core::Is(sig.error(), net::ErrBodyTooLarge)) {
      return core::Errorf("manifest signature: malformed: larger than {} bytes", kMaxSignatureBytes);
    }
    const core::Error err = bounded.Explain(sig.error());
    return core::Wrapf(err, "manifest signature: cannot fetch the signature: {}", err);
  }
  resp->Close();

  auto store = SerialStore::Read(Serials);
  if (!store) return store.error();
  auto verified = Verify(Keys, body, *sig, FeedName(Channel), Now(), *store);
  if (!verified) return verified.error();
  if (accepted != nullptr) *accepted = std::move(*verified);
  return {};
}

}  // namespace velko::manifest
