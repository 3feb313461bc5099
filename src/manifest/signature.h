// Signed releases: a manifest accepted only with a minisign signature by one
// of the build's release keys, for the channel fetched, not expired, and not
// older than one this machine already accepted.
//
// A public key is the base64 line of a minisign public key file: "Ed", an
// 8-byte key id and the 32-byte Ed25519 key. A signature file has four
// lines: "untrusted comment: ...", the base64 of the algorithm ("ED": Ed25519
// of the bytes' BLAKE2b-512), the key id and the 64-byte signature,
// "trusted comment: <text>", and the base64 of the 64-byte global signature
// over the signature followed by the trusted comment's text. The legacy
// algorithm "Ed" (Ed25519 of the bytes themselves) is refused: the maker's
// tools have not written it for years, and nothing here needs it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace velko::manifest {

// Strict base64 with padding, as minisign writes its files; nothing for
// anything else.
std::optional<std::string> DecodeBase64(std::string_view s);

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
// The signature is always over the BLAKE2b-512 of the bytes ("ED").
struct SignatureFile {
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

// "YYYY-MM-DDTHH:MM:SSZ", as messages show an instant.
std::string FormatUTC(Instant t);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z" (RFC 3339 in UTC; "t" and "z" accepted).
std::optional<Instant> ParseUTC(std::string_view text);

// What a verified signature vouches for.
struct Signed {
  KeyID Key{};
  std::string Channel;
  int64_t Serial = 0;
  Instant Expires;
};

// The rollback guard: the serials this machine accepted. One guard holds per
// channel, whichever trusted key signed: a key rotation must not let an
// older release signed by the other key back in. The file keeps the highest
// serial per key id and channel, as earlier builds wrote and still read it;
// the guard of a channel is the highest of them.
class SerialStore {
 public:
  // How long Raise waits for another run to let go of the store.
  static constexpr std::chrono::milliseconds kLockWait{30000};

  // "<root>/velko/.release-serials.json".
  static std::string PathFor(const std::string& root);
  // The lock file beside the store at path: "<path>.lock".
  static std::string LockPathFor(const std::string& path);

  // The store at path. A missing store, or one damaged or too large, reads
  // empty (the next raise writes a sound one). Anything but a regular file
  // at path (a directory, a fifo, a link) is removed, the link itself and
  // never its target, and the read fails naming path, as does a store that
  // cannot be read: a check must not pass knowing nothing.
  static core::Result<SerialStore> Read(const std::string& path);
  // Read, with every failure read as an empty store: for callers that only
  // show what was accepted.
  static SerialStore Load(const std::string& path);
  // The store in a file's bytes; anything but a store of a known form
  // decodes empty, and entries that are not serials are left out.
  static SerialStore Decode(std::string_view text);

  // The highest serial accepted for channel, by any key.
  std::optional<int64_t> Highest(const std::string& channel) const;

  // Under an advisory lock on LockPathFor(path), held from the load to the
  // rename: loads the store at path, keeps the higher of its serial and
  // s's, and writes it back privately (0600) and atomically. Concurrent
  // runs therefore never lower it. Debris at the store's or the lock's path
  // is cleared first; a store that cannot be read is left as it is and the
  // raise fails, as does a serial more than a day ahead of this machine's
  // clock, which is never stored. Waits at most lockWait for another run holding the lock.
  static core::Error Raise(const std::string& path, const Signed& s, std::chrono::milliseconds lockWait = kLockWait);

 private:
  std::map<std::pair<std::string, std::string>, int64_t> serials_;  // by key id text and channel
};

// The signature is by a release key but not over these bytes: tampering, or
// a cache that paired a new manifest with an old signature.
extern const core::Sentinel ErrMismatch;

// Checks sig (the signature file's text) against manifest (the fetched
// bytes): the signature's form, its key among keys, both signatures, and the
// trusted comment's channel (== channel), expiry (not before now, and not
// more than 366 days after it) and serial (not below the channel's highest
// in store, and, being a signing time in Unix seconds, not more than a day
// ahead of now). Every refusal reads "manifest signature: <why>"; bytes the
// signature is not over fail with ErrMismatch.
core::Result<Signed> Verify(const std::vector<ReleaseKey>& keys, std::string_view manifest, std::string_view sig,
                            std::string_view channel, Instant now, const SerialStore& store);

}  // namespace velko::manifest
