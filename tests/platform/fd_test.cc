/*
 * Exercises the descriptor owner Fd and the helpers SyncDir, OpenPipe and FlushFile against real
 * pipes, files and directories. Fd is checked to close its descriptor only when the last owner
 * after a chain of moves goes out of scope, to hand it back untouched on release, and to report a
 * failed close as a path error while still ending up empty. The helpers are checked for the flags
 * they set, the errors they word and the errno they leave.
 */
#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

// F_GETFD fails on a number that no longer names an open descriptor, so this tells open from
// closed without changing either.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, OwnsOneDescriptorThroughMoves) {
  int p[2];
  // The write end is closed at once so that only p[0] is followed through the moves and the
  // scope's end.
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[1]);
  {
    Fd a(p[0]);
    Fd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), p[0]);
    Fd c;
    c = std::move(b);
    EXPECT_TRUE(c);
    EXPECT_TRUE(isOpen(p[0]));
  }
  EXPECT_FALSE(isOpen(p[0])) << "the last owner closes it";

  ASSERT_EQ(::pipe(p), 0);
  Fd r(p[0]);
  EXPECT_EQ(r.release(), p[0]);
  EXPECT_FALSE(r);
  // r now owns p[1] and closes it at the end of the test; p[0] was released, so it stays open and
  // is closed by hand below.
  r.reset(p[1]);
  EXPECT_TRUE(isOpen(p[0])) << "a released descriptor is the caller's";
  ::close(p[0]);
}

TEST(Fd, CloseReportsTheFailureAndEmpties) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd good(p[0]);
  // An empty core::Error is false, so a successful close reads as false here.
  EXPECT_FALSE(good.Close("pipe"));
  EXPECT_FALSE(good);
  EXPECT_FALSE(good.Close("pipe")) << "closing an empty owner is nothing";
  ::close(p[1]);

  // The number is reused after its close, so close(2) on it fails and the owner must still come
  // out empty.
  Fd bad(p[1]);  // already closed: close(2) fails with EBADF
  EXPECT_EQ(bad.Close("/x/part").message(), core::PathError("close", "/x/part", EBADF).message());
  EXPECT_FALSE(bad);
}

TEST(SyncDir, FlushesADirectoryAndNamesOneItCannotOpen) {
  testkit::TempDir tmp;
  EXPECT_FALSE(SyncDir(tmp.path()));
  const std::string missing = tmp / "missing";
  // The failed open is reported under the word "sync", with the directory's path and ENOENT.
  EXPECT_EQ(SyncDir(missing).message(), core::PathError("sync", missing, ENOENT).message());
}

// Each flag reaches both ends from the start, and nothing else is set.
TEST(OpenPipe, BothEndsCarryTheFlags) {
  for (int flags : {0, O_CLOEXEC, O_NONBLOCK, O_CLOEXEC | O_NONBLOCK}) {
    SCOPED_TRACE(flags);
    int p[2] = {-1, -1};
    // OpenPipe follows pipe2's convention: 0 on success, otherwise errno says why.
    ASSERT_EQ(OpenPipe(p, flags), 0) << strerror(errno);
    Fd r(p[0]), w(p[1]);
    for (int fd : {r.get(), w.get()}) {
      EXPECT_EQ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (flags & O_CLOEXEC) != 0);
      EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, (flags & O_NONBLOCK) != 0);
    }
    // One byte written and read back shows the two ends are joined; the read succeeds even with
    // O_NONBLOCK because the byte is already waiting.
    ASSERT_EQ(::write(w.get(), "x", 1), 1);
    char c = 0;
    EXPECT_EQ(::read(r.get(), &c, 1), 1);
    EXPECT_EQ(c, 'x');
  }
}

TEST(FlushFile, FlushesAFileAndReportsLikeFsync) {
  testkit::TempDir tmp;
  Fd fd(::open(tmp.Write("f", "data").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(FlushFile(fd.get()), 0) << strerror(errno);
  Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(FlushFile(dir.get()), 0) << strerror(errno);
  // After release and a manual close the number names nothing, so FlushFile must answer like
  // fsync: -1 with EBADF.
  const int closed = fd.release();
  ::close(closed);
  errno = 0;
  EXPECT_EQ(FlushFile(closed), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace velko::platform
