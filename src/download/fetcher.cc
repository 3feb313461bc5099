// The fetcher: attempts, resumption by byte range, verification and placement.
#include "download/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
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

// Hashes the part file on a thread of its own while the transfer thread
// writes it. What the transfer thread writes it also copies into one of a
// few reused blocks and hands them over; when none is free it never waits
// but leaves those bytes out, and the hasher reads them back from the file
// (where they have just been written, so from the page cache). On a resume
// the bytes already on disk are read back the same way while the rest
// arrives. A second thread starts the write-back of every finished stretch.
class hashFollower {
 public:
  // Follows the part file open as fd, whose first `written` bytes are on
  // disk; digest covers its first digest.bytes bytes (at most `written`).
  hashFollower(int fd, runningDigest& digest, int64_t written)
      : fd_(fd), digest_(digest), hashed_(digest.bytes), written_(written), writtenBack_(written) {
    for (int i = 0; i < kBlocks; ++i) free_.push_back(std::make_unique<char[]>(kBlock));
    thread_ = std::thread([this] { run(); });
    flusher_ = std::thread([this] { flush(); });
  }
  hashFollower(const hashFollower&) = delete;
  hashFollower& operator=(const hashFollower&) = delete;
  ~hashFollower() { Stop(false); }

  // The n bytes at data were just written, and the file now ends at end.
  void Wrote(const char* data, size_t n, int64_t end) {
    int64_t at = end - static_cast<int64_t>(n);
    while (n > 0) {
      if (!filling_) {
        std::lock_guard<std::mutex> lock(mu_);
        if (free_.empty()) {
          // The hasher is behind: these bytes are read back from the file.
          fillingAt_ = -1;
          written_ = end;
          if (waiting_) cv_.notify_one();
          wakeFlusher();
          return;
        }
        filling_ = std::move(free_.back());
        free_.pop_back();
        fillingAt_ = at;
        fillingLen_ = 0;
      }
      const size_t k = std::min(n, kBlock - fillingLen_);
      std::memcpy(filling_.get() + fillingLen_, data, k);
      fillingLen_ += k;
      data += k;
      n -= k;
      at += static_cast<int64_t>(k);
      if (fillingLen_ == kBlock) handOver(at);
    }
    std::lock_guard<std::mutex> lock(mu_);
    written_ = end;
    wakeFlusher();
  }

  // No more bytes will come. With finish, the hasher catches up with the
  // last written offset first; otherwise it stops after its current step,
  // and the digest keeps covering a prefix a later attempt continues from.
  void Finish(bool finish) {
    if (filling_ && fillingLen_ > 0) handOver(fillingAt_ + static_cast<int64_t>(fillingLen_));
    std::lock_guard<std::mutex> lock(mu_);
    fillingAt_ = -1;
    ended_ = true;
    finish_ = finish;
    cv_.notify_one();
    flushCv_.notify_one();
  }

  // Finish(finish), then waits for the hasher to be done.
  void Stop(bool finish) {
    if (!thread_.joinable()) return;
    if (!ended_) Finish(finish);
    thread_.join();
    flusher_.join();
  }

 private:
  static constexpr size_t kBlock = 1 << 20;
  static constexpr int kBlocks = 4;

  struct block {
    int64_t at;
    size_t len;
    std::unique_ptr<char[]> data;
  };

  // Hands the block being filled (ending at end) to the hasher.
  void handOver(int64_t end) {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.push_back(block{fillingAt_, fillingLen_, std::move(filling_)});
    fillingAt_ = -1;
    fillingLen_ = 0;
    written_ = std::max(written_, end);
    if (waiting_) cv_.notify_one();
  }

  // Under the lock: wakes the write-back thread when a stretch is ready.
  void wakeFlusher() {
    if (flusherWaiting_ && written_ - writtenBack_ >= kWriteBackStretch) flushCv_.notify_one();
  }

