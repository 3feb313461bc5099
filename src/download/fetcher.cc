// The fetcher: attempts, resumption by byte range, verification and placement.
#include "download/fetcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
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
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tree.h"

namespace velko::download {

const core::Sentinel ErrChecksum("download: checksum does not match the manifest");

namespace {

// Start write-back of every stretch this long as the part file grows, when
// it is written through the page cache, so the final flush finds little left
// to write; it is also the hasher's step when it reads the file back.
constexpr int64_t kWriteBackStretch = 8 << 20;


// Writes the part file and hashes it on threads of their own while the
// transfer thread receives. The transfer thread copies what arrives into a
// few reused blocks; a writer thread puts each block into the file and then
// hands it to a hashing thread, which gives it back. Whole aligned stretches
// are written around the page cache where the file system allows it, so the
// bytes are copied once less and the final flush has almost nothing left to
// do; elsewhere the writer starts the write-back of every finished stretch.
// When every block is in use the transfer thread waits, which holds the
// sender back. On a resume the hasher first reads the bytes already on disk;
// blocks it cannot take meanwhile are written through the page cache and
// read back from there.
class partSink {
 public:
  // Writes the part file open as fd, whose first `written` bytes are on
  // disk, from there on; digest covers its first digest.bytes bytes (at
  // most `written`).
  partSink(int fd, runningDigest& digest, int64_t written)
      : fd_(fd),
        direct_(platform::OpenDirectWrite(fd)),
        digest_(digest),
        hashed_(digest.bytes),
        next_(written),
        inFile_(written),
        writtenBack_(written),
        base_(written) {
    for (int i = 0; i < kBlocks; ++i) {
      free_.push_back(std::unique_ptr<char[], freeBlock>(static_cast<char*>(std::aligned_alloc(kAlign, kBlock))));
      if (!free_.back()) std::abort();
    }
    writer_ = std::thread([this] { write(); });
    hasher_ = std::thread([this] { hash(); });
  }
  partSink(const partSink&) = delete;
  partSink& operator=(const partSink&) = delete;
  ~partSink() { Stop(false); }

  // Takes the n bytes at data, to be written after the bytes taken before.
  // False once the file refused a write; nothing more is taken then.
  bool Put(const char* data, size_t n) {
    while (n > 0) {
      if (!filling_.data) {
        std::unique_lock<std::mutex> lock(mu_);
        spaceCv_.wait(lock, [&] { return !free_.empty() || writeErr_ != 0; });
        if (writeErr_ != 0) return false;
        filling_.data = std::move(free_.back());
        free_.pop_back();
        filling_.at = next_;
        filling_.len = 0;
        // A block ends on an aligned offset, so every later one starts on one.
        filling_.cap = kBlock - static_cast<size_t>(next_ % static_cast<int64_t>(kAlign));
      }
      const size_t k = std::min(n, filling_.cap - filling_.len);
      std::memcpy(filling_.data.get() + filling_.len, data, k);
      filling_.len += k;
      next_ += static_cast<int64_t>(k);
      data += k;
      n -= k;
      if (filling_.len == filling_.cap) handOver();
    }
    std::lock_guard<std::mutex> lock(mu_);
    return writeErr_ == 0;
  }

  // No more bytes will come: what was taken is written. With finish, the
  // hasher then catches up with the end of the file; otherwise it stops
  // after its current step, and the digest keeps covering a prefix a later
  // attempt continues from.
  void Finish(bool finish) {
    if (filling_.data && filling_.len > 0) handOver();
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    finish_ = finish;
    writeCv_.notify_one();
    hashCv_.notify_one();
  }

  // After Finish: waits until everything taken is in the file (or the file
  // refused it), so that a flush covers it.
  void Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    drainedCv_.wait(lock, [&] { return toWrite_.empty() && !writing_; });
  }

  // Finish(finish), then waits for the writer and the hasher to be done.
  void Stop(bool finish) {
    if (!writer_.joinable()) return;
    if (!ended_) Finish(finish);
    writer_.join();
    hasher_.join();
  }

  // After Stop: where the bytes in the file end, and why the file refused
  // more (0: it did not).
  int64_t End() const { return inFile_; }
  int WriteErrno() const { return writeErr_; }

