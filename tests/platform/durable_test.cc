#include "platform/durable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "test_paths.h"
#include "testkit/process.h"
#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

const std::string kDriver = std::string(VELKO_BUILD_DIR) + "/tests/platform/tree_flush_driver";

// The walk that file systems without a whole-file-system flush rely on:
// traced, it flushes each file's data and each directory exactly once,
// never follows a link and never opens anything else (a named pipe would
// block the open).
TEST(TreeFlush, TheWalkFlushesEveryFileAndDirectoryOnce) {
  if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  auto probe = testkit::RunProcess({"strace", "-f", "-qq", "-o", "/dev/null", "true"});
  if (probe.status != 0) GTEST_SKIP() << "strace cannot trace here (ptrace not permitted?): " << probe.err;

  testkit::TempDir outside;
  outside.Write("secret/kept", "outside\n");
  testkit::TempDir tmp;
  const std::string root = tmp / "tree";
  tmp.Write("tree/top.txt", "top\n");
  tmp.Write("tree/a/b/c/deep.bin", std::string(1 << 16, 'x'));
  tmp.Write("tree/a/empty.txt", "");
  ASSERT_EQ(::mkdir((root + "/a/nothing").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (root + "/a/out").c_str()), 0);
  ASSERT_EQ(::symlink("gone", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/a/pipe").c_str(), 0600), 0);

  const std::string trace = tmp / "trace";
  auto r = testkit::RunProcess({"strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,syncfs", kDriver, root});
  ASSERT_EQ(r.status, 0) << r.err;

  std::map<std::string, std::string> flushed;  // path -> the calls that flushed it
  std::istringstream in(testkit::TempDir::Read(trace));
  for (std::string line; std::getline(in, line);) {
    const size_t open = line.find('('), lt = line.find('<'), gt = line.find(">)");
    ASSERT_TRUE(open != std::string::npos && lt != std::string::npos && gt != std::string::npos) << line;
    ASSERT_TRUE(line.ends_with(" = 0")) << line;
    flushed[line.substr(lt + 1, gt - lt - 1)] += line.substr(0, open) + " ";
  }
  const std::map<std::string, std::string> want = {
      {root, "fsync "},
      {root + "/top.txt", "fdatasync "},
      {root + "/a", "fsync "},
      {root + "/a/empty.txt", "fdatasync "},
      {root + "/a/nothing", "fsync "},
      {root + "/a/b", "fsync "},
      {root + "/a/b/c", "fsync "},
      {root + "/a/b/c/deep.bin", "fdatasync "},
  };
  EXPECT_EQ(flushed, want);
}

}  // namespace
}  // namespace velko::platform
