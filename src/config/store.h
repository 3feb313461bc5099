// The store of velko.json: loads it with the safety limits, saves it by an
// atomic replacement, and carries the user's earlier choices into a new one.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>

#include "config/config.h"

namespace velko::config {

// The file-system calls Save makes, in POSIX form (-1 and errno on
// failure), so that a test can make any one of them fail.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // open(2) with O_CREAT | O_EXCL: never an existing file.
  virtual int CreateExclusive(const std::string& path, mode_t mode);
  virtual int Fchmod(int fd, mode_t mode);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Fsync(int fd);
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Unlink(const std::string& path);
};

struct Store {
  Store() = default;
  explicit Store(std::string path, std::shared_ptr<FileOps> ops = nullptr)
      : Path(std::move(path)), Ops(std::move(ops)) {}

  std::string Path;  // the configuration file, normally the root's velko.json
  // The calls Save goes through; the system's when empty.
  std::shared_ptr<FileOps> Ops;

  // Reads and decodes the file. A symbolic link at the file or along its
  // path, anything but a regular file, and a file over 1 MiB are refused.
  // On a failure before decoding the configuration is empty.
  Loaded Load() const;

  // Replaces the file with c: a new temporary ".velko-<digits>.json" beside
  // it, mode 0600, written and flushed, then renamed over the file, then the
  // directory flushed. Readers see the old file or the new one, never a part
  // of one; a failed save leaves no temporary file behind. A configuration
  // that does not validate is never written.
  core::Error Save(const Config& c) const;

  // n with the existing file's offline account mode and its chat model (when
  // n's catalog still lists it) carried over; n unchanged when there is no
  // usable file.
  Config Adopt(Config n) const;
};

}  // namespace velko::config
