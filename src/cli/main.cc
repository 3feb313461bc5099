#include <iostream>
#include <string>
#include <vector>

#include "cli/run.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // The program may hold the account token: no core dump may carry it.
  velko::platform::DisableCoreDumps();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return velko::cli::run(args, std::cout, std::cerr, velko::cli::SystemEnv());
}
