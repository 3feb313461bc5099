#include "models/gguf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testkit/gguf_builder.h"
#include "testkit/temp_dir.h"

namespace velko::models {
namespace {

using testkit::GGUFBuilder;

constexpr int64_t GiB = int64_t{1} << 30;

TEST(ReadGGUF, ANamedPipeInTheModelsPlaceIsRefusedAtOnce) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "model.gguf").c_str(), 0600), 0);
  auto g = ReadGGUF(dir / "model.gguf");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().message(), "gguf: " + (dir / "model.gguf") + " is not a regular file");
}

TEST(ReadGGUF, ReadsTheShapeOfVersionsTwoAndThree) {
  testkit::TempDir dir;
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    GGUFBuilder b(version);
    b.StringArray("tokenizer.ggml.tokens", {"<s>", "</s>", "hello"})
        .Shape("llama", 32, 8, 128, 131072)
        .U32("llama.attention.head_count", 32)
        .U64("llama.embedding_length", 4096)
        .I32("llama.attention.value_length", 128)
        .F32("llama.full_attention_interval", 4.0f)  // a float is taken as its integer
        .String("llama.ssm.conv_kernel", "4")        // a string gives 0
        .Bool("llama.ssm.state_size", true)          // so does a boolean
        .U64("llama.ssm.group_count", UINT64_MAX)    // wraps to negative
        .F64("llama.ssm.inner_size", -7.9)           // truncated toward zero
        .I64("llama.ssm.time_step_rank", 3)
        .I64("llama.ssm.time_step_rank", 5);  // a repeated key keeps its later value
    auto g = ReadGGUF(b.WriteTo(dir / "model.gguf"));
    ASSERT_TRUE(g.has_value()) << g.error().message();
    EXPECT_EQ(g->Architecture, "llama");
    EXPECT_EQ(g->BlockCount, 32);
    EXPECT_EQ(g->HeadCount, 32);
    EXPECT_EQ(g->HeadCountKV, 8);
    EXPECT_EQ(g->KeyLength, 128);
    EXPECT_EQ(g->ValueLength, 128);
    EXPECT_EQ(g->EmbeddingLength, 4096);
    EXPECT_EQ(g->ContextLength, 131072);
    EXPECT_EQ(g->FullAttentionInterval, 4);
    EXPECT_EQ(g->SSMConvKernel, 0);
    EXPECT_EQ(g->SSMStateSize, 0);
    EXPECT_EQ(g->SSMGroupCount, -1);
    EXPECT_EQ(g->SSMInnerSize, -7);
    EXPECT_EQ(g->SSMTimeStepRank, 5);
  }
}

TEST(ReadGGUF, MissingArchitectureLeavesEveryFieldZero) {
  testkit::TempDir dir;
  auto path = GGUFBuilder().U32("llama.block_count", 32).U32(".block_count", 7).WriteTo(dir / "m.gguf");
  auto g = ReadGGUF(path);
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->Architecture, "");
  EXPECT_EQ(g->BlockCount, 0);
  EXPECT_EQ(g->KVBytesPerToken(1), 0);
  EXPECT_EQ(DeriveContextSizeForModel(path, 64 * GiB, 1), 0);
}

