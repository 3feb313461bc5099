#include "core/paths.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace velko::core::path {
namespace {

// Expected values are what Go's path/filepath answers on a Unix system.

TEST(Paths, Clean) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"../../abc", "../../abc"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {".a/..b/c..", ".a/..b/c.."},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(Clean(in), want);
    EXPECT_EQ(Clean(want), want) << "Clean is idempotent";
  }
}

TEST(Paths, Join) {
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", "a/b"), "/a/b");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("//", "a"), "/a");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a", "", "b"), "a/b");
  EXPECT_EQ(Join("/root", "../../etc"), "/etc");
  EXPECT_EQ(Join("root", "../../etc"), "../etc");
  EXPECT_EQ(Join(std::string("x"), std::string_view("y"), "z/"), "x/y/z");
}

TEST(Paths, BaseDirExtIsAbs) {
  struct Case {
    std::string in, base, dir, ext;
    bool abs;
  };
  const Case cases[] = {
      {"", ".", ".", "", false},
      {".", ".", ".", ".", false},
      {"/.", ".", "/", ".", true},
      {"/", "/", "/", "", true},
      {"////", "/", "/", "", true},
      {"x/", "x", "x", "", false},
      {"abc", "abc", ".", "", false},
      {"abc/def", "def", "abc", "", false},
      {"a/b/.x", ".x", "a/b", ".x", false},
      {"a/b/c.", "c.", "a/b", ".", false},
      {"a/b/c.x", "c.x", "a/b", ".x", false},
      {"path.pb.go", "path.pb.go", ".", ".go", false},
      {"a.dir/b", "b", "a.dir", "", false},
      {"a.dir/", "a.dir", "a.dir", "", false},
      {"/usr/bin/gcc", "gcc", "/usr/bin", "", true},
      {"/a/../bb", "bb", "/", "", true},
      {"./x//y/", "y", "x/y", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base(c.in), c.base);
    EXPECT_EQ(Dir(c.in), c.dir);
    EXPECT_EQ(Ext(c.in), c.ext);
    EXPECT_EQ(IsAbs(c.in), c.abs);
  }
}

TEST(Paths, Rel) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", "../cde"},
      {"ab/cd", "ab/c", "../c"},
      {"a/b", "a/b/c/d", "c/d"},
      {"a/b", "a/b/../c", "../c"},
      {"a/b/../c", "a/b", "../b"},
      {"a/b/c", "a/c/d", "../../c/d"},
      {"a/b", "c/d", "../../c/d"},
      {"a/b/c/d", "a/b", "../.."},
      {"a/b/c/d/", "a/b/", "../.."},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b", "/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b/", "../.."},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"/", "/a/b", "a/b"},
      {"/a/b", "/", "../.."},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
  };
  for (const auto& [base, targ, want] : cases) {
    SCOPED_TRACE(base + " -> " + targ);
    auto got = Rel(base, targ);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  // What cannot be worked out without looking at the file system.
  const std::pair<std::string, std::string> impossible[] = {
      {"..", "."}, {"..", "a"}, {"../..", ".."}, {"a", "/a"}, {"/a", "a"},
  };
  for (const auto& [base, targ] : impossible) {
    SCOPED_TRACE(base + " -> " + targ);
    auto got = Rel(base, targ);
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().message(), "Rel: can't make " + targ + " relative to " + base);
  }
}

TEST(Paths, AbsJoinsTheWorkingDirectory) {
  char buf[4096];
  ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
  EXPECT_EQ(*Abs("a/../b/"), Join(buf, "b"));
  EXPECT_EQ(*Abs("/x/./y/"), "/x/y");
}

}  // namespace
}  // namespace velko::core::path
