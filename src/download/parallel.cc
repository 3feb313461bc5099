// Downloads over several connections: Range requests into their own places
// of one pre-sized part file, handed out a piece at a time in file order,
// with one hash following the contiguous prefix as it grows. The bytes go
// to disk around the page cache and the prefix is read back the same way,
// so each byte is copied no more often than on a single stream and the
// program's memory stays a few buffers whatever the connection count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.h"
#include "download/http_exchange.h"
#include "download/internal.h"
#include "platform/durable.h"
#include "platform/fd.h"

namespace velko::download {

namespace {

// The prefix is read back in steps this long: large reads keep the disk
// busy, and the digester hashes one block while the next is read.
constexpr int64_t kHashStep = 4 << 20;
// Blocks of kHashStep the reader may fill ahead of the digester.
constexpr int kReadBlocks = 3;
// Each connection writes what it received in steps this long, smaller
// when many connections share the budget, so that the program's memory does
// not grow with their count.
constexpr int64_t kWriteStep = 1 << 20;
constexpr int64_t kMinWriteStep = 256 << 10;
constexpr int64_t kWriteBudget = 8 << 20;
// Each connection starts write-back of every stretch this long it wrote, so
// the flushes before the record and the rename find little left to write.
constexpr int64_t kWriteBackStretch = 8 << 20;
// Pieces per connection that may lie ahead of the hashed prefix: enough to
// keep every connection busy, few enough that the digest is ready soon after
// the last byte lands.
constexpr int64_t kAheadPerConnection = 2;
constexpr auto kReportInterval = std::chrono::milliseconds(100);

constexpr int64_t kAlign = static_cast<int64_t>(platform::kDirectWriteAlign);

struct freeBlock {
  void operator()(char* p) const { std::free(p); }
};
// A buffer on the alignment that writes and reads around the page cache
// need.
struct alignedBuffer {
  std::unique_ptr<char[], freeBlock> data;
  size_t size = 0;
  explicit alignedBuffer(size_t n)
      : data(static_cast<char*>(std::aligned_alloc(platform::kDirectWriteAlign, n))), size(data ? n : 0) {}
};

// A validator as the record keeps it: one line of printable text.
std::string validator(std::string v) {
  for (auto& c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return v;
}

bool refusedDirect(int err) { return err == EINVAL || err == EOPNOTSUPP || err == ENOTSUP; }

// Why a connection gave up its work.
enum class ending {
  done,       // its piece is in the file; it takes the next one
  cut,        // the transfer failed; the others go on
  noRanges,   // the server sent the whole content instead of the range
  busy,       // 503 or 429: the server wants fewer connections
  changed,    // other validators than the first answer's
  badRange,   // a Content-Range other than the one asked for
  failed,     // an answer no connection can use
  fatal,      // the part file refused a write: everything stops
};

class rangeFetch {
 public:
  rangeFetch(const Fetcher& f, const core::Context& ctx, const std::string& id, const std::string& url,
             const std::string& sha256, int64_t size, const std::string& part, const Report& report,
             runningDigest& digest, const rangePlan& plan)
      : f_(f),
        ctx_(ctx),
        id_(id),
        url_(url),
        sha256_(sha256),
        size_(size),
        part_(part),
        record_(rangesPath(part)),
        report_(report),
        digest_(digest),
        plan_(plan),
        window_(kAheadPerConnection * plan.connections * plan.piece) {}

  core::Error Run();

 private:
  struct segment {
    int64_t first = 0;
    int64_t end = 0;
  };
  struct outcome {
    ending why = ending::done;
    core::Error err;
  };

  core::Error prepare(bool& complete);
  core::Error presize();
  void queueGaps(std::optional<segment> except);
  void requeue(segment s);
  void connection(int index);
  outcome fetchSegment(segment s, int64_t& at, alignedBuffer& buf);
  int put(const char* p, size_t n, int64_t at);
  void reader();
  void digester();
  rangeRecord snapshot() const;
  core::Error saveNow(const rangeRecord& r);
  void stopAll();

  const Fetcher& f_;
  const core::Context& ctx_;
  core::Context run_;  // the attempt's own, cancelled when everything stops
  core::CancelFunc cancelRun_;
  const std::string& id_;
  const std::string& url_;
  const std::string& sha256_;
  const int64_t size_;
  const std::string& part_;
  const std::string record_;
  const Report& report_;
  runningDigest& digest_;
  const rangePlan plan_;
  const int64_t window_;
  platform::Fd fd_;
  // The same file written and read around the page cache where it can be:
  // the bytes are copied once less each way, and the hasher's reads of what
  // the connections wrote ahead come from the disk without passing through
  // memory the page cache would fill. Either goes once refused.
  platform::Fd directWrite_;
  platform::Fd directRead_;
  std::atomic<bool> directWriteOK_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;      // work, window, connections ending, the coordinator
  std::condition_variable hashCv_;  // the prefix grew, a block came free, or the reader should stop
  rangeSet done_;                   // bytes in the part file
  std::deque<segment> queue_;       // missing bytes, in file order, at most a piece each
  int inFlight_ = 0;                // segments held by connections
  int requesting_ = 0;              // connections with a request out
  int running_ = 0;                 // connection threads not yet ended
  int cap_ = 1;                     // connections with a lower index may take work
  bool opened_ = false;             // the first answer was usable: the others may ask
  bool whole_ = false;              // the server ignores ranges: one stream from byte 0
  std::atomic<bool> stop_{false};
  bool hashStop_ = false;
  bool hashReset_ = false;
  bool hashFailed_ = false;
  int64_t hashed_ = 0;  // the digest covers the part file up to here
  // The reader's blocks: read from the prefix, waiting for the digester.
  struct readBlock {
    char* buf = nullptr;
    int64_t from = 0;
    int64_t len = 0;
    uint64_t gen = 0;
  };
  std::condition_variable digestCv_;
  std::vector<alignedBuffer> blocks_;
  std::vector<char*> free_;
  std::deque<readBlock> ready_;
  int64_t readAt_ = 0;     // the reader has read up to here
  uint64_t hashGen_ = 0;   // counts the times the file started over
  bool readerDone_ = false;
  bool haveValidators_ = false;
  std::string etag_, lastModified_;
  uint64_t changes_ = 0;  // the coordinator wakes on every change
  bool dirty_ = false;    // the record lags behind done_
  core::Error fatal_;
  core::Error last_;
};

core::Error rangeFetch::prepare(bool& complete) {
  complete = false;
  // Whatever is there instead of a file goes, and the download starts over.
  // A record that is not a regular file is a damaged one.
  auto loaded = loadRecord(record_, size_, sha256_);
  if (auto err = clearNonRegular(part_)) return err;
  if (auto err = clearNonRegular(record_)) return err;
  // Never blocks, never follows a link.
  fd_.reset(::open(part_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd_) return core::PathError("open", part_, errno);
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return core::PathError("stat", part_, errno);
  if (!S_ISREG(st.st_mode)) return core::Errorf("download: {}: {} is not a regular file", id_, part_);
  const int64_t have = st.st_size;

  // Which of the part file's bytes are worth keeping.
  bool restart = false;
  switch (loaded.state) {
    case recordState::usable:
      done_ = loaded.record.done;
      done_.ClipTo(std::min(have, size_));
      etag_ = loaded.record.etag;
      lastModified_ = loaded.record.lastModified;
      haveValidators_ = !etag_.empty() || !lastModified_.empty();
      break;
    case recordState::absent:
      // A part file of one stream: its length is what it holds.
      if (have > size_) {
        restart = true;
      } else if (have == size_) {
        // Complete already: only verification is left.
        complete = true;
        return {};
      } else {
        done_.Add(0, have);
      }
      break;
    case recordState::damaged:
    case recordState::foreign:
      // Nothing says which of the pre-sized file's bytes were received, or
      // they were received for other content.
      restart = true;
      break;
  }
  if (restart) {
    if (::ftruncate(fd_.get(), 0) != 0) return core::PathError("truncate", part_, errno);
    done_.Clear();
  }
  // The digest carried over covers a prefix of what is on disk, unless the
  // file started over or lost that prefix.
  if (!digest_.valid || digest_.bytes > done_.Prefix()) digest_.restart();
  hashed_ = digest_.bytes;
  readAt_ = hashed_;

  // The record comes first: a pre-sized part file never stands without one.
  if (auto err = saveNow(snapshot())) return err;
  if (have != size_ || restart) {
    if (auto err = presize()) return err;
  }
  queueGaps(std::nullopt);
  directWrite_ = platform::OpenDirectWrite(fd_.get());
  directWriteOK_ = static_cast<bool>(directWrite_);
  directRead_ = platform::OpenDirectRead(fd_.get());
  return {};
}

// Gives the part file its final size. Where the file system can, the room
// is taken at once: a full disk shows now rather than halfway through, and
// the pieces land in place rather than scattered where holes get filled.
core::Error rangeFetch::presize() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0 && st.st_size > size_ && ::ftruncate(fd_.get(), size_) != 0) {
    return core::PathError("truncate", part_, errno);
  }
  if (const int err = platform::Preallocate(fd_.get(), size_)) return core::PathError("allocate", part_, err);
  return {};
}

// Refills the queue with the missing bytes outside except, cut at piece
// boundaries so that no connection holds more than a piece.
void rangeFetch::queueGaps(std::optional<segment> except) {
  queue_.clear();
  rangeSet have = done_;
  if (except) have.Add(except->first, except->end);
  for (auto [first, end] : have.Gaps(size_)) {
    while (first < end) {
      const int64_t next = std::min(end, (first / plan_.piece + 1) * plan_.piece);
      queue_.push_back({first, next});
      first = next;
    }
  }
}

void rangeFetch::requeue(segment s) {
  if (s.end <= s.first) return;
  auto it = std::upper_bound(queue_.begin(), queue_.end(), s.first,
                             [](int64_t v, const segment& q) { return v < q.first; });
  queue_.insert(it, s);
}

rangeRecord rangeFetch::snapshot() const {
  rangeRecord r;
  r.size = size_;
  r.sha256 = sha256_;
  for (auto& c : r.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  r.etag = etag_;
  r.lastModified = lastModified_;
  r.done = done_;
  return r;
}

// The record may only name bytes that are on disk: the part file is flushed
// before the record that names its ranges replaces the old one.
core::Error rangeFetch::saveNow(const rangeRecord& r) {
  if (platform::FlushFile(fd_.get()) != 0) return core::PathError("sync", part_, errno);
  return saveRecord(record_, r);
}

void rangeFetch::stopAll() {
  stop_ = true;
  hashStop_ = true;
  cv_.notify_all();
  hashCv_.notify_all();
  if (cancelRun_) cancelRun_();
}

// Writes n bytes at `at`: the aligned part around the page cache when it
// can, the rest through it. 0 or the errno.
int rangeFetch::put(const char* p, size_t n, int64_t at) {
  if (directWriteOK_ && at % kAlign == 0) {
    const size_t aligned = n - n % static_cast<size_t>(kAlign);
    if (aligned > 0) {
      const int err = pwriteAll(directWrite_.get(), p, aligned, at);
      if (refusedDirect(err)) {
        directWriteOK_ = false;
      } else if (err != 0) {
        return err;
      } else {
        p += aligned;
        at += static_cast<int64_t>(aligned);
        n -= aligned;
      }
    }
  }
  return n == 0 ? 0 : pwriteAll(fd_.get(), p, n, at);
}

rangeFetch::outcome rangeFetch::fetchSegment(segment s, int64_t& at, alignedBuffer& buf) {
  httpRequest req;
  req.url = url_;
  req.range = fmt::format("bytes={}-{}", s.first, s.end - 1);
  outcome out;
  at = s.first;
  int64_t end = s.end;
  int64_t writtenBack = at;
  bool probe = false;
  {
    std::lock_guard lock(mu_);
    probe = !opened_;
  }
  const auto refuse = [&](ending why, core::Error err) {
    out.why = why;
    out.err = std::move(err);
    return httpDecision::stop();
  };

  const auto onHead = [&](const httpHead& head) -> httpDecision {
    if (head.status == 200) {
      if (!probe) return refuse(ending::noRanges, core::Errorf("download: {}: server ignored the range", id_));
      // The whole content, from byte 0: one stream rewrites the part file,
      // the way a single connection starts over.
      std::lock_guard lock(mu_);
      whole_ = true;
      opened_ = true;
      cap_ = 1;
      done_.Clear();
      queue_.clear();
      hashReset_ = true;
      etag_ = validator(head.etag);
      lastModified_ = validator(head.lastModified);
      haveValidators_ = true;
      at = 0;
      writtenBack = 0;
      end = size_;
      cv_.notify_all();
      return httpDecision::take(size_);
    }
    if (head.status != 206) {
      const ending why = !probe && (head.status == 503 || head.status == 429) ? ending::busy : ending::failed;
      return refuse(why, core::Errorf("download: {}: server answered {}", id_, head.statusText));
    }
    auto cr = parseContentRange(head.contentRange);
    if (!cr) return refuse(ending::badRange, withID(id_, cr.error()));
    if (cr->first != s.first || cr->last >= s.end || (cr->total >= 0 && cr->total != size_)) {
      return refuse(ending::badRange, core::Errorf("download: {}: server sent {} for bytes {}-{} of {}", id_,
                                                   core::Quote(head.contentRange), s.first, s.end - 1, size_));
    }
    // A server may send less than asked; the rest goes back to the queue.
    end = cr->last + 1;
    std::lock_guard lock(mu_);
    const std::string etag = validator(head.etag);
    const std::string lastModified = validator(head.lastModified);
    const bool same = etag == etag_ && lastModified == lastModified_;
    if (haveValidators_ && !same) {
      if (!probe) {
        return refuse(ending::changed, core::Errorf("download: {}: the content changed between connections", id_));
      }
      // The content changed since the bytes ahead of the prefix came: only
      // the prefix is kept, as one stream keeps it, and one stream goes on.
      const int64_t prefix = done_.Prefix();
      done_.ClipTo(prefix);
      queueGaps(segment{s.first, s.end});
      cap_ = 1;
      dirty_ = true;
    }
    etag_ = etag;
    lastModified_ = lastModified;
    haveValidators_ = true;
    if (probe) {
      opened_ = true;
      cv_.notify_all();
    }
    return httpDecision::take(end - at);
  };

  // What arrives is gathered into the connection's buffer and written a
  // buffer at a time: the transfer hands it over in small pieces.
  size_t pending = 0;
  const auto flush = [&]() -> bool {
    if (pending == 0) return true;
    if (const int e = put(buf.data.get(), pending, at)) {
      pending = 0;
      out.why = ending::fatal;
      out.err = withID(id_, core::SyscallError("write", e));
      return false;
    }
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      done_.Add(at, at + static_cast<int64_t>(pending));
      // The hasher reads in steps; waking it for less is wasted.
      wake = done_.Prefix() - readAt_ >= kHashStep;
    }
    at += static_cast<int64_t>(pending);
    pending = 0;
    if (wake) hashCv_.notify_one();
    if (at - writtenBack >= kWriteBackStretch) {
      platform::StartWriteBack(fd_.get(), writtenBack, at - writtenBack);
      writtenBack = at;
    }
    return true;
  };
  const auto onBody = [&](const char* data, size_t n) -> bool {
    // Every byte received is kept, also when everything stops.
    while (n > 0) {
      // A buffer ends on an aligned offset, so every later one starts on one.
      const size_t cap = buf.size - static_cast<size_t>(at % kAlign);
      const size_t k = std::min(n, cap - pending);
      std::memcpy(buf.data.get() + pending, data, k);
      pending += k;
      data += k;
      n -= k;
      if (pending == cap && !flush()) return false;
    }
    return !stop_;
  };

  auto sent = exchange(f_.HTTP, run_, req, onHead, onBody);
  if (sent.buildErr) return {ending::fatal, sent.buildErr};
  flush();
  if (out.why != ending::done) return out;
  if (sent.err) return {ending::cut, withID(id_, sent.err)};
  if (at < end) {
    return {ending::cut, core::Errorf("download: {}: connection ended after {} of bytes {}-{}", id_, at - s.first,
                                      s.first, end - 1)};
  }
  return out;
}

void rangeFetch::connection(int index) {
  int64_t step = std::clamp(kWriteBudget / plan_.connections, kMinWriteStep, kWriteStep);
  step -= step % kAlign;
  alignedBuffer buf(static_cast<size_t>(step));
  std::unique_lock lock(mu_);
  if (!buf.data) {
    fatal_ = withID(id_, core::SyscallError("allocate", ENOMEM));
    --running_;
    ++changes_;
    lock.unlock();
    stopAll();
    return;
  }
  // The others wait for the first answer: it tells whether ranges work.
  cv_.wait(lock, [&] { return opened_ || stop_ || index >= cap_ || index == 0; });
  for (;;) {
    cv_.wait(lock, [&] {
      const bool ready = !queue_.empty() && (queue_.front().first < hashed_ + window_ || whole_ || hashFailed_);
      return stop_ || index >= cap_ || ready || (queue_.empty() && inFlight_ == 0);
    });
    if (stop_ || index >= cap_ || queue_.empty()) break;
    segment s = queue_.front();
    queue_.pop_front();
    ++inFlight_;
    ++requesting_;
    lock.unlock();
    int64_t at = s.first;
    outcome o = fetchSegment(s, at, buf);
    lock.lock();
    --inFlight_;
    --requesting_;
    if (!whole_) requeue({std::max(at, s.first), s.end});
    dirty_ = true;
    ++changes_;
    cv_.notify_all();
    hashCv_.notify_one();
    if (o.why == ending::done) continue;
    switch (o.why) {
      case ending::busy:
        // As many as the server took at once, at least one.
        cap_ = std::max(1, std::min(cap_, requesting_));
        break;
      case ending::noRanges:
      case ending::changed:
      case ending::badRange:
        if (opened_ && index != 0 && !whole_) {
          cap_ = 1;
          break;
        }
        [[fallthrough]];
      case ending::failed:
      case ending::cut:
        // Without a usable first answer nobody goes on; otherwise the others
        // carry this connection's work.
        if (!opened_) {
          stop_ = true;
          hashCv_.notify_all();
        }
        break;
      case ending::fatal:
        if (!fatal_) fatal_ = o.err;
        lock.unlock();
        stopAll();
        lock.lock();
        break;
      case ending::done:
        break;
    }
    last_ = o.err;
    break;
  }
  --running_;
  ++changes_;
  cv_.notify_all();
}

// Reads the prefix back as it grows, a few blocks ahead of the digester, so
// that reading and hashing overlap.
void rangeFetch::reader() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (hashReset_) {
      // The file starts over: so does everything read and not yet hashed.
      hashReset_ = false;
      ++hashGen_;
      readAt_ = 0;
      hashed_ = 0;
      // Until the digester starts over, the digest covers nothing usable.
      digest_.bytes = 0;
      digest_.valid = false;
      for (auto& b : ready_) free_.push_back(b.buf);
      ready_.clear();
    }
    if (readAt_ >= size_ || hashStop_) break;
    const int64_t prefix = done_.Prefix();
    if (prefix <= readAt_ || free_.empty()) {
      hashCv_.wait(lock);
      continue;
    }
    const int64_t from = readAt_;
    int64_t to = std::min(from + kHashStep, prefix);
    // Around the page cache for whole aligned blocks; a short or unaligned
    // stretch (after a cut, the file's tail) through it.
    bool direct = directRead_ && from % kAlign == 0 && to - to % kAlign > from;
    if (direct) to -= to % kAlign;
    char* buf = free_.back();
    free_.pop_back();
    const uint64_t gen = hashGen_;
    lock.unlock();
    const auto want = static_cast<size_t>(to - from);
    size_t got = 0;
    bool ok = true;
    while (ok && got < want) {
      const int rfd = direct ? directRead_.get() : fd_.get();
      const ssize_t n = ::pread(rfd, buf + got, want - got, from + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && direct && refusedDirect(errno)) {
        // Not offered after all: the page cache from here on.
        directRead_.reset();
        direct = false;
        continue;
      }
      // A direct read ends short only at the end of the file.
      if (n <= 0) ok = false;
      if (n > 0) got += static_cast<size_t>(n);
    }
    lock.lock();
    if (gen != hashGen_) {
      free_.push_back(buf);
      continue;
    }
    if (!ok) {
      // Verification falls back to reading the finished file, and the
      // connections no longer wait for the hash.
      free_.push_back(buf);
      digest_.valid = false;
      hashFailed_ = true;
      cv_.notify_all();
      break;
    }
    ready_.push_back({buf, from, static_cast<int64_t>(got), gen});
    readAt_ += static_cast<int64_t>(got);
    digestCv_.notify_one();
  }
  readerDone_ = true;
  digestCv_.notify_one();
}

