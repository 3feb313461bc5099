// Inflating with ISA-L: the gzip layer of tar.gz archives and the deflated
// entries of zip archives. Both check the CRC-32 and length of what they
// produce.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.h"
#include "download/internal.h"

namespace velko::download {

namespace {

// Compressed input is read in blocks this large.
constexpr size_t kInBlock = 1 << 20;
// Inflated output is handed on in blocks this large, this many ahead.
constexpr size_t kOutBlock = 1 << 20;
constexpr int kAheadBlocks = 4;

core::Error inflateError(int code) {
  switch (code) {
    case ISAL_INVALID_WRAPPER:
      return core::Error("invalid gzip header");
    case ISAL_INCORRECT_CHECKSUM:
      return core::Error("CRC error");
    case ISAL_UNSUPPORTED_METHOD:
      return core::Error("unsupported compression method");
    default:
      return core::Errorf("invalid compressed data (inflate error {})", code);
  }
}

}  // namespace

// ---- gzip ----

struct gunzipStream::impl {
  int fd;
  inflate_state st{};
  // Left unfilled: only what is read into it is ever touched.
  std::unique_ptr<uint8_t[]> in{new uint8_t[kInBlock]};
  bool inputEnded = false;
  bool done = false;

  // Tops up the input; false when the file has ended.
  core::Result<bool> more() {
    if (inputEnded) return false;
    // Keep what is still unread at the front.
    if (st.avail_in > 0 && st.next_in != in.get()) {
      std::memmove(in.get(), st.next_in, st.avail_in);
    }
    st.next_in = in.get();
    for (;;) {
      ssize_t got = ::read(fd, in.get() + st.avail_in, kInBlock - st.avail_in);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return core::Fail(core::SyscallError("read", errno));
      if (got == 0) inputEnded = true;
      st.avail_in += static_cast<uint32_t>(got);
      return got > 0;
    }
  }

  void startMember() {
    isal_inflate_init(&st);
    st.crc_flag = ISAL_GZIP;
  }

  // Up to n inflated bytes; 0 only at the end. The inflating thread's own.
  core::Result<size_t> inflateInto(char* out, size_t n);
  void produce();

  // Inflating runs a few blocks ahead of the reader on a thread of its own,
  // so that the reader's writing and the inflating share the work.
  using block = std::unique_ptr<char[]>;
  struct chunk {
    block data;
    size_t len = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  // Blocks are made as they are first needed and left unfilled, so a small
  // archive costs one block and only the pages it writes.
  std::vector<block> spare;
  int made = 0;
  std::deque<chunk> ready;
  core::Error failure;  // after the last block that is ready
  bool ended = false;   // the inflating thread is done
  bool stop = false;    // the reader is gone
  chunk cur;            // the reader's own: the block it reads from
  size_t pos = 0;
  std::thread producer;
};

gunzipStream::gunzipStream(int fd) : impl_(std::make_unique<impl>()) {
  impl_->fd = fd;
  impl_->startMember();
  impl_->producer = std::thread([z = impl_.get()] { z->produce(); });
}

gunzipStream::~gunzipStream() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->producer.join();
}

// The inflating thread: fills free blocks and queues them, until the end,
// an error or the reader's goodbye.
void gunzipStream::impl::produce() {
  std::unique_lock<std::mutex> lock(mu);
  for (;;) {
    cv.wait(lock, [&] { return stop || !spare.empty() || made < kAheadBlocks; });
    if (stop) return;
    block buf;
    if (!spare.empty()) {
      buf = std::move(spare.back());
      spare.pop_back();
    } else {
      buf.reset(new char[kOutBlock]);
      ++made;
    }
    lock.unlock();
    size_t len = 0;
    core::Error err;
    bool end = false;
    while (len < kOutBlock) {
      auto got = inflateInto(buf.get() + len, kOutBlock - len);
      if (!got) {
        err = got.error();
        break;
      }
      if (*got == 0) {
        end = true;
        break;
      }
      len += *got;
    }
    lock.lock();
    if (len > 0) ready.push_back(chunk{std::move(buf), len});
    if (err || end) {
      failure = err;
      ended = true;
      cv.notify_all();
      return;
    }
    cv.notify_all();
  }
}

core::Result<size_t> gunzipStream::Read(char* out, size_t n) {
  impl& z = *impl_;
  if (z.pos == z.cur.len) {
    std::unique_lock<std::mutex> lock(z.mu);
    if (z.cur.data) {
      z.spare.push_back(std::move(z.cur.data));
      z.cv.notify_all();
    }
    z.cur = impl::chunk{};
    z.pos = 0;
    z.cv.wait(lock, [&] { return !z.ready.empty() || z.ended; });
    if (z.ready.empty()) {
      if (z.failure) return core::Fail(z.failure);
      return size_t{0};
    }
    z.cur = std::move(z.ready.front());
    z.ready.pop_front();
  }
  const size_t k = std::min(n, z.cur.len - z.pos);
  std::memcpy(out, z.cur.data.get() + z.pos, k);
  z.pos += k;
  return k;
}

core::Result<size_t> gunzipStream::impl::inflateInto(char* out, size_t n) {
  impl& z = *this;
  n = std::min<size_t>(n, UINT32_MAX);
  while (!z.done) {
    if (z.st.block_state == ISAL_BLOCK_FINISH) {
      // Members may follow one another; anything else after a member (tape
      // padding) ends the stream.
      if (z.st.avail_in < 2 && !z.inputEnded) {
        auto got = z.more();
        if (!got) return core::Fail(got.error());
        continue;
      }
      if (z.st.avail_in >= 2 && z.st.next_in[0] == 0x1f && z.st.next_in[1] == 0x8b) {
        uint8_t* next = z.st.next_in;
        uint32_t avail = z.st.avail_in;
        z.startMember();
        z.st.next_in = next;
        z.st.avail_in = avail;
        continue;
      }
      z.done = true;
      break;
    }
    if (z.st.avail_in == 0) {
      auto got = z.more();
      if (!got) return core::Fail(got.error());
      if (!*got) return core::Fail(core::Error("truncated gzip input"));
    }
    z.st.next_out = reinterpret_cast<uint8_t*>(out);
    z.st.avail_out = static_cast<uint32_t>(n);
    const int r = isal_inflate(&z.st);
    if (r != ISAL_DECOMP_OK) return core::Fail(inflateError(r));
    const size_t produced = n - z.st.avail_out;
    if (produced > 0) return produced;
    // Nothing came out: the inflater wants more input (or just finished).
    if (z.st.block_state != ISAL_BLOCK_FINISH && z.st.avail_in > 0 && z.st.avail_out > 0) {
      auto got = z.more();
      if (!got) return core::Fail(got.error());
      if (!*got) return core::Fail(core::Error("truncated gzip input"));
    }
  }
  return size_t{0};
}

// ---- zip entries ----

struct zipEntryReader::impl {
  RawRead raw;
  bool deflated;
  uint64_t size;
  uint32_t crc;
  uint64_t out = 0;      // bytes produced so far
  uint32_t stored = 0;   // running CRC of stored content
  bool rawEnded = false;
  bool finished = false;
  inflate_state st{};
  // One entry is read at a time: the input block is the thread's, reused
  // from entry to entry.
  std::vector<uint8_t>& in = inputBlock();

