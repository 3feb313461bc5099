// The fetcher: attempts, resumption by byte range, verification and placement.
#include "download/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "download/http_exchange.h"
#include "download/internal.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::download {

const core::Sentinel ErrChecksum("download: checksum does not match the manifest");

namespace {

// The digest of the part file, kept up to date as bytes are appended, so a
// finished download is verified without reading it back from disk.
struct runningDigest {
  core::Sha256 hash;
  int64_t bytes = 0;  // leading bytes of the part file that hash covers
  bool valid = false;

  void restart() {
    hash = core::Sha256();
    bytes = 0;
    valid = true;
  }
  // Hashes the first n bytes already in the part file (open as fd).
  void catchUp(int fd, int64_t n) {
    restart();
    std::vector<char> buf(1 << 20);
    while (bytes < n) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), n - bytes));
      ssize_t got = ::pread(fd, buf.data(), want, bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // Verification falls back to reading the finished file.
        valid = false;
        return;
      }
      hash.Update(buf.data(), static_cast<size_t>(got));
      bytes += got;
    }
  }
};

core::Error renameError(const std::string& from, const std::string& to, int errnum) {
  return core::FromErrorCode("rename", from + " " + to, std::error_code(errnum, std::generic_category()));
}

// One attempt: one request that brings the part file to size bytes.
core::Error fetchInto(const Fetcher& f, const core::Context& ctx, const std::string& id,
                      const std::string& url, int64_t size, const std::string& part,
                      const Report& report, runningDigest& digest) {
  int64_t have = 0;
  if (auto sz = partSize(part)) have = *sz;
  if (have > size) {
    if (::unlink(part.c_str()) != 0) return core::PathError("remove", part, errno);
    have = 0;
  }
  // Complete already: only verification is left.
  if (have == size) return {};

  httpRequest req;
  req.url = url;
  if (have > 0) req.range = fmt::format("bytes={}-", have);

  platform::Fd fd;
  int64_t copied = 0;
  bool answered = false;
  core::Error headErr;  // the answer's status refused the body
  core::Error copyErr;
  std::optional<progressWriter> writer;

  const auto onHead = [&](const httpHead& head) -> httpDecision {
    answered = true;
    switch (head.status) {
      case 200:
        // The whole content: the part file starts over.
        have = 0;
        break;
      case 206: {
        auto start = rangeStart(head.contentRange);
        if (!start) {
          headErr = withID(id, start.error());
          return httpDecision::stop();
        }
        if (*start != have) {
          headErr = core::Errorf("download: {}: server resumed at {}, not {}", id, *start, have);
          return httpDecision::stop();
        }
        break;
      }
      case 416:
        // Nothing left to send: verification decides.
        return httpDecision::stop();
      default:
        headErr = core::Errorf("download: {}: server answered {}", id, head.statusText);
        return httpDecision::stop();
    }
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (have != 0 ? O_APPEND : O_TRUNC);
    fd.reset(::open(part.c_str(), flags, 0600));
    if (!fd) {
      headErr = core::PathError("open", part, errno);
      return httpDecision::stop();
    }
    if (have == 0) {
      digest.restart();
    } else if (!digest.valid || digest.bytes != have) {
      digest.catchUp(fd.get(), have);
    }
    writer.emplace(fd.get(), id, have, size, &report, digest.valid ? &digest.hash : nullptr);
    // Bytes past the expected size are never read.
    return httpDecision::take(size - have);
  };
  const auto onBody = [&](const char* data, size_t n) -> bool {
    auto w = writer->Write(data, n);
    copied += static_cast<int64_t>(w.n);
    if (digest.valid) digest.bytes = have + copied;
    if (w.err) {
      copyErr = w.err;
      return false;
    }
    return true;
  };

  auto sent = exchange(f.HTTP, ctx, req, onHead, onBody);
  if (sent.buildErr) return sent.buildErr;
  core::Error sendErr = sent.err;
  if (!answered) return withID(id, sendErr);
  if (!fd) return headErr;
  // A failure while the body streamed in is the copy's failure.
  if (!copyErr && sendErr) copyErr = sendErr;

  core::Error syncErr;
  if (::fsync(fd.get()) != 0) syncErr = core::PathError("sync", part, errno);
  core::Error closeErr = fd.Close(part);
  if (copyErr) return withID(id, copyErr);
  if (syncErr) return syncErr;
  if (closeErr) return closeErr;

  if (have + copied != size) {
    return core::Errorf("download: {}: connection ended after {} of {} bytes", id, have + copied, size);
  }
  return {};
}

}  // namespace

core::Error withID(const std::string& id, const core::Error& err) {
  return core::Wrapf(err, "download: {}: {}", id, err);
}

core::Error Fetcher::File(const core::Context& ctx, const std::string& id, const std::string& url,
                          const std::string& sha256, int64_t size, const std::string& dest,
                          uint32_t mode, const Report& report) const {
  // A negative size would lift the bound on the bytes read from the body.
  if (size < 0) return core::Errorf("download: {}: invalid expected size {}", id, size);
  if (auto err = platform::EnsurePrivateDir(PartialDir)) return err;
  if (auto err = platform::EnsurePrivateDir(core::path::Dir(dest))) return err;
  const std::string part = PartPath(id);

  runningDigest digest;
  core::Error last;
  const int n = attempts();
  for (int i = 0; i < n; ++i) {
    // The same pause every time; cancellation ends it at once.
    if (i > 0 && Backoff.count() > 0) {
      if (auto err = ctx.SleepFor(Backoff)) return err;
    }
    last = fetchInto(*this, ctx, id, url, size, part, report, digest);
    if (!last) break;
    if (auto err = ctx.Err()) return err;
  }
  if (last) {
    auto sz = partSize(part);
    if (sz && *sz < size) {
      return core::Wrapf(last, "{} ({} of {} bytes are on disk and will be resumed)", last, *sz, size);
    }
    return last;
  }

  // The digest kept while writing covers the file when this call wrote it
  // (or resumed it); a part file found complete, or accepted on a 416
  // answer, is read once here.
  std::string got;
  auto sz = partSize(part);
  if (digest.valid && digest.bytes == size && sz && *sz == size) {
    got = digest.hash.HexDigest();
  } else {
    auto sum = fileSHA256(part);
    if (!sum) return sum.error();
    got = *sum;
  }

  if (!core::EqualFoldASCII(got, sha256)) {
    ::unlink(part.c_str());
    return core::Wrapf(ErrChecksum, "{}: {} is {}, not {}", ErrChecksum, id, got, sha256);
  }

  if (::chmod(part.c_str(), static_cast<mode_t>(mode)) != 0) return core::PathError("chmod", part, errno);
  if (auto err = platform::RejectSymlinkComponents(dest)) return err;
  if (::rename(part.c_str(), dest.c_str()) != 0) return renameError(part, dest, errno);
  // Make the rename itself durable; a directory that cannot be opened or
  // flushed does not undo a download that is in place.
  (void)platform::SyncDir(core::path::Dir(dest));
  if (report) report(Progress{id, size, size});
  return {};
}

}  // namespace velko::download
