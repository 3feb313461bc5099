#include "update/events.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velko::update {
namespace {

// Members follow a fixed order whatever order the struct is filled in, and every set field appears
// here.
TEST(Events, MembersInOrderEmptyOnesLeftOut) {
  UpdateStatus s;
  s.App = "mirevant";
  s.State = kStateUpdateAvailable;
  s.InstalledVersion = "2.3.0";
  s.InstalledSHA256 = "aa";
  s.AvailableVersion = "2.4.0";
  s.AvailableSHA256 = "bb";
  s.Bytes = 42;
  s.Required = true;
  s.Message = "a <note> & more";
  EXPECT_EQ(Encode(StatusEvent(kStatus, s)),
            R"({"schema":"velko.updater.event.v1","event":"status","app":"mirevant","state":"update_available",)"
            R"("installed_version":"2.3.0","installed_sha256":"aa","available_version":"2.4.0",)"
            R"("available_sha256":"bb","bytes":42,"required":true,"message":"a \u003cnote\u003e \u0026 more"})");

  // A missing app: the manifest's side is there, no installed version, no
  // "required" when false.
  UpdateStatus missing{"velko", kStateMissing, "", "", "1.2.0", "cc", 7, "velko.json cannot be read", false};
  // kDone reuses the status layout with only the event name changed; the empty installed fields
  // and required=false are left out.
  EXPECT_EQ(Encode(StatusEvent(kDone, missing)),
            R"({"schema":"velko.updater.event.v1","event":"done","app":"velko","state":"missing",)"
            R"("available_version":"1.2.0","available_sha256":"cc","bytes":7,"message":"velko.json cannot be read"})");
}

// Builders without an app argument put "mirevant" in app, and ProgressEvent(0, 100) drops done
// because it is zero.
TEST(Events, Builders) {
  struct Case {
    Event ev;
    std::string want;
  } cases[] = {
      {ProgressEvent(0, 100), R"({"schema":"velko.updater.event.v1","event":"progress","app":"mirevant","total":100})"},
      {ProgressEventFor("velko", 5, 9),
       R"({"schema":"velko.updater.event.v1","event":"progress","app":"velko","done":5,"total":9})"},
      {RefusedEvent("Mirevant is running"),
       R"({"schema":"velko.updater.event.v1","event":"refused","app":"mirevant","reason":"Mirevant is running"})"},
      {ErrorEvent("update: boom"),
       R"({"schema":"velko.updater.event.v1","event":"error","app":"mirevant","message":"update: boom"})"},
      // schema, event and app are always there.
      {StatusEvent(kStatus, UpdateStatus{}), R"({"schema":"velko.updater.event.v1","event":"status","app":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Encode(c.ev), c.want);
}

// Write returns an error that is false on success, and it ends each event with a newline.
TEST(Writer, OneLinePerEventAndWriteErrors) {
  std::ostringstream out;
  Writer w{&out};
  ASSERT_FALSE(w.Write(ProgressEvent(1, 2)));
  ASSERT_FALSE(w.Write(ErrorEvent("x")));
  EXPECT_EQ(out.str(), Encode(ProgressEvent(1, 2)) + "\n" + Encode(ErrorEvent("x")) + "\n");

  std::ostringstream broken;
  // With badbit set every write fails, so Write must return an error instead of staying silent.
  broken.setstate(std::ios::badbit);
  EXPECT_TRUE(Writer{&broken}.Write(ProgressEvent(1, 2)));
}

}  // namespace
}  // namespace velko::update
