// The runtime loop: a model's Init, Update and View driven by terminal input
// and by the messages its commands return.
#pragma once

#include <chrono>
#include <functional>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "tui/msg.h"

namespace velko::tui {

extern const core::Sentinel ErrInterrupted;  // "tui: interrupted by a signal"

// A model, type-erased. Update is called on the loop's thread only.
struct Program {
  std::function<Cmd()> init;
  std::function<Cmd(const Msg&)> update;
  std::function<Frame()> view;
};

struct Options {
  int input = 0;
  int output = 1;
  // Called on the loop's thread once it has stopped taking messages and
  // before waiting for running commands: the place to cancel their context.
  std::function<void()> stopping;
  // How long to wait for running commands to return at exit.
  std::chrono::milliseconds drain{3000};
};

// Runs the program on the terminal until a quit command, the end of ctx
// (its error is returned), a terminating signal (ErrInterrupted) or the loss
// of the terminal. The terminal is restored on every way out.
core::Error Run(const core::Context& ctx, Program program, Options options = {});

// Runs a model value whose Update returns (next model, command); the
// runtime keeps the returned model.
template <typename M>
core::Error RunModel(const core::Context& ctx, M& model, Options options = {}) {
  Program p;
  p.init = [&model] { return model.Init(); };
  p.update = [&model](const Msg& msg) {
    auto [next, cmd] = model.Update(msg);
    model = std::move(next);
    return cmd;
  };
  p.view = [&model] { return model.View(); };
  return Run(ctx, std::move(p), std::move(options));
}

}  // namespace velko::tui
