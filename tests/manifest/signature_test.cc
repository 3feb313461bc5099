// Signed manifests: keys, signature files and trusted comments made by the
// real minisign tool, the serial store, and the client's signature step.
#include "manifest/signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <thread>
#include <memory>

#include "fixture.h"
#include "manifest/client.h"
#include "net/client.h"
#include "platform/files.h"
#include "testkit/http_server.h"
#include "testkit/minisign.h"
#include "testkit/temp_dir.h"

namespace velko::manifest {
namespace {

using testing::kValidJSON;

// Within the year a client believes a signature for.
const std::string kFuture = FormatUTC({Now().Seconds + 30 * 86400, 0});

// Builds the trusted comment text that Verify parses, as space-separated key=value pairs. The
// default expiry is kFuture, thirty days out, which is well inside the one-year cap.
std::string comment(const std::string& channel, const std::string& serial, const std::string& expires = kFuture) {
  return "channel=" + channel + " serial=" + serial + " expires=" + expires;
}

// rfind with start position 0 can only match at index 0, so this is a prefix test that never
// searches past the start.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Only a "Z" or "z" zone is accepted, with either case of "T" as separator. A fraction is kept as
// nanoseconds, so ".25" gives 250000000, and a seconds field of 60 is accepted. The following are
// refused: Feb 29 outside leap years (2100 included), month 13, hour 24, offsets, a missing zone,
// a space separator, a dot with no digits, a signed year and an empty string.
TEST(ParseUTC, AcceptsRFC3339InUTCOnly) {
  struct Case {
    std::string text;
    std::optional<Instant> want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", Instant{0, 0}},
      {"2027-02-01T00:00:00Z", Instant{1801440000, 0}},
      {"2024-02-29T12:30:15z", Instant{1709209815, 0}},
      {"2024-02-29t12:30:15.25Z", Instant{1709209815, 250000000}},
      {"2016-12-31T23:59:60Z", Instant{1483228800, 0}},
      {"2027-02-29T00:00:00Z", std::nullopt},  // not a leap year
      {"2100-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-02-01T24:00:00Z", std::nullopt},
      {"2027-02-01T00:00:00+00:00", std::nullopt},
      {"2027-02-01T00:00:00", std::nullopt},
      {"2027-02-01 00:00:00Z", std::nullopt},
      {"2027-02-01T00:00:00.Z", std::nullopt},
      {"+027-02-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An optional compares equal to nullopt only when it is empty, so each rejected text must
    // return no value at all.
    EXPECT_EQ(ParseUTC(c.text), c.want);
  }
}

// Two release keys held by the build and one it does not know.
class Signatures : public ::testing::Test {
 protected:
  // Keys are generated once per suite because each one is made by the external minisign tool. When
  // the tool is absent, the pointers stay null and SetUp skips every test.
  static void SetUpTestSuite() {
    if (!testkit::MinisignAvailable()) return;
    a_ = new testkit::MinisignKey();
    b_ = new testkit::MinisignKey();
    stranger_ = new testkit::MinisignKey();
  }
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete stranger_;
    // The pointers are reset so that a later SetUpTestSuite starts from the null state SetUp
    // checks.
    a_ = b_ = stranger_ = nullptr;
  }
  // The key text has stray spaces and a tab around the comma, so this also checks that
  // ParseReleaseKeys trims each entry. a_ is listed first, so keys_[0] is a's key and keys_[1] is
  // b's.
  void SetUp() override {
    if (a_ == nullptr) GTEST_SKIP() << "minisign is not installed";
    auto keys = ParseReleaseKeys(" " + a_->Public() + " ,\t" + b_->Public());
    ASSERT_TRUE(keys) << keys.error().message();
    keys_ = *keys;
  }

  static testkit::MinisignKey* a_;
  static testkit::MinisignKey* b_;
  // stranger_ is never added to keys_, so anything it signs must be refused as signed by an
  // unknown key.
  static testkit::MinisignKey* stranger_;
  std::vector<ReleaseKey> keys_;
  // Each test gets its own directory, so serial stores written by one test never reach another.
  testkit::TempDir dir_;
};

testkit::MinisignKey* Signatures::a_ = nullptr;
testkit::MinisignKey* Signatures::b_ = nullptr;
testkit::MinisignKey* Signatures::stranger_ = nullptr;

// Whitespace alone parses to an empty list without error. The bad inputs are a trailing comma, a
// truncated key, a key missing its first character and non-key text. Each fails with a message
// under the same "manifest: release key " prefix.
TEST_F(Signatures, ReleaseKeys) {
  ASSERT_EQ(keys_.size(), 2u);
  EXPECT_NE(keys_[0].ID, keys_[1].ID);
  auto none = ParseReleaseKeys("  ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  for (const std::string& bad : std::vector<std::string>{a_->Public() + ",", "RWQ", a_->Public().substr(1), "x!"}) {
    SCOPED_TRACE(bad);
    auto keys = ParseReleaseKeys(bad);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(startsWith(keys.error().message(), "manifest: release key ")) << keys.error().message();
  }
}

// Each key signs in turn. The trusted comment starts with an extra timestamp field that Verify
// must tolerate, and its serial is the current second, which is within the allowed lead over the
// clock. An empty SerialStore means no earlier serial constrains the result.
TEST_F(Signatures, VerifiesWhatTheMakerSigned) {
  const std::string m = kValidJSON;
  for (const auto* key : {a_, b_}) {
    const Instant now = Now();
    auto s = Verify(keys_, m, key->Sign(m, "timestamp:1 " + comment("beta", std::to_string(now.Seconds))), "beta", now,
                    SerialStore{});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Channel, "beta");
    EXPECT_EQ(s->Serial, now.Seconds);
    EXPECT_EQ(s->Expires, *ParseUTC(kFuture));
    // Signed.Key names the configured key that verified, matched here by its position in keys_.
    EXPECT_EQ(s->Key, key == a_ ? keys_[0].ID : keys_[1].ID);
  }
}

TEST_F(Signatures, RefusesWithTheReason) {
  const std::string m = kValidJSON;
  const std::string good = a_->Sign(m, comment("latest", "12"));
  std::string changed = m;
  // Flipping the low bit of the middle byte changes the manifest but not its length, so only the
  // signature check can notice.
  changed[changed.size() / 2] ^= 1;
  // The trusted comment is covered by the global signature.
  std::string rewritten = good;
  // Replaces the 14 characters of "channel=latest" with a string of the same length. The file
  // still parses, so only the trusted comment's own signature can catch the change.
  rewritten.replace(rewritten.find("channel=latest"), 14, "channel=beta00");

  // The store remembers serial 12 for key a on latest.
  const std::string storePath = dir_ / "velko/.release-serials.json";
  Signed seen;
  seen.Key = keys_[0].ID;
  seen.Channel = "latest";
  seen.Serial = 12;
  // A falsy error means Raise wrote the store. Loading it afterwards gives every case below a
  // floor of 12 on latest.
  ASSERT_FALSE(SerialStore::Raise(storePath, seen));
  const SerialStore store = SerialStore::Load(storePath);

  struct Case {
    std::string name, manifest, sig, channel, want;
  } cases[] = {
      {"same serial", m, good, "latest", ""},
      {"garbage", m, "hello\n", "latest", "malformed: 1 lines, not 4"},
      // A legacy signature is refused before its bytes are looked at.
      {"legacy", m, a_->Sign(m, comment("latest", "13"), /*legacy=*/true), "latest",
       "malformed: legacy \"Ed\" signatures are not accepted"},
      {"no newline between lines", m, good.substr(0, good.find('\n')), "latest", "malformed: 1 lines, not 4"},
      {"bad base64", m, "untrusted comment: x\nRUQ*\ntrusted comment: y\nAAAA\n", "latest",
       "malformed: the signature line is not a minisign signature"},
      {"unknown key", m, stranger_->Sign(m, comment("latest", "13")), "latest", "signed by key "},
      {"one byte changed", changed, good, "latest", "the signature does not verify for this manifest"},
      {"comment rewritten", m, rewritten, "latest", "the trusted comment's signature does not verify"},
      {"another channel", m, a_->Sign(m, comment("beta", "13")), "latest",
       "signed for channel \"beta\", not \"latest\""},
      {"expired", m, a_->Sign(m, comment("latest", "13", "2020-01-01T00:00:00Z")), "latest",
       "the release's signature expired at 2020-01-01T00:00:00Z; check this Mac's clock, or try again later"},
      {"older serial", m, a_->Sign(m, comment("latest", "11")), "latest",
       "serial 11 is older than serial 12 already accepted (rollback refused)"},
      // One guard per channel: the other key cannot bring back an older
      // release, and continues from the serial accepted.
      {"other key, older serial", m, b_->Sign(m, comment("latest", "11")), "latest",
       "serial 11 is older than serial 12 already accepted (rollback refused)"},
      {"other key, same serial", m, b_->Sign(m, comment("latest", "12")), "latest", ""},
      {"other channel's series", m, b_->Sign(m, comment("beta", "1")), "beta", ""},
      {"no serial", m, a_->Sign(m, "channel=latest expires=2999-01-01T00:00:00Z"), "latest",
       "malformed: the trusted comment has no serial"},
      {"serial twice", m, a_->Sign(m, comment("latest", "13") + " serial=14"), "latest",
       "malformed: the trusted comment names serial twice"},
      {"serial too large", m, a_->Sign(m, comment("latest", "9223372036854775808")), "latest",
       "malformed: serial \"9223372036854775808\" is not a number"},
      {"negative serial", m, a_->Sign(m, comment("latest", "-1")), "latest",
       "malformed: serial \"-1\" is not a number"},
      {"local time", m, a_->Sign(m, comment("latest", "13", "2999-01-01T00:00:00+01:00")), "latest",
       "malformed: expires \"2999-01-01T00:00:00+01:00\" is not a UTC time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing in this loop calls Raise, so the floor stays at 12 for every case and the passing
    // rows do not affect later ones.
    auto s = Verify(keys_, c.manifest, c.sig, c.channel, Now(), store);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      continue;
    }
    ASSERT_FALSE(s);
    // Matched by prefix because some messages, such as the unknown-key one, go on with details
    // this test does not pin.
    EXPECT_TRUE(startsWith(s.error().message(), "manifest signature: " + c.want)) << s.error().message();
  }
}

// The expiry instant itself, half a second past the minute, still verifies, and one nanosecond
// later fails. The comparison is therefore inclusive at nanosecond precision.
TEST_F(Signatures, ExpiryIsTheLastInstantAccepted) {
  const std::string m = kValidJSON;
  const std::string sig = a_->Sign(m, comment("latest", "1", "2030-06-01T00:00:00.5Z"));
  const Instant at = *ParseUTC("2030-06-01T00:00:00.5Z");
  EXPECT_TRUE(Verify(keys_, m, sig, "latest", at, SerialStore{}));
  EXPECT_FALSE(Verify(keys_, m, sig, "latest", Instant{at.Seconds, at.Nanos + 1}, SerialStore{}));
}

// Raising 5, 9 and then 7 leaves 9, so Raise never lowers a serial. Key b's 2 on latest does not
// lower it either, because the maximum is kept per channel across keys. Beta holds its own 3, and
// a channel never raised reads as nullopt.
TEST_F(Signatures, TheStoreKeepsTheHighestSerialPerChannelPrivately) {
  const std::string p = SerialStore::PathFor(dir_.path());
  EXPECT_EQ(p, dir_ / "velko/.release-serials.json");
  Signed s;
  s.Key = keys_[0].ID;
  s.Channel = "latest";
  for (int64_t serial : {5, 9, 7}) {
    s.Serial = serial;
    ASSERT_FALSE(SerialStore::Raise(p, s));
  }
  s.Key = keys_[1].ID;
  s.Serial = 2;
  ASSERT_FALSE(SerialStore::Raise(p, s));
  s.Channel = "beta";
  s.Serial = 3;
  ASSERT_FALSE(SerialStore::Raise(p, s));

  const SerialStore store = SerialStore::Load(p);
  EXPECT_EQ(store.Highest("latest"), 9);
  EXPECT_EQ(store.Highest("beta"), 3);
  EXPECT_EQ(store.Highest("nightly"), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // The store and its lock are readable and writable by the owner only, and their directory is
  // owner-only as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(SerialStore::LockPathFor(p).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "velko").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing is left beside the store and its lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_ / "velko"), {}), 2);
  // Still in the per-key form earlier builds read and write.
  auto text = testkit::TempDir::Read(p);
  // Entries are still written under each key's id in the text form KeyIDText gives.
  EXPECT_NE(text.find("\"" + KeyIDText(keys_[0].ID) + "\""), std::string::npos) << text;
}

// The latest floor is the maximum across both keys' entries, 12 and 4. Key b's serial 5 is refused
// even though b's own entry only held 4, while 13 passes.
TEST_F(Signatures, AStoreWrittenPerKeyGuardsTheChannelAcrossKeys) {
  // A store as earlier builds wrote it: key a accepted serial 12 on latest.
  const std::string p = dir_.Write("velko/.release-serials.json",
                                   "{\n  \"version\": 1,\n  \"serials\": {\n    \"" + KeyIDText(keys_[0].ID) +
                                       "\": {\"latest\": 12, \"beta\": 2},\n    \"" + KeyIDText(keys_[1].ID) +
                                       "\": {\"latest\": 4}\n  }\n}\n");
  const SerialStore store = SerialStore::Load(p);
  EXPECT_EQ(store.Highest("latest"), 12);
  EXPECT_EQ(store.Highest("beta"), 2);
  // After the rotation to key b, key b's own older releases stay out too.
  const std::string m = kValidJSON;
  auto replay = Verify(keys_, m, b_->Sign(m, comment("latest", "5")), "latest", Now(), store);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().message(),
            "manifest signature: serial 5 is older than serial 12 already accepted (rollback refused)");
  EXPECT_TRUE(Verify(keys_, m, b_->Sign(m, comment("latest", "13")), "latest", Now(), store));
}

// Each damaged shape must load as an empty store rather than fail. The shapes are wrong JSON
// types, a version given as a string, as 1.0, as 2 or as null, serials that are strings,
// fractions, negative or beyond int64, truncated JSON and 300-deep nesting. Each round then
// verifies serial 3 against that empty store and raises it, proving that Raise writes over the
// damaged file.
TEST_F(Signatures, ADamagedStoreLoadsEmptyAndIsReplaced) {
  const std::string key = "\"" + KeyIDText(keys_[0].ID) + "\"";
  const std::string cases[] = {
      "",
      "null",
      "[]",
      "\"x\"",
      "{\"version\":\"1\"}",
      "{\"version\":\"1\",\"serials\":{" + key + ":{\"latest\":9}}}",
      "{\"version\":1.0,\"serials\":{" + key + ":{\"latest\":9}}}",
      "{\"version\":2,\"serials\":{" + key + ":{\"latest\":9}}}",
      "{\"version\":null}",
      "{\"version\":1,\"serials\":[]}",
      "{\"version\":1,\"serials\":{" + key + ":[9]}}",
      "{\"version\":1,\"serials\":{" + key + ":{\"latest\":\"9\"}}}",
      "{\"version\":1,\"serials\":{" + key + ":{\"latest\":9.5}}}",
      "{\"version\":1,\"serials\":{" + key + ":{\"latest\":-9}}}",
      "{\"version\":1,\"serials\":{" + key + ":{\"latest\":18446744073709551615}}}",
      "{\"version\":1,\"serials\":{" + key + ":{\"latest\":9}}",
      std::string(300, '[') + std::string(300, ']'),
  };
  const std::string p = SerialStore::PathFor(dir_.path());
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // Write replaces the whole file for each case, so no damage carries over from the previous
    // round.
    dir_.Write("velko/.release-serials.json", text);
    EXPECT_EQ(SerialStore::Load(p).Highest("latest"), std::nullopt);
    // Every signed mode goes on as if nothing had been accepted, and the
    // next acceptance writes a sound store.
    EXPECT_TRUE(Verify(keys_, kValidJSON, a_->Sign(kValidJSON, comment("latest", "3")), "latest", Now(),
                       SerialStore::Load(p)));
    Signed s;
    s.Key = keys_[0].ID;
    s.Channel = "latest";
    s.Serial = 3;
    ASSERT_FALSE(SerialStore::Raise(p, s));
    EXPECT_EQ(SerialStore::Load(p).Highest("latest"), 3);
  }
  // A bad entry costs only itself.
  dir_.Write("velko/.release-serials.json",
             "{\"version\":1,\"serials\":{" + key + ":{\"latest\":\"9\",\"beta\":4},\"x\":7}}");
  // The string-valued latest and the "x" entry are dropped, while the valid beta entry beside them
  // still loads.
  EXPECT_EQ(SerialStore::Load(p).Highest("beta"), 4);
}

