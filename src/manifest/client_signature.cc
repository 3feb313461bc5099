// The manifest client's signature step: with release keys, the signature at
// the manifest's own URL followed by ".minisig" must vouch for the bytes
// just fetched before they are decoded.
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

core::Error Client::checkSignature(const core::Context& ctx, const std::string& url, std::string_view body,
                                   Signed* accepted) const {
  auto req = net::NewRequest("GET", url + ".minisig");
  if (!req) return core::Wrapf(req.error(), "manifest signature: cannot fetch the signature: {}", req.error());
  auto resp = httpClient().Do(ctx, *req);
  if (!resp) return core::Wrapf(resp.error(), "manifest signature: cannot fetch the signature: {}", resp.error());
  if (resp->StatusCode != 200) {
    return core::Errorf("manifest signature: missing: the server answered {} for the signature", resp->Status);
  }
  auto sig = resp->ReadAll(kMaxSignatureBytes);
  if (!sig) {
    if (core::Is(sig.error(), net::ErrBodyTooLarge)) {
      return core::Errorf("manifest signature: malformed: larger than {} bytes", kMaxSignatureBytes);
    }
    return core::Wrapf(sig.error(), "manifest signature: cannot fetch the signature: {}", sig.error());
  }
  resp->Close();

  auto verified = Verify(Keys, body, *sig, FeedName(Channel), Now(), SerialStore::Load(Serials));
  if (!verified) return verified.error();
  if (accepted != nullptr) *accepted = std::move(*verified);
  return {};
}

}  // namespace velko::manifest
