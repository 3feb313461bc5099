// Where the device token is kept between runs: the system keychain on a
// real run, memory in test runs. Values are addressed by a service name and
// an account name.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velko::signin {

extern const core::Sentinel ErrNoToken;  // nothing stored for the service and account
extern const core::Sentinel ErrTestRun;  // VELKO_TEST=1: the system keychain is off limits
extern const core::Sentinel ErrLocked;   // the keychain is locked; shown to the user as it is
extern const core::Sentinel ErrNoKeychain;  // no keychain to ask at all; shown to the user as it is

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored value, or ErrNoToken when there is none.
  virtual core::Result<std::string> Get(std::string_view service, std::string_view account) = 0;
  // Creates the item or replaces its value.
  virtual core::Error Set(std::string_view service, std::string_view account, std::string_view value) = 0;
  // Removes the item; removing what does not exist succeeds.
  virtual core::Error Delete(std::string_view service, std::string_view account) = 0;
};

// Values kept in memory for test runs. Shared through a handle so every
// user of one instance sees the same values; not safe for two tasks at once.
class MemoryKeychain : public Keychain {
 public:
  core::Result<std::string> Get(std::string_view service, std::string_view account) override;
  core::Error Set(std::string_view service, std::string_view account, std::string_view value) override;
  core::Error Delete(std::string_view service, std::string_view account) override;

 private:
  // Keyed by service, a NUL byte and account, so no two different pairs
  // share a key.
  std::map<std::string, std::string> items;
};

std::shared_ptr<MemoryKeychain> NewMemoryKeychain();

// A generic-password item in the system keychain, readable by the installed
// apps through the shared access group. Holds no state of its own.
class SystemKeychain : public Keychain {
 public:
  core::Result<std::string> Get(std::string_view service, std::string_view account) override;
  core::Error Set(std::string_view service, std::string_view account, std::string_view value) override;
  core::Error Delete(std::string_view service, std::string_view account) override;
};

// The error for a keychain status: ErrLocked while the keychain refuses
// interaction, ErrNoKeychain when there is none to ask, otherwise a message
// naming the operation ("read", "update", "add", "delete") and the status.
core::Error statusErrorCode(std::string_view op, int32_t status);

}  // namespace velko::signin
