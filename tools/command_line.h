// The tools read their command lines with the program's flag parser; this
// keeps the tools' own way of answering a line it refused.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/flags.h"

namespace velko::tools {

// Parses the arguments after the tool's name. Returns the exit status when
// the tool is done: 0 once the usage is printed on standard output for
// "-h"/"--help", 2 once "<tool>: <problem>" and the usage are printed on
// standard error for a line the parser refused; nothing when the tool goes on.
inline std::optional<int> ParseCommandLine(core::FlagSet& fs, int argc, char** argv, const char* tool,
                                           const char* usage) {
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
  switch (fs.Parse(args)) {
    case core::FlagSet::Outcome::Parsed:
      return std::nullopt;
    case core::FlagSet::Outcome::Help:
      std::fputs(usage, stdout);
      return 0;
    case core::FlagSet::Outcome::Error:
      break;
  }
  const core::FlagSet::Problem& p = fs.problem();
  std::string problem;
  switch (p.kind) {
    case core::FlagSet::Problem::Kind::Syntax:
    case core::FlagSet::Problem::Kind::Undefined:
      problem = "unknown option " + p.flag;
      break;
    case core::FlagSet::Problem::Kind::NeedsValue:
      problem = p.flag + " needs a value";
      break;
    case core::FlagSet::Problem::Kind::BadValue:
      problem = p.message;
      break;
  }
  std::fprintf(stderr, "%s: %s\n%s", tool, problem.c_str(), usage);
  return 2;
}

}  // namespace velko::tools
