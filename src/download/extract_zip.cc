// Zip archives, listed with libzip in the order of the central directory.
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/paths.h"
#include "download/internal.h"

namespace velko::download {

namespace {

// The longest link text a zip symbolic link may carry.
constexpr size_t kMaxLinkText = 4096;

// MS-DOS attribute bits kept in the low byte of the external attributes.
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;

// What reading an entry raw needs to know about it.
constexpr zip_uint64_t kRawNeeds =
    ZIP_STAT_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;

enum class entryKind { file, directory, symlink, other };

struct entryMode {
  entryKind kind = entryKind::file;
  uint32_t perm = 0;
};

// The entry's type and permission bits as the zip records them: a Unix mode
// for archives made on Unix or macOS, MS-DOS attributes for FAT, VFAT and
// NTFS, and nothing for other systems.
entryMode modeOf(zip_uint8_t opsys, zip_uint32_t attrs, const std::string& name) {
  entryMode m;
  switch (opsys) {
    case ZIP_OPSYS_UNIX:
    case ZIP_OPSYS_OS_X: {
      const uint32_t unixMode = attrs >> 16;
      m.perm = unixMode & 0777;
      switch (unixMode & S_IFMT) {
        case 0:
        case S_IFREG:
          m.kind = entryKind::file;
          break;
        case S_IFDIR:
          m.kind = entryKind::directory;
          break;
        case S_IFLNK:
          m.kind = entryKind::symlink;
          break;
        default:
          m.kind = entryKind::other;
          break;
      }
      break;
    }
    case ZIP_OPSYS_DOS:
    case ZIP_OPSYS_WINDOWS_NTFS:
    case ZIP_OPSYS_VFAT:
      if ((attrs & kDosDirectory) != 0) {
        m.kind = entryKind::directory;
        m.perm = 0777;
      } else {
        m.perm = (attrs & kDosReadOnly) != 0 ? 0444 : 0666;
      }
      break;
    default:
      break;
  }
  if (!name.empty() && name.back() == '/') m.kind = entryKind::directory;
  return m;
}

struct zipCloser {
  zip_t* za;
  ~zipCloser() { zip_discard(za); }
};

struct zipFileCloser {
  zip_file_t* zf;
  ~zipFileCloser() { zip_fclose(zf); }
};

class zipSource : public ByteSource {
 public:
  explicit zipSource(zip_file_t* zf) : zf_(zf) {}
  core::Result<size_t> Read(char* buf, size_t n) override {
    zip_int64_t got = zip_fread(zf_, buf, n);
    if (got < 0) return core::Fail(core::Error(zip_file_strerror(zf_)));
    return static_cast<size_t>(got);
  }

 private:
  zip_file_t* zf_;
};

core::Error openError(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  core::Error err(zip_error_strerror(&ze));
  zip_error_fini(&ze);
  return err;
}

// libzip hands a stored name over with any NUL byte in it turned into a
// space; the name as stored, with its length, must be the one libzip gave.
core::Error checkStoredName(const std::string& archivePath, zip_int64_t count, zip_uint64_t index,
                            const std::string& name, std::optional<std::vector<std::string>>& stored) {
  if (!stored) {
    auto names = zipStoredNames(archivePath, static_cast<uint64_t>(count));
    if (!names) return names.error();
    stored = std::move(*names);
  }
  const std::string& raw = (*stored)[index];
  if (raw.find('\0') != std::string::npos) return core::Errorf("archive entry name contains a NUL byte");
  if (raw != name) return core::Errorf("zip central directory does not match its entries");
  return {};
}

// Stored and deflated entries are filled on a few threads of their own.
// The walk over the directory stays on the caller's thread and in archive
// order (names, links, directories, the budget and the creation of every
// file), so what ends up where is what one thread would have made; the
// lanes only inflate entries into files already created. Each lane reads
// through a libzip handle of its own: one handle is not for two threads.
class fillLanes {
 public:
  struct job {
    zip_uint64_t index = 0;
    platform::Fd fd;
    std::string target;
    mode_t mode = 0644;
    bool deflated = false;
    uint64_t size = 0;
    uint32_t crc = 0;
    int64_t remaining = 0;
  };

