// Flushes the tree at argv[1] by walking it, for a test that watches the
// walk's system calls.
#include <cstdio>

#include "platform/durable.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto flush = velko::platform::TreeFlush::Begin(argv[1], velko::platform::TreeFlush::Mode::Walk);
  velko::core::Error err = flush ? flush->Finish() : flush.error();
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  return 0;
}
