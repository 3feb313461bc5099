// Helpers of the fetcher that touch no network: part-file size, the
// Content-Range parser, whole-file digests and the progress writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "core/paths.h"
#include "download/internal.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::download {

namespace {

// Reports are at least this far apart within one request.
constexpr auto kReportInterval = std::chrono::milliseconds(100);

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::string Fetcher::PartPath(const std::string& id) const {
  return platform::Paths::PartFile(PartialDir, id);
}

core::Result<int64_t> partSize(const std::string& path) {
  // A link in the part file's place is not the part file.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::Fail(core::PathError("lstat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("download: {} is not a regular file", path);
  return static_cast<int64_t>(st.st_size);
}

core::Result<int64_t> rangeStart(std::string_view h) {
  if (h.empty()) return core::Failf("a 206 response carried no Content-Range");
  const auto unparsable = [h] { return core::Failf("unparsable Content-Range {}", core::Quote(h)); };
  std::string_view rest = h;
  if (rest.size() > 5 && rest.substr(0, 6) == "bytes ") rest.remove_prefix(6);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return unparsable();
  std::string_view first = rest.substr(0, dash);
  while (!first.empty() && isSpace(first.front())) first.remove_prefix(1);
  while (!first.empty() && isSpace(first.back())) first.remove_suffix(1);

  // An optional sign, then digits; whatever follows the digits is ignored.
  size_t i = 0;
  bool negative = false;
  if (i < first.size() && (first[i] == '+' || first[i] == '-')) {
    negative = first[i] == '-';
    ++i;
  }
  const size_t digitsFrom = i;
  int64_t v = 0;
  for (; i < first.size() && first[i] >= '0' && first[i] <= '9'; ++i) {
    const int d = first[i] - '0';
    if (__builtin_mul_overflow(v, int64_t{10}, &v) ||
        __builtin_add_overflow(v, negative ? -d : d, &v)) {
      return unparsable();
    }
  }
  if (i == digitsFrom) return unparsable();
  return v;
}

core::Result<std::string> fileSHA256(const std::string& path) {
  // Opening a fifo put in the file's place must not wait for a writer.
  platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return core::Fail(core::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("download: {} is not a regular file", path);
  return core::FdSHA256(fd.get(), path);
}

progressWriter::progressWriter(int fd, std::string id, int64_t done, int64_t total,
                               const Report* report, core::Sha256* hash, Now now)
    : fd_(fd),
      id_(std::move(id)),
      done_(done),
      total_(total),
      report_(report),
      hash_(hash),
      now_(now ? std::move(now) : Now([] { return core::Clock::now(); })) {}

progressWriter::Written progressWriter::Write(const char* buf, size_t n) {
  Written w;
  while (w.n < n) {
    ssize_t got = ::write(fd_, buf + w.n, n - w.n);
    if (got < 0) {
      if (errno == EINTR) continue;
      w.err = core::SyscallError("write", errno);
      break;
    }
    w.n += static_cast<size_t>(got);
  }
  // Only what reached the file counts, for the digest as for the report.
  if (hash_ != nullptr) hash_->Update(buf, w.n);
  Advance(w.n);
  return w;
}

void progressWriter::Advance(size_t n) {
  done_ += static_cast<int64_t>(n);
  const auto t = now_();
  if (!last_ || t - *last_ > kReportInterval) {
    last_ = t;
    if (report_ != nullptr && *report_) (*report_)(Progress{id_, done_, total_});
  }
}

}  // namespace velko::download