TEST_F(Signatures, AStoreThatIsNotARegularFileLoadsEmpty) {
  const std::string fifo = dir_ / "fifo";
  // Load must return rather than wait for a writer on the fifo.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A fifo without a writer would block a plain open.
  EXPECT_EQ(SerialStore::Load(fifo).Highest("latest"), std::nullopt);
  const std::string damaged = dir_.Write("damaged.json", "{\"version\":1,\"serials\":");
  // A truncated file and a missing path also load as empty stores, not as errors.
  EXPECT_EQ(SerialStore::Load(damaged).Highest("latest"), std::nullopt);
  EXPECT_EQ(SerialStore::Load(dir_ / "missing.json").Highest("latest"), std::nullopt);
}

// With the clock fixed at 2027-03-01, anything before it has expired, and an expiry up to 366 days
// ahead is believed. 2028-02-29 is only 365 days on because 2028 has a leap day, 2028-03-01 is the
// last instant accepted, and one second more is refused.
TEST_F(Signatures, ValidityIsCappedAtAYearFromTheClock) {
  const std::string m = kValidJSON;
  const Instant now = *ParseUTC("2027-03-01T00:00:00Z");
  const std::string expired =
      "the release's signature expired at 2027-02-28T23:59:59Z; check this Mac's clock, or try again later";
  struct Case {
    std::string expires, want;
  } cases[] = {
      {"2027-02-28T23:59:59Z", expired},
      {"2028-02-29T00:00:00Z", ""},  // 365 days: 2028 is a leap year
      {"2028-03-01T00:00:00Z", ""},  // 366 days, the longest believed
      {"2028-03-01T00:00:01Z",
       "the release's signature is valid until 2028-03-01T00:00:01Z, more than a year ahead: refused"},
      {"9999-12-31T23:59:59Z",
       "the release's signature is valid until 9999-12-31T23:59:59Z, more than a year ahead: refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    auto s = Verify(keys_, m, a_->Sign(m, comment("latest", "1", c.expires)), "latest", now, SerialStore{});
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "manifest signature: " + c.want);
    }
  }
}