  fillLanes(std::string archivePath, zip_int64_t count) : path_(std::move(archivePath)), count_(count) {
    const unsigned n = std::clamp(std::thread::hardware_concurrency(), 1U, kMaxLanes);
    maxQueued_ = 2 * n;
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }

  ~fillLanes() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  fillLanes(const fillLanes&) = delete;
  fillLanes& operator=(const fillLanes&) = delete;

  // Queues a file to fill, waiting while enough are queued already.
  void Push(job j) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queue_.size() < maxQueued_; });
    queue_.push_back(std::move(j));
    cv_.notify_all();
  }

  bool Failed() {
    std::lock_guard<std::mutex> lock(mu_);
    return failedAt_.has_value();
  }

  // Waits for every queued file; the failure of the first entry, in archive
  // order, that failed.
  core::Error Drain() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
    return failure_;
  }

 private:
  // Beyond a few, lanes wait on the disk more than they inflate.
  static constexpr unsigned kMaxLanes = 4;

  void run() {
    int code = 0;
    zip_t* za = zip_open(path_.c_str(), ZIP_RDONLY, &code);
    core::Error openErr;
    if (za == nullptr) {
      openErr = openError(code);
    } else if (zip_get_num_entries(za, 0) != count_) {
      openErr = core::Errorf("zip central directory does not match its entries");
    }
    zipCloser closer{za};  // zip_discard takes a null handle too
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      job j = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      cv_.notify_all();
      lock.unlock();
      const zip_uint64_t index = j.index;
      const core::Error err = openErr ? openErr : fill(za, std::move(j));
      lock.lock();
      --busy_;
      if (err && (!failedAt_ || index < *failedAt_)) {
        failedAt_ = index;
        failure_ = err;
      }
      cv_.notify_all();
    }
  }

  static core::Error fill(zip_t* za, job j) {
    zip_file_t* zf = zip_fopen_index(za, j.index, ZIP_FL_COMPRESSED);
    if (zf == nullptr) return core::Error(zip_strerror(za));
    zipFileCloser fcloser{zf};
    zipEntryReader src(
        [zf](char* buf, size_t n) -> core::Result<size_t> {
          zip_int64_t got = zip_fread(zf, buf, n);
          if (got < 0) return core::Fail(core::Error(zip_file_strerror(zf)));
          return static_cast<size_t>(got);
        },
        j.deflated, j.size, j.crc);
    return fillEntry(std::move(j.fd), j.target, src, j.mode, j.remaining).err;
  }

  std::string path_;
  zip_int64_t count_;
  size_t maxQueued_ = 2;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<job> queue_;
  int busy_ = 0;
  bool stop_ = false;
  std::optional<zip_uint64_t> failedAt_;
  core::Error failure_;
  std::vector<std::thread> threads_;
};

