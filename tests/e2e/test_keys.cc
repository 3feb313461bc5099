// The release keys of the test build of velko-installer: taken from the
// environment at start, in place of the build setting, so that the tests
// can make keys with minisign without building the program again. Only the
// test program is linked with this file.
#include <cstdlib>
#include <string_view>

#include "manifest/signature.h"

namespace velko::manifest {

std::string_view BuiltInReleaseKeys() {
  const char* keys = std::getenv("VELKO_TEST_RELEASE_KEYS");
  return keys != nullptr ? keys : "";
}

}  // namespace velko::manifest
