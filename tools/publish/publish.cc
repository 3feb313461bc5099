#include "publish/publish.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "core/format.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "manifest/manifest.h"
#include "plan/plan.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/lock.h"
#include "platform/tree.h"
#include "publish/internal.h"

namespace velko::tools {

namespace {

using core::Error;
namespace path = core::path;

constexpr mode_t kServedDir = 0755;

struct Written {
  std::string sha256;
  int64_t bytes = 0;
};

// Copies src into f, hashing the bytes on the way: what is hashed is what
// was written.
core::Result<Written> copyInto(const std::string& src, platform::AtomicFile& f) {
  platform::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return core::Fail(core::PathError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail(core::PathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", src);
  core::Sha256 hash;
  Written w;
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", src, errno));
    if (n == 0) break;
    if (Error e = f.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return core::Fail(e);
    hash.Update(buf.data(), static_cast<size_t>(n));
    w.bytes += n;
  }
  w.sha256 = hash.HexDigest();
  return w;
}

// Copies src to dest, a new file (never over one that is there).
core::Result<Written> copyNew(const std::string& src, const std::string& dest) {
  auto f = platform::AtomicFile::Create(dest, kServedMode);
  if (!f) return core::Fail(f.error());
  auto w = copyInto(src, *f);
  if (!w) return w;
  if (Error e = f->CommitNew()) return core::Fail(e);
  return w;
}

core::Result<Written> hashFile(const std::string& p) {
  platform::Fd in(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (!in) return core::Fail(core::PathError("open", p, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail(core::PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", p);
  core::Sha256 hash;
  Written w;
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", p, errno));
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
    w.bytes += n;
  }
  w.sha256 = hash.HexDigest();
  return w;
}

// A name that stands in a URL as it is and that every static server serves.
bool servableName(std::string_view n) {
  if (n.empty() || n.size() > 128 || n[0] == '.') return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The served tree while one publication changes it: every change is
// recorded so that a failure can take all of them back, newest first.
class Tree {
 public:
  explicit Tree(std::string out) : out_(std::move(out)) {}
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;
  ~Tree() {
    if (!committed_) undo();
  }

  // Takes the tree for this publication; another one on the same tree
  // waits for nothing and fails.
  Error Lock() {
    if (Error e = MakeDir(out_)) return e;
    // The lock stands on the tree itself: a lock file would be one more
    // thing in what is served.
    auto lock = platform::FileLock::TryAcquire(out_, platform::FileLock::Target::Directory);
    if (!lock) {
      if (core::Is(lock.error(), platform::ErrLockBusy)) {
        return core::Errorf("another publication is changing {} right now", out_);
      }
      return lock.error();
    }
    lock_ = *std::move(lock);
    return {};
  }

  Error MakeDir(const std::string& dir) { return platform::MakeDirs(dir, kServedDir, &dirs_); }

  // Puts staged at dest, which must not exist: a published file is never
  // replaced.
  Error Add(const std::string& staged, const std::string& dest) {
    if (::link(staged.c_str(), dest.c_str()) == 0) {
      added_.push_back(dest);
      return platform::SyncDir(path::Dir(dest));
    }
    if (errno == EEXIST) return core::Errorf("{} appeared while publishing", dest);
    // Another file system, or one without links: a copy under a hidden
    // name, linked in without replacing anything.
    auto copied = copyNew(staged, dest);
    if (!copied) {
      // Linked in, but its directory not flushed: it is ours to take back.
      if (core::CodeOf(copied.error()) != std::errc::file_exists && platform::Exists(dest)) added_.push_back(dest);
      return copied.error();
    }
    added_.push_back(dest);
    return {};
  }

  // Renames staged over dest, keeping dest's old bytes to put back.
  Error Replace(const std::string& staged, const std::string& dest) {
    Old old{dest, std::nullopt, kServedMode};
    if (auto was = detail::ReadFile(dest)) {
      struct stat st {};
      if (::stat(dest.c_str(), &st) == 0) old.mode = st.st_mode & 07777;
      old.bytes = std::move(*was);
    } else if (!core::IsNotExist(was.error())) {
      return was.error();
    }
    // Put back on a failure from here on, even one after the move: the old
    // bytes again are harmless where the move did not happen.
    replaced_.push_back(std::move(old));
    if (::rename(staged.c_str(), dest.c_str()) == 0) return platform::SyncDir(path::Dir(dest));
    if (errno != EXDEV) return platform::RenameError(staged, dest, errno);
    auto f = platform::AtomicFile::Create(dest, kServedMode);
    if (!f) return f.error();
    auto copied = copyInto(staged, *f);
    if (!copied) return copied.error();
    return f->Commit();
  }

  void Commit() { committed_ = true; }

 private:
  struct Old {
    std::string path;
    std::optional<std::string> bytes;  // none: there was no file
    mode_t mode;
  };

  void undo() {
    for (auto it = replaced_.rbegin(); it != replaced_.rend(); ++it) {
      if (!it->bytes) {
        ::unlink(it->path.c_str());
        continue;
      }
      (void)platform::WriteFileAtomic(it->path, *it->bytes, it->mode);
    }
    for (auto it = added_.rbegin(); it != added_.rend(); ++it) ::unlink(it->c_str());
    for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) ::rmdir(it->c_str());
  }

  std::string out_;
  platform::FileLock lock_;
  std::vector<std::string> dirs_, added_;
  std::vector<Old> replaced_;
  bool committed_ = false;
};

// One artifact of the release, staged.
struct Artifact {
  std::string name;    // its file name under artifacts/<version>/
  std::string staged;  // its copy in the staging directory
  std::string source;  // where the maker's file was
  Written w;
  bool live = false;  // already published with these bytes
};

// Fills in every download of the release that names a file: its url,
// sha256 and bytes, staging each file once.
class Artifacts {
 public:
  Artifacts(std::string baseDir, std::string stage, std::string served, std::string servedRel, std::string urlBase,
            bool move)
      : baseDir_(std::move(baseDir)),
        stage_(std::move(stage)),
        served_(std::move(served)),
        servedRel_(std::move(servedRel)),
        urlBase_(std::move(urlBase)),
        move_(move) {}

  Error Convert(manifest::Manifest& m, const std::map<std::string, std::string>& files) {
    Error err;
    std::set<std::string> places;
    manifest::ForEachDownload(m, [&](const std::string& at, manifest::Artifact& a) {
      places.insert(at);
      auto file = files.find(at);
      if (!err && file != files.end()) err = artifact(file->second, a);
    });
    if (err) return err;
    for (const auto& [at, file] : files) {
      if (places.count(at) == 0) return core::Errorf("{} names no download of the release (its file is {})", at, file);
    }
    return {};
  }

  const std::map<std::string, Artifact>& All() const { return all_; }

 private:
  Error artifact(const std::string& file, manifest::Artifact& out) {
    std::string src = file;
    if (!path::IsAbs(src)) src = path::Join(baseDir_, src);
    const std::string name = path::Base(src);
    if (!servableName(name)) {
      return core::Errorf(
          "the file name {} cannot stand in a URL as it is: use letters, digits, \".\", \"_\", \"-\" "
          "and \"+\", not starting with \".\"",
          core::Quote(name));
    }
    auto seen = all_.find(name);
    if (seen != all_.end() && seen->second.source != src) {
      return core::Errorf("two downloads are named {} ({} and {})", core::Quote(name), seen->second.source, src);
    }
    if (seen == all_.end()) {
      Artifact a{name, path::Join(stage_, name), src, {}, false};
      if (Error e = stage(a)) return e;
      seen = all_.emplace(name, std::move(a)).first;
    }
    const Written& w = seen->second.w;
    out.URL = urlBase_ + "/" + name;
    out.SHA256 = w.sha256;
    out.Bytes = w.bytes;
    return {};
  }

  Error stage(Artifact& a) {
    if (move_) {
      auto w = hashFile(a.source);
      if (!w) return w.error();
      if (::rename(a.source.c_str(), a.staged.c_str()) != 0) return platform::RenameError(a.source, a.staged, errno);
      if (::chmod(a.staged.c_str(), kServedMode) != 0) return core::PathError("chmod", a.staged, errno);
      a.w = *w;
    } else {
      auto w = copyNew(a.source, a.staged);
      if (!w) return w.error();
      a.w = *w;
    }
    // A published version never changes: clients hold its digests.
    const std::string live = path::Join(served_, a.name);
    if (!platform::Exists(live)) return {};
    auto was = hashFile(live);
    if (!was) return was.error();
    if (was->sha256 != a.w.sha256 || was->bytes != a.w.bytes) {
      return core::Errorf(
          "{}/{} is already published with other bytes ({} bytes, sha256 {}; the new file has {} bytes, sha256 "
          "{}); a published file never changes, since clients check it against the digest they hold: publish "
          "these files as a new version",
          servedRel_, a.name, was->bytes, was->sha256, a.w.bytes, a.w.sha256);
    }
    a.live = true;
    return {};
  }

  std::string baseDir_, stage_, served_, servedRel_, urlBase_;
  bool move_;
  std::map<std::string, Artifact> all_;
};

// The maker's path with the links the maker chose resolved once: the tree
// and its staging are then made and written without following any.
std::string absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::weakly_canonical(std::filesystem::absolute(p, ec), ec);
  if (ec) return path::Clean(p);
  return path::Clean(abs.string());
}

int64_t nowSeconds() { return static_cast<int64_t>(::time(nullptr)); }

Error needsKey(const detail::LiveSignature& live, const std::string& channel, const PublishOptions& o) {
  if (live.exists && o.SecretKey.empty()) {
    return core::Errorf(
        "channel {} is signed (manifests/{}.json.minisig); publishing it without --secret-key would leave its "
        "clients with a manifest they refuse",
        channel, channel);
  }
  return {};
}

std::string baseURL(const PublishOptions& o) {
  std::string base = o.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

Error optionsError(const PublishOptions& o) {
  if (o.Out.empty()) return core::Errorf("the release tree (--out) is required");
  if (baseURL(o).empty()) return core::Errorf("the base URL (--base-url) is required");
  if (Error e = ValidForError(o.ValidFor); e && !o.SecretKey.empty()) return e;
  return {};
}

}  // namespace

core::Result<std::string> StagingDir(const std::string& out, const std::string& purpose) {
  const std::string abs = absolute(out);
  const std::string parent = path::Dir(abs);
  if (parent == abs) return core::Failf("the release tree cannot be {}", abs);
  if (Error e = platform::MakeDirs(parent, kServedDir)) return core::Fail(e);
  const std::string name = "." + path::Base(abs) + "." + purpose + "-XXXXXX";
  std::string tmpl = path::Join(parent, name);
  if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  const Error beside = core::PathError("mkdtemp", tmpl, errno);
  if (errno != EACCES && errno != EPERM && errno != EROFS) {
    return core::Fail(core::Wrapf(beside, "staging beside the release tree: {}", beside));
  }
  // A tree whose parent is not ours: stage in the temporary directory, and
  // copy into the tree under hidden names on the way in.
  const char* tmpdir = std::getenv("TMPDIR");
  tmpl = path::Join(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp", name);
  if (::mkdtemp(tmpl.data()) != nullptr) return tmpl;
  const Error elsewhere = core::PathError("mkdtemp", tmpl, errno);
  return core::Fail(core::Wrapf(elsewhere, "staging: {} ({})", elsewhere, beside));
}

core::Result<Published> Publish(const std::string& description, const std::string& baseDir, const PublishOptions& o) {
  if (Error e = optionsError(o)) return core::Fail(e);
  auto release = ReadDescription(description);
  if (!release) return core::Fail(release.error());
  return Publish(*release, baseDir, o);
}

core::Result<Published> Publish(const Release& release, const std::string& baseDir, const PublishOptions& o) {
  if (Error e = optionsError(o)) return core::Fail(e);
  const std::string base = baseURL(o);

  manifest::Manifest m = release.Manifest;
  const std::string channel = detail::ChannelOf(m);
  // The channel and the version name places in the tree.
  if (!manifest::ValidChannel(channel)) return core::Failf("channel {} is not a channel name", core::Quote(channel));
  if (Error e = VersionError(m.Version)) return core::Fail(core::Wrapf(e, "version: {}", e));
  const std::string out = absolute(o.Out);
  const std::string versionDir = path::Join(out, "artifacts", m.Version);
  const std::string manifests = path::Join(out, "manifests");
  const std::string dest = path::Join(manifests, channel + ".json");
  const std::string sigPath = dest + ".minisig";

  Tree tree(out);
  if (Error e = tree.Lock()) return core::Fail(e);
  const detail::LiveSignature live = detail::ReadLiveSignature(sigPath);
  if (Error e = needsKey(live, channel, o)) return core::Fail(e);

  // Removed with everything in it however the publication ends.
  auto made = StagingDir(out, "publish");
  if (!made) return core::Fail(made.error());
  platform::RemoveOnExit staging(*made);

  // Everything is made and checked in the staging directory first.
  Artifacts files(baseDir, staging.path(), versionDir, "artifacts/" + m.Version, base + "/artifacts/" + m.Version,
                  o.MoveFiles);
  if (Error e = files.Convert(m, release.Files)) return core::Fail(e);
  const std::string text = manifest::Encode(m);
  // What the installer will apply to these very bytes, up to velko.json.
  manifest::Parsed parsed = manifest::Parse(text);
  if (parsed.err) return core::Fail(core::Wrapf(parsed.err, "the manifest does not validate: {}", parsed.err));
  if (Error e = parsed.manifest.ReleaseError()) {
    return core::Fail(core::Wrapf(e, "the manifest fails the release gate: {}", e));
  }
  if (Error e = plan::ConfigError(parsed.manifest)) {
    return core::Fail(core::Wrapf(e, "the installer could not finish this release: {}", e));
  }
  const std::string stagedManifest = path::Join(staging.path(), channel + ".json");
  if (Error e = platform::WriteFileAtomic(stagedManifest, text, kServedMode)) return core::Fail(e);

  Published p;
  p.Channel = channel;
  p.Version = m.Version;
  p.Manifest = dest;
  const std::string stagedSig = stagedManifest + ".minisig";
  if (!o.SecretKey.empty()) {
    auto stamp = detail::NextStamp(channel, live, o, nowSeconds());
    if (!stamp) return core::Fail(stamp.error());
    if (Error e = detail::Sign(stagedManifest, stagedSig, channel, *stamp, o)) return core::Fail(e);
    if (::chmod(stagedSig.c_str(), kServedMode) != 0) return core::Fail(core::PathError("chmod", stagedSig, errno));
    p.Serial = stamp->serial;
    p.Expires = stamp->expires;
  }

  // Then into the tree: the new artifacts, the manifest that names them,
  // the signature that vouches for the manifest. A client between two of
  // these steps sees either the old release or, once, a manifest its
  // signature does not match yet, which it refuses and fetches again.
  if (Error e = tree.MakeDir(versionDir)) return core::Fail(e);
  for (const auto& [name, a] : files.All()) {
    if (a.live) {
      p.Kept.push_back("artifacts/" + m.Version + "/" + name);
      continue;
    }
    if (Error e = tree.Add(a.staged, path::Join(versionDir, name))) return core::Fail(e);
    p.Added.push_back("artifacts/" + m.Version + "/" + name);
  }
  if (Error e = tree.MakeDir(manifests)) return core::Fail(e);
  if (Error e = tree.Replace(stagedManifest, dest)) return core::Fail(e);
  if (!o.SecretKey.empty()) {
    if (Error e = tree.Replace(stagedSig, sigPath)) return core::Fail(e);
  }
  tree.Commit();
  return p;
}

core::Result<Published> Resign(const std::string& channel, const PublishOptions& o) {
  if (o.Out.empty()) return core::Failf("the release tree (--out) is required");
  if (!manifest::ValidChannel(channel)) return core::Failf("channel {:?} is not a channel name", channel);
  if (o.SecretKey.empty()) {
    return core::Failf("re-signing needs the secret key (--secret-key); nothing was changed");
  }
  if (Error e = ValidForError(o.ValidFor)) return core::Fail(e);
  const std::string out = absolute(o.Out);
  const std::string dest = path::Join(out, "manifests", channel + ".json");
  const std::string sigPath = dest + ".minisig";
  if (!platform::Exists(dest)) return core::Failf("channel {} has no published manifest ({})", channel, dest);

  Tree tree(out);
  if (Error e = tree.Lock()) return core::Fail(e);
  auto text = detail::ReadFile(dest);
  if (!text) return core::Fail(text.error());
  manifest::Parsed parsed = manifest::Parse(*text);
  if (parsed.err) return core::Fail(core::Wrapf(parsed.err, "the manifest does not validate: {}", parsed.err));
  const detail::LiveSignature live = detail::ReadLiveSignature(sigPath);
  auto stamp = detail::NextStamp(channel, live, o, nowSeconds());
  if (!stamp) return core::Fail(stamp.error());

  // The bytes read are the bytes signed, whatever happens to the file.
  auto made = StagingDir(out, "resign");
  if (!made) return core::Fail(made.error());
  platform::RemoveOnExit staging(*made);
  const std::string stagedManifest = path::Join(staging.path(), channel + ".json");
  const std::string stagedSig = stagedManifest + ".minisig";
  if (Error e = platform::WriteFileAtomic(stagedManifest, *text, kServedMode)) return core::Fail(e);
  if (Error e = detail::Sign(stagedManifest, stagedSig, channel, *stamp, o)) return core::Fail(e);
  if (::chmod(stagedSig.c_str(), kServedMode) != 0) return core::Fail(core::PathError("chmod", stagedSig, errno));
  if (Error e = tree.Replace(stagedSig, sigPath)) return core::Fail(e);
  tree.Commit();

  Published p;
  p.Channel = channel;
  p.Version = parsed.manifest.Version;
  p.Manifest = dest;
  p.Serial = stamp->serial;
  p.Expires = stamp->expires;
  return p;
}

}  // namespace velko::tools
