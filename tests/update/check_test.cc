/*
 * Tests the rollout bucket, the app and launcher update checks, and launcher-bundle lookup, all
 * against temporary roots. The Bucket tests write or damage velko/.rollout-id in a TempDir and
 * compare Bucket with bucketOf on the stored id. The Check and CheckVelko tables build a fresh
 * Suite for every case, change its root or manifest through a prepare callback, and compare the
 * returned UpdateStatus field by field. The redraw cases in the second Bucket test share one
 * TempDir and run in order, so each one starts from what the previous case left.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "fixture.h"
#include "update/check.h"

namespace velko::update {
namespace {

using namespace testing;

TEST(Bucket, TheSameIDGivesTheSameBucketAnywhere) {
  testkit::TempDir a, b;
  const std::string id = "0123456789abcdef0123456789abcdef";
  a.Write("velko/.rollout-id", id);
  b.Write("velko/.rollout-id", id);
  // Two separate directories holding the same id must agree, so the bucket depends on the id's
  // content and not on where it is stored.
  EXPECT_EQ(Bucket(a.path()), Bucket(b.path()));
  EXPECT_EQ(Bucket(a.path()), bucketOf(id));
  // Fixed ids in fixed buckets: the first four hexadecimal digits of the
  // id's SHA-256, modulo 100 (3eb1, 3523, 84e0).
  struct {
    const char* id;
    int bucket;
  } known[] = {{"0123456789abcdef0123456789abcdef", 49},
               {"ffffffffffffffffffffffffffffffff", 3},
               {"00000000000000000000000000000000", 16}};
  for (const auto& k : known) EXPECT_EQ(bucketOf(k.id), k.bucket) << k.id;
}

TEST(Bucket, KeepsSixteenBytesAndRedrawsShorterOrLinkedIDs) {
  testkit::TempDir tmp;
  const std::string path = tmp / "velko/.rollout-id";

  // These 16 bytes are not hex digits, yet the file is kept unchanged, so length alone decides
  // whether it counts as an id.
  tmp.Write("velko/.rollout-id", std::string("\x01\xff not hex at all", 16));
  const int kept = Bucket(tmp.path());
  EXPECT_EQ(testkit::TempDir::Read(path), std::string("\x01\xff not hex at all", 16)) << "16 bytes are an id";
  EXPECT_EQ(kept, bucketOf(std::string("\x01\xff not hex at all", 16)));

  // Each prepare overwrites whatever the previous case, or the redraw it caused, left at path.
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"15 bytes", [&] { tmp.Write("velko/.rollout-id", "123456789012345"); }},
      {"empty", [&] { tmp.Write("velko/.rollout-id", ""); }},
      {"missing, with no velko directory", [&] { fs::remove_all(tmp / "velko"); }},
      {"a link to a long file", [&] {
         // The previous case left a fresh id file at path, and create_symlink needs the path to be
         // free.
         fs::remove_all(tmp / "velko");
         tmp.Write("elsewhere", "this file is long enough to be read as an id");
         fs::create_directories(tmp / "velko");
         fs::create_symlink(tmp / "elsewhere", path);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    const int bucket = Bucket(tmp.path());
    // The redraw must replace the link itself with a regular file; this is checked before Read,
    // which could follow a link.
    ASSERT_FALSE(fs::is_symlink(path));
    const std::string id = testkit::TempDir::Read(path);
    // A drawn id is 32 lowercase hex digits, unlike the 16 arbitrary bytes that are kept as they
    // are.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(bucket, bucketOf(id));
    // Masking with perms::all drops everything but the permission bits, so this checks that the
    // new file is exactly owner read and write.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The second call must read back the file just written rather than draw again.
    EXPECT_EQ(Bucket(tmp.path()), bucket) << "the id is kept";
  }
  EXPECT_EQ(testkit::TempDir::Read(tmp / "elsewhere"), "this file is long enough to be read as an id")
      << "the link's target is never written";
}

TEST(Bucket, AnIDThatCannotBeKeptSitsInTheLastBucket) {
  testkit::TempDir tmp;
  // A plain file named velko blocks the directory, so no id can be stored; bucket 99 takes only a
  // 100% rollout.
  tmp.Write("velko", "a file where the directory belongs");
  EXPECT_EQ(Bucket(tmp.path()), 99);
}

// The rollout share a bucket needs: a device in bucket b takes a release
// rolling out to more than b percent.
TEST(Check, EveryState) {
  struct Case {
    const char* name;
    std::function<void(Suite&)> prepare;
    const char* state;
    std::string message;  // "" for none; "*" for any
    // Expected value of UpdateStatus::Required.
    bool required = false;
  } cases[] = {
      {"no velko.json", [](Suite& s) { fs::remove(s.root + "/velko.json"); }, kStateMissing,
       "velko.json: lstat *"},
      {"velko.json unreadable", [](Suite& s) { s.tmp.Write("root/velko.json", "{"); }, kStateMissing, "velko.json: *"},
      {"app path names a file",
       [](Suite& s) {
         s.tmp.Write("root/mirevant/Mirevant.zip", "x");
         auto c = s.config();
         c.Mirevant.App = "mirevant/Mirevant.zip";
         s.Save(c);
       },
       kStateMissing, "no bundle at *root/mirevant/Mirevant.zip"},
      {"app path outside the root",
       [](Suite& s) {
         // velko.json's own rules refuse it before the path is resolved.
         std::string text = testkit::TempDir::Read(s.root + "/velko.json");
         // 21 is the length of "mirevant/Mirevant.app", so exactly that path is swapped for one
         // that climbs out of the root.
         text.replace(text.find("mirevant/Mirevant.app"), 21, "../Mirevant.app");
         s.tmp.Write("root/velko.json", text);
       },
       kStateMissing, "velko.json: *"},
      {"no record", [](Suite& s) { fs::remove(platform::Paths{s.root}.AppRecord()); }, kStateInstalled, ""},
      {"record of this build",
       [](Suite& s) { ASSERT_FALSE(WriteRecord(s.root, s.m.App.URL, s.m.App.SHA256, 1, "2.0.0")); }, kStateUpToDate,
       ""},
      {"another build, every device", [](Suite&) {}, kStateUpdateAvailable, ""},
      {"another build at 100%", [](Suite& s) { s.m.RolloutPercent = 100; }, kStateUpdateAvailable, ""},
      {"another build at 0%", [](Suite& s) { s.m.RolloutPercent = 0; }, kStateUpToDate,
       "2.0.0 is rolling out to 0% of devices; this one waits"},
      {"at 0% below the minimum",
       [](Suite& s) {
         // A minimum version above the installed 1.0.0 forces the update despite the 0% rollout
         // and marks it required.
         s.m.RolloutPercent = 0;
         s.m.MinVersion = "1.5.0";
       },
       kStateUpdateAvailable, "", true},
      {"the same digest in capitals",
       [](Suite& s) {
         // An upper-cased copy of the same digest still yields UpdateAvailable, so the expected
         // digest match is case-sensitive.
         std::string upper = s.m.App.SHA256;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         ASSERT_FALSE(WriteRecord(s.root, s.m.App.URL, upper, 1, "2.0.0"));
       },
       kStateUpdateAvailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    c.prepare(s);
    UpdateStatus st = Check(s.root, s.m);
    EXPECT_EQ(st.App, "mirevant");
    EXPECT_EQ(st.State, c.state);
    EXPECT_EQ(st.AvailableVersion, "2.0.0");
    EXPECT_EQ(st.AvailableSHA256, s.m.App.SHA256);
    EXPECT_EQ(st.Bytes, s.m.App.Bytes);
    EXPECT_EQ(st.Required, c.required);
    // A trailing * means a prefix match. "no bundle at *" means an absolute path followed by the
    // given suffix, with substr(14) skipping those 14 characters. Anything else must match
    // exactly.
    if (c.message.ends_with("*")) {
      EXPECT_TRUE(st.Message.starts_with(c.message.substr(0, c.message.size() - 1))) << st.Message;
    } else if (c.message.starts_with("no bundle at *")) {
      EXPECT_TRUE(st.Message.starts_with("no bundle at /") && st.Message.ends_with(c.message.substr(14))) << st.Message;
    } else {
      EXPECT_EQ(st.Message, c.message);
    }
    // A missing app reports no installed version; every other state reads 1.0.0 from the fixture's
    // bundle.
    if (st.State == kStateMissing) {
      EXPECT_EQ(st.InstalledVersion, "");
    } else {
      EXPECT_EQ(st.InstalledVersion, "1.0.0");
    }
  }
}

TEST(Check, OnlyARolloutDecisionDrawsAnID) {
  Suite s;
  ASSERT_FALSE(WriteRecord(s.root, s.m.App.URL, s.m.App.SHA256, 1, "2.0.0"));
  // The record of this build gives UpToDate, and after it is removed the next Check gives
  // Installed; neither outcome needs a bucket.
  Check(s.root, s.m);
  fs::remove(platform::Paths{s.root}.AppRecord());
  Check(s.root, s.m);
  EXPECT_FALSE(exists(platform::Paths{s.root}.RolloutID())) << "up to date and unrecorded builds need no bucket";
  // A record of an older build leads to a rollout decision, which is the first time the id file is
  // created.
  ASSERT_FALSE(WriteRecord(s.root, "u", core::SHA256Hex("app 1"), 1, "1.0.0"));
  Check(s.root, s.m);
  EXPECT_TRUE(exists(platform::Paths{s.root}.RolloutID()));
}

TEST(CheckVelko, EveryState) {
  struct Case {
    const char* name;
    std::function<void(Suite&)> prepare;
    const char* state;
    std::string message;
  } cases[] = {
      {"no launcher section",
       [](Suite& s) {
         auto c = s.config();
         c.Velko.reset();
         s.Save(c);
       },
       kStateMissing, "velko.json names no launcher"},
      {"no launcher bundle", [](Suite& s) { fs::remove_all(s.launcher); }, kStateMissing, "no launcher at "},
      {"no launcher digest, no record",
       [](Suite& s) {
         // Clearing the manifest's launcher entry while also removing the record is expected to
         // report UpToDate, not an update.
         s.m.Velko = {};
         fs::remove(platform::Paths{s.root}.LauncherRecord());
       },
       kStateUpToDate, "the manifest names no launcher"},
      {"no record", [](Suite& s) { fs::remove(platform::Paths{s.root}.LauncherRecord()); }, kStateInstalled, ""},
      {"record of this build",
       [](Suite& s) { ASSERT_FALSE(WriteVelkoRecord(s.root, "u", s.m.Velko.SHA256, 1, "2.0.0")); }, kStateUpToDate, ""},
      {"another build", [](Suite&) {}, kStateUpdateAvailable, ""},
      {"another build at 0%", [](Suite& s) { s.m.RolloutPercent = 0; }, kStateUpToDate,
       "2.0.0 is rolling out to 0% of devices; this one waits"},
      {"a relative launcher path under the root",
       [](Suite& s) {
         fs::create_directories(s.root + "/apps/Velko.app");
         auto c = s.config();
         c.Velko->App = "apps/Velko.app";
         s.Save(c);
       },
       kStateUpdateAvailable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Suite s;
    c.prepare(s);
    UpdateStatus st = CheckVelko(s.root, s.m);
    EXPECT_EQ(st.App, "velko");
    EXPECT_EQ(st.State, c.state);
    // An empty expected message demands an empty actual one; otherwise only a prefix is compared,
    // because the "no launcher at" message ends in a path that is checked in full after the loop.
    EXPECT_TRUE(st.Message.starts_with(c.message) && (c.message.empty() ? st.Message.empty() : true)) << st.Message;
    EXPECT_EQ(st.AvailableSHA256, s.m.Velko.SHA256);
  }
  Suite s;
  fs::remove_all(s.launcher);
  EXPECT_EQ(CheckVelko(s.root, s.m).Message, "no launcher at " + s.launcher);
}

TEST(VelkoBundle, ResolvesARelativePathUnderTheRoot) {
  Suite s;
  auto c = s.config();
  c.Velko->App = "apps/Velko.app";
  s.Save(c);
  auto b = velkoBundle(s.root);
  ASSERT_TRUE(b.has_value()) << b.error().message();
  // The relative App path is joined onto the root, and the version is read from that bundle.
  EXPECT_EQ(b->Path, s.root + "/apps/Velko.app");
  EXPECT_EQ(b->Version, "1.0.0");
}

}  // namespace
}  // namespace velko::update
