// Signed releases: a manifest accepted only with a minisign signature by one
// of the build's release keys, for the channel fetched, not expired, and not
// older than one this machine already accepted.
//
// A public key is the base64 line of a minisign public key file: "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines: "untrusted comment: ...", the base64 of the algorithm ("Ed": Ed25519
// of the bytes; "ED": Ed25519 of their BLAKE2b-512), the key id and the
// 64-byte signature, "trusted comment: <text>", and the base64 of the 64-byte
// global signature over the signature followed by the trusted comment's text.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velko::manifest {

using KeyID = std::array<uint8_t, 8>;

// A release key.
struct ReleaseKey {
  KeyID ID{};
  std::array<uint8_t, 32> PublicKey{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the id read
// as a little-endian number.
std::string KeyIDText(const KeyID& id);

// The comma-separated public key lines of a build setting. Spaces around a
// key are ignored; an empty text is no keys.
core::Result<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text);

// The keys this program was built with (the release-keys build setting).
std::string_view BuiltInReleaseKeys();

// A signature file, taken apart; nothing verified yet.
struct SignatureFile {
  bool Prehashed = false;  // "ED": the signature is over BLAKE2b-512 of the bytes
  KeyID Key{};
  std::array<uint8_t, 64> Signature{};
  std::string TrustedComment;
  std::array<uint8_t, 64> GlobalSignature{};
};

// Fails with "malformed: ..." (without the module prefix) when text is not
// a signature file.
core::Result<SignatureFile> ParseSignatureFile(std::string_view text);

// A point in time in UTC: seconds since 1970 and nanoseconds.
struct Instant {
  int64_t Seconds = 0;
  int32_t Nanos = 0;
  auto operator<=>(const Instant&) const = default;
};

Instant Now();

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (RFC 3339 in UTC; "t" and "z" accepted).
std::optional<Instant> ParseUTC(std::string_view text);

// What a verified signature vouches for.
struct Signed {
  KeyID Key{};
  std::string Channel;
  int64_t Serial = 0;
  Instant Expires;
};

// The highest serial this machine accepted, per key id and channel.
class SerialStore {
 public:
  // "<root>/velko/.release-serials.json".
  static std::string PathFor(const std::string& root);

  // The store at path. A missing file, or one that is not a regular file,
  // is damaged or too large, loads empty.
  static SerialStore Load(const std::string& path);

  std::optional<int64_t> Highest(const KeyID& key, const std::string& channel) const;

  // Loads the store at path, keeps the higher of its serial and s's, and
  // writes it back privately (0600) and atomically.
  static core::Error Raise(const std::string& path, const Signed& s);

 private:
  std::map<std::pair<std::string, std::string>, int64_t> serials_;  // by key id text and channel
};

// Checks sig (the signature file's text) against manifest (the fetched
// bytes): the signature's form, its key among keys, both signatures, and the
// trusted comment's channel (== channel), expiry (not before now) and serial
// (not below store's). Every refusal reads "manifest signature: <why>".
core::Result<Signed> Verify(const std::vector<ReleaseKey>& keys, std::string_view manifest, std::string_view sig,
                            std::string_view channel, Instant now, const SerialStore& store);

}  // namespace velko::manifest
