// Format detection, the entry rules shared by both archive formats, and the
// app-bundle search.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <vector>

#include "core/paths.h"
#include "download/archive.h"
#include "download/internal.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/files.h"

namespace velko::download {

namespace path = core::path;

namespace {

constexpr int64_t kOneGiB = int64_t{1} << 30;

bool under(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 &&
                       (root == "/" || p[root.size()] == '/'));
}

// A large file's write-back is started every this many bytes.
constexpr uint64_t kWriteBackStretch = 8 << 20;
// Files smaller than this are written back by the final flush.
constexpr uint64_t kWriteBackAlone = 1 << 20;

core::Error budgetExceeded() { return core::Errorf("archive expands beyond its size limit"); }

core::Error headerError(const core::Error& err) { return core::Wrapf(err, "reading archive header: {}", err); }

// As many links as one lookup may pass through before it counts as a loop.
constexpr int kMaxLinkHops = 40;

core::Result<std::string> readLink(const std::string& p) {
  std::string buf(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink(p.c_str(), buf.data(), buf.size());
    if (n < 0) return core::Fail(core::PathError("readlink", p, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Where the link text `link`, read in the directory dir (a path below root
// without links in it), leads on disk: every link met on the way below root
// is followed, nothing outside root is ever looked at. nullopt when the
// walk leaves root, turns absolute, or passes through too many links; an
// error when a link cannot be read.
core::Result<std::optional<std::string>> resolveBelow(const std::string& root, std::string dir,
                                                      std::string_view link, int& hops) {
  if (!link.empty() && link.front() == '/') return std::optional<std::string>();
  if (link.find('\0') != std::string_view::npos) return std::optional<std::string>();
  std::string cur = std::move(dir);
  size_t pos = 0;
  while (pos <= link.size()) {
    size_t end = link.find('/', pos);
    if (end == std::string_view::npos) end = link.size();
    const std::string_view part = link.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (cur == root) return std::optional<std::string>();
      cur = path::Dir(cur);
      continue;
    }
    std::string next = cur == "/" ? "/" + std::string(part) : cur + "/" + std::string(part);
    struct stat st {};
    if (::lstat(next.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return std::optional<std::string>();
      auto text = readLink(next);
      if (!text) return core::Fail(text.error());
      auto r = resolveBelow(root, cur, *text, hops);
      if (!r || !*r) return r;
      cur = std::move(**r);
    } else {
      // A name that does not exist or is no link: the system would go on
      // from it (or fail), never leave through it.
      cur = std::move(next);
    }
  }
  return std::optional<std::string>(std::move(cur));
}

// Every symbolic link below dir, in name order, depth first; links are not
// entered.
core::Error collectLinks(const std::string& dir, std::vector<std::string>& out) {
  auto names = platform::ListDir(dir);
  if (!names) return names.error();
  for (const auto& name : *names) {
    const std::string full = path::Join(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return core::PathError("lstat", full, errno);
    if (S_ISLNK(st.st_mode)) {
      out.push_back(full);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto err = collectLinks(full, out)) return err;
    }
  }
  return {};
}

}  // namespace

core::Error checkUnpackedLinks(const std::string& dest) {
  const std::string root = path::Clean(dest);
  std::vector<std::string> links;
  if (auto err = collectLinks(root, links)) return err;
  for (const auto& at : links) {
    auto text = readLink(at);
    if (!text) return text.error();
    int hops = 1;
    auto r = resolveBelow(root, path::Dir(at), *text, hops);
    if (!r) return r.error();
    if (!*r) {
      auto rel = path::Rel(root, at);
      return core::Errorf("archive symlink points outside the destination: {}", rel ? *rel : at);
    }
  }
  return {};
}

int64_t ExtractLimit(int64_t declaredSize) {
  int64_t scaled = 0;
  if (declaredSize > 0 && __builtin_mul_overflow(declaredSize, int64_t{20}, &scaled)) {
    scaled = std::numeric_limits<int64_t>::max();
  }
  return std::max(scaled, kOneGiB);
}

core::Error Extract(const std::string& archivePath, const std::string& dest, int64_t limit) {
  platform::Fd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::PathError("open", archivePath, errno);

  std::array<unsigned char, 4> magic{};
  size_t got = 0;
  while (got < magic.size()) {
    ssize_t n = ::read(fd.get(), magic.data() + got, magic.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return headerError(core::PathError("read", archivePath, errno));
    }
    if (n == 0) {
      // A file that ends before the first byte is at its end; one that ends
      // part-way through the header is cut short.
      return headerError(core::Errorf("{}", got == 0 ? "EOF" : "unexpected EOF"));
    }
    got += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return core::PathError("seek", archivePath, errno);

  const bool zip = magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04;
  const bool gzip = magic[0] == 0x1F && magic[1] == 0x8B;
  if (!zip && !gzip) return core::Errorf("unrecognised archive format (expected zip or gzipped tar)");

  // The tree is on disk, data and directories, before Extract returns, so
  // that whoever renames or exchanges it into place publishes a complete
  // item. Each file's write-back starts as it is written (writeEntry), so
  // the disk works while the next entries inflate; the final flush then
  // finds little left to write.
  auto flush = platform::TreeFlush::Begin(dest);
  if (!flush) return flush.error();

  core::Error err;
  if (zip) {
    err = extractZip(archivePath, dest, limit);
  } else {
    err = extractTarGz(fd.get(), dest, limit);
  }
  if (err) return err;
  // Each link text was judged on its own as it was made; together, one
  // link's text may walk through another (or through one made later) and
  // out. Judged again now that all of them are on disk.
  if (auto linkErr = checkUnpackedLinks(dest)) return linkErr;
  return flush->Finish();
}

core::Result<std::string> safeJoin(const std::string& dest, std::string_view name) {
  if (name.empty()) return core::Failf("archive entry has no name");
  if (name.find('\0') != std::string_view::npos) {
    return core::Failf("archive entry name contains a NUL byte");
  }
  if (name.front() == '/') return core::Failf("archive entry has an absolute path: {}", name);
  const std::string cleaned = path::Clean(name);
  std::string target = path::Join(dest, cleaned);
  if (cleaned == ".." || cleaned.rfind("../", 0) == 0 || !under(target, path::Clean(dest))) {
    return core::Failf("archive entry escapes the destination: {}", name);
  }
  return target;
}

bool linkStaysInside(const std::string& dest, const std::string& target, std::string_view link) {
  if (!link.empty() && link.front() == '/') return false;
  // The system reads a link text only up to a NUL byte: past one, the text
  // checked here is not the link that would be made.
  if (link.find('\0') != std::string_view::npos) return false;
  const std::string resolved = path::Join(path::Dir(target), link);
  return under(resolved, path::Clean(dest));
}

// An archive never writes through a link it created itself: two links that
// each stay inside on paper can together lead out.
core::Error throughLink(const std::string& name) {
  return core::Errorf("archive entry passes through a symlink: {}", name);
}

core::Error makeLink(destTree& tree, const std::string& name, const std::string& target, const std::string& link) {
  if (!linkStaysInside(tree.dest(), target, link)) {
    return core::Errorf("archive symlink points outside the destination: {}", name);
  }
  if (tree.ThroughLink(target, false)) return throughLink(name);
  if (auto err = tree.MakeDirs(path::Dir(target))) return err;
  if (::symlink(link.c_str(), target.c_str()) != 0) {
    return core::PathError("symlink", link + " " + target, errno);
  }
  tree.AddLink(target);
  return {};
}

core::Error destTree::MakeDirs(const std::string& dir) {
  // The destination and its ancestors exist already; they are the caller's.
  if (under(dest_, dir)) return {};
  if (!under(dir, dest_)) return core::PathError("mkdir", dir, EINVAL);
  if (dirs_.count(dir) != 0) return {};
  // Walk down from the destination so that no component is ever a link:
  // mkdir does not follow one, and an existing component must be a real
  // directory.
  size_t pos = dest_.size();
  while (pos < dir.size()) {
    size_t next = dir.find('/', pos + 1);
    if (next == std::string::npos) next = dir.size();
    std::string part = dir.substr(0, next);
    pos = next;
    if (dirs_.count(part) != 0) continue;
    if (::mkdir(part.c_str(), 0755) != 0) {
      if (errno != EEXIST) return core::PathError("mkdir", part, errno);
      struct stat st {};
      if (::lstat(part.c_str(), &st) != 0) return core::PathError("mkdir", part, errno);
      if (!S_ISDIR(st.st_mode)) return core::PathError("mkdir", part, ENOTDIR);
    }
    dirs_.insert(std::move(part));
  }
  return {};
}

bool destTree::ThroughLink(const std::string& target, bool includeSelf) const {
  if (links_.empty() || !under(target, dest_)) return false;
  size_t pos = dest_.size();
  while (pos < target.size()) {
    size_t next = target.find('/', pos + 1);
    if (next == std::string::npos) next = target.size();
    if (next == target.size() && !includeSelf) break;
    if (links_.count(target.substr(0, next)) != 0) return true;
    pos = next;
  }
  return false;
}

mode_t fileMode(uint32_t perm) {
  // Only the permission bits: set-user-ID, set-group-ID and sticky bits from
  // an archive are never applied.
  return (perm & 0777) != 0 ? static_cast<mode_t>(perm & 0777) : 0644;
}

core::Result<platform::Fd> createEntryFile(const std::string& target, mode_t mode) {
  // A fresh file every time, never through a link at the target: an
  // existing regular file (an archive may list a name twice) is replaced,
  // anything else at the target fails.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  platform::Fd fd(::open(target.c_str(), kFlags, mode));
  if (!fd && errno == EEXIST) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(target.c_str()) == 0) {
      fd.reset(::open(target.c_str(), kFlags, mode));
    } else {
      errno = EEXIST;
    }
  }
  if (!fd) return core::Fail(core::PathError("open", target, errno));
  return fd;
}

WriteResult fillEntry(platform::Fd fd, const std::string& target, ByteSource& in, mode_t mode, int64_t remaining) {
  // remaining + 1 bytes at most: one byte past the budget proves the entry
  // is too large without reading the rest of it.
  const uint64_t cap = static_cast<uint64_t>(remaining) + 1;
  uint64_t copied = 0;
  uint64_t startedTo = 0;  // write-back has been started up to here
  core::Error copyErr;
  thread_local std::vector<char> buf(256 * 1024);
  while (copied < cap) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), cap - copied));
    auto got = in.Read(buf.data(), want);
    if (!got) {
      copyErr = got.error();
      break;
    }
    if (*got == 0) break;
    size_t off = 0;
    while (off < *got) {
      ssize_t w = ::write(fd.get(), buf.data() + off, *got - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        copyErr = core::PathError("write", target, errno);
        break;
      }
      off += static_cast<size_t>(w);
    }
    copied += off;
    if (copyErr) break;
    if (copied - startedTo >= kWriteBackStretch) {
      platform::StartWriteBack(fd.get(), static_cast<int64_t>(startedTo), static_cast<int64_t>(copied - startedTo));
      startedTo = copied;
    }
  }
  // The tail of a large file goes now, while the next entries are read;
  // Extract's flush waits for all of it. A small file is left to that
  // flush: starting each one on its own costs more than writing them all
  // at once (an app bundle is thousands of them).
  if (!copyErr && copied > startedTo && copied >= kWriteBackAlone) {
    platform::StartWriteBack(fd.get(), static_cast<int64_t>(startedTo), static_cast<int64_t>(copied - startedTo));
  }