TEST(ReadGGUF, DamagedHeadersFailWithTheirReason) {
  using B = GGUFBuilder;
  const std::string head = "GGUF" + B::LE32(3) + B::LE64(0);
  struct Case {
    const char* name;
    std::string bytes;
    std::string err;
  };
  const Case cases[] = {
      {"empty", "", "gguf: reading magic: EOF"},
      {"short magic", "GG", "gguf: reading magic: unexpected EOF"},
      {"zip", "PK\x03\x04" + B::LE32(3), "gguf: not a GGUF file (bad magic \"PK\\x03\\x04\")"},
      {"version 1", B(1).Bytes(), "gguf: unsupported version 1 (expected 2 or 3)"},
      {"version 4", B(4).Bytes(), "gguf: unsupported version 4 (expected 2 or 3)"},
      {"cut version", "GGUF\x03", "gguf: reading version: unexpected EOF"},
      {"cut tensor count", "GGUF" + B::LE32(3) + "\x01", "gguf: reading tensor_count: unexpected EOF"},
      {"no metadata count", head, "gguf: reading metadata_kv_count: EOF"},
      {"count over limit", B().Count(1048577).Bytes(), "gguf: metadata_kv_count 1048577 exceeds sanity limit"},
      {"count huge", B().Count(UINT64_MAX).Bytes(),
       "gguf: metadata_kv_count 18446744073709551615 exceeds sanity limit"},
      {"count larger than entries", B().U32("a", 1).Count(2).Bytes(), "gguf: reading key 1: EOF"},
      {"key length huge", head + B::LE64(1) + B::LE64(uint64_t{1} << 62),
       "gguf: reading key 0: string length 4611686018427387904 exceeds sanity limit"},
      {"key cut short", head + B::LE64(1) + B::LE64(10) + "abc", "gguf: reading key 0: unexpected EOF"},
      {"value string huge", B().Raw("name", 8, B::LE64(1048577)).Bytes(),
       "gguf: reading value for key \"name\": string length 1048577 exceeds sanity limit"},
      {"array count huge", B().Raw("tokens", 9, B::LE32(8) + B::LE64(16777217)).Bytes(),
       "gguf: reading value for key \"tokens\": array length 16777217 exceeds sanity limit"},
      {"array shorter than its count", B().Raw("tokens", 9, B::LE32(0) + B::LE64(16777216) + "ab").Bytes(),
       "gguf: reading value for key \"tokens\": EOF"},
      {"unknown type", B().Raw("k", 13, B::LE32(1)).Bytes(),
       "gguf: reading value for key \"k\": unknown gguf value type"},
      {"unknown element type", B().Raw("k", 9, B::LE32(99) + B::LE64(1)).Bytes(),
       "gguf: reading value for key \"k\": unknown gguf value type"},
      {"cut number", B().Raw("k", 10, "\x01\x02").Bytes(), "gguf: reading value for key \"k\": unexpected EOF"},
  };
  testkit::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = ReadGGUF(dir.Write("bad.gguf", c.bytes));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().message(), c.err);
  }
}

TEST(ReadGGUF, NestedArraysAreReadThroughButNotWithoutEnd) {
  using B = GGUFBuilder;
  testkit::TempDir dir;
  // An array of two arrays of u16, then a key after it.
  std::string inner = B::LE32(2) + B::LE64(2) + std::string("\x01\x00\x02\x00", 4);
  auto ok = B().Raw("nested", 9, B::LE32(9) + B::LE64(2) + inner + inner).U32("tail.block_count", 3)
                .String("general.architecture", "tail");
  auto g = ReadGGUF(ok.WriteTo(dir / "ok.gguf"));
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->BlockCount, 3);

  // A hostile chain of array headers must not exhaust the stack.
  std::string chain;
  for (int i = 0; i < 100000; i++) chain += B::LE32(9) + B::LE64(1);
  auto deep = ReadGGUF(B().Raw("deep", 9, chain).WriteTo(dir / "deep.gguf"));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "gguf: reading value for key \"deep\": array nesting exceeds sanity limit of 64");
}

TEST(ReadGGUF, MissingFileKeepsTheSystemError) {
  testkit::TempDir dir;
  auto g = ReadGGUF(dir / "absent.gguf");
  ASSERT_FALSE(g.has_value());
  EXPECT_TRUE(core::IsNotExist(g.error()));
  EXPECT_EQ(g.error().message(), "open " + dir / "absent.gguf" + ": no such file or directory");
}

