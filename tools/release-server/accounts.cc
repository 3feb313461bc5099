/*
 * Reads the accounts JSON into an Accounts value, and hashes and checks passwords. LoadAccounts
 * lower-cases every e-mail and token digest as it reads them, so Find and the token sets can
 * compare exactly. HashPassword writes entries as "pbkdf2-sha256$<iterations>$<salt hex>$<key
 * hex>", and CheckPassword parses that same form back. Both derive keys through derive with
 * PBKDF2-HMAC-SHA256. HashPassword and RandomHex draw on OpenSSL's RAND_bytes and return an error
 * when it reports failure.
 */
#include "release-server/accounts.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/sha256.h"

namespace velko::tools {

namespace {

// Iteration count written into new entries. CheckPassword uses the count stored in each entry, and
// falls back to this one only for a malformed entry.
constexpr int kIterations = 50000;
// Length of every derived key in bytes, so a stored key is 64 hex digits.
constexpr size_t kKeyBytes = 32;

// Writes two lower-case hex digits per byte, high nibble first: the byte 0xA7 gives "a7".
std::string toHex(const unsigned char* p, size_t n) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out += hex[p[i] >> 4];
    out += hex[p[i] & 0xF];
  }
  return out;
}

// Inverse of toHex: each pair of hex digits becomes one byte, so "a7ff" yields two bytes. An odd
// length or any non-hex character fails, and out may then hold the bytes decoded so far.
bool fromHex(std::string_view s, std::string& out) {
  if (s.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data() + i, s.data() + i + 2, v, 16);
    if (ec != std::errc() || p != s.data() + i + 2) return false;
    out += static_cast<char>(v);
  }
  return true;
}

// Returns the raw 32-byte key, not hex, for a byte-wise comparison.
std::string derive(std::string_view password, const std::string& salt, int iterations) {
  unsigned char key[kKeyBytes];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof key, key);
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

// True only for exactly 64 hex digits, the length of a SHA-256 digest in hex.
bool isHexDigest(const std::string& s) {
  std::string raw;
  return s.size() == 64 && fromHex(s, raw);
}

}  // namespace

// Scans linearly with exact comparison, so the caller must lower-case the e-mail. When e-mails are
// duplicated, the first entry wins.
const Account* Accounts::Find(std::string_view email) const {
  for (const auto& a : List) {
    if (a.Email == email) return &a;
  }
  return nullptr;
}

core::Result<Accounts> LoadAccounts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return core::Fail(core::PathError("open", path, errno));
  std::ostringstream text;
  text << in.rdbuf();
  // Parses without exceptions: bad JSON comes back as a discarded value, which is checked next.
  nlohmann::json doc = nlohmann::json::parse(text.str(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Failf("{}: not a JSON object", path);
  Accounts out;
  // at() and get() throw on a missing email or password_hash, or on a wrong type. The handler
  // turns that into an error naming the file.
  try {
    // A missing "accounts" array gives an empty list, and "verified" defaults to false.
    for (const auto& a : doc.value("accounts", nlohmann::json::array())) {
      Account acc;
      acc.Email = a.at("email").get<std::string>();
      for (auto& c : acc.Email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      acc.PasswordHash = a.at("password_hash").get<std::string>();
      acc.Verified = a.value("verified", false);
      out.List.push_back(std::move(acc));
    }
    // Both token lists go through one check. A missing list leaves its set empty, and duplicate
    // digests collapse into one.
    for (const auto& [key, set] : {std::pair{"install_token_sha256", &out.InstallTokens},
                                   std::pair{"expired_install_token_sha256", &out.ExpiredInstallTokens}}) {
      for (const auto& t : doc.value(key, nlohmann::json::array())) {
        std::string digest = t.get<std::string>();
        // Lower-cased before the check, so an upper-case digest in the file still matches the
        // lower-case lookups.
        for (auto& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!isHexDigest(digest)) return core::Failf("{}: {} holds a value that is not a SHA-256 digest", path, key);
        set->insert(digest);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Failf("{}: {}", path, e.what());
  }
  return out;
}

core::Result<std::string> HashPassword(std::string_view password) {
  unsigned char salt[16];
  if (RAND_bytes(salt, sizeof salt) != 1) return core::Failf("no random bytes for a salt");
  const std::string s(reinterpret_cast<const char*>(salt), sizeof salt);
  const std::string key = derive(password, s, kIterations);
  // Example entry: "pbkdf2-sha256$50000$", then 32 hex digits of salt, "$", and 64 hex digits of
  // key.
  return "pbkdf2-sha256$" + std::to_string(kIterations) + "$" + toHex(salt, sizeof salt) + "$" +
         toHex(reinterpret_cast<const unsigned char*>(key.data()), key.size());
}

bool CheckPassword(std::string_view entry, std::string_view password) {
  // pbkdf2-sha256$<iterations>$<salt>$<key>
  int iterations = kIterations;
  // These values apply when the entry does not parse, so the derivation below still runs at
  // kIterations.
  std::string salt = "not a salt", want(kKeyBytes, '\0');
  bool wellFormed = false;
  const std::string_view prefix = "pbkdf2-sha256$";
  if (entry.starts_with(prefix)) {
    std::string_view rest = entry.substr(prefix.size());
    auto d1 = rest.find('$');
    auto d2 = d1 == std::string_view::npos ? d1 : rest.find('$', d1 + 1);
    if (d2 != std::string_view::npos) {
      int it = 0;
      auto [p, ec] = std::from_chars(rest.data(), rest.data() + d1, it);
      std::string s, k;
      // Accepts an iteration count from 1000 to 10000000 with nothing trailing, any even-length
      // hex salt (even an empty one), and a key of exactly 32 bytes. Anything else leaves
      // wellFormed false.
      if (ec == std::errc() && p == rest.data() + d1 && it >= 1000 && it <= 10000000 &&
          fromHex(rest.substr(d1 + 1, d2 - d1 - 1), s) && fromHex(rest.substr(d2 + 1), k) && k.size() == kKeyBytes) {
        iterations = it;
        salt = s;
        want = k;
        wellFormed = true;
      }
    }
  }
  const std::string got = derive(password, salt, iterations);
  // Compares all 32 bytes in constant time. Only a well-formed entry can return true.
  return CRYPTO_memcmp(got.data(), want.data(), kKeyBytes) == 0 && wellFormed;
}


core::Result<std::string> RandomHex(size_t n) {
  std::string buf(n, '\0');
  // Returns 2n hex characters, so RandomHex(32) gives 64.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(buf.data()), static_cast<int>(n)) != 1) {
    return core::Failf("no random bytes");
  }
  return toHex(reinterpret_cast<const unsigned char*>(buf.data()), n);
}

}  // namespace velko::tools
