// Exchanges argv[1] and argv[2], for a test that makes the flushes after it
// fail. Exit status: 0 done, 3 moved but not flushed, 1 any other failure.
#include <cstdio>

#include "platform/swap.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  velko::core::Error err = velko::platform::Exchange(argv[1], argv[2]);
  if (!err) return 0;
  std::fprintf(stderr, "%s\n", err.message().c_str());
  return velko::core::Is(err, velko::platform::ErrMovedNotFlushed) ? 3 : 1;
}