// Hashes what the reader read, in file order.
void rangeFetch::digester() {
  std::unique_lock lock(mu_);
  uint64_t gen = hashGen_;
  for (;;) {
    digestCv_.wait(lock, [&] { return !ready_.empty() || readerDone_; });
    if (ready_.empty()) break;
    readBlock b = ready_.front();
    ready_.pop_front();
    const bool restart = b.gen != gen;
    gen = b.gen;
    lock.unlock();
    if (restart) digest_.hash = core::Sha256();
    digest_.hash.Update(b.buf, static_cast<size_t>(b.len));
    lock.lock();
    free_.push_back(b.buf);
    hashCv_.notify_one();
    // A block read before the file started over only costs a restart.
    if (b.gen != hashGen_) continue;
    if (restart && !hashFailed_) digest_.valid = true;
    hashed_ = b.from + b.len;
    digest_.bytes = hashed_;
    cv_.notify_all();
  }
}

core::Error rangeFetch::Run() {
  bool complete = false;
  if (auto err = prepare(complete)) return err;
  if (complete) return {};
  auto [run, cancel] = core::WithCancel(ctx_);
  run_ = run;
  cancelRun_ = cancel;
  // Cancellation wakes whoever waits; the transfers end through the context.
  auto onCancel = ctx_.OnCancel([this] {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      hashStop_ = true;
    }
    cv_.notify_all();
    hashCv_.notify_all();
  });

  const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(plan_.connections), std::max<size_t>(queue_.size(), 1)));
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    cap_ = n;
    running_ = n;
  }
  for (int i = 0; i < kReadBlocks; ++i) {
    blocks_.emplace_back(static_cast<size_t>(kHashStep));
    if (!blocks_.back().data) return withID(id_, core::SyscallError("allocate", ENOMEM));
    free_.push_back(blocks_.back().data.get());
  }
  std::thread readThread([this] { reader(); });
  std::thread hashThread([this] { digester(); });
  for (int i = 0; i < n; ++i) threads.emplace_back([this, i] { connection(i); });

  // The coordinator: the record and progress, on the caller's thread. It
  // wakes when a piece ends or a connection stops, and to report.
  std::optional<core::Clock::time_point> lastReport;
  int64_t reported = -1;
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait_for(lock, kReportInterval, [&] { return changes_ != seen || running_ == 0; });
    seen = changes_;
    if (running_ == 0) break;
    bool pieceEnded = false;
    if (dirty_) {
      dirty_ = false;
      pieceEnded = true;
      rangeRecord r = snapshot();
      lock.unlock();
      // A record that cannot be written costs a later resume some bytes;
      // the transfer goes on, and the last save reports.
      (void)saveNow(r);
      lock.lock();
    }
    // Bytes on disk only ever grow in the count, even when a server that
    // ignores ranges makes the file start over.
    const int64_t covered = done_.Covered();
    const auto now = core::Clock::now();
    if (covered > reported && (pieceEnded || !lastReport || now - *lastReport > kReportInterval)) {
      reported = covered;
      lastReport = now;
      lock.unlock();
      if (report_) report_(Progress{id_, covered, size_});
      lock.lock();
    }
  }
  const bool received = done_.Contains(0, size_);
  if (!received) hashStop_ = true;
  lock.unlock();
  hashCv_.notify_all();
  for (auto& t : threads) t.join();

  // Every received byte is on disk and named by the record, whatever
  // happened; meanwhile the hasher catches up when the file is whole.
  core::Error syncErr = saveNow(snapshot());
  readThread.join();
  hashThread.join();
  onCancel.reset();
  core::Error closeErr = fd_.Close(part_);
  if (fatal_) return fatal_;
  if (!received) {
    if (auto err = ctx_.Err()) return withID(id_, err);
    if (last_) return last_;
    return core::Errorf("download: {}: connections ended after {} of {} bytes", id_, done_.Covered(), size_);
  }
  if (syncErr) return syncErr;
  return closeErr;
}

}  // namespace

core::Error fetchRanges(const Fetcher& f, const core::Context& ctx, const std::string& id, const std::string& url,
                        const std::string& sha256, int64_t size, const std::string& part, const Report& report,
                        runningDigest& digest, const rangePlan& plan) {
  rangeFetch run(f, ctx, id, url, sha256, size, part, report, digest, plan);
  return run.Run();
}

}  // namespace velko::download