// A serial may lead the clock's seconds by at most 86400. The refusal gives the lead in whole days
// rounded down: 86401 seconds reads as 1 days, and 40 days plus 5 seconds reads as 40 days.
TEST_F(Signatures, ASerialAheadOfTheClockIsRefusedAndNeverStored) {
  const std::string m = kValidJSON;
  const Instant now = Now();
  // A thirty-day expiry keeps the expiry rules from firing, so only the serial rule can refuse.
  const std::string expires = FormatUTC({now.Seconds + 86400 * 30, 0});
  struct Case {
    int64_t serial;
    std::string want;
  } cases[] = {
      {now.Seconds + 86400, ""},
      {now.Seconds + 86400 + 1, "1 days"},
      {now.Seconds + 86400 * 40 + 5, "40 days"},
      {INT64_MAX, std::to_string((INT64_MAX - now.Seconds) / 86400) + " days"},
  };
  const std::string p = SerialStore::PathFor(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    auto s = Verify(keys_, m, a_->Sign(m, comment("latest", std::to_string(c.serial), expires)), "latest", now,
                    SerialStore{});
    Signed signedAs;
    signedAs.Key = keys_[0].ID;
    signedAs.Channel = "latest";
    signedAs.Serial = c.serial;
    // Raise applies the same lead check and returns the same message, so the store never takes a
    // serial that Verify refuses.
    const core::Error raised = SerialStore::Raise(p, signedAs);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_FALSE(raised) << raised.message();
      continue;
    }
    const std::string want =
        "manifest signature: the signature's serial is " + c.want + " in the future: is this Mac's clock right?";
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), want);
    EXPECT_EQ(raised.message(), want);
  }
  // Only the serial a day ahead was stored.
  EXPECT_EQ(SerialStore::Load(p).Highest("latest"), now.Seconds + 86400);
}

