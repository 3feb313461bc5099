// A command runner for tests: records every call and replays prepared
// answers, so probes and checks run without real tools.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runner.h"

namespace velko::testkit {

class FakeRunner : public platform::Runner {
 public:
  struct Call {
    std::string Name;
    std::vector<std::string> Args;
    // The name and arguments joined by single spaces.
    std::string Line() const;
  };
  using Handler = std::function<platform::RunResult(const core::Context&, const Call&)>;

  // Answers the command line "name arg arg" with output and err.
  FakeRunner& On(const std::string& line, std::string output, core::Error err = {});
  // Answers the command line by calling fn.
  FakeRunner& On(const std::string& line, Handler fn);
  // Answers every command line without an answer of its own; without one,
  // such a call fails with "fake runner: unexpected command: <line>".
  FakeRunner& Otherwise(Handler fn);

  platform::RunResult Run(const core::Context& ctx, const std::string& name,
                          const std::vector<std::string>& args) override;

  std::vector<Call> Calls() const;
  // The command lines run so far, in order.
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Handler> answers_;
  Handler otherwise_;
  std::vector<Call> calls_;
};

}  // namespace velko::testkit
