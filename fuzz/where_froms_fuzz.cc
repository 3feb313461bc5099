// Feeds arbitrary bytes to the reader of a download's recorded links: the
// binary property list reader, the text fall-back and the token lookup.
// Anything but a clean result is a finding; so is output larger than the
// input could justify.
//
// Build with clang's libFuzzer, for example:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined \
//     -Isrc -Ibuild/asan/generated fuzz/where_froms_fuzz.cc \
//     build/asan/src/signin/libvelko_signin.a build/asan/src/core/libvelko_core.a \
//     -lfmt -lcrypto -lutf8proc -o where_froms_fuzz
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "signin/install_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Attribute values are capped at 1 MiB before they reach the reader.
  if (size > (1u << 20)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto list = velko::signin::plistStrings(bytes);
  if (list) {
    size_t total = 0;
    for (const auto& s : *list) total += s.size();
    if (total > 2 * size) __builtin_trap();
  } else if (!list.error().message().starts_with("signin: property list ")) {
    __builtin_trap();
  }
  (void)velko::signin::whereFromsStrings(bytes);
  auto token = velko::signin::InstallTokenFromWhereFroms(bytes);
  if (!token && !velko::core::Is(token.error(), velko::signin::ErrNoInstallToken)) __builtin_trap();
  return 0;
}
