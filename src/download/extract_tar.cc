// Gzipped tar archives, read with libarchive. The reader interprets PAX
// extended headers and GNU long names itself; they never arrive as entries,
// nor do global extended headers.
#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/format.h"
#include "core/paths.h"
#include "download/internal.h"

namespace velko::download {

namespace {

struct archiveCloser {
  archive* a;
  ~archiveCloser() { archive_read_free(a); }
};

core::Error readError(archive* a) {
  const char* msg = archive_error_string(a);
  return core::Error(msg != nullptr ? msg : "reading the archive failed");
}

class tarSource : public ByteSource {
 public:
  explicit tarSource(archive* a) : a_(a) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return core::Fail(readError(a_));
    return static_cast<size_t>(got);
  }

 private:
  archive* a_;
};

// The tar type character of an entry. The reader has already turned an old
// type NUL entry whose name ends in "/" into a directory.
char typeOf(archive_entry* e) {
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG:
      return '0';
    case AE_IFLNK:
      return '2';
    case AE_IFCHR:
      return '3';
    case AE_IFBLK:
      return '4';
    case AE_IFDIR:
      return '5';
    case AE_IFIFO:
      return '6';
    default:
      return '?';
  }
}

// Names as stored; the UTF-8 form only when the stored one cannot be had.
std::string nameOf(const char* raw, const char* utf8) {
  if (raw != nullptr) return raw;
  if (utf8 != nullptr) return utf8;
  return "";
}

}  // namespace

core::Error extractTarGz(int fd, const std::string& dest, int64_t limit) {
  archive* a = archive_read_new();
  if (a == nullptr) return core::SyscallError("archive_read_new", ENOMEM);
  archiveCloser closer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, fd, 64 * 1024) != ARCHIVE_OK) return readError(a);

  destTree tree(dest);
  int64_t budget = limit;
  for (;;) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings (an unconvertible name, an ignored header) still yield an
    // entry. A damaged header answers "retry" with no entry behind it: that
    // is a reading error like any other.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return readError(a);

    const std::string name = nameOf(archive_entry_pathname(e), archive_entry_pathname_utf8(e));
    auto target = safeJoin(tree.dest(), name);
    if (!target) return target.error();

    const char type = typeOf(e);
    switch (type) {
      case '0': {
        if (tree.ThroughLink(*target, false)) return throughLink(name);
        tarSource src(a);
        const auto perm = static_cast<uint32_t>(archive_entry_perm(e)) & 0777;
        auto written = writeEntry(*target, src, perm, budget, tree);
        budget -= written.n;
        if (written.err) return written.err;
        break;
      }
      case '1':
        return core::Errorf("archive contains a hard link: {}", name);
      case '2': {
        const std::string link = nameOf(archive_entry_symlink(e), archive_entry_symlink_utf8(e));
        if (!linkStaysInside(tree.dest(), *target, link)) {
          return linkOutside(name);
        }
        if (tree.ThroughLink(*target, false)) return throughLink(name);
        if (auto err = tree.MakeDirs(core::path::Dir(*target))) return err;
        if (::symlink(link.c_str(), target->c_str()) != 0) {
          return core::PathError("symlink", link + " " + *target, errno);
        }
        tree.AddLink(*target);
        break;
      }
      case '5':
        if (tree.ThroughLink(*target, true)) return throughLink(name);
        if (auto err = tree.MakeDirs(*target)) return err;
        break;
      default:
        return core::Errorf("archive entry {} has unsupported type {}", name,
                            core::QuoteRune(static_cast<unsigned char>(type)));
    }
  }
  return {};
}

}  // namespace velko::download