// The walk over the central directory; files the lanes can take go to them.
core::Error walkZip(zip_t* za, const std::string& archivePath, const std::string& dest, int64_t limit,
                    std::optional<fillLanes>& lanes) {
  destTree tree(dest);
  int64_t budget = limit;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  std::optional<std::vector<std::string>> stored;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (lanes && lanes->Failed()) return {};
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    if (raw == nullptr) return core::Error(zip_strerror(za));
    const std::string name = raw;
    if (auto err = checkStoredName(archivePath, count, index, name, stored)) return err;

    auto target = safeJoin(tree.dest(), name);
    if (!target) return target.error();

    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attrs) != 0) {
      return core::Error(zip_strerror(za));
    }
    const entryMode mode = modeOf(opsys, attrs, name);

    switch (mode.kind) {
      case entryKind::directory:
        if (tree.ThroughLink(*target, true)) return throughLink(name);
        if (auto err = tree.MakeDirs(*target)) return err;
        break;

      case entryKind::symlink: {
        zip_file_t* zf = zip_fopen_index(za, index, 0);
        if (zf == nullptr) return core::Error(zip_strerror(za));
        zipFileCloser fcloser{zf};
        std::string link(kMaxLinkText, '\0');
        size_t have = 0;
        while (have < link.size()) {
          zip_int64_t got = zip_fread(zf, link.data() + have, link.size() - have);
          if (got < 0) return core::Error(zip_file_strerror(zf));
          if (got == 0) break;
          have += static_cast<size_t>(got);
        }
        link.resize(have);
        if (auto err = makeLink(tree, name, *target, link)) return err;
        break;
      }

      case entryKind::other:
        return core::Errorf("archive entry {} is neither a file, a directory nor a symlink", name);

      case entryKind::file: {
        if (tree.ThroughLink(*target, false)) return throughLink(name);
        // Stored and deflated entries are read raw, in large blocks, and
        // inflated here; anything else goes through libzip's own readers.
        zip_stat_t st;
        zip_stat_init(&st);
        const bool raw = zip_stat_index(za, index, 0, &st) == 0 && (st.valid & kRawNeeds) == kRawNeeds &&
                         st.encryption_method == ZIP_EM_NONE &&
                         (st.comp_method == ZIP_CM_STORE || st.comp_method == ZIP_CM_DEFLATE);
        // Such an entry never yields more than it declares, so a lane may
        // take it when the budget holds all of it: the budget is spent in
        // full here, as a good entry spends it.
        if (raw && budget >= 1 && st.size <= static_cast<uint64_t>(budget)) {
          if (auto err = tree.MakeDirs(core::path::Dir(*target))) return err;
          const mode_t m = fileMode(mode.perm);
          auto fd = createEntryFile(*target, m);
          if (!fd) return fd.error();
          if (!lanes) lanes.emplace(archivePath, count);
          lanes->Push(fillLanes::job{index, std::move(*fd), *target, m, st.comp_method == ZIP_CM_DEFLATE, st.size,
                                     st.crc, budget});
          budget -= static_cast<int64_t>(st.size);
          break;
        }
        // Anything else, in order after what the lanes hold.
        if (lanes) {
          if (auto err = lanes->Drain()) return err;
        }
        zip_file_t* zf = zip_fopen_index(za, index, raw ? ZIP_FL_COMPRESSED : 0);
        if (zf == nullptr) return core::Error(zip_strerror(za));
        std::unique_ptr<ByteSource> src;
        if (raw) {
          src = std::make_unique<zipEntryReader>(
              [zf](char* buf, size_t n) -> core::Result<size_t> {
                zip_int64_t got = zip_fread(zf, buf, n);
                if (got < 0) return core::Fail(core::Error(zip_file_strerror(zf)));
                return static_cast<size_t>(got);
              },
              st.comp_method == ZIP_CM_DEFLATE, st.size, st.crc);
        } else {
          src = std::make_unique<zipSource>(zf);
        }
        zipFileCloser fcloser{zf};
        auto written = writeEntry(*target, *src, mode.perm, budget, tree);
        budget -= written.n;
        if (written.err) return written.err;
        break;
      }
    }
  }
  return {};
}

}  // namespace

core::Error extractZip(const std::string& archivePath, const std::string& dest, int64_t limit) {
  int code = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return openError(code);
  zipCloser closer{za};

  std::optional<fillLanes> lanes;
  const core::Error err = walkZip(za, archivePath, dest, limit, lanes);
  // The lanes hold entries from before any failure of the walk: theirs
  // comes first.
  if (lanes) {
    if (auto earlier = lanes->Drain()) return earlier;
  }
  return err;
}

}  // namespace velko::download
