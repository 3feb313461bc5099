// Driving the wizard's model without a terminal: messages in, commands and
// screens out.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/model.h"
#include "plan/fixtures.h"
#include "signin/install_token.h"
#include "tui/width.h"

namespace velko::app::testing {

// Services with scripted answers; every call is recorded.
class FakeServices : public Services {
 public:
  std::mutex mu;
  std::vector<std::string> calls;
  // RecoverToken fails with ErrNoInstallToken by default, so a test must set recover to an Account
  // before RecoverToken succeeds.
  core::Result<Account> recover = core::Fail(signin::ErrNoInstallToken);
  core::Result<signin::Code> code = signin::Code{};
  core::Result<Account> wait = Account{true, false, "browser"};
  core::Result<Account> signIn = Account{true, false, "Velko account"};
  core::Result<Account> offline = Account{false, true, "offline"};
  core::Result<plan::Plan> planResult = plan::Plan{};
  std::shared_ptr<install::EventStream> stream = std::make_shared<install::EventStream>();
  core::Error launchErr, paneErr;
  install::UninstallResult uninstallResult{123456, {}};
  std::vector<install::Removal> some, everything;
  // WaitBrowserSignIn records its call without the context, so its deadline is kept here rather
  // than in deadlines.
  std::optional<core::Clock::time_point> waitDeadline;
  // The deadline of the context each call was given, by call.
  std::map<std::string, std::optional<core::Clock::time_point>> deadlines;
  std::string email, password, pane;
  bool installOffline = false;

  // The call that throws instead of answering, as a failing worker would.
  std::string throwFrom;

  // The call is pushed before the throw, so calls still shows a call that threw; lock_guard
  // releases mu as the exception leaves.
  void record(std::string call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    if (call == throwFrom) throw std::runtime_error("boom in " + call);
  }
  // deadlines is keyed by call name, so a repeated call overwrites the deadline of the earlier one
  // and only the latest is kept.
  void record(std::string call, const core::Context& ctx) {
    std::lock_guard lock(mu);
    deadlines[call] = ctx.Deadline();
    calls.push_back(call);
    if (call == throwFrom) throw std::runtime_error("boom in " + call);
  }

  core::Result<plan::Plan> BuildPlan(const core::Context& ctx) override { record("BuildPlan", ctx); return planResult; }
  core::Result<Account> GoOffline(const core::Context& ctx) override { record("GoOffline", ctx); return offline; }
  // Every Install returns the same shared stream, so a test can push events into it after the
  // model has started installing.
  std::shared_ptr<install::EventStream> Install(const core::Context& ctx, const plan::Plan&, bool off) override {
    record("Install", ctx);
    installOffline = off;
    return stream;
  }
  core::Error Launch(const core::Context& ctx) override { record("Launch", ctx); return launchErr; }
  core::Error OpenPane(const core::Context& ctx, const std::string& id) override {
    record("OpenPane", ctx);
    pane = id;
    return paneErr;
  }
  core::Result<Account> RecoverToken(const core::Context& ctx) override { record("RecoverToken", ctx); return recover; }
  int removalWalks = 0;
  // Removals is counted in removalWalks instead of being pushed to calls, and it does not take mu.
  std::vector<install::Removal> Removals(bool all) override {
    ++removalWalks;
    return all ? everything : some;
  }
  core::Result<Account> SignIn(const core::Context& ctx, const std::string& e, const std::string& p) override {
    record("SignIn", ctx);
    email = e;
    password = p;
    return signIn;
  }
  core::Result<signin::Code> StartBrowserSignIn(const core::Context& ctx) override {
    record("StartBrowserSignIn", ctx);
    return code;
  }
  install::UninstallResult Uninstall(const core::Context& ctx, bool all) override {
    // The all flag picks the recorded name, so a test can tell the two kinds of uninstall apart in
    // calls.
    record(all ? "Uninstall(all)" : "Uninstall", ctx);
    return uninstallResult;
  }
  core::Result<Account> WaitBrowserSignIn(const core::Context& ctx, const signin::Code&) override {
    record("WaitBrowserSignIn");
    waitDeadline = ctx.Deadline();
    return wait;
  }
};

// A one-character name types itself and "space" types " "; any other name carries empty text, so
// Key("up") gives {"up", ""} and Key("a") gives {"a", "a"}.
inline tui::KeyMsg Key(const std::string& name) {
  bool printable = name.size() == 1;
  return tui::KeyMsg{name, printable ? name : (name == "space" ? " " : "")};
}

// With its defaults, the event is unfinished, not skipped and error-free, with 0 of 0 done.
inline install::Event Ev(std::string id, std::string label, int64_t done = 0, int64_t total = 0,
                         bool finished = false, std::string skipped = "", core::Error err = {}) {
  install::Event e;
  e.ID = std::move(id);
  e.Label = std::move(label);
  e.Done = done;
  e.Total = total;
  e.Finished = finished;
  e.Skipped = std::move(skipped);
  e.Err = std::move(err);
  return e;
}

// The messages a command yields: batches are opened, timers are not fired,
// spinner ticks are left out.
inline std::vector<tui::Msg> Results(const tui::Cmd& cmd) {
  std::vector<tui::Msg> out;
  if (!cmd) return out;
  // Running the command here is what makes FakeServices see the call, synchronously and on the
  // test's thread.
  tui::Msg m = cmd();
  // Batches nest, so each inner command is opened recursively and its messages are kept in batch
  // order.
  if (auto* b = std::any_cast<tui::BatchMsg>(&m)) {
    for (const auto& c : b->cmds) {
      auto more = Results(c);
      out.insert(out.end(), more.begin(), more.end());
    }
  } else if (m.has_value() && m.type() != typeid(tui::SpinnerTickMsg)) {
    out.push_back(m);
  }
  return out;
}

inline bool IsQuit(const tui::Cmd& cmd) {
  auto msgs = Results(cmd);
  // Only a lone QuitMsg counts, so a quit batched with any other non-tick message is not taken as
  // a quit.
  return msgs.size() == 1 && msgs[0].type() == typeid(tui::QuitMsg);
}

// A model and what its last update returned.
struct Driver {
  Model m;
  tui::Cmd last;

