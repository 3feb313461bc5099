// Puts arbitrary bytes where the digest memory lives
// (<root>/velko/.digests/sha256.json, private as the program keeps it) and
// loads it, and decodes the same bytes directly. Damage of any kind (a
// number of the wrong type or out of its field's range among them) loads as
// an empty memory or one without the damaged entries; nothing may throw or
// abort, and a private file loads exactly as its bytes decode.
//
//   build/fuzzers/fuzz/digest_memory_fuzz -max_total_time=60 fuzz/corpus/digest_memory_fuzz
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/digests.h"

#include "local_state.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    std::string tmpl = fuzzing::MakePrivateDir("digest-memory-fuzz");
    return tmpl;
  }();
  return dir;
}

void put(const std::string& path, const void* data, size_t size) { fuzzing::PutFile(path, data, size); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string memory = velko::platform::DigestMemoryPath(root());
  static const bool made = [&] {
    ::mkdir((root() + "/velko").c_str(), 0700);
    ::mkdir((root() + "/velko/.digests").c_str(), 0700);
    return true;
  }();
  (void)made;
  put(memory, data, size);
  auto m = velko::platform::DigestMemory::Load(memory);
  struct stat st {};
  if (::lstat(memory.c_str(), &st) == 0) (void)m.Find(st);
  if (m.size() > size) __builtin_trap();
  const auto decoded =
      velko::platform::DigestMemory::Decode(memory, std::string_view(reinterpret_cast<const char*>(data), size));
  if (decoded.size() != m.size()) __builtin_trap();
  return 0;
}
