// Putting written data on stable storage: starting write-back early, and
// flushing a whole tree before it is published by a rename or an exchange.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "platform/fd.h"

namespace velko::platform {

// Asks the system to start writing [offset, offset + len) of the open file fd
// to disk without waiting (len 0: to the end of the file). Only a head start
// for a flush that follows; it reports nothing.
void StartWriteBack(int fd, int64_t offset, int64_t len);

// Alignment of offsets, lengths and buffer addresses that OpenDirectWrite's
// descriptor accepts.
inline constexpr size_t kDirectWriteAlign = 4096;

// A second descriptor of the open regular file fd, for writes that go around
// the page cache, or none where the system or the file system offers no such
// writes. It names the same file as fd, never a path looked up again. A write
// through it may still be refused for its alignment (EINVAL), or as not
// offered after all (EOPNOTSUPP); the caller then writes through fd.
Fd OpenDirectWrite(int fd);

// The same for reads around the page cache: offsets, lengths and buffer
// addresses on kDirectWriteAlign. A read refused for its alignment (EINVAL)
// or as not offered (EOPNOTSUPP) goes through fd instead.
Fd OpenDirectRead(int fd);

// Gives the open regular file fd the length size, taking its room on disk
// at once where the file system can, so that a full disk shows here rather
// than halfway through the writes. 0 or the errno.
int Preallocate(int fd, int64_t size);

// A tree about to be written, then flushed as a whole: every file's data and
// every directory under its root (the root included).
//
// Begin opens the root before anything is written under it, so a write-back
// failure of any of the tree's files after that moment is reported by
// Finish, even when the file was closed long before. Where the file system
// commits everything in one journal (ext4, XFS, Btrfs, F2FS, and overlay and
// tmpfs on top of or instead of them), Finish is one syncfs of that file
// system: one commit for the whole tree, where one fsync per file would
// commit once per file (thousands of commits for an app bundle). On any
// other file system, or where syncfs is missing, Finish walks the tree and
// flushes each file and directory.
class TreeFlush {
 public:
  enum class Mode {
    Auto,  // one syncfs where the file system allows it (and ForceFallbacks is off), else the walk
    Walk,  // always the walk
  };

  static core::Result<TreeFlush> Begin(const std::string& root, Mode mode = Mode::Auto);

  // Flushes the tree; a failure names the path that could not be flushed.
  core::Error Finish();

 private:
  TreeFlush(std::string root, Fd fd, bool wholeFileSystem)
      : root_(std::move(root)), fd_(std::move(fd)), wholeFileSystem_(wholeFileSystem) {}

  std::string root_;
  Fd fd_;
  bool wholeFileSystem_ = false;
};

// Begin and Finish at once, for a tree written by someone else.
core::Error SyncTree(const std::string& root);

}  // namespace velko::platform
