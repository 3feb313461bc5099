// Durable files. Every state file of the installer and the updater
// (records, the journal, markers, ids, the digest memory, the serial store,
// download range records, velko.json) is replaced through AtomicFile and
// read through ReadSmallFile; the tools write a release tree's files
// through AtomicFile too. Listing, making and guarding directories and the
// text of a failed rename live here as well. Whole items are removed and
// put in place by tree.h (included here), and a tree is flushed by
// durable.h.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "platform/fd.h"
#include "platform/tree.h"

namespace velko::platform {

// ---- replacing a file ----

// A new file being written under a temporary name beside path, put in
// path's place by Commit. Readers of path see the old file or the whole
// new one, never a part of it.
//
// Every temporary is named one way: a pattern whose "*" becomes random
// decimal digits, created exclusively (never an existing entry, never
// through a link), in path's directory. The pattern is the target's name,
// hidden, followed by ".*.incoming" (".installed.json.<digits>.incoming",
// ".Velko.zip.<digits>.incoming"); a caller whose leftovers are known by
// another documented name passes that pattern instead (velko.json's
// ".velko-*.json").
class AtomicFile {
 public:
  // Creates the temporary with mode, set exactly whatever the creation mask.
  static core::Result<AtomicFile> Create(const std::string& path, mode_t mode, std::string_view pattern = {});

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  // Without a successful Commit the temporary is removed.
  ~AtomicFile();

  // The open temporary, for callers that look at it before they write.
  int fd() const { return fd_.get(); }
  const std::string& TempPath() const { return tmp_; }
  const std::string& Path() const { return path_; }

  // Writes all of data, going on after short writes and interruptions.
  core::Error Write(std::string_view data);

  // Flushes the file (FlushFile), closes it, renames it over path and
  // flushes path's directory. A failure before the rename removes the
  // temporary and leaves path as it was; a failed directory flush is
  // returned although the new file is in place already.
  core::Error Commit();

  // As Commit, but the file only takes path when nothing is there: a
  // published file is never replaced. path's entry exists afterwards
  // (EEXIST when it existed before); the temporary goes either way.
  core::Error CommitNew();

 private:
  AtomicFile(std::string path, std::string tmp, Fd fd) : path_(std::move(path)), tmp_(std::move(tmp)), fd_(std::move(fd)) {}
  core::Error finish();
  void discard();

  std::string path_;
  std::string tmp_;
  Fd fd_;
  bool done_ = false;
};

// Replaces the file at path with data, mode mode, through an AtomicFile.
core::Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The paths in dir whose names match a temporary pattern ("*" standing for
// one or more decimal digits), in name order: what killed writers left.
std::vector<std::string> Temporaries(const std::string& dir, std::string_view pattern);

// The temporaries AtomicFile leaves beside path when a kill cuts its
// writes (path written with the default pattern).
std::vector<std::string> TemporariesOf(const std::string& path);

// ---- reading a small file ----

// The file is not a regular file; the error reads "read <path>: not a
// regular file".
extern const core::Sentinel ErrNotRegular;
// The file holds more than the reader's limit.
extern const core::Sentinel ErrTooLarge;

// The whole content of the regular file at path, at most limit bytes. The
// file is opened without following a link at its name and without waiting
// (a named pipe or a device put in its place is refused at once, never
// read). A missing file is IsNotExist; anything but a regular file is
// ErrNotRegular; more than limit bytes, also bytes added while it is read,
// is ErrTooLarge. st, when given, receives the opened file's status.
core::Result<std::string> ReadSmallFile(const std::string& path, size_t limit, struct stat* st = nullptr);

// True when anything is at path itself (a link is not followed).
bool Exists(const std::string& path);

// ---- listing a directory ----

// What a listing does with a symbolic link at the directory's own name:
// refuses it, or (for checks that read the status following links) lists
// the directory it names. Entries are never followed either way.
enum class AtLink { Refuse, Follow };

// A directory opened without following a link at its own name, for walks
// that go on by names relative to it (a tree far deeper than a path may be
// long is fine).
class OpenDir {
 public:
  static core::Result<OpenDir> Open(const std::string& path, AtLink link = AtLink::Refuse);
  // The subdirectory name, never through a link.
  core::Result<OpenDir> Sub(const std::string& name) const;
  // The names of its entries but "." and "..", in name order.
  core::Result<std::vector<std::string>> Names() const;
  // The status of the entry name itself (a link is not followed); false
  // with errno set when there is none.
  bool Stat(const std::string& name, struct stat& st) const;

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }

 private:
  OpenDir(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  Fd fd_;
};

// The names in dir but "." and "..", in name order.
core::Result<std::vector<std::string>> ListDir(const std::string& dir, AtLink link = AtLink::Refuse);

// ---- creating directories ----

// Creates path and its missing parents, each new directory with exactly
// mode (whatever the creation mask), and flushes the directory that
// received it; directories already there keep their modes. A symbolic link
// among path's components is refused, before and after. made, when given,
// receives each directory created, outermost first.
core::Error MakeDirs(const std::string& path, mode_t mode, std::vector<std::string>* made = nullptr);

// Creates path (and parents) private to the user: new directories 0700, the
// directory itself tightened to 0700 unless it is sticky; links refused.
core::Error EnsurePrivateDir(const std::string& path);

// ---- removing on the way out ----

// Removes the item at path (a file or a whole tree, links never followed)
// when it goes, unless dismissed: temporary items do not outlive the scope
// that made them, whichever way it ends.
class RemoveOnExit {
 public:
  RemoveOnExit() = default;
  explicit RemoveOnExit(std::string path) : path_(std::move(path)) {}
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;
  ~RemoveOnExit();

  // Guards path from now on (an empty path guards nothing).
  void Reset(std::string path) { path_ = std::move(path); }
  // Keeps the item.
  void Dismiss() { path_.clear(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// ---- messages ----

// A failed rename in Go's form: "rename <from> <to>: <cause>".
core::Error RenameError(const std::string& from, const std::string& to, int errnum);

// ---- fault injection ----

// The calls that replacing a file makes, in POSIX form (-1 and errno on
// failure), so that a test can make any one of them fail, or look at the
// target between them. The defaults are the system's.
class FileCalls {
 public:
  virtual ~FileCalls() = default;
  virtual int Open(const std::string& path, int flags, mode_t mode);
  virtual int Fchmod(int fd, mode_t mode);
  virtual ssize_t Write(int fd, const void* buf, size_t n);
  virtual int Flush(int fd);  // FlushFile
  virtual int Close(int fd);
  virtual int Rename(const std::string& from, const std::string& to);
  virtual int Link(const std::string& from, const std::string& to);
  // The flush of the directory after the rename: SyncDir.
  virtual core::Error SyncDir(const std::string& dir);
};

// Routes the calls of this layer through calls while it lives (tests only;
// one at a time).
class FileCallsOverride {
 public:
  explicit FileCallsOverride(FileCalls& calls);
  ~FileCallsOverride();
  FileCallsOverride(const FileCallsOverride&) = delete;
  FileCallsOverride& operator=(const FileCallsOverride&) = delete;

 private:
  FileCalls* previous_;
};

}  // namespace velko::platform
