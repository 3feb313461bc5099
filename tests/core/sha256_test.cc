#include "core/sha256.h"

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace velko::core {
namespace {

TEST(Sha256, KnownVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(want);
    Sha256 h;
    h.Update(in);
    EXPECT_EQ(h.HexDigest(), want);
    // Fed in uneven pieces, and again after a digest: the hasher starts over.
    for (size_t i = 0; i < in.size(); i += 777) h.Update(std::string_view(in).substr(i, 777));
    EXPECT_EQ(h.HexDigest(), want);
  }
}

// One rule for a digest's text: 64 hexadecimal digits, either case; the
// same digest however its letters are written.
TEST(Sha256Digest, ReadsSixtyFourHexDigitsInEitherCase) {
  const std::string lower = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string upper = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  const std::string mixed = "Ba7816bF8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015aD";
  struct Case {
    const char* name;
    std::string text;
    std::string err;  // empty: it is the digest of "abc"
  };
  const Case cases[] = {
      {"lower case", lower, ""},
      {"upper case", upper, ""},
      {"mixed case", mixed, ""},
      {"empty", "", "must be 64 hex characters"},
      {"one short", lower.substr(1), "must be 64 hex characters"},
      {"one long", lower + "0", "must be 64 hex characters"},
      {"a letter past f", "g" + lower.substr(1), "is not hexadecimal"},
      {"a sign", "+" + lower.substr(1), "is not hexadecimal"},
      {"a space", lower.substr(0, 63) + " ", "is not hexadecimal"},
      {"a NUL byte", std::string(1, '\0') + lower.substr(1), "is not hexadecimal"},
      {"a byte above ASCII", "\xc3" + lower.substr(1), "is not hexadecimal"},
      {"the unpublished marker", "TODO-release" + lower.substr(12), "is not hexadecimal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = Sha256Digest::Parse(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), c.err);
      EXPECT_FALSE(SameSHA256(c.text, c.text)) << "a text that is no digest equals nothing, not even itself";
      continue;
    }
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->Hex(), SHA256Hex("abc"));
    EXPECT_TRUE(SameSHA256(c.text, lower));
    EXPECT_FALSE(SameSHA256(c.text, SHA256Hex("abd")));
  }
}

TEST(Sha256, FileDigest) {
  testkit::TempDir dir;
  // Larger than one read block, so the loop runs more than once.
  std::string content(3 * (1 << 20) + 5, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
  auto path = dir.Write("big.bin", content);
  Sha256 h;
  h.Update(content);
  auto got = FileSHA256(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, h.HexDigest());
  EXPECT_EQ(*FileSHA256(dir.Write("empty", "")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, MissingFileIsNotExist) {
  testkit::TempDir dir;
  auto got = FileSHA256(dir / "missing");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotExist(got.error()));
  EXPECT_EQ(got.error().message(), "open " + (dir / "missing") + ": no such file or directory");

  auto ofDir = FileSHA256(dir.path());
  ASSERT_FALSE(ofDir.has_value());
  EXPECT_FALSE(IsNotExist(ofDir.error()));
  EXPECT_EQ(ofDir.error().message(), "read " + dir.path() + ": is a directory");
}

}  // namespace
}  // namespace velko::core
