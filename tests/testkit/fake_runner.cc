/*
 * Stands in for platform::Runner in tests: Run records each call, then answers it with the handler
 * registered for its exact command line, with the Otherwise handler, or with an error. Calls and
 * Lines return copies of that record, and one mutex guards all state, so commands may run from
 * several threads.
 */
#include "testkit/fake_runner.h"

namespace velko::testkit {

// Arguments are joined by single spaces, so an argument that contains a space gives the same line,
// and the same answer, as two separate arguments.
std::string FakeRunner::Call::Line() const {
  std::string line = Name;
  for (const auto& a : Args) line += " " + a;
  return line;
}

FakeRunner& FakeRunner::On(const std::string& line, std::string output, core::Error err) {
  return On(line, [output = std::move(output), err](const core::Context&, const Call&) {
    return platform::RunResult{output, err};
  });
}

FakeRunner& FakeRunner::On(const std::string& line, Handler fn) {
  std::lock_guard lock(mu_);
  // Registering a line again replaces its earlier handler.
  answers_[line] = std::move(fn);
  return *this;
}

FakeRunner& FakeRunner::Otherwise(Handler fn) {
  std::lock_guard lock(mu_);
  otherwise_ = std::move(fn);
  return *this;
}

platform::RunResult FakeRunner::Run(const core::Context& ctx, const std::string& name,
                                    const std::vector<std::string>& args) {
  Call call{name, args};
  // The handler is copied out under the lock and called after the lock is released, so a handler
  // may call back into the runner without deadlocking; the call is recorded even when nothing
  // answers it.
  Handler fn;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    auto it = answers_.find(call.Line());
    if (it != answers_.end()) {
      fn = it->second;
    } else {
      fn = otherwise_;
    }
  }
  if (!fn) return {"", core::Errorf("fake runner: unexpected command: {}", call.Line())};
  return fn(ctx, call);
}

std::vector<FakeRunner::Call> FakeRunner::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<std::string> FakeRunner::Lines() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  for (const auto& c : calls_) lines.push_back(c.Line());
  return lines;
}

}  // namespace velko::testkit
