// Bytes that do not compress and differ at every offset, so that a piece
// written to the wrong place or read twice shows in a digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velko::testkit {

// n bytes of a xorshift sequence started from seed.
inline std::string Noise(size_t n, uint32_t seed = 12345) {
  std::string s(n, '\0');
  uint32_t x = seed;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

}  // namespace velko::testkit
