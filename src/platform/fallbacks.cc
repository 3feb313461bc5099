#include "platform/fallbacks.h"

#include <cstdlib>
#include <string_view>

namespace velko::platform {

bool ForceFallbacks() {
  const char* test = std::getenv("VELKO_TEST");
  const char* force = std::getenv("VELKO_TEST_FORCE_FALLBACKS");
  return test && force && std::string_view(test) == "1" && std::string_view(force) == "1";
}

}  // namespace velko::platform
