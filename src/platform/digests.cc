#include "platform/digests.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "platform/fd.h"
#include "platform/paths.h"

namespace velko::platform {

namespace {

namespace path = core::path;

// A memory larger than this is damage, not a list of files.
constexpr int64_t kMaxMemoryBytes = 16 << 20;
// Entries kept at most; the oldest go first.
constexpr size_t kMaxEntries = 20000;
constexpr int64_t kNs = 1000000000;

int64_t ns(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * kNs + t.tv_nsec; }

#if defined(__APPLE__)
const struct timespec& mtimeOf(const struct stat& st) { return st.st_mtimespec; }
const struct timespec& ctimeOf(const struct stat& st) { return st.st_ctimespec; }
#else
const struct timespec& mtimeOf(const struct stat& st) { return st.st_mtim; }
const struct timespec& ctimeOf(const struct stat& st) { return st.st_ctim; }
#endif

// The last change of a file as far as the memory may trust it: file systems
// that keep whole seconds (both times without a fraction) are taken to keep
// them in two-second steps, the coarsest there is.
int64_t lastChangeNs(const FileKey& k) {
  const int64_t last = std::max(k.MtimeNs, k.CtimeNs);
  if (k.MtimeNs % kNs == 0 && k.CtimeNs % kNs == 0) return last + 2 * kNs - 1;
  return last;
}

bool isHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Whether st is something this user alone controls.
bool private_(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

}  // namespace

std::string DigestMemoryPath(const std::string& root) { return Paths{root}.DigestMemory(); }

FileKey FileKey::Of(const struct stat& st) {
  return FileKey{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                 ns(mtimeOf(st)), ns(ctimeOf(st))};
}

DigestMemory DigestMemory::Load(const std::string& p) {
  DigestMemory m;
  m.path_ = p;
  struct stat dst;
  if (::lstat(path::Dir(p).c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode) || !private_(dst)) return m;
  Fd fd(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return m;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !private_(st) || st.st_size > kMaxMemoryBytes) {
    return m;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t have = 0;
  while (have < text.size()) {
    ssize_t got = ::read(fd.get(), text.data() + have, text.size() - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return m;
    have += static_cast<size_t>(got);
  }
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return m;
  // Looked at by type first: a version of another type is damage, not an
  // exception.
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return m;
  auto list = doc.find("entries");
  if (list == doc.end() || !list->is_array()) return m;
  try {
    for (const auto& j : *list) {
      entry e;
      e.path = j.at("path").get<std::string>();
      e.key.Dev = j.at("dev").get<uint64_t>();
      e.key.Ino = j.at("ino").get<uint64_t>();
      e.key.Size = j.at("size").get<int64_t>();
      e.key.MtimeNs = j.at("mtime_ns").get<int64_t>();
      e.key.CtimeNs = j.at("ctime_ns").get<int64_t>();
      e.writtenNs = j.at("written_ns").get<int64_t>();
      e.sha256 = j.at("sha256").get<std::string>();
      if (!isHex64(e.sha256) || e.writtenNs <= 0) continue;
      m.entries_[{e.key.Dev, e.key.Ino}] = std::move(e);
    }
  } catch (const nlohmann::json::exception&) {
    m.entries_.clear();
  }
  return m;
}

std::optional<std::string> DigestMemory::Find(const struct stat& st) const {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  const FileKey key = FileKey::Of(st);
  auto it = entries_.find({key.Dev, key.Ino});
  if (it == entries_.end()) return std::nullopt;
  const entry& e = it->second;
  if (!(e.key == key)) return std::nullopt;
  // Changed in the tick the entry was written (or later): a change after
  // the digest was taken may have left every part of the key as it was.
  if (e.writtenNs == 0 || lastChangeNs(key) >= e.writtenNs) return std::nullopt;
  return e.sha256;
}

void DigestMemory::Put(const std::string& p, const struct stat& st, const std::string& sha256) {
  std::string lower = sha256;
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!S_ISREG(st.st_mode) || !isHex64(lower)) return;
  const FileKey key = FileKey::Of(st);
  entries_[{key.Dev, key.Ino}] = entry{p, key, 0, lower};
}

core::Error DigestMemory::Save() {
  const std::string dir = path::Dir(path_);
  if (auto err = EnsurePrivateDir(dir)) return err;

  // Entries whose path now holds another file, or none, are gone.
  for (auto it = entries_.begin(); it != entries_.end();) {
    struct stat st;
    const bool same = ::lstat(it->second.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      static_cast<uint64_t>(st.st_dev) == it->first.first &&
                      static_cast<uint64_t>(st.st_ino) == it->first.second;
    it = same ? std::next(it) : entries_.erase(it);
  }

  std::random_device rd;
  const std::string tmp = path::Join(dir, fmt::format(".{}.{:08x}", path::Base(path_), rd()));
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::PathError("open", tmp, errno);
  struct tmpRemover {
    const std::string& p;
    bool armed = true;
    ~tmpRemover() {
      if (armed) ::unlink(p.c_str());
    }
  } remover{tmp};

  // The stamp of new entries is the file system's own clock, read from the
  // file just made; it must have left the tick of their files' last change.
  int64_t newest = 0;
  for (const auto& [_, e] : entries_) {
    if (e.writtenNs == 0) newest = std::max(newest, lastChangeNs(e.key));
  }
  int64_t stamp = 0;
  for (int tries = 0;; ++tries) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return core::PathError("stat", tmp, errno);
    stamp = ns(mtimeOf(st));
    if (stamp > newest || tries >= 50) break;
    // A file system tick is a few milliseconds; seconds on coarse ones,
    // whose entries then simply stay untrusted.
    struct timespec pause {0, 1000000};
    ::nanosleep(&pause, nullptr);
    if (::futimens(fd.get(), nullptr) != 0) return core::PathError("utimes", tmp, errno);
  }

  std::vector<const entry*> order;
  for (auto& [_, e] : entries_) {
    if (e.writtenNs == 0) e.writtenNs = stamp;
    order.push_back(&e);
  }
  if (order.size() > kMaxEntries) {
    std::sort(order.begin(), order.end(), [](const entry* a, const entry* b) { return a->writtenNs > b->writtenNs; });
    order.resize(kMaxEntries);
  }
  nlohmann::json list = nlohmann::json::array();
  for (const entry* e : order) {
    list.push_back({{"path", e->path},
                    {"dev", e->key.Dev},
                    {"ino", e->key.Ino},
                    {"size", e->key.Size},
                    {"mtime_ns", e->key.MtimeNs},
                    {"ctime_ns", e->key.CtimeNs},
                    {"written_ns", e->writtenNs},
                    {"sha256", e->sha256}});
  }
  const std::string text = nlohmann::json{{"version", 1}, {"entries", list}}.dump() + "\n";
  size_t off = 0;
  while (off < text.size()) {
    ssize_t w = ::write(fd.get(), text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return core::PathError("write", tmp, errno);
    off += static_cast<size_t>(w);
  }
  if (::fsync(fd.get()) != 0) return core::PathError("sync", tmp, errno);
  if (auto err = fd.Close(tmp)) return err;
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return core::PathError("rename", tmp, errno);
  remover.armed = false;
  return SyncDir(dir);
}

int64_t FileClockNs() {
  struct timespec t {};
#if defined(CLOCK_REALTIME_COARSE)
  ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
#else
  ::clock_gettime(CLOCK_REALTIME, &t);
#endif
  return ns(t);
}

core::Error RememberDigest(const std::string& memory, const std::string& p, const struct stat& before,
                           int64_t startedNs, const std::string& sha256) {
  struct stat now;
  if (::lstat(p.c_str(), &now) != 0 || !S_ISREG(now.st_mode)) return {};
  const FileKey key = FileKey::Of(now);
  if (!(key == FileKey::Of(before)) || lastChangeNs(key) >= startedNs) return {};
  auto m = DigestMemory::Load(memory);
  m.Put(p, now, sha256);
  return m.Save();
}

}  // namespace velko::platform