  // Set explicitly: the file-creation mask must not change what the archive
  // asked for.
  core::Error chmodErr;
  if (::fchmod(fd.get(), mode) != 0) chmodErr = core::PathError("chmod", target, errno);
  core::Error closeErr = fd.Close(target);

  const auto n = static_cast<int64_t>(copied);
  if (copyErr) return {n, copyErr};
  if (closeErr) return {n, closeErr};
  if (copied > static_cast<uint64_t>(remaining)) return {n, budgetExceeded()};
  return {n, chmodErr};
}

WriteResult writeEntry(const std::string& target, ByteSource& in, uint32_t perm, int64_t remaining,
                       destTree& tree) {
  if (remaining < 1) return {0, budgetExceeded()};
  if (auto err = tree.MakeDirs(path::Dir(target))) return {0, err};
  const mode_t mode = fileMode(perm);
  auto fd = createEntryFile(target, mode);
  if (!fd) return {0, fd.error()};
  return fillEntry(std::move(*fd), target, in, mode, remaining);
}

core::Result<std::string> AppBundle(const std::string& base, const std::string& dir) {
  auto names = platform::ListDir(dir);
  if (!names) return core::Fail(names.error());
  for (const auto& name : *names) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".app") != 0) continue;
    const std::string full = path::Join(dir, name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return path::Rel(base, full);
  }
  return core::Failf("download: the app archive contained no .app bundle");
}

}  // namespace velko::download
