#include "platform/digests.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/json_reader.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/files.h"

namespace velko::platform {

namespace {

namespace path = core::path;

// A memory larger than this is damage, not a list of files.
constexpr size_t kMaxMemoryBytes = size_t{16} << 20;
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

// A digest in the one form this memory keeps: lower case.
bool isHex64(const std::string& s) {
  auto d = core::Sha256Digest::Parse(s);
  return d && d->Hex() == s;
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
  struct stat st {};
  auto text = ReadSmallFile(p, kMaxMemoryBytes, &st);
  if (!text || !private_(st)) return m;
  return Decode(p, *text);
}

DigestMemory DigestMemory::Decode(const std::string& p, std::string_view text) {
  DigestMemory m;
  m.path_ = p;
  auto doc = core::json::ParseWhole(text);
  if (!doc) return m;
  // Any field of the wrong type or out of its range is damage of the whole
  // memory, as is an entry without one of its fields (or with null for one).
  core::json::Decoding d(false);
  core::json::ObjectReader top(d, *doc, "");
  int64_t version = 0;
  top.Int("version", version);
  if (!doc->is_object() || d.failed() || version != 1 || !top.has("entries")) return m;
  top.ObjectList("entries", [&](size_t i, core::json::ObjectReader& o) {
    for (const char* key : {"path", "dev", "ino", "size", "mtime_ns", "ctime_ns", "written_ns", "sha256"}) {
      if (o.Raw(key) == nullptr) d.fail(core::Errorf("json: entries[{}] has no \"{}\"", i, key));
    }
    entry e;
    o.String("path", e.path);
    o.Uint("dev", e.key.Dev);
    o.Uint("ino", e.key.Ino);
    o.Int("size", e.key.Size);
    o.Int("mtime_ns", e.key.MtimeNs);
    o.Int("ctime_ns", e.key.CtimeNs);
    o.Int("written_ns", e.writtenNs);
    o.String("sha256", e.sha256);
    if (d.failed() || !isHex64(e.sha256) || e.writtenNs <= 0) return;
    m.entries_[{e.key.Dev, e.key.Ino}] = std::move(e);
  });
  if (d.failed()) m.entries_.clear();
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

  auto file = AtomicFile::Create(path_, 0600);
  if (!file) return file.error();

  // The stamp of new entries is the file system's own clock, read from the
  // file just made; it must have left the tick of their files' last change.
  int64_t newest = 0;
  for (const auto& [_, e] : entries_) {
    if (e.writtenNs == 0) newest = std::max(newest, lastChangeNs(e.key));
  }
  int64_t stamp = 0;
  for (int tries = 0;; ++tries) {
    struct stat st;
    if (::fstat(file->fd(), &st) != 0) return core::PathError("stat", file->TempPath(), errno);
    stamp = ns(mtimeOf(st));
    if (stamp > newest || tries >= 50) break;
    // A file system tick is a few milliseconds; seconds on coarse ones,
    // whose entries then simply stay untrusted.
    struct timespec pause {0, 1000000};
    ::nanosleep(&pause, nullptr);
    if (::futimens(file->fd(), nullptr) != 0) return core::PathError("utimes", file->TempPath(), errno);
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
  if (auto err = file->Write(nlohmann::json{{"version", 1}, {"entries", list}}.dump() + "\n")) return err;
  return file->Commit();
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