  // The write-back thread: starts the write-back of every finished stretch.
  // It has a thread of its own because starting write-back may block while
  // the device is busy, and neither the transfer nor the hashing should.
  void flush() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (written_ - writtenBack_ >= kWriteBackStretch) {
        const int64_t from = writtenBack_, to = written_;
        writtenBack_ = to;
        lock.unlock();
        startWriteBack(fd_, from, to);
        lock.lock();
        continue;
      }
      if (ended_) return;
      flusherWaiting_ = true;
      flushCv_.wait(lock);
      flusherWaiting_ = false;
    }
  }

  // What the hasher does next, decided under the lock.
  struct step {
    std::optional<block> b;  // hash (part of) this block
    int64_t readTo = 0;      // or read the file from hashed_ up to here
    bool done = false;
  };

  step next(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (ended_ && !finish_) return {std::nullopt, 0, true};
      if (!ready_.empty()) {
        if (ready_.front().at <= hashed_) {
          step s{std::move(ready_.front()), 0, false};
          ready_.pop_front();
          return s;
        }
        return {std::nullopt, std::min(ready_.front().at, hashed_ + kWriteBackStretch), false};
      }
      // Bytes no block holds: before the block being filled, or all that is
      // written when none is.
      const int64_t fileOnly = fillingAt_ >= 0 ? fillingAt_ : written_;
      // In stretches, so that during a long read (the prefix of a resumed
      // download) a request to stop is seen soon.
      if (fileOnly > hashed_) return {std::nullopt, std::min(fileOnly, hashed_ + kWriteBackStretch), false};
      if (ended_) return {std::nullopt, 0, true};
      waiting_ = true;
      cv_.wait(lock);
      waiting_ = false;
    }
  }

  void run() {
    std::vector<char> buf;
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      step s = next(lock);
      if (s.done) return;
      lock.unlock();
      bool ok = true;
      if (s.b) {
        const int64_t skip = hashed_ - s.b->at;
        if (skip < static_cast<int64_t>(s.b->len)) {
          const size_t k = s.b->len - static_cast<size_t>(skip);
          digest_.hash.Update(s.b->data.get() + skip, k);
          hashed_ += static_cast<int64_t>(k);
        }
      } else {
        if (buf.empty()) buf.resize(kBlock);
        while (hashed_ < s.readTo) {
          const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, s.readTo - hashed_));
          ssize_t got = ::pread(fd_, buf.data(), want, hashed_);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            ok = false;
            break;
          }
          digest_.hash.Update(buf.data(), static_cast<size_t>(got));
          hashed_ += got;
        }
      }
      lock.lock();
      if (s.b) free_.push_back(std::move(s.b->data));
      digest_.bytes = hashed_;
      if (!ok) {
        // Verification falls back to reading the finished file.
        digest_.valid = false;
        return;
      }
    }
  }

  int fd_;
  runningDigest& digest_;
  int64_t hashed_;  // the hasher's own: digest_ covers the file up to here

  // The block the transfer thread is filling; its own.
  std::unique_ptr<char[]> filling_;
  size_t fillingLen_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> free_;
  std::deque<block> ready_;
  int64_t fillingAt_ = -1;  // where the block being filled starts; -1: none
  int64_t written_;
  int64_t writtenBack_;  // write-back has been started up to here
  std::condition_variable flushCv_;
  bool flusherWaiting_ = false;
  bool waiting_ = false;
  bool ended_ = false;
  bool finish_ = false;
  std::thread thread_;   // the hasher
  std::thread flusher_;  // the write-back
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
    writer.emplace(fd.get(), id, have, size, &report, nullptr);
    // Bytes past the expected size are never read.
    return httpDecision::take(size - have);
  };
  const auto onBody = [&](const char* data, size_t n) -> bool {
    auto w = writer->Write(data, n);
    copied += static_cast<int64_t>(w.n);
    const int64_t end = have + copied;
    hasher->Wrote(data, w.n, end);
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
