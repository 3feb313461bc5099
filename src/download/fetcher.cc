// The fetcher: attempts, resumption by byte range, verification and placement.
#include "download/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "download/http_exchange.h"
#include "download/internal.h"
#include "platform/digests.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::download {

const core::Sentinel ErrChecksum("download: checksum does not match the manifest");

namespace {

// The digest of the part file's leading bytes, carried from one attempt to
// the next so that a resumed download is verified without reading its
// prefix again.
struct runningDigest {
  core::Sha256 hash;
  int64_t bytes = 0;  // leading bytes of the part file that hash covers
  bool valid = false;

  void restart() {
    hash = core::Sha256();
    bytes = 0;
    valid = true;
  }
};

// Start write-back of every stretch this long as the part file grows, so the
// final flush finds little left to write.
constexpr int64_t kWriteBackStretch = 8 << 20;

// Hashes the part file on a thread of its own while the transfer thread
// writes it. The hand-off is the file itself: the writer publishes how far
// the file is written and the hasher reads that stretch back (from the page
// cache, where it has just been written) into one reused buffer. The
// transfer thread never waits for the hasher, and on a resume the bytes
// already on disk are hashed here while the rest arrives.
class hashFollower {
 public:
  // Follows the part file open as fd, whose first `written` bytes are on
  // disk; digest covers its first digest.bytes bytes (at most `written`).
  hashFollower(int fd, runningDigest& digest, int64_t written)
      : fd_(fd), digest_(digest), written_(written), thread_([this] { run(); }) {}
  hashFollower(const hashFollower&) = delete;
  hashFollower& operator=(const hashFollower&) = delete;
  ~hashFollower() { Stop(false); }

  // The file is now written up to offset written.
  void Advance(int64_t written) {
    std::lock_guard<std::mutex> lock(mu_);
    written_ = written;
    if (waiting_ && written_ - digest_.bytes >= kWake) cv_.notify_one();
  }

  // No more bytes will come. With finish, the hasher catches up with the
  // last written offset first; otherwise it stops after its current block,
  // and the digest keeps covering a prefix a later attempt continues from.
  void Finish(bool finish) {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    finish_ = finish;
    cv_.notify_one();
  }

  // Finish(finish), then waits for the hasher to be done.
  void Stop(bool finish) {
    if (!thread_.joinable()) return;
    Finish(finish);
    thread_.join();
  }

 private:
  // The hasher sleeps until at least this much is ready (or the end).
  static constexpr int64_t kWake = 256 << 10;
  static constexpr size_t kBlock = 1 << 20;

  void run() {
    std::vector<char> buf(kBlock);
    for (;;) {
      int64_t upTo;
      {
        std::unique_lock<std::mutex> lock(mu_);
        waiting_ = true;
        cv_.wait(lock, [&] { return ended_ || written_ - digest_.bytes >= kWake; });
        waiting_ = false;
        if (ended_ && !finish_) return;
        upTo = written_;
        if (upTo <= digest_.bytes && ended_) return;
      }
      // Only this thread changes the digest while it runs; its byte count
      // moves under the lock, which the writer reads it under.
      while (digest_.bytes < upTo) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, upTo - digest_.bytes));
        ssize_t got = ::pread(fd_, buf.data(), want, digest_.bytes);
        if (got < 0 && errno == EINTR) continue;
        if (got > 0) digest_.hash.Update(buf.data(), static_cast<size_t>(got));
        std::lock_guard<std::mutex> lock(mu_);
        if (got <= 0) {
          // Verification falls back to reading the finished file.
          digest_.valid = false;
          return;
        }
        digest_.bytes += got;
        if (ended_ && !finish_) return;
      }
    }
  }

  int fd_;
  runningDigest& digest_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t written_;
  bool waiting_ = false;
  bool ended_ = false;
  bool finish_ = false;
  std::thread thread_;  // last: starts once everything above is set
};

// Asks the kernel to start writing back [from, to) of fd without waiting;
// the final fsync still makes the file durable.
void startWriteBack(int fd, int64_t from, int64_t to) {
#if defined(__linux__)
  (void)::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)from;
  (void)to;
#endif
}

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
  int64_t writtenBack = 0;  // write-back has been started up to here
  // Declared after fd: it stops, and stops reading fd, before fd closes.
  std::optional<hashFollower> hasher;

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
    // The digest carried over covers a prefix of what is on disk, unless the
    // file started over or shrank behind our back.
    if (have == 0 || !digest.valid || digest.bytes > have) digest.restart();
    hasher.emplace(fd.get(), digest, have);
    writtenBack = have;
    writer.emplace(fd.get(), id, have, size, &report, nullptr);
    // Bytes past the expected size are never read.
    return httpDecision::take(size - have);
  };
  const auto onBody = [&](const char* data, size_t n) -> bool {
    auto w = writer->Write(data, n);
    copied += static_cast<int64_t>(w.n);
    const int64_t end = have + copied;
    hasher->Advance(end);
    if (end - writtenBack >= kWriteBackStretch) {
      startWriteBack(fd.get(), writtenBack, end);
      writtenBack = end;
    }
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

  // The hasher catches up while the file is flushed; after a failure it
  // stops where it is, and the next attempt continues from there.
  const bool complete = !copyErr && have + copied == size;
  hasher->Finish(complete);
  core::Error syncErr;
  if (::fsync(fd.get()) != 0) syncErr = core::PathError("sync", part, errno);
  hasher->Stop(complete);
  core::Error closeErr = fd.Close(part);
  if (copyErr) return withID(id, copyErr);
  if (syncErr) return syncErr;
  if (closeErr) return closeErr;

  if (have + copied != size) {
    return core::Errorf("download: {}: connection ended after {} of {} bytes", id, have + copied, size);
  }
  return {};
}

// Tells the digest memory what a placed file holds, when the file at dest
// is still the content that was verified (same file, size and modification
// time). A memory that cannot be written only costs a hash later.
void rememberPlaced(const std::string& memory, const std::string& dest, const struct stat& verified,
                    const std::string& sha256) {
  struct stat placed;
  if (::lstat(dest.c_str(), &placed) != 0) return;
  const auto a = platform::FileKey::Of(verified);
  const auto b = platform::FileKey::Of(placed);
  if (a.Dev != b.Dev || a.Ino != b.Ino || a.Size != b.Size || a.MtimeNs != b.MtimeNs) return;
  auto m = platform::DigestMemory::Load(memory);
  m.Put(dest, placed, sha256);
  (void)m.Save();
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

  // The verified content's state, before our own mode change and rename
  // move its change time.
  struct stat verified {};
  const bool haveVerified = ::lstat(part.c_str(), &verified) == 0;
  if (::chmod(part.c_str(), static_cast<mode_t>(mode)) != 0) return core::PathError("chmod", part, errno);
  if (auto err = platform::RejectSymlinkComponents(dest)) return err;
  if (::rename(part.c_str(), dest.c_str()) != 0) return renameError(part, dest, errno);
  // Make the rename itself durable; a directory that cannot be opened or
  // flushed does not undo a download that is in place.
  (void)platform::SyncDir(core::path::Dir(dest));
  if (!Digests.empty() && haveVerified) rememberPlaced(Digests, dest, verified, got);
  if (report) report(Progress{id, size, size});
  return {};
}

}  // namespace velko::download
