// The release server's fixed test accounts and install tokens, read from a
// small JSON file. Secrets are kept only as hashes: passwords as salted
// PBKDF2-HMAC-SHA256, install tokens as SHA-256 digests.
//
//   {
//     "accounts": [
//       {"email": "ada@velko.example", "password_hash": "pbkdf2-sha256$...", "verified": true}
//     ],
//     "install_token_sha256": ["<64 hex digits>", ...],
//     "expired_install_token_sha256": ["<64 hex digits>", ...]
//   }
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace velko::tools {

struct Account {
  std::string Email;         // lower case
  std::string PasswordHash;  // "pbkdf2-sha256$<iterations>$<salt hex>$<key hex>"
  bool Verified = false;
};

struct Accounts {
  std::vector<Account> List;
  std::set<std::string> InstallTokens;         // SHA-256 hex of each valid token
  std::set<std::string> ExpiredInstallTokens;  // SHA-256 hex of each expired token

  // The account with this e-mail (already trimmed and lower-cased), or null.
  const Account* Find(std::string_view email) const;
};

core::Result<Accounts> LoadAccounts(const std::string& path);

// A new "pbkdf2-sha256$..." entry for password with a random salt.
core::Result<std::string> HashPassword(std::string_view password);

// True when password matches the entry. Runs the full derivation even for a
// malformed entry, so that a wrong e-mail and a wrong password take as long.
bool CheckPassword(std::string_view entry, std::string_view password);


// n random bytes from OpenSSL, as lower-case hex.
core::Result<std::string> RandomHex(size_t n);

}  // namespace velko::tools