TEST(KVBytesPerToken, FromTheShape) {
  struct Case {
    const char* name;
    GGUF g;
    int64_t e;
    int64_t want;
  };
  auto shape = [](int64_t blocks, int64_t kv, int64_t keyLen) {
    GGUF g;
    g.BlockCount = blocks;
    g.HeadCountKV = kv;
    g.KeyLength = keyLen;
    return g;
  };
  GGUF hybrid = shape(48, 8, 128);
  hybrid.FullAttentionInterval = 4;
  GGUF tinyHybrid = shape(3, 8, 128);
  tinyHybrid.FullAttentionInterval = 4;
  GGUF noKeyLength = shape(32, 8, 0);
  noKeyLength.EmbeddingLength = 4096;
  noKeyLength.HeadCount = 32;
  GGUF noHeads = shape(32, 8, 0);
  noHeads.EmbeddingLength = 4096;
  const Case cases[] = {
      {"dense", shape(32, 8, 128), 1, 65536},
      {"two bytes per element", shape(32, 8, 128), 2, 131072},
      {"hybrid counts every fourth layer", hybrid, 1, 2 * 8 * 12 * 128},
      {"hybrid keeps at least one layer", tinyHybrid, 1, 2 * 8 * 1 * 128},
      {"key length from embedding", noKeyLength, 1, 65536},
      {"no head count", noHeads, 1, 0},
      {"no kv heads", shape(32, 0, 128), 1, 0},
      {"no layers", shape(0, 8, 128), 1, 0},
      {"no element size", shape(32, 8, 128), 0, 0},
      {"overflow", shape(INT64_MAX / 2, INT64_MAX / 2, 128), 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.g.KVBytesPerToken(c.e), c.want);
  }
}

TEST(DeriveContextSize, FitsTheCacheBesideTheModel) {
  GGUF g;
  g.BlockCount = 32;
  g.HeadCountKV = 8;
  g.KeyLength = 128;
  g.ContextLength = 131072;
  GGUF noCeiling = g;
  noCeiling.ContextLength = 0;
  struct Case {
    const char* name;
    GGUF g;
    int64_t file, memory, want;
  };
  const Case cases[] = {
      {"model ceiling holds", g, 9 * GiB / 2, 16 * GiB, 131072},
      {"memory bound, rounded down", noCeiling, 9 * GiB / 2, 16 * GiB, 147456},
      {"exactly the minimum", g, 5 * GiB, 8 * GiB, 8192},
      {"below the minimum", g, 21 * GiB / 4, 8 * GiB, 0},
      {"model larger than memory", g, 20 * GiB, 8 * GiB, 0},
      {"no memory", g, GiB, 0, 0},
      {"no file size", g, 0, 16 * GiB, 0},
      {"extreme memory", g, 1, INT64_MAX, 131072},
      {"extreme negative file", g, INT64_MIN, 16 * GiB, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeriveContextSize(c.g, c.file, c.memory, 1), c.want);
  }
}

TEST(DeriveContextSizeForModel, UsesTheFileOnDisk) {
  testkit::TempDir dir;
  // The file's size counts, not just its header: make it 5 GiB, sparsely.
  auto path = GGUFBuilder().Shape("llama", 32, 8, 128, 131072).WriteTo(dir / "chat.gguf");
  ASSERT_EQ(::truncate(path.c_str(), 5 * GiB), 0);
  EXPECT_EQ(DeriveContextSizeForModel(path, 8 * GiB, 1), 8192);
  EXPECT_EQ(DeriveContextSizeForModel(path, 16 * GiB, 1), 131072);

  ASSERT_EQ(::symlink(path.c_str(), (dir / "link.gguf").c_str()), 0);
  EXPECT_EQ(DeriveContextSizeForModel(dir / "link.gguf", 8 * GiB, 1), 8192);

  ::mkdir((dir / "dir.gguf").c_str(), 0700);
  EXPECT_EQ(DeriveContextSizeForModel(dir / "dir.gguf", 16 * GiB, 1), 0);
  EXPECT_EQ(DeriveContextSizeForModel(dir / "absent.gguf", 16 * GiB, 1), 0);
  EXPECT_EQ(DeriveContextSizeForModel(dir.Write("zip.gguf", "PK\x03\x04"), 16 * GiB, 1), 0);
}

}  // namespace
}  // namespace velko::models
