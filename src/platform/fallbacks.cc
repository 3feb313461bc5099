/*
 * Reads two environment variables at each call to decide whether a test run forces this layer's
 * portable fallback branches.
 */
#include "platform/fallbacks.h"

#include <cstdlib>
#include <string_view>

namespace velko::platform {

namespace {

bool isOne(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace

bool ForceFallbacks() { return isOne("VELKO_TEST") && isOne("VELKO_TEST_FORCE_FALLBACKS"); }

}  // namespace velko::platform