  explicit Driver(std::shared_ptr<Services> s) : m(NewWithContext(std::move(s), std::nullopt)) {
    // The model gets an 80x24 window before any test message, so screens render at a known width;
    // the command of that first update is dropped, not kept in last.
    m = m.Update(tui::Msg(tui::WindowSizeMsg{80, 24})).first;
  }

  Driver& Send(const tui::Msg& msg) {
    auto [next, cmd] = m.Update(msg);
    m = std::move(next);
    // Each Send replaces last, so Deliver only ever sees the newest command.
    last = cmd;
    return *this;
  }
  Driver& Press(const std::string& name) { return Send(tui::Msg(Key(name))); }
  // Sends every message the last command produced, once.
  Driver& Deliver() {
    // Results(last) is taken once before the loop; the commands the delivered messages return end
    // up in last, ready for the next Deliver.
    for (const auto& msg : Results(last)) Send(msg);
    return *this;
  }
  // The screen as text, styles removed.
  std::string Screen() const { return tui::StripStyles(m.View().content); }
  bool Shows(const std::string& text) const { return Screen().find(text) != std::string::npos; }
};

// A plan with a required engine, an optional speech model and an optional
// chat model that is not selected, all missing, on a machine that can take it.
inline plan::Plan SamplePlan() {
  using namespace plan::fixtures;
  plan::Plan p;
  p.Manifest = BaseManifest();
  auto engine = Dep("llama", "engine", "engines/llama/", 20 * MiB, true);
  auto speech = Dep("voice", "model", "models/voice.bin", 80 * MiB, false);
  auto chat = Dep("chat-small", "model", "models/small.gguf", 2 * GiB, false);
  p.Manifest.Dependencies = {engine, speech, chat};
  // The sizes are 20 MiB for the engine, 80 MiB for the speech model and 2 GiB for the chat model,
  // against 32 GiB of memory and 500 GiB of free disk.
  p.Rows = {MakeRow(engine, plan::StatusMissing, true), MakeRow(speech, plan::StatusPresent, true),
            MakeRow(chat, plan::StatusMissing, false)};
  p.Machine.TotalMemoryBytes = 32 * GiB;
  p.Machine.FreeDiskBytes = 500 * GiB;
  return p;
}

}  // namespace velko::app::testing
