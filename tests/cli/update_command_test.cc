/*
 * Drives updateCommand against a fake service that replays scripted progress and returns a fixed
 * outcome, capturing both output streams. Each test checks the exit status, which service call is
 * made, and the exact human or JSON-lines text. Names are checked before any service call, and a
 * cancelled context stops the command before the service is touched. The statuses seen here are 0
 * for success, 1 for a failure, 2 for an unknown name or unsupported action, and 3 for a refusal
 * because the app is running. One test instead builds a real dry-run service under a temporary
 * root.
 */
#include "cli/update_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testkit/temp_dir.h"
#include "update/apply.h"

namespace velko::cli {
namespace {

// Only the opening of every JSON line: the object is left unclosed because cases compare with
// starts_with or append the event's fields after it.
constexpr char kSchema[] = R"({"schema":"velko.updater.event.v1",)";

// A service whose update operations answer as told and remember their calls.
struct FakeService : service::Service {
  // Returned unchanged by every operation through note, so one Status and one Err script a whole
  // case.
  update::Outcome answer;
  std::vector<std::string> calls;
  // Stays -1 unless Update or Rollback ran, so a test can tell that the PID from the options was
  // passed through.
  int64_t pid = -1;
  // Progress each update reports before it answers.
  std::vector<download::Progress> progress;