 private:
  static constexpr size_t kAlign = platform::kDirectWriteAlign;
  static constexpr size_t kBlock = 1 << 20;
  static constexpr int kBlocks = 8;
  // Blocks the hasher may hold while it reads what was on disk before.
  static constexpr size_t kHasherBlocks = kBlocks / 2;

  struct freeBlock {
    void operator()(char* p) const { std::free(p); }
  };
  using buffer = std::unique_ptr<char[], freeBlock>;
  struct block {
    int64_t at = 0;
    size_t len = 0;
    size_t cap = 0;
    buffer data;
  };

  void handOver() {
    std::lock_guard<std::mutex> lock(mu_);
    toWrite_.push_back(std::move(filling_));
    filling_ = block{};
    writeCv_.notify_one();
  }

  // Writes b at its offset: with direct set, the aligned part around the
  // page cache when it can; the rest through it. 0 or the errno.
  int put(const block& b, bool direct) {
    const char* p = b.data.get();
    int64_t at = b.at;
    size_t len = b.len;
    if (direct && direct_ && at % static_cast<int64_t>(kAlign) == 0) {
      const size_t aligned = len - len % kAlign;
      if (aligned > 0) {
        const int err = pwriteAll(direct_.get(), p, aligned, at);
        if (err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP) {
          // Refused for its alignment, or not offered after all: the page
          // cache from here on.
          direct_.reset();
        } else if (err != 0) {
          return err;
        } else {
          p += aligned;
          at += static_cast<int64_t>(aligned);
          len -= aligned;
        }
      }
    }
    if (len == 0) return 0;
    if (const int err = pwriteAll(fd_, p, len, at)) return err;
    const int64_t end = at + static_cast<int64_t>(len);
    if (end - writtenBack_ >= kWriteBackStretch) {
      platform::StartWriteBack(fd_, writtenBack_, end - writtenBack_);
      writtenBack_ = end;
    }
    return 0;
  }