// Debris where the store or its lock should be: it goes (a link itself,
// never what it names), a check meanwhile fails naming the store, and the
// next raise writes a sound store.
TEST_F(Signatures, DebrisAtTheStoreAndItsLockIsCleared) {
  // The symlink case points at this file outside the store directory. It must keep its contents,
  // which shows the link itself is removed and its target never touched.
  const std::string elsewhere = dir_.Write("elsewhere.json", "kept");
  struct Kind {
    std::string name;
    std::function<void(const std::string&)> make;
  } kinds[] = {
      {"directory", [](const std::string& at) {
         // The directory holds a file, so clearing it has to remove a non-empty tree.
         std::filesystem::create_directories(at + "/inside");
         std::ofstream(at + "/inside/file") << "x";
       }},
      {"fifo", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"link to a file elsewhere", [&](const std::string& at) { std::filesystem::create_symlink(elsewhere, at); }},
  };
  Signed s;
  s.Key = keys_[0].ID;
  s.Channel = "latest";
  s.Serial = 3;
  for (const auto& k : kinds) {
    // Debris is tried at the store path and at the lock path separately, each in a fresh root.
    for (const bool atLock : {false, true}) {
      SCOPED_TRACE(k.name + (atLock ? " at the lock" : " at the store"));
      testkit::TempDir root;
      const std::string p = SerialStore::PathFor(root.path());
      std::filesystem::create_directories(root / "velko");
      const std::string at = atLock ? SerialStore::LockPathFor(p) : p;
      k.make(at);
      // Only debris at the store path is read directly. Read removes it and fails with a message
      // naming the store, so the debris is made again to check that Raise clears it too.
      if (!atLock) {
        auto read = SerialStore::Read(p);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(),
                  "manifest: serial store " + p + " was not a file; it has been removed: check again");
        EXPECT_FALSE(platform::Exists(p));
        k.make(at);
      }
      const core::Error err = SerialStore::Raise(p, s);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(SerialStore::Read(p).value_or(SerialStore{}).Highest("latest"), 3);
      // symlink_status does not follow links, so this proves a regular file now sits at the path,
      // not a link or a directory.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at)));
      EXPECT_EQ(testkit::TempDir::Read(elsewhere), "kept");
    }
  }
}

