// Runs argv[1] with the rest of its arguments through the command runner,
// for a test that kills the runner's process while its child runs.
#include <string>
#include <vector>

#include "platform/runner.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::vector<std::string> args(argv + 2, argv + argc);
  auto res = velko::platform::ExecRunner().Run(velko::core::Background(), argv[1], args);
  return res.Err ? 1 : 0;
}
