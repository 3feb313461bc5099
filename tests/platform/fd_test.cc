#include "platform/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/temp_dir.h"

namespace velko::platform {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(Fd, OwnsOneDescriptorThroughMoves) {
  int p[2];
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
  r.reset(p[1]);
  EXPECT_TRUE(isOpen(p[0])) << "a released descriptor is the caller's";
  ::close(p[0]);
}

TEST(Fd, CloseReportsTheFailureAndEmpties) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Fd good(p[0]);
  EXPECT_FALSE(good.Close("pipe"));
  EXPECT_FALSE(good);
  EXPECT_FALSE(good.Close("pipe")) << "closing an empty owner is nothing";
  ::close(p[1]);

  Fd bad(p[1]);  // already closed: close(2) fails with EBADF
  EXPECT_EQ(bad.Close("/x/part").message(), core::PathError("close", "/x/part", EBADF).message());
  EXPECT_FALSE(bad);
}

TEST(SyncDir, FlushesADirectoryAndNamesOneItCannotOpen) {
  testkit::TempDir tmp;
  EXPECT_FALSE(SyncDir(tmp.path()));
  const std::string missing = tmp / "missing";
  EXPECT_EQ(SyncDir(missing).message(), core::PathError("sync", missing, ENOENT).message());
}

}  // namespace
}  // namespace velko::platform