// Holds the store's lock on a descriptor of its own, as another run would.
class HeldLock {
 public:
  // Opens or creates the lock file on its own descriptor and takes an exclusive flock, blocking
  // until it is free. flock locks belong to the open file description, so Raise's own open
  // conflicts with this one even inside the same process.
  explicit HeldLock(const std::string& store)
      : fd_(::open(SerialStore::LockPathFor(store).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~HeldLock() { Release(); }
  // Closing the descriptor drops the lock. Setting fd_ to -1 keeps the destructor from closing it
  // a second time.
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

TEST_F(Signatures, RaisingWaitsForAnotherRunsLock) {
  const std::string p = SerialStore::PathFor(dir_.path());
  Signed s;
  s.Key = keys_[0].ID;
  s.Channel = "latest";
  s.Serial = 5;
  ASSERT_FALSE(SerialStore::Raise(p, s));
  HeldLock held(p);

  // No wait: the held lock is a refusal, and the store stays as it was.
  s.Serial = 7;
  // With a zero wait, a held lock becomes an immediate refusal that names the lock path.
  core::Error refused = SerialStore::Raise(p, s, std::chrono::milliseconds(0));
  EXPECT_EQ(refused.message(), "manifest: serial store: " + SerialStore::LockPathFor(p) + " is held by another run");
  EXPECT_EQ(SerialStore::Load(p).Highest("latest"), 5);

  // A run that starts while another holds the lock loads the store only
  // once the other has renamed its own into place.
  core::Error err;
  // The thread blocks in Raise with serial 7. Meanwhile a store holding 9 from key b is renamed
  // into place, and only after that is the lock released.
  std::thread waiting([&] { err = SerialStore::Raise(p, s); });
  const std::string other = dir_.Write("other.json", "{\"version\":1,\"serials\":{\"" + KeyIDText(keys_[1].ID) +
                                                         "\":{\"latest\":9}}}");
  ASSERT_EQ(::rename(other.c_str(), p.c_str()), 0);
  held.Release();
  waiting.join();
  ASSERT_FALSE(err) << err.message();
  // Raise loaded the store only after taking the lock, so it saw 9 and kept it rather than writing
  // its own 7 over it.
  EXPECT_EQ(SerialStore::Load(p).Highest("latest"), 9);
}

TEST_F(Signatures, ConcurrentRaisesNeverLowerTheStore) {
  const std::string p = SerialStore::PathFor(dir_.path());
  constexpr int kRuns = 24;
  std::vector<core::Error> errs(kRuns);
  std::vector<std::thread> runs;
  // The latch releases all 24 threads together, so their raises contend for the lock.
  std::latch start(kRuns);
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      Signed s;
      // The serials run from 1 to 24 and alternate between the two keys. A final maximum of 24
      // means no raise wrote a stale read over a newer store.
      s.Key = keys_[i % 2].ID;
      s.Channel = "latest";
      s.Serial = i + 1;
      start.arrive_and_wait();
      errs[static_cast<size_t>(i)] = SerialStore::Raise(p, s);
    });
  }
  for (auto& t : runs) t.join();
  for (const auto& e : errs) EXPECT_FALSE(e) << e.message();
  EXPECT_EQ(SerialStore::Load(p).Highest("latest"), kRuns);
}

