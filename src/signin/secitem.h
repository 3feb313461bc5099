// A small secure-item store with the shape of the Mac keychain's item calls:
// add, copy-matching, update and delete of generic-password items, addressed
// by attribute dictionaries and answering with the keychain's status codes.
//
// On Linux the items live in the Secret Service (through libsecret), one
// secret item per keychain item, with the service, account, access group
// and accessibility as its attributes. Nothing here ever prompts: a locked
// collection or item answers errSecInteractionNotAllowed, the way the Mac
// keychain answers while the Mac is locked, and a session bus without a
// Secret Service answers errSecNotAvailable.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>

namespace velko::signin::secitem {

using OSStatus = int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecNotAvailable = -25291;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecInternalComponent = -2070;

// Dictionary keys.
inline constexpr char kSecClass[] = "class";
inline constexpr char kSecAttrService[] = "svce";
inline constexpr char kSecAttrAccount[] = "acct";
inline constexpr char kSecAttrAccessGroup[] = "agrp";
inline constexpr char kSecAttrAccessible[] = "pdmn";
inline constexpr char kSecAttrSynchronizable[] = "sync";
inline constexpr char kSecUseDataProtectionKeychain[] = "nleg";
inline constexpr char kSecValueData[] = "v_Data";
inline constexpr char kSecReturnData[] = "r_Data";
inline constexpr char kSecMatchLimit[] = "m_Limit";

// Dictionary values.
inline constexpr char kSecClassGenericPassword[] = "genp";
inline constexpr char kSecAttrAccessibleWhenUnlocked[] = "ak";
inline constexpr char kSecAttrAccessibleWhenUnlockedThisDeviceOnly[] = "aku";
inline constexpr char kSecMatchLimitOne[] = "m_LimitOne";

// A dictionary value: a boolean, or text and data alike as bytes.
using Value = std::variant<bool, std::string>;
using Dictionary = std::map<std::string, Value, std::less<>>;

// Creates the item the attributes describe, its secret in kSecValueData.
// errSecDuplicateItem when an item with the same service, account and
// access group exists, whatever its accessibility.
OSStatus SecItemAdd(const Dictionary& attributes);

// Finds the item the query describes (attributes it leaves out match
// anything). With kSecReturnData true, *data receives a copy of its secret.
OSStatus SecItemCopyMatching(const Dictionary& query, std::string* data);

// Replaces the secret (kSecValueData of update) of every item the query
// matches.
OSStatus SecItemUpdate(const Dictionary& query, const Dictionary& update);

// Removes every item the query matches.
OSStatus SecItemDelete(const Dictionary& query);

}  // namespace velko::signin::secitem