  // The writer thread.
  void write() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      writeCv_.wait(lock, [&] { return !toWrite_.empty() || ended_; });
      if (toWrite_.empty()) {
        hashCv_.notify_one();
        return;
      }
      block b = std::move(toWrite_.front());
      toWrite_.pop_front();
      const bool failed = writeErr_ != 0;
      // The hasher takes the block once it is past the bytes that were on
      // disk before (it may hold every block then, which paces the
      // transfer), and a few while it reads them. A block it does not take
      // is written through the page cache, where the hasher reads it back.
      const bool toHasher = !hasherGone_ && (hashed_ >= base_ || ready_.size() < kHasherBlocks);
      writing_ = true;
      lock.unlock();
      // After a refusal nothing more is written: the file stays a prefix.
      const int err = failed ? 0 : put(b, /*direct=*/toHasher);
      lock.lock();
      writing_ = false;
      if (toWrite_.empty()) drainedCv_.notify_all();
      if (failed || err != 0) {
        if (err != 0) writeErr_ = err;
        free_.push_back(std::move(b.data));
        spaceCv_.notify_one();
        continue;
      }
      inFile_ = b.at + static_cast<int64_t>(b.len);
      if (toHasher && !hasherGone_) {
        ready_.push_back(std::move(b));
      } else {
        free_.push_back(std::move(b.data));
        spaceCv_.notify_one();
      }
      hashCv_.notify_one();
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
      // In stretches, so that during a long read (the prefix of a resumed
      // download) a request to stop is seen soon.
      if (inFile_ > hashed_) return {std::nullopt, std::min(inFile_, hashed_ + kWriteBackStretch), false};
      // Done once the writer is, and everything it wrote is hashed.
      if (ended_ && toWrite_.empty() && !writing_) return {std::nullopt, 0, true};
      hashCv_.wait(lock);
    }
  }

  // The hasher thread.
  void hash() {
    std::vector<char> buf;
    std::unique_lock<std::mutex> lock(mu_);
    // Whatever it leaves, the blocks it held go back to the transfer.
    auto gone = [&] {
      hasherGone_ = true;
      for (block& b : ready_) free_.push_back(std::move(b.data));
      ready_.clear();
      spaceCv_.notify_one();
    };
    for (;;) {
      step s = next(lock);
      if (s.done) return gone();
      lock.unlock();
      bool ok = true;
      if (s.b) {
        const int64_t skip = hashed_ - s.b->at;
        if (skip < static_cast<int64_t>(s.b->len)) {
          const size_t k = s.b->len - static_cast<size_t>(skip);
          digest_.hash.Update(s.b->data.get() + skip, k);
          lock.lock();
          hashed_ += static_cast<int64_t>(k);
          lock.unlock();
        }
      } else {
        if (buf.empty()) buf.resize(kBlock);
        while (hashed_ < s.readTo) {
          const size_t want = static_cast<size_t>(std::min<int64_t>(kBlock, s.readTo - hashed_));
          const ssize_t got = ::pread(fd_, buf.data(), want, hashed_);
          if (got < 0 && errno == EINTR) continue;
          if (got <= 0) {
            ok = false;
            break;
          }
          digest_.hash.Update(buf.data(), static_cast<size_t>(got));
          lock.lock();
          hashed_ += got;
          lock.unlock();
        }
      }
      lock.lock();
      if (s.b) {
        free_.push_back(std::move(s.b->data));
        spaceCv_.notify_one();
      }
      digest_.bytes = hashed_;
      if (!ok) {
        // Verification falls back to reading the finished file.
        digest_.valid = false;
        return gone();
      }
    }
  }

  int fd_;
  platform::Fd direct_;  // the writer's own
  runningDigest& digest_;
  int64_t hashed_;       // digest_ covers the file up to here; changed under the lock
  block filling_;        // the transfer thread's own
  int64_t next_;         // the transfer thread's own: where the next byte taken goes

  std::mutex mu_;
  std::condition_variable spaceCv_;  // a block was given back, or the file refused a write
  std::condition_variable writeCv_;
  std::condition_variable hashCv_;
  std::condition_variable drainedCv_;
  std::vector<buffer> free_;
  std::deque<block> toWrite_;
  std::deque<block> ready_;  // written, for the hasher
  int64_t inFile_;           // the file holds the bytes up to here
  int64_t writtenBack_;      // the writer's own: write-back has been started up to here
  const int64_t base_;       // the bytes on disk before this attempt end here
  int writeErr_ = 0;
  bool writing_ = false;     // the writer has a block out of toWrite_
  bool hasherGone_ = false;  // the hasher has stopped
  bool ended_ = false;
  bool finish_ = false;
  std::thread writer_;
  std::thread hasher_;
};

// A verified download the fetcher names itself: "<part file>.verified" in
// PartialDir, which callers use as the destination of File.
bool isVerifiedPath(const Fetcher& f, const std::string& dest) {
  const std::string suffix = platform::Paths::Verified("");
  return std::string_view(dest).ends_with(suffix) &&
         core::path::Clean(core::path::Dir(dest)) == core::path::Clean(f.PartialDir);
}

