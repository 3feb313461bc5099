// Feeds arbitrary bytes to the GGUF header reader and the context sizing.
// A model file comes from a download host, so a damaged or hostile header
// must end in an error or a shape, never a crash, a hang or an allocation
// out of proportion to the input.
//
//   build/fuzzers/fuzz/gguf_fuzz -max_total_time=60
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "models/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader takes a path: hand it an anonymous file with the bytes.
  static const int fd = ::memfd_create("gguf-fuzz", MFD_CLOEXEC);
  if (fd < 0) __builtin_trap();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  auto g = velko::models::ReadGGUF(path);
  if (g) {
    for (int64_t e : {1, 2}) {
      int64_t perToken = g->KVBytesPerToken(e);
      if (perToken < 0) __builtin_trap();
      int64_t ctx = velko::models::DeriveContextSize(*g, static_cast<int64_t>(size) + 1, INT64_MAX, e);
      if (ctx < 0 || ctx % velko::models::kContextGranularity != 0) __builtin_trap();
    }
  } else if (!g.error().message().starts_with("gguf: ")) {
    __builtin_trap();
  }
  return 0;
}
