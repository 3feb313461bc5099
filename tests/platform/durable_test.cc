#include "platform/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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
  // (A sanitizer build's leak check cannot run under a tracer.)
  auto r = testkit::RunProcess({"strace", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,syncfs", "-E",
                                "ASAN_OPTIONS=detect_leaks=0", kDriver, root});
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

// The direct descriptor is the open file itself: one that moved away and
// had its name taken by another file still gets the writes, and both
// descriptors see the same bytes.
TEST(OpenDirectWrite, WritesTheOpenFileNotItsName) {
  testkit::TempDir tmp;
  const std::string name = tmp / "part";
  Fd fd(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd);
  ASSERT_EQ(::rename(name.c_str(), (tmp / "moved").c_str()), 0);
  tmp.Write("part", "someone else's\n");

  Fd direct = OpenDirectWrite(fd.get());
  if (!direct) GTEST_SKIP() << "no writes around the page cache on " << tmp.path() << ": " << strerror(errno);
  void* raw = nullptr;
  ASSERT_EQ(::posix_memalign(&raw, kDirectWriteAlign, 2 * kDirectWriteAlign), 0);
  std::unique_ptr<char, decltype(&std::free)> block(static_cast<char*>(raw), &std::free);
  std::memset(block.get(), 'd', 2 * kDirectWriteAlign);
  const ssize_t wrote = ::pwrite(direct.get(), block.get(), 2 * kDirectWriteAlign, kDirectWriteAlign);
  if (wrote < 0 && (errno == EINVAL || errno == EOPNOTSUPP)) GTEST_SKIP() << "direct write refused: " << strerror(errno);
  ASSERT_EQ(wrote, static_cast<ssize_t>(2 * kDirectWriteAlign)) << strerror(errno);

  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(3 * kDirectWriteAlign));
  std::string back(2 * kDirectWriteAlign, '\0');
  ASSERT_EQ(::pread(fd.get(), back.data(), back.size(), kDirectWriteAlign), static_cast<ssize_t>(back.size()));
  EXPECT_EQ(back, std::string(2 * kDirectWriteAlign, 'd'));
  EXPECT_EQ(testkit::TempDir::Read(tmp / "part"), "someone else's\n");
}

}  // namespace
}  // namespace velko::platform