// One attempt: one request that brings the part file to size bytes.
core::Error fetchInto(const Fetcher& f, const core::Context& ctx, const std::string& id,
                      const std::string& url, int64_t size, const std::string& part,
                      const Report& report, runningDigest& digest) {
  // Whatever is there instead of a file goes, and the download starts over.
  if (auto err = clearNonRegular(part)) return err;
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
  std::optional<progressWriter> progress;
  // Declared after fd: it stops, and stops using fd, before fd closes.
  std::optional<partSink> sink;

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
    // Written at explicit offsets from `have` on. Never blocks, never
    // follows a link; something other than a file that took the part
    // file's place since the check above fails this attempt, and the next
    // one clears it.
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (have != 0 ? 0 : O_TRUNC);
    fd.reset(::open(part.c_str(), flags, 0600));
    if (!fd) {
      headErr = core::PathError("open", part, errno);
      return httpDecision::stop();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      headErr = core::PathError("stat", part, errno);
      fd.reset();
      return httpDecision::stop();
    }
    if (!S_ISREG(st.st_mode)) {
      headErr = core::Errorf("download: {}: {} is not a regular file", id, part);
      fd.reset();
      return httpDecision::stop();
    }
    // The digest carried over covers a prefix of what is on disk, unless the
    // file started over or shrank behind our back.
    if (have == 0 || !digest.valid || digest.bytes > have) digest.restart();
    sink.emplace(fd.get(), digest, have);
    progress.emplace(fd.get(), id, have, size, &report, nullptr);
    // Bytes past the expected size are never read.
    return httpDecision::take(size - have);
  };
  const auto onBody = [&](const char* data, size_t n) -> bool {
    // The file's refusal is reported below, once the writer has stopped.
    if (!sink->Put(data, n)) return false;
    copied += static_cast<int64_t>(n);
    progress->Advance(n);
    return true;
  };

  auto sent = exchange(f.HTTP, ctx, req, onHead, onBody);
  if (sent.buildErr) return sent.buildErr;
  core::Error sendErr = sent.err;
  if (!answered) return withID(id, sendErr);
  if (!fd) return headErr;
  // A failure while the body streamed in is the copy's failure.
  if (!copyErr && sendErr) copyErr = sendErr;

  // What was taken goes into the file, whatever happened; then the hasher
  // catches up while the file is flushed. After a failure it stops where it
  // is, and the next attempt continues from there.
  const bool complete = !copyErr && have + copied == size;
  sink->Finish(complete);
  sink->Drain();
  core::Error syncErr;
  if (platform::FlushFile(fd.get()) != 0) syncErr = core::PathError("sync", part, errno);
  sink->Stop(complete);
  // The file's refusal comes before whatever the transfer made of it.
  if (const int err = sink->WriteErrno()) copyErr = core::SyscallError("write", err);
  copied = sink->End() - have;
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

// The fetcher's own files (part files, their records, verified downloads)
// are regular files. Anything else at their path (a link, a directory, a
// fifo, a socket) is debris: it goes, a link itself and never what it
// points to, a directory with everything in it.
core::Error clearNonRegular(const std::string& path) { return platform::ClearNonRegular(path); }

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
    // Decided again for every attempt: a record left by an earlier one
    // keeps its part file on the ranges path.
    if (auto plan = planRanges(*this, size, part)) {
      last = fetchRanges(*this, ctx, id, url, sha256, size, part, report, digest, *plan);
    } else {
      last = fetchInto(*this, ctx, id, url, size, part, report, digest);
    }
    if (!last) break;
    if (auto err = ctx.Err()) return err;
  }
  if (last) {
    auto onDisk = bytesOnDisk(part, size, sha256);
    if (onDisk && *onDisk < size) {
      return core::Wrapf(last, "{} ({} of {} bytes are on disk and will be resumed)", last, *onDisk, size);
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

  const std::string record = rangesPath(part);
  if (!core::SameSHA256(got, sha256)) {
    ::unlink(part.c_str());
    ::unlink(record.c_str());
    return core::Wrapf(ErrChecksum, "{}: {} is {}, not {}", ErrChecksum, id, got, sha256);
  }

  // The verified content's state, before our own mode change and rename
  // move its change time.
  struct stat verified {};
  const bool haveVerified = ::lstat(part.c_str(), &verified) == 0;
  if (::chmod(part.c_str(), static_cast<mode_t>(mode)) != 0) return core::PathError("chmod", part, errno);
  // A verified download's name is the fetcher's own: whatever is in its way
  // goes. Any other destination is the caller's and is never removed here.
  if (isVerifiedPath(*this, dest)) {
    if (auto err = clearNonRegular(dest)) return err;
  }
  if (auto err = platform::RejectSymlinkComponents(dest)) return err;
  if (::rename(part.c_str(), dest.c_str()) != 0) return platform::RenameError(part, dest, errno);
  // Make the rename itself durable; a directory that cannot be opened or
  // flushed does not undo a download that is in place.
  (void)platform::SyncDir(core::path::Dir(dest));
  // The record described the part file, which is gone.
  ::unlink(record.c_str());
  if (!Digests.empty() && haveVerified) rememberPlaced(Digests, dest, verified, got);
  if (report) report(Progress{id, size, size});
  return {};
}

int pwriteAll(int fd, const char* p, size_t n, int64_t at) {
  while (n > 0) {
    const ssize_t got = ::pwrite(fd, p, n, at);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (got == 0) return EIO;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return 0;
}

}  // namespace velko::download
