/*
 * Implements durable file replacement, bounded reading of small files, directory listing and
 * directory creation. An AtomicFile goes through Create, then Write, then Commit or CommitNew.
 * Each system call on that path goes through calls(), so a test's FileCallsOverride can fail or
 * observe any single step. Once done_ is set, discard does nothing, and every failure path that
 * discards leaves no temporary behind. OpenDir keeps a directory descriptor so that Sub, Names and
 * Stat work by names relative to it. MakeDirs walks up to the nearest existing entry and then
 * creates directories downward.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>

#include "core/paths.h"
#include "platform/paths.h"
#include "platform/tree.h"

namespace velko::platform {

namespace path = core::path;

const core::Sentinel ErrNotRegular("not a regular file");
const core::Sentinel ErrTooLarge("larger than the limit");

namespace {

// O_NOFOLLOW refuses a link at the directory's own name; OpenDir::Open clears it only for
// AtLink::Follow.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Null means the system's calls. Being atomic with acquire/release ordering, an override installed
// by one thread is seen whole by another.
std::atomic<FileCalls*> overridden{nullptr};

FileCalls& calls() {
  static FileCalls system;
  FileCalls* c = overridden.load(std::memory_order_acquire);
  return c != nullptr ? *c : system;
}

// The pattern's "*" replaced by n's digits.
std::string fill(std::string_view pattern, uint32_t n) {
  // The last "*" is replaced; Create has already checked that one exists. For example,
  // ".a.json.*.incoming" with n 42 gives ".a.json.42.incoming".
  const size_t star = pattern.rfind('*');
  std::string out(pattern.substr(0, star));
  out += std::to_string(n);
  out += pattern.substr(star + 1);
  return out;
}

// Whether name is pattern with one or more decimal digits for its "*".
bool matches(std::string_view name, std::string_view pattern) {
  const size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return false;
  const std::string_view prefix = pattern.substr(0, star), suffix = pattern.substr(star + 1);
  // The strict size test demands at least one digit: ".x.*.incoming" matches ".x.7.incoming" but
  // neither ".x..incoming" nor ".x.7a.incoming".
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return digits.find_first_not_of("0123456789") == std::string_view::npos;
}

std::string defaultPattern(const std::string& base) {
  // A name already starting with "." gets no second dot: "installed.json" gives
  // ".installed.json.*.incoming", and ".cfg" gives ".cfg.*.incoming".
  return (base.starts_with('.') ? base : "." + base) + ".*.incoming";
}

// Closes fd through the layer's calls; Linux releases the descriptor even
// when close fails, so it is never closed again.
core::Error closeFile(Fd& fd, const std::string& name) {
  // Releasing first leaves the owner empty whatever close returns; EINTR counts as success because
  // the descriptor is gone anyway.
  const int raw = fd.release();
  if (raw < 0) return {};
  if (calls().Close(raw) != 0 && errno != EINTR) return core::PathError("close", name, errno);
  return {};
}

}  // namespace

// ---- fault injection ----

int FileCalls::Open(const std::string& p, int flags, mode_t mode) { return ::open(p.c_str(), flags, mode); }
int FileCalls::Fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
ssize_t FileCalls::Write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }
int FileCalls::Flush(int fd) { return FlushFile(fd); }
int FileCalls::Close(int fd) { return ::close(fd); }
int FileCalls::Rename(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }
int FileCalls::Link(const std::string& from, const std::string& to) { return ::link(from.c_str(), to.c_str()); }
core::Error FileCalls::SyncDir(const std::string& dir) { return platform::SyncDir(dir); }

// The previous override is kept and restored by the destructor, so nested overrides unwind in
// reverse order.
FileCallsOverride::FileCallsOverride(FileCalls& c) : previous_(overridden.exchange(&c, std::memory_order_acq_rel)) {}
FileCallsOverride::~FileCallsOverride() { overridden.store(previous_, std::memory_order_release); }

// ---- replacing a file ----

core::Result<AtomicFile> AtomicFile::Create(const std::string& p, mode_t mode, std::string_view pattern) {
  const std::string dir = path::Dir(p);
  const std::string pat = pattern.empty() ? defaultPattern(path::Base(p)) : std::string(pattern);
  // Without a "/" the temporary stays a single entry in path's directory, so the final rename
  // never crosses directories.
  if (pat.find('*') == std::string::npos || pat.find('/') != std::string::npos) {
    return core::Failf("platform: temporary name pattern {} needs one \"*\" and no \"/\"", pat);
  }
  std::string tmp;
  Fd fd;
  // As Go's CreateTemp: another name on a collision, a few thousand times.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = path::Join(dir, fill(pat, ::arc4random()));
    // O_EXCL together with O_NOFOLLOW means neither an existing file nor a link is ever opened;
    // only EEXIST leads to another random name.
    fd.reset(calls().Open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd || errno != EEXIST) break;
  }
  // After 10000 collisions errno is still EEXIST, so the error names the last name tried.
  if (!fd) return core::Fail(core::PathError("open", tmp, errno));
  AtomicFile f(p, std::move(tmp), std::move(fd));
  // open's mode is reduced by the creation mask, so the exact mode is set again on the descriptor.
  if (calls().Fchmod(f.fd(), mode) != 0) {
    const core::Error err = core::PathError("chmod", f.tmp_, errno);
    // discard closes and unlinks the temporary, so a failed Create leaves nothing behind.
    f.discard();
    return core::Fail(err);
  }
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : path_(std::move(o.path_)), tmp_(std::move(o.tmp_)), fd_(std::move(o.fd_)), done_(o.done_) {
  // The source is marked done so that its destructor never unlinks the temporary the new owner now
  // holds.
  o.done_ = true;
}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    // Any temporary this object still held is removed before the other's state is taken over.
    discard();
    path_ = std::move(o.path_);
    tmp_ = std::move(o.tmp_);
    fd_ = std::move(o.fd_);
    done_ = o.done_;
    o.done_ = true;
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (done_) return;
  // done_ is set before cleaning up so that a second call, or the destructor, does nothing. The
  // close and unlink results are dropped.
  done_ = true;
  (void)closeFile(fd_, tmp_);
  (void)::unlink(tmp_.c_str());
}

core::Error AtomicFile::Write(std::string_view data) {
  // After a discard, or after a commit, writes fail with EBADF instead of reaching a closed
  // descriptor.
  if (done_) return core::PathError("write", tmp_, EBADF);
  while (!data.empty()) {
    const ssize_t n = calls().Write(fd_.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write with data left is reported as EIO rather than retried, so the loop cannot
    // spin forever.
    if (n <= 0) {
      const core::Error err = core::PathError("write", tmp_, n < 0 ? errno : EIO);
      discard();
      return err;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes and closes the temporary; on failure it is gone.
core::Error AtomicFile::finish() {
  if (done_) return core::PathError("sync", tmp_, EBADF);
  core::Error err;
  if (calls().Flush(fd_.get()) != 0) err = core::PathError("sync", tmp_, errno);
  // Closed even after a failed flush; the first error is the one returned.
  if (auto closed = closeFile(fd_, tmp_); closed && !err) err = closed;
  // finish has already closed the descriptor, so discard here only marks the object done and
  // unlinks the temporary.
  if (err) discard();
  return err;
}

core::Error AtomicFile::Commit() {
  if (auto err = finish()) return err;
  if (calls().Rename(tmp_, path_) != 0) {
    const core::Error err = RenameError(tmp_, path_, errno);
    discard();
    return err;
  }
  // The temporary's name no longer exists after the rename and the descriptor is closed, so only
  // the flag is set. A failed directory flush below is still returned.
  done_ = true;
  return calls().SyncDir(path::Dir(path_));
}

core::Error AtomicFile::CommitNew() {
  if (auto err = finish()) return err;
  const bool linked = calls().Link(tmp_, path_) == 0;
  // errno is saved before discard, whose close and unlink could overwrite it.
  const int linkErr = errno;
  // link leaves the temporary's name in place whether it succeeds or fails, so it is unlinked
  // either way. On success path keeps the data as its only name.
  discard();
  if (!linked) return core::PathError("link", path_, linkErr);
  return calls().SyncDir(path::Dir(path_));
}

core::Error WriteFileAtomic(const std::string& p, std::string_view data, mode_t mode) {
  auto f = AtomicFile::Create(p, mode);
  if (!f) return f.error();
  // An early return lets the destructor remove the temporary.
  if (auto err = f->Write(data)) return err;
  return f->Commit();
}

std::vector<std::string> Temporaries(const std::string& dir, std::string_view pattern) {
  std::vector<std::string> out;
  auto names = ListDir(dir);
  // A directory that cannot be listed yields no temporaries rather than an error. The names arrive
  // sorted from Names.
  if (!names) return out;
  for (const std::string& name : *names) {
    if (matches(name, pattern)) out.push_back(path::Join(dir, name));
  }
  return out;
}

std::vector<std::string> TemporariesOf(const std::string& p) {
  return Temporaries(path::Dir(p), defaultPattern(path::Base(p)));
}

// ---- reading a small file ----

core::Result<std::string> ReadSmallFile(const std::string& p, size_t limit, struct stat* stOut) {
  // Never blocks: a named pipe or a device opens at once and is refused.
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return core::Fail(core::PathError("open", p, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", p, errno));
  if (stOut != nullptr) *stOut = st;
  if (!S_ISREG(st.st_mode)) return core::Fail(core::Wrapf(ErrNotRegular, "read {}: {}", p, ErrNotRegular));
  const auto tooLarge = [&] {
    return core::Fail(core::Wrapf(ErrTooLarge, "read {}: {} of {} bytes", p, ErrTooLarge, limit));
  };
  // A reported size of 0 skips this check, and such a file is still read under the limit in the
  // loop below.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > limit) return tooLarge();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::PathError("read", p, errno));
    }
    if (n == 0) break;
    // Bytes added after the size was looked at count as well.
    if (static_cast<size_t>(n) > limit - out.size()) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool Exists(const std::string& p) {
  struct stat st {};
  // Any lstat failure, a denied search included, counts as absent.
  return ::lstat(p.c_str(), &st) == 0;
}

// ---- listing a directory ----

core::Result<OpenDir> OpenDir::Open(const std::string& p, AtLink link) {
  Fd fd(::open(p.c_str(), link == AtLink::Follow ? kDirFlags & ~O_NOFOLLOW : kDirFlags));
  if (!fd) return core::Fail(core::PathError("open", p, errno));
  return OpenDir(p, std::move(fd));
}

core::Result<OpenDir> OpenDir::Sub(const std::string& name) const {
  const std::string full = path::Join(path_, name);
  // openat is relative to this directory's descriptor, so the full path's length never matters,
  // and kDirFlags refuses a link at name.
  Fd fd(::openat(fd_.get(), name.c_str(), kDirFlags));
  if (!fd) return core::Fail(core::PathError("open", full, errno));
  return OpenDir(full, std::move(fd));
}

core::Result<std::vector<std::string>> OpenDir::Names() const {
  // A descriptor of its own, read from the start: this one stays as it is.
  const int own = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return core::Fail(core::PathError("open", path_, errno));
  // On success the DIR owns own and closedir closes it; only the failure branch closes own by
  // hand.
  DIR* d = ::fdopendir(own);
  if (d == nullptr) {
    const int e = errno;
    ::close(own);
    return core::Fail(core::PathError("fdopendir", path_, e));
  }
  std::vector<std::string> names;
  int readErr = 0;
  for (;;) {
    // Clearing errno separates the end of the listing (null with errno 0) from a read error.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      readErr = errno;
      break;
    }
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  if (readErr != 0) return core::Fail(core::PathError("readdirent", path_, readErr));
  // std::sort on strings gives byte order, so listings are deterministic.
  std::sort(names.begin(), names.end());
  return names;
}

bool OpenDir::Stat(const std::string& name, struct stat& st) const {
  return ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

core::Result<std::vector<std::string>> ListDir(const std::string& dir, AtLink link) {
  auto d = OpenDir::Open(dir, link);
  if (!d) return core::Fail(d.error());
  return d->Names();
}

// ---- creating directories ----

core::Error MakeDirs(const std::string& p, mode_t mode, std::vector<std::string>* made) {
  if (auto err = RejectSymlinkComponents(p)) return err;
  auto abs = path::Abs(p);
  if (!abs) return abs.error();
  // The missing directories, innermost first, up to the nearest entry.
  std::vector<std::string> missing;
  std::string at = *abs;
  struct stat st {};
  // For example, with /a existing and p /a/b/c, missing becomes [/a/b/c, /a/b] and at stops at /a.
  while (::lstat(at.c_str(), &st) != 0) {
    // Under a file, the file is what stands in the way.
    if (errno != ENOENT && errno != ENOTDIR) return core::PathError("mkdir", at, errno);
    missing.push_back(at);
    const std::string parent = path::Dir(at);
    // A parent equal to itself is the root, and reaching it missing ends the walk.
    if (parent == at) return core::PathError("mkdir", at, ENOENT);
    at = parent;
  }
  // lstat does not follow links, so a link to a directory fails here with ENOTDIR.
  if (!S_ISDIR(st.st_mode)) return core::PathError("mkdir", at, ENOTDIR);
  // Going from the back creates the outermost directory first, which is also the order made
  // receives.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string& dir = *it;
    if (::mkdir(dir.c_str(), mode) != 0) {
      const int e = errno;
      // Someone else made it meanwhile: fine if it is a directory.
      if (e == EEXIST && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return core::PathError("mkdir", dir, e);
    }
    // The mode exactly, on the directory just made and never through a link.
    Fd fd(::open(dir.c_str(), kDirFlags));
    if (!fd) return core::PathError("open", dir, errno);
    if (::fchmod(fd.get(), mode) != 0) return core::PathError("chmod", dir, errno);
    if (made != nullptr) made->push_back(dir);
    // The new entry survives a crash, and so does whatever is put in it.
    if (auto err = SyncDir(path::Dir(dir))) return err;
  }
  // Checked again, because a component could have become a link while the directories were being
  // made.
  return RejectSymlinkComponents(p);
}

core::Error EnsurePrivateDir(const std::string& p) {
  if (auto err = MakeDirs(p, 0700)) return err;
  auto abs = path::Abs(p);
  if (!abs) return abs.error();
  struct stat st {};
  if (::stat(abs->c_str(), &st) != 0) return core::PathError("stat", *abs, errno);
  // A sticky directory, such as a shared temporary directory, keeps its mode.
  if (st.st_mode & S_ISVTX) return {};
  // Masking with 07777 includes the setuid, setgid and sticky bits, so 0700 plus setgid is still
  // reset to 0700.
  if ((st.st_mode & 07777) == 0700) return {};
  if (::chmod(abs->c_str(), 0700) != 0) return core::PathError("chmod", *abs, errno);
  return {};
}

// ---- removing on the way out ----

RemoveOnExit::~RemoveOnExit() {
  // The removal's error is dropped, since a destructor cannot report it.
  if (!path_.empty()) (void)RemoveAll(path_);
}

// ---- messages ----

core::Error RenameError(const std::string& from, const std::string& to, int errnum) {
  // Both paths go into the error's path field, which gives "rename <from> <to>: <cause>".
  return core::FromErrorCode("rename", from + " " + to, std::error_code(errnum, std::generic_category()));
}

}  // namespace velko::platform