  update::Outcome CheckUpdate(const core::Context&) override { return note("CheckUpdate"); }
  update::Outcome CheckUpdateVelko(const core::Context&) override { return note("CheckUpdateVelko"); }
  update::Outcome Update(const core::Context&, int64_t runningPID, const download::Report& report) override {
    pid = runningPID;
    // Every recorded progress value reaches the command's callback before the outcome returns,
    // which fixes the progress lines ahead of the final line.
    for (const auto& p : progress) report(p);
    return note("Update");
  }
  update::Outcome UpdateVelko(const core::Context&, const download::Report& report) override {
    for (const auto& p : progress) report(p);
    return note("UpdateVelko");
  }
  update::Outcome Rollback(const core::Context&, int64_t runningPID) override {
    pid = runningPID;
    return note("Rollback");
  }
  update::Outcome note(const std::string& call) {
    calls.push_back(call);
    return answer;
  }
};

update::UpdateStatus available(const std::string& app = "mirevant") {
  update::UpdateStatus s;
  s.App = app;
  s.State = update::kStateUpdateAvailable;
  s.InstalledVersion = "1.0.0";
  s.InstalledSHA256 = "aa";
  s.AvailableVersion = "2.0.0";
  s.AvailableSHA256 = "bb";
  s.Bytes = 1024;
  return s;
}

struct Ran {
  int status;
  std::string out, err;
};

// Runs the command with a background context and returns the status together with everything
// written to each stream.
Ran runCommand(service::Service& svc, options o) {
  std::ostringstream out, err;
  int status = updateCommand(svc, core::Background(), out, err, o);
  return {status, out.str(), err.str()};
}

// An empty string means the flag was not given; json selects JSON-lines output.
options flags(const std::string& check, const std::string& update, const std::string& rollback, bool json = false) {
  options o;
  o.checkUpdate = check;
  o.updateApp = update;
  o.rollback = rollback;
  o.jsonLines = json;
  return o;
}

TEST(UpdateCommand, RefusesNamesItDoesNotKnowBeforeDoingAnything) {
  struct Case {
    options o;
    std::string err;
  } cases[] = {
      {flags("Mirevant", "", ""), "Velko installer: no app called \"Mirevant\"; mirevant and velko can be updated\n"},
      {flags("mirevant", "mirevant", ""),
       "Velko installer: no app called \"mirevantmirevant\"; mirevant and velko can be updated\n"},
      {flags("", "", "velko", true), "Velko installer: the launcher has no rollback; install it again from the DMG\n"},
  };
  // Names match exactly, so a capitalised Mirevant fails. Giving both check and update yields the
  // two values joined as one unknown name. A velko rollback is refused even in JSON mode, with the
  // message on the error stream. Every case exits 2 with nothing on standard output and no service
  // call.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    FakeService svc;
    Ran r = runCommand(svc, c.o);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(svc.calls.empty());
  }
}

TEST(UpdateCommand, EachFlagRunsItsActionAndReportsItsEvent) {
  struct Case {
    options o;
    std::string call;
    std::string line;
  } cases[] = {
      {flags("mirevant", "", "", true), "CheckUpdate",
       std::string(kSchema) +
           R"j("event":"status","app":"mirevant","state":"update_available","installed_version":"1.0.0",)j"
           R"j("installed_sha256":"aa","available_version":"2.0.0","available_sha256":"bb","bytes":1024})j" "\n"},
      {flags("velko", "", "", true), "CheckUpdateVelko",
       std::string(kSchema) + R"j("event":"status","app":"velko","state":"update_available",)j"},
      {flags("", "mirevant", "", true), "Update",
       std::string(kSchema) + R"("event":"done","app":"mirevant","state":"update_available",)"},
      {flags("", "velko", "", true), "UpdateVelko", std::string(kSchema) + R"("event":"done",)"},
      {flags("mirevant", "", ""), "CheckUpdate",
       "mirevant: update_available (installed 1.0.0, available 2.0.0, 1.0 KiB)\n"},
  };
  // The fake answers for velko when the expected call ends in Velko, so the app field of each
  // status line matches the flag.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    FakeService svc;
    svc.answer.Status = available(c.call.ends_with("Velko") ? "velko" : "mirevant");
    Ran r = runCommand(svc, c.o);
    EXPECT_EQ(r.status, 0);
    // Exactly one service call per run: the one that matches the flag.
    EXPECT_EQ(svc.calls, std::vector<std::string>{c.call});
    EXPECT_TRUE(r.out.starts_with(c.line)) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n"));
    // One newline in total, because an answer without progress prints a single line in either
    // mode.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

TEST(UpdateCommand, ProgressBecomesEventsOfTheApp) {
  FakeService svc;
  svc.answer.Status = available();
  svc.answer.Status.Required = true;
  // Each value is a name, bytes done and bytes total; the events do not report this name.
  svc.progress = {{"mirevant-update", 0, 2048}, {"mirevant-update", 2048, 2048}};
  options o = flags("", "mirevant", "");
  o.runningPID = 77;
  // In human mode each progress value becomes an indented "done of total" line, with 2048 bytes
  // shown as 2.0 KiB, and Required adds ", required" to the final line.
  Ran human = runCommand(svc, o);
  EXPECT_EQ(svc.pid, 77);
  EXPECT_EQ(human.out,
            "  0 B of 2.0 KiB\n"
            "  2.0 KiB of 2.0 KiB\n"
            "mirevant: update_available (installed 1.0.0, available 2.0.0, 1.0 KiB, required)\n");

  // The same fake is reused. The JSON run on velko labels progress with velko rather than the
  // progress name, and the first event, with zero bytes done, has no done key.
  o = flags("", "velko", "", true);
  Ran json = runCommand(svc, o);
  EXPECT_TRUE(json.out.starts_with(std::string(kSchema) + R"j("event":"progress","app":"velko","total":2048})j" "\n" +
                                   kSchema + R"j("event":"progress","app":"velko","done":2048,"total":2048})j" "\n"))
      << json.out;
}

TEST(UpdateCommand, ARunningAppIsARefusalAndEveryOtherFailureAnError) {
  struct Case {
    options o;
    core::Error err;
    int status;
    std::string out;
  } cases[] = {
      {flags("", "mirevant", ""), core::Wrapf(update::ErrRunning, "{} (pid 7)", update::ErrRunning), 3,
       "Refused: update: Mirevant is running (pid 7)\n"},
      {flags("", "mirevant", "", true), core::Wrapf(update::ErrRunning, "{} (pid 7)", update::ErrRunning), 3,
       std::string(kSchema) + R"j("event":"refused","app":"mirevant","reason":"update: Mirevant is running (pid 7)"})j" "\n"},
      {flags("", "", "mirevant"), core::Wrapf(update::ErrRunning, "{} (pid 7)", update::ErrRunning), 3,
       "Refused: update: Mirevant is running (pid 7)\n"},
      {flags("mirevant", "", ""), core::Error("manifest: server answered 500 Internal Server Error"), 1,
       "Failed: manifest: server answered 500 Internal Server Error\n"},
      {flags("", "velko", "", true), core::Error("update: velko.json names no launcher"), 1,
       std::string(kSchema) + R"j("event":"error","app":"mirevant","message":"update: velko.json names no launcher"})j" "\n"},
  };
  // A wrapped ErrRunning, for update or rollback, gives status 3 and a Refused line or refused
  // event. Any other error gives status 1 and a Failed line or error event. Both go to standard
  // output, never to the error stream.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    FakeService svc;
    svc.answer.Status = available();
    svc.answer.Err = c.err;
    Ran r = runCommand(svc, c.o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(UpdateCommand, HumanLinesShowNoControlCharactersAndJSONLinesEscapeThem) {
  FakeService svc;
  svc.answer.Status = available();
  // An escape byte and a bell byte embedded in a version string coming from the service.
  svc.answer.Status.AvailableVersion = "2.0\x1B]0;owned\x07";
  Ran human = runCommand(svc, flags("mirevant", "", ""));
  // In human output each control byte is replaced by the same three-byte sequence, while the
  // printable text around it stays.
  EXPECT_EQ(human.out, "mirevant: update_available (installed 1.0.0, available 2.0\xEF\xBF\xBD]0;owned\xEF\xBF\xBD, 1.0 KiB)\n");
  Ran json = runCommand(svc, flags("mirevant", "", "", true));
  EXPECT_NE(json.out.find(R"("available_version":"2.0\u001b]0;owned\u0007")"), std::string::npos) << json.out;

  svc.answer.Err = core::Error("update: \x1B[2J");
  // Error messages go through the same replacement in the Failed line.
  EXPECT_EQ(runCommand(svc, flags("", "mirevant", "")).out, "Failed: update: \xEF\xBF\xBD[2J\n");
}

TEST(UpdateCommand, ARollbackNamesTheRunningApp) {
  FakeService svc;
  svc.answer.Status = available();
  options o = flags("", "", "mirevant");
  o.runningPID = 41;
  Ran r = runCommand(svc, o);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(svc.calls, std::vector<std::string>{"Rollback"});
  // Rollback receives the PID from the options just as Update does.
  EXPECT_EQ(svc.pid, 41);
}

TEST(UpdateCommand, AnEndedContextStartsNoAction) {
  // The context is cancelled before the command runs.
  auto [ctx, cancel] = core::WithCancel(core::Background());
  cancel();
  for (const options& o : {flags("mirevant", "", "", true), flags("", "mirevant", "", true),
                           flags("", "", "mirevant", true), flags("", "velko", "", true)}) {
    SCOPED_TRACE(o.checkUpdate + "/" + o.updateApp + "/" + o.rollback);
    FakeService svc;
    std::ostringstream out, err;
    // Every action in JSON mode exits 1 without calling the service and writes a single error
    // event carrying the context's message.
    EXPECT_EQ(updateCommand(svc, ctx, out, err, o), 1);
    EXPECT_TRUE(svc.calls.empty());
    EXPECT_EQ(out.str(),
              std::string(kSchema) + R"j("event":"error","app":"mirevant","message":"context canceled"})j" "\n");
  }
}

TEST(UpdateCommand, ADryRunRollbackDoesNothing) {
  testkit::TempDir root;
  service::Options so;
  so.Root = root.path();
  so.Server = "http://127.0.0.1:1";
  // With DryRun set, a rollback returns success and reports an empty status.
  so.DryRun = true;
  // The service is given a path to its own executable, written under the temporary root.
  so.SelfPath = root.Write("velko-installer", "#!");
  auto svc = service::New(so);
  ASSERT_TRUE(svc);
  Ran r = runCommand(**svc, flags("", "", "mirevant"));
  EXPECT_EQ(r.status, 0);
  // An empty status still formats, as a blank state and blank versions with 0 B.
  EXPECT_EQ(r.out, "mirevant:  (installed , available , 0 B)\n");
}

TEST(UpdateCommand, AFailingOutputKeepsTheStatus) {
  FakeService svc;
  svc.answer.Err = core::Wrapf(update::ErrRunning, "{} (pid 7)", update::ErrRunning);
  for (bool json : {false, true}) {
    std::ostringstream out, err;
    // With badbit set, every write to the stream fails.
    out.setstate(std::ios::badbit);
    // The exit status still reports the refusal, 3, in both modes, rather than an output failure.
    EXPECT_EQ(updateCommand(svc, core::Background(), out, err, flags("", "mirevant", "", json)), 3);
  }
}

}  // namespace
}  // namespace velko::cli
