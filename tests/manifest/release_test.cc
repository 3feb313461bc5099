/*
 * Checks how CompareVersions orders dotted version strings with optional "-" suffixes, and how a
 * Manifest turns its memory floor into bytes, picks rollout buckets and compares running versions
 * against its minimums. The release-gate tests all start from Releasable, which parses the shared
 * valid fixture and asserts that it already passes both parsing and ReleaseError. Each gate case
 * then applies one mutation and compares the exact first message. Cases that break two rules at
 * once pin the order the gate reports them in, both within one artifact and across artifacts.
 * Placeholder detection is checked on its own and against Validate, which must accept what the
 * gate refuses.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "fixture.h"
#include "manifest/manifest.h"
#include "manifest/versions.h"

namespace velko::manifest {
namespace {

using testing::kSHA;

// The rows fix the ordering rules: leading zeros vanish ("01.2" equals "1.2"), components past the
// shorter string count as zero ("1.0.0" equals "1"), and a leading "+" is read as part of the
// number ("+1" equals "1"). Any suffix ranks below no suffix, so "1.2.0-rc2" is below "1.2.0".
// Digits inside a suffix compare as numbers ("rc2" below "rc10"), and letters are case-sensitive
// ("RC1" below "rc1").
TEST(CompareVersions, Order) {
  // want is the sign of comparing a against b: -1, 0 or 1.
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const std::vector<Case> cases = {
      {"1.2", "1.2.0", 0},
      {"1.0.0", "1", 0},
      {"1.10", "1.9", 1},
      {"2.0", "10.0", -1},
      {"x1.2", "0.9", -1},  // x1 counts as 0, then 2 < 9
      {"", "0", 0},
      {"", "", 0},
      {"1..2", "1.0.2", 0},
      {"01.2", "1.2", 0},
      {"+1", "1", 0},
      {"-1", "0", -1},  // "-" splits off the suffix: core "" against "0", then suffix "1" against none
      {"1.+2", "1.1", 1},
      {"1.+", "1.0", 0},
      {"1. 2", "1.0", 0},
      {"1.2.0-rc2", "1.2.0", -1},
      {"1.2.0", "1.2.0-rc2", 1},
      {"1.0.0-rc1", "1.0.0", -1},
      {"1.0.0", "1.0.0-rc1", 1},
      {"1.2.0-beta9", "1.2.0-rc1", -1},
      {"1.2.0-rc2", "1.2.0-rc10", -1},
      {"1.2.0-rc01", "1.2.0-rc1", 0},
      {"1.2.0-rc.1", "1.2.0-rc1", 1},
      {"1.2.0-rc", "1.2.0-rc0", 0},
      {"1.2.0-", "1.2.0", 0},  // an empty suffix after "-" is the same as none
      {"1.2.0-rc1-x", "1.2.0-rc1-y", -1},
      {"1.3-alpha", "1.2", 1},
      {"1.2.0-RC1", "1.2.0-rc1", -1},
      // Huge numbers saturate instead of overflowing.
      {"99999999999999999999", "9223372036854775807", 0},
      {"99999999999999999999", "9223372036854775806", 1},
      {"1.+99999999999999999999", "1.9223372036854775807", 0},
      {"1.0-rc99999999999999999999", "1.0-rc9223372036854775807", 0},
      {"1.0-rc99999999999999999999", "1.0-rc9223372036854775806", 1},
  };
  for (const Case& c : cases) {
    // Labels any failure inside this iteration with the pair being compared.
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want);
    // Swapping the arguments must negate the result, so every row also checks antisymmetry; for
    // want 0 it checks that equality holds both ways.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want);
  }
}

// 1 << 20 dots make a little over a million empty components, which must compare equal to "0" and
// let a trailing "1" still rank above it. The second check gives a suffix of 2^20 nines, which
// must saturate and still rank above "9".
TEST(CompareVersions, LongInputs) {
  std::string dots(1 << 20, '.');
  EXPECT_EQ(CompareVersions(dots, "0"), 0);
  EXPECT_EQ(CompareVersions(dots + "1", "0"), 1);
  EXPECT_EQ(CompareVersions("1-" + std::string(1 << 20, '9'), "1-9"), 1);
}

// MinimumBytes shifts the GB count left by 30, so 16 becomes 17179869184. INT64_MAX >> 30 is the
// largest count that still fits exactly. One more than that saturates at INT64_MAX, and INT64_MIN
// comes back unchanged.
TEST(Manifest, MinimumBytes) {
  Manifest m;
  m.Memory.MinimumGB = 16;
  EXPECT_EQ(m.MinimumBytes(), int64_t{17179869184});
  m.Memory.MinimumGB = std::numeric_limits<int64_t>::max() >> 30;
  EXPECT_EQ(m.MinimumBytes(), m.Memory.MinimumGB << 30);
  m.Memory.MinimumGB = (std::numeric_limits<int64_t>::max() >> 30) + 1;
  EXPECT_EQ(m.MinimumBytes(), std::numeric_limits<int64_t>::max());
  m.Memory.MinimumGB = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(m.MinimumBytes(), std::numeric_limits<int64_t>::min());
}

// With RolloutPercent unset, every bucket from 0 to 99 is offered. Once a percentage is set,
// bucket b is offered only when b < RolloutPercent, so 50 offers buckets 0 through 49, and 0
// offers none.
TEST(Manifest, Offered) {
  Manifest m;
  for (int64_t b = 0; b < 100; ++b) EXPECT_TRUE(m.Offered(b)) << "absent, bucket " << b;
  m.RolloutPercent = 0;
  for (int64_t b = 0; b < 100; ++b) EXPECT_FALSE(m.Offered(b)) << "0%, bucket " << b;
  m.RolloutPercent = 100;
  for (int64_t b = 0; b < 100; ++b) EXPECT_TRUE(m.Offered(b)) << "100%, bucket " << b;
  m.RolloutPercent = 50;
  for (int64_t b = 0; b < 100; ++b) EXPECT_EQ(m.Offered(b), b < 50) << "50%, bucket " << b;
}

// Requires(v) is true only when v compares below the floor. "1.2.0-rc1" is below "1.2.0" because
// of its suffix, while "1.2" equals "1.2.0". With no floor set, or with an empty current version,
// nothing is required.
TEST(Manifest, RequiresMinimumVersions) {
  Manifest m;
  EXPECT_FALSE(m.Requires("1.0.0"));
  EXPECT_FALSE(m.RequiresVelko("0.1"));
  m.MinVersion = "1.2.0";
  m.VelkoMinVersion = "0.5.0-rc2";
  EXPECT_FALSE(m.Requires(""));
  EXPECT_TRUE(m.Requires("1.1.9"));
  EXPECT_TRUE(m.Requires("1.2.0-rc1"));
  EXPECT_FALSE(m.Requires("1.2"));
  EXPECT_FALSE(m.Requires("1.3.0"));
  EXPECT_FALSE(m.RequiresVelko(""));
  EXPECT_TRUE(m.RequiresVelko("0.5.0-rc1"));
  EXPECT_FALSE(m.RequiresVelko("0.5.0-rc2"));
  EXPECT_FALSE(m.RequiresVelko("0.5.0"));
  // The launcher's floor does not apply to the app, nor the other way round.
  EXPECT_FALSE(m.Requires("1.3"));
  EXPECT_TRUE(m.RequiresVelko("0.4"));
  // "1.0" is above the launcher floor "0.5.0-rc2", so RequiresVelko stays false even though "1.0"
  // is below the app's "1.2.0".
  EXPECT_FALSE(m.RequiresVelko("1.0"));
}

// Returns a fresh copy for each caller. The EXPECTs fail the calling test if the shared fixture
// ever stops parsing or passing the gate.
Manifest Releasable() {
  Parsed p = Parse(testing::kValidJSON);
  EXPECT_FALSE(p.err) << p.err.message();
  EXPECT_FALSE(p.manifest.ReleaseError()) << p.manifest.ReleaseError().message();
  return p.manifest;
}

TEST(ReleaseError, Gate) {
  struct Case {
    const char* name;
    void (*mutate)(Manifest&);
    std::string want;
  };
  // The rows show the order of checks. The placeholder marker in either the URL or SHA256 comes
  // first, then the URL scheme, then the sha length, then the hex check, then a positive byte
  // size. Artifacts are checked app first, then the launcher bundle, then dependencies by index.
  // The sha must be exactly 64 characters, and upper-case hex passes.
  const std::vector<Case> cases = {
      {"releasable", [](Manifest&) {}, ""},
      {"app url placeholder", [](Manifest& m) { m.App.URL = "https://dl.example/TODO-release/a.zip"; },
       "manifest: the app bundle has no release yet (still TODO-release)"},
      {"app sha placeholder", [](Manifest& m) { m.App.SHA256 = "TODO-release"; },
       "manifest: the app bundle has no release yet (still TODO-release)"},
      {"velko placeholder", [](Manifest& m) { m.Velko.SHA256 = "TODO-release"; },
       "manifest: the Velko bundle has no release yet (still TODO-release)"},
      {"velko http", [](Manifest& m) { m.Velko.URL = "http://dl.example/v.zip"; },
       "manifest: the Velko bundle uses http against a non-loopback host"},
      {"velko no url", [](Manifest& m) { m.Velko.URL.clear(); }, "manifest: the Velko bundle has no url"},
      {"short sha", [](Manifest& m) { m.Dependencies[0].SHA256.pop_back(); },
       "manifest: llama sha256 must be 64 hex characters"},
      {"long sha", [](Manifest& m) { m.Dependencies[0].SHA256 += "a"; },
       "manifest: llama sha256 must be 64 hex characters"},
      {"upper-case hex passes", [](Manifest& m) { m.Dependencies[0].SHA256 = std::string(32, 'F') + std::string(32, '0'); },
       ""},
      {"not hex", [](Manifest& m) { m.Dependencies[0].SHA256[63] = 'g'; }, "manifest: llama sha256 is not hexadecimal"},
      {"zero size", [](Manifest& m) { m.Dependencies[1].Bytes = 0; },
       "manifest: qwen-small must declare a positive byte size"},
      {"chat model included", [](Manifest& m) { m.Dependencies[2].URL = "https://dl.example/TODO-release"; },
       "manifest: qwen-big has no release yet (still TODO-release)"},
      // Rule order within one artifact, and across the artifacts.
      {"placeholder before url", [](Manifest& m) { m.App.URL = "ftp://TODO-release"; },
       "manifest: the app bundle has no release yet (still TODO-release)"},
      {"url before sha", [](Manifest& m) { m.App.URL = "ftp://x", m.App.SHA256 = "x"; },
       "manifest: the app bundle uses unsupported url scheme \"ftp\""},
      {"length before hex", [](Manifest& m) { m.App.SHA256 = "xyz"; },
       "manifest: the app bundle sha256 must be 64 hex characters"},
      {"hex before size", [](Manifest& m) { m.App.SHA256[0] = 'z', m.App.Bytes = 0; },
       "manifest: the app bundle sha256 is not hexadecimal"},
      {"app before velko", [](Manifest& m) { m.App.Bytes = 0, m.Velko.Bytes = 0; },
       "manifest: the app bundle must declare a positive byte size"},
      {"velko before dependencies", [](Manifest& m) { m.Velko.Bytes = 0, m.Dependencies[0].Bytes = 0; },
       "manifest: the Velko bundle must declare a positive byte size"},
      {"dependencies in order", [](Manifest& m) { m.Dependencies[1].Bytes = 0, m.Dependencies[2].Bytes = 0; },
       "manifest: qwen-small must declare a positive byte size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an untouched manifest, so no mutation leaks into the next row.
    Manifest m = Releasable();
    c.mutate(m);
    // An empty want means the gate found nothing, which shows up as an empty message.
    EXPECT_EQ(m.ReleaseError().message(), c.want);
  }
}

// Validate accepts both a placeholder URL and a zero size on the second dependency. ReleaseError
// stops at the first dependency's placeholder before it reaches that size.
TEST(ReleaseError, PlaceholderPassesValidationButNotTheGate) {
  Manifest m = Releasable();
  m.Dependencies[0].URL = "http://dl.example/TODO-release";
  m.Dependencies[1].Bytes = 0;
  EXPECT_FALSE(m.Validate()) << m.Validate().message();
  EXPECT_EQ(m.ReleaseError().message(), "manifest: llama has no release yet (still TODO-release)");
}

// The marker is found anywhere in the string and is matched case-sensitively; an empty string
// holds no marker.
TEST(IsPlaceholder, Marker) {
  EXPECT_TRUE(IsPlaceholder("TODO-release"));
  EXPECT_TRUE(IsPlaceholder("https://x/TODO-release-1.zip"));
  EXPECT_FALSE(IsPlaceholder("todo-release"));
  EXPECT_FALSE(IsPlaceholder(""));
}

}  // namespace
}  // namespace velko::manifest