// The client's signature step against a loopback server.
class SignedFetch : public Signatures {
 protected:
  // Builds a client for the loopback server with both keys and the store under dir_. An empty or
  // malformed channel reads the default feed at kLatest.
  Client client(std::string channel = "") const {
    Client c{srv_.URL(), net::Client(), std::move(channel)};
    c.Keys = keys_;
    c.Serials = SerialStore::PathFor(dir_.path());
    return c;
  }
  testkit::HttpServer srv_;
};

constexpr const char* kLatest = "/api/manifest/mirevant/latest";

// The signature is the second request, at the manifest's path plus ".minisig". The accepted serial
// and channel come back through the out parameter.
TEST_F(SignedFetch, FetchesTheSignatureBesideTheManifest) {
  srv_.Reply(kLatest, 200, kValidJSON);
  srv_.Reply(std::string(kLatest) + ".minisig", 200, a_->Sign(kValidJSON, comment("latest", "4")));
  Signed accepted;
  // A malformed channel name reads the default feed, signed for "latest".
  Parsed p = client("Beta").Fetch(core::Background(), &accepted);
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(p.manifest.Version, "1.4.0");
  EXPECT_EQ(accepted.Serial, 4);
  EXPECT_EQ(accepted.Channel, "latest");
  auto reqs = srv_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Target, std::string(kLatest) + ".minisig");
  // Fetching reads the store and never writes it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "velko"));
}

