/*
 * Implements the keychain interface twice: an in-memory map for test runs, and the system store
 * reached through the secitem calls. Each SystemKeychain method first builds a query naming one
 * generic-password item by service and account, then adds the keys its operation needs. Set
 * updates first and adds only when nothing matched, Get asks for one item's data, and Delete
 * counts a missing item as success. Failing statuses become errors through statusErrorCode.
 */
#include "signin/keychain.h"

#include <cstdlib>

#include "build_settings.h"
#include "signin/secitem.h"

namespace velko::signin {

const core::Sentinel ErrNoToken("signin: no token in the keychain");
const core::Sentinel ErrTestRun("signin: a test run (VELKO_TEST=1) never calls the Keychain");
const core::Sentinel ErrLocked(
    "This Mac is locked, so the sign-in could not be saved. Unlock it, then press Enter to try again.");
const core::Sentinel ErrNoKeychain("the keychain is not available (Secret Service not running?)");

namespace {

// Shared with the installed apps; empty means the login keychain without a
// group.
constexpr std::string_view keychainAccessGroup = build::kKeychainAccessGroup;

// For example, ("ab", "c") gives "ab\0c" while ("a", "bc") gives "a\0bc".
std::string memoryKey(std::string_view service, std::string_view account) {
  std::string key(service);
  key.push_back('\0');
  key.append(account);
  return key;
}

// Only the exact value "1" counts; unset, "0" or "true" mean a real run.
bool testRun() {
  const char* v = std::getenv("VELKO_TEST");
  return v != nullptr && std::string_view(v) == "1";
}

// The query that names one item. Dictionaries and their strings are plain
// values here, released with the dictionary on every way out.
core::Result<secitem::Dictionary> item(std::string_view service, std::string_view account) {
  using namespace secitem;
  // Checked before any query is built, so in a test run no Set, Get or Delete reaches the system
  // store.
  if (testRun()) return core::Fail(ErrTestRun);
  Dictionary query;
  query[kSecClass] = std::string(kSecClassGenericPassword);
  query[kSecAttrService] = std::string(service);
  query[kSecAttrAccount] = std::string(account);
  // With a group configured, the query also asks for the data-protection store and
  // non-synchronised items, which the secitem parser accepts only as false.
  if (!keychainAccessGroup.empty()) {
    query[kSecUseDataProtectionKeychain] = true;
    query[kSecAttrSynchronizable] = false;
    query[kSecAttrAccessGroup] = std::string(keychainAccessGroup);
  }
  return query;
}

}  // namespace

core::Result<std::string> MemoryKeychain::Get(std::string_view service, std::string_view account) {
  auto it = items.find(memoryKey(service, account));
  // A miss is ErrNoToken, as on the system keychain.
  if (it == items.end()) return core::Fail(ErrNoToken);
  return it->second;
}

core::Error MemoryKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  items[memoryKey(service, account)] = std::string(value);
  return {};
}

core::Error MemoryKeychain::Delete(std::string_view service, std::string_view account) {
  // Erasing an absent key changes nothing, so Delete always succeeds.
  items.erase(memoryKey(service, account));
  return {};
}

std::shared_ptr<MemoryKeychain> NewMemoryKeychain() { return std::make_shared<MemoryKeychain>(); }

core::Error statusErrorCode(std::string_view op, int32_t status) {
  if (status == secitem::errSecInteractionNotAllowed) return ErrLocked;
  if (status == secitem::errSecNotAvailable) return ErrNoKeychain;
  // For example, a delete failing with -50 reads "signin: keychain delete failed with OSStatus
  // -50".
  return core::Errorf("signin: keychain {} failed with OSStatus {}", op, status);
}

core::Error SystemKeychain::Set(std::string_view service, std::string_view account, std::string_view value) {
  using namespace secitem;
  auto query = item(service, account);
  if (!query) return query.error();
  std::string data(value);
  // Usable only while the machine is unlocked and never copied off it; the
  // update below therefore matches only items with this accessibility.
  (*query)[kSecAttrAccessible] = std::string(kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
  Dictionary update;
  update[kSecValueData] = data;
  // Update first; only when it matches nothing is the item added.
  OSStatus status = SecItemUpdate(*query, update);
  if (status == errSecSuccess) return {};
  if (status == errSecItemNotFound) {
    (*query)[kSecValueData] = data;
    status = SecItemAdd(*query);
    if (status != errSecSuccess) return statusErrorCode("add", status);
    return {};
  }
  return statusErrorCode("update", status);
}

core::Result<std::string> SystemKeychain::Get(std::string_view service, std::string_view account) {
  using namespace secitem;
  auto query = item(service, account);
  if (!query) return core::Fail(query.error());
  (*query)[kSecReturnData] = true;
  (*query)[kSecMatchLimit] = std::string(kSecMatchLimitOne);
  std::string data;
  OSStatus status = SecItemCopyMatching(*query, &data);
  if (status == errSecItemNotFound) return core::Fail(ErrNoToken);
  if (status != errSecSuccess) return core::Fail(statusErrorCode("read", status));
  // A stored empty value is reported as no token at all.
  if (data.empty()) return core::Fail(ErrNoToken);
  return data;
}

core::Error SystemKeychain::Delete(std::string_view service, std::string_view account) {
  using namespace secitem;
  auto query = item(service, account);
  if (!query) return query.error();
  OSStatus status = SecItemDelete(*query);
  // errSecItemNotFound counts as success, as the interface promises for Delete.
  if (status == errSecSuccess || status == errSecItemNotFound) return {};
  return statusErrorCode("delete", status);
}

}  // namespace velko::signin
