// The tools' one way to read a flag's value.
#pragma once

#include <string>

namespace velko::tools {

// The value of the flag in arg: what follows the first "=" of "--name=value"
// (arg is cut to "--name"), or else the next argument (i moves past it).
// False when there is none.
inline bool FlagValue(std::string& arg, int& i, int argc, char** argv, std::string& value) {
  if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
    value = arg.substr(eq + 1);
    arg.resize(eq);
    return true;
  }
  if (i + 1 >= argc) return false;
  value = argv[++i];
  return true;
}

}  // namespace velko::tools