  static std::vector<uint8_t>& inputBlock() {
    thread_local std::vector<uint8_t> block(kInBlock);
    return block;
  }

  core::Result<bool> more() {
    if (rawEnded) return false;
    auto got = raw(reinterpret_cast<char*>(in.data()), in.size());
    if (!got) return core::Fail(got.error());
    if (*got == 0) rawEnded = true;
    st.next_in = in.data();
    st.avail_in = static_cast<uint32_t>(*got);
    return *got > 0;
  }

  core::Error check(uint32_t got) const {
    if (out != size) return core::Errorf("zip entry holds {} bytes, not the {} its header declares", out, size);
    if (got != crc) return core::Error("CRC error");
    return {};
  }
};

zipEntryReader::zipEntryReader(RawRead raw, bool deflated, uint64_t size, uint32_t crc)
    : impl_(std::make_unique<impl>()) {
  impl_->raw = std::move(raw);
  impl_->deflated = deflated;
  impl_->size = size;
  impl_->crc = crc;
  if (deflated) {
    isal_inflate_init(&impl_->st);
    // A raw deflate stream whose CRC-32 (the gzip one, as zip uses) is kept.
    impl_->st.crc_flag = ISAL_GZIP_NO_HDR;
  }
}

zipEntryReader::~zipEntryReader() = default;

core::Result<size_t> zipEntryReader::Read(char* buf, size_t n) {
  impl& z = *impl_;
  if (z.finished || n == 0) return size_t{0};
  n = std::min<size_t>(n, UINT32_MAX);

  if (!z.deflated) {
    auto got = z.raw(buf, n);
    if (!got) return got;
    if (*got == 0) {
      z.finished = true;
      if (auto err = z.check(z.stored)) return core::Fail(err);
      return size_t{0};
    }
    z.stored = crc32_gzip_refl(z.stored, reinterpret_cast<const unsigned char*>(buf), *got);
    z.out += *got;
    if (z.out > z.size) return core::Fail(z.check(z.stored));
    return got;
  }

  for (;;) {
    if (z.st.block_state == ISAL_BLOCK_FINISH) {
      z.finished = true;
      if (auto err = z.check(z.st.crc)) return core::Fail(err);
      return size_t{0};
    }
    if (z.st.avail_in == 0) {
      auto got = z.more();
      if (!got) return core::Fail(got.error());
      if (!*got) return core::Fail(core::Error("zip entry data ends before its compressed stream does"));
    }
    z.st.next_out = reinterpret_cast<uint8_t*>(buf);
    z.st.avail_out = static_cast<uint32_t>(n);
    const int r = isal_inflate(&z.st);
    if (r != ISAL_DECOMP_OK) return core::Fail(inflateError(r));
    const size_t produced = n - z.st.avail_out;
    z.out += produced;
    if (z.out > z.size) return core::Fail(z.check(z.st.crc));
    if (produced > 0) return produced;
  }
}

}  // namespace velko::download