// The beta manifest is not JSON and its signature covers the valid fixture, yet the error reports
// a mismatch rather than a parse failure, so signatures are checked on the raw bytes before
// decoding. A 404 on the signature is reported as missing. A 20000-byte body is over the
// 16384-byte limit.
TEST_F(SignedFetch, RefusesBeforeDecoding) {
  const std::string beta = "/api/manifest/mirevant/beta";
  srv_.Reply(beta, 200, "not json at all");
  srv_.Reply(beta + ".minisig", 200, a_->Sign(kValidJSON, comment("beta", "1")));
  srv_.Reply(kLatest, 200, kValidJSON);
  srv_.Reply(std::string(kLatest) + ".minisig", 404, "no such file\n");
  struct Case {
    std::string channel, want;
  } cases[] = {
      {"beta", "manifest signature: the signature does not verify for this manifest"},
      {"", "manifest signature: missing: the server answered 404 Not Found for the signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.channel);
    Parsed p = client(c.channel).Fetch(core::Background());
    EXPECT_EQ(p.err.message(), c.want);
    EXPECT_TRUE(p.manifest.Version.empty());
  }
  srv_.Reply(std::string(kLatest) + ".minisig", 200, std::string(20000, 'x'));
  EXPECT_EQ(client().Fetch(core::Background()).err.message(), "manifest signature: malformed: larger than 16384 bytes");
}

// The signature is trickled slowly against a 300 ms client deadline, while the outer context
// allows 30 s. The failure therefore comes from the client's own deadline and reports it as 0.3s.
TEST_F(SignedFetch, TheSignatureHasADeadlineOfItsOwn) {
  srv_.Reply(kLatest, 200, kValidJSON);
  srv_.Serve(std::string(kLatest) + ".minisig", a_->Sign(kValidJSON, comment("latest", "4")),
             testkit::ServeOptions().WithTrickle(10, std::chrono::milliseconds(20)));
  Client c = client();
  c.Deadline = std::chrono::milliseconds(300);
  auto [guard, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(30));
  Parsed p = c.Fetch(guard);
  // Releases the timeout context once Fetch has returned.
  cancel();
  EXPECT_EQ(p.err.message(),
            "manifest signature: cannot fetch the signature: context deadline exceeded (no whole answer within 0.3s)");
  EXPECT_TRUE(p.manifest.Version.empty());
}

// When the pair does not verify, Fetch asks once more for both the manifest and its signature with
// Cache-Control: no-cache. A stale signature followed by the right one succeeds. Two mismatches
// fail with an error that matches ErrMismatch.
TEST_F(SignedFetch, AMismatchedPairIsFetchedOnceMorePastTheCache) {
  const std::string sigPath = std::string(kLatest) + ".minisig";
  std::string older = kValidJSON;
  older.replace(older.find("1.4.0"), 5, "1.3.0");
  const std::string right = a_->Sign(kValidJSON, comment("latest", "4"));
  const std::string stale = a_->Sign(older, comment("latest", "3"));
  struct Case {
    std::string name;
    std::vector<std::string> sigs;  // served in turn, the last one from then on
    std::string want;
  } cases[] = {
      {"stale, then right", {stale, right}, ""},
      {"mismatched both times", {stale}, "manifest signature: the signature does not verify for this manifest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::HttpServer srv;
    srv.Reply(kLatest, 200, kValidJSON);
    size_t served = 0;
    srv.Handle(sigPath, [&](const testkit::HttpRequest&) {
      testkit::HttpReply r;
      // min clamps the index, so the last signature in the list is served for every later request.
      r.Body = c.sigs[std::min(served++, c.sigs.size() - 1)];
      return r;
    });
    Client cl = client();
    cl.Server = srv.URL();
    Signed accepted;
    Parsed p = cl.Fetch(core::Background(), &accepted);
    if (c.want.empty()) {
      ASSERT_FALSE(p.err) << p.err.message();
      EXPECT_EQ(p.manifest.Version, "1.4.0");
      EXPECT_EQ(accepted.Serial, 4);
    } else {
      EXPECT_EQ(p.err.message(), c.want);
      EXPECT_TRUE(core::Is(p.err, ErrMismatch));
      EXPECT_TRUE(p.manifest.Version.empty());
    }
    // Each of the pair once as usual, then once more, past any cache and
    // at the same address.
    for (const std::string& path : {std::string(kLatest), sigPath}) {
      const auto reqs = srv.RequestsTo(path);
      ASSERT_EQ(reqs.size(), 2u) << path;
      EXPECT_EQ(reqs[0].Header("Cache-Control"), "");
      EXPECT_EQ(reqs[1].Header("Cache-Control"), "no-cache");
      EXPECT_EQ(reqs[1].Target, path);
    }
  }
}

// A directory at the store path fails the fetch with the removal message. The read removes that
// directory, so the next fetch finds no store and succeeds.
TEST_F(SignedFetch, AStoreThatCannotBeReadFailsTheCheck) {
  srv_.Reply(kLatest, 200, kValidJSON);
  srv_.Reply(std::string(kLatest) + ".minisig", 200, a_->Sign(kValidJSON, comment("latest", "4")));
  const std::string p = SerialStore::PathFor(dir_.path());
  std::filesystem::create_directories(p);
  Parsed first = client().Fetch(core::Background());
  EXPECT_EQ(first.err.message(), "manifest: serial store " + p + " was not a file; it has been removed: check again");
  EXPECT_TRUE(first.manifest.Version.empty());
  // With the debris gone, the next check reads an empty store again.
  EXPECT_FALSE(client().Fetch(core::Background()).err);
}

// With no keys configured, Fetch asks only for the manifest and accepts it without a signature.
TEST_F(SignedFetch, WithoutKeysNoSignatureIsAskedFor) {
  srv_.Reply(kLatest, 200, kValidJSON);
  Client c = client();
  c.Keys.clear();
  Parsed p = c.Fetch(core::Background());
  ASSERT_FALSE(p.err) << p.err.message();
  EXPECT_EQ(srv_.Requests().size(), 1u);
}

}  // namespace
}  // namespace velko::manifest
