/*
 * Checks that a start path is made absolute against the working directory, that an empty path or a
 * failed working-directory lookup is an error, and that the running test binary finds its own
 * path.
 */
#include "platform/self.h"

#include <gtest/gtest.h>

namespace velko::platform {
namespace {

TEST(Self, ExecutablePathFromStartDirectory) {
  EXPECT_EQ(absoluteExecutable("/a/b", "/cwd", {}).value(), "/a/b");
  EXPECT_EQ(absoluteExecutable("./bin/x", "/cwd", {}).value(), "/cwd/bin/x");
  EXPECT_EQ(absoluteExecutable("bin/x", "/cwd", {}).value(), "/cwd/bin/x");
  EXPECT_EQ(absoluteExecutable("", "/cwd", {}).error().message(), "cannot find executable path");
  // The working-directory error comes back unchanged and is reported ahead of the path, even
  // though the path is not empty.
  EXPECT_EQ(absoluteExecutable("x", "", core::Errorf("getwd: gone")).error().message(), "getwd: gone");
}

TEST(Self, NamesTheRunningProgram) {
  auto got = ExecutablePath();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->ends_with("/platform_test")) << *got;
}

}  // namespace
}  // namespace velko::platform
