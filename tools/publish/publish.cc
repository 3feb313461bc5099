#include "publish/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "manifest/client.h"
#include "manifest/manifest.h"
#include "platform/fd.h"
#include "platform/runner.h"

namespace velko::tools {

namespace {

using core::Error;
using json = nlohmann::ordered_json;
namespace path = core::path;

struct Written {
  std::string sha256;
  int64_t bytes = 0;
};

// A served file: readable by everyone, whatever the creation mask.
constexpr mode_t kServed = 0644;

Error makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return core::FromErrorCode("mkdir", dir, ec);
  return {};
}


Error writeAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return core::PathError("write", name, errno);
    p += k;
    n -= static_cast<size_t>(k);
  }
  return {};
}

// Writes text to a temporary name beside dest (returned), not yet renamed.
core::Result<std::string> writeTemp(const std::string& dest, const std::string& text) {
  const std::string tmp = path::Join(path::Dir(dest), "." + path::Base(dest) + ".incoming");
  ::unlink(tmp.c_str());
  platform::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kServed));
  if (!fd) return core::Fail(core::PathError("open", tmp, errno));
  Error err = writeAll(fd.get(), text.data(), text.size(), tmp);
  if (!err && ::fchmod(fd.get(), kServed) != 0) err = core::PathError("chmod", tmp, errno);
  if (!err && platform::FlushFile(fd.get()) != 0) err = core::PathError("sync", tmp, errno);
  if (!err) err = fd.Close(tmp);
  if (err) {
    ::unlink(tmp.c_str());
    return core::Fail(err);
  }
  return tmp;
}

// Reads a whole file.
core::Result<std::string> readFile(const std::string& p) {
  platform::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::Fail(core::PathError("open", p, errno));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::PathError("read", p, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Puts src into dir under its own name, hashing it on the way.
core::Result<Written> place(const std::string& src, const std::string& dir, bool move) {
  const std::string dest = path::Join(dir, path::Base(src));
  platform::Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return core::Fail(core::PathError("open", src, errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return core::Fail(core::PathError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", src);
  core::Sha256 hash;
  Written w;
  std::vector<char> buf(size_t{1} << 20);
  if (move) {
    // Hash, then rename: the file is the artifact already.
    for (;;) {
      ssize_t n = ::read(in.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Fail(core::PathError("read", src, errno));
      if (n == 0) break;
      hash.Update(buf.data(), static_cast<size_t>(n));
      w.bytes += n;
    }
    if (::fchmod(in.get(), kServed) != 0) return core::Fail(core::PathError("chmod", src, errno));
    if (::rename(src.c_str(), dest.c_str()) != 0) return core::Fail(core::PathError("rename", src, errno));
    if (Error e = platform::SyncDir(dir)) return core::Fail(e);
    w.sha256 = hash.HexDigest();
    return w;
  }
  const std::string tmp = path::Join(dir, "." + path::Base(src) + ".incoming");
  ::unlink(tmp.c_str());
  platform::Fd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kServed));
  if (!out) return core::Fail(core::PathError("open", tmp, errno));
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    Error err;
    if (n < 0) err = core::PathError("read", src, errno);
    if (n > 0) err = writeAll(out.get(), buf.data(), static_cast<size_t>(n), tmp);
    if (err) {
      out.reset();
      ::unlink(tmp.c_str());
      return core::Fail(err);
    }
    if (n == 0) break;
    hash.Update(buf.data(), static_cast<size_t>(n));
    w.bytes += n;
  }
  if (Error e = FinishServed(out, tmp, dest)) return core::Fail(e);
  w.sha256 = hash.HexDigest();
  return w;
}

// Replaces every {"file": ...} download in v by its url, sha256 and bytes,
// in the place "file" stood.
class Artifacts {
 public:
  Artifacts(std::string baseDir, std::string dir, std::string urlBase, bool move)
      : baseDir_(std::move(baseDir)), dir_(std::move(dir)), urlBase_(std::move(urlBase)), move_(move) {}

  Error Convert(json& v) {
    if (v.is_array()) {
      for (auto& item : v) {
        if (Error e = Convert(item)) return e;
      }
      return {};
    }
    if (!v.is_object()) return {};
    // A component is a download with more downloads inside (its runtime).
    if (v.contains("file")) {
      if (Error e = artifact(v)) return e;
    }
    for (auto& [_, item] : v.items()) {
      if (Error e = Convert(item)) return e;
    }
    return {};
  }

 private:
  Error artifact(json& v) {
    if (!v["file"].is_string()) return core::Errorf("\"file\" must be a file name");
    for (const char* key : {"url", "sha256", "bytes"}) {
      if (v.contains(key)) return core::Errorf("a download names its \"file\" and its {:?} both", key);
    }
    std::string src = v["file"].get<std::string>();
    if (!path::IsAbs(src)) src = path::Join(baseDir_, src);
    const std::string name = path::Base(src);
    Written w;
    if (auto seen = placed_.find(name); seen != placed_.end()) {
      if (seen->second.first != src) return core::Errorf("two downloads are named {:?}", name);
      w = seen->second.second;
    } else {
      auto put = place(src, dir_, move_);
      if (!put) return put.error();
      w = *put;
      placed_[name] = {src, w};
    }
    json out = json::object();
    for (auto& [key, item] : v.items()) {
      if (key == "file") {
        out["url"] = urlBase_ + "/" + name;
        out["sha256"] = w.sha256;
        out["bytes"] = w.bytes;
      } else {
        out[key] = item;
      }
    }
    v = std::move(out);
    return {};
  }

  std::string baseDir_, dir_, urlBase_;
  bool move_;
  std::map<std::string, std::pair<std::string, Written>> placed_;
};

std::string formatUTC(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The serial of the channel's current signature; 0 when there is none.
int64_t lastSerial(const std::string& sigPath) {
  auto text = readFile(sigPath);
  if (!text) return 0;
  const size_t at = text->find("\ntrusted comment: ");
  if (at == std::string::npos) return 0;
  const size_t end = text->find('\n', at + 1);
  for (const std::string& token : core::Fields(text->substr(at + 18, end - at - 18))) {
    if (!token.starts_with("serial=")) continue;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(token.data() + 7, token.data() + token.size(), n);
    if (ec == std::errc() && p == token.data() + token.size() && n >= 0) return n;
  }
  return 0;
}

// Signs file (the bytes that will be served as the channel's manifest) into
// sigTmp; the caller renames it in.
core::Result<Published> sign(const std::string& file, const std::string& sigPath, const std::string& sigTmp,
                             const std::string& channel, const PublishOptions& o) {
  Published p;
  p.Channel = channel;
  const int64_t last = lastSerial(sigPath);
  if (o.Serial) {
    p.Serial = *o.Serial;
  } else {
    if (last == INT64_MAX) return core::Failf("the serial of channel {} cannot go higher", channel);
    p.Serial = last + 1;
  }
  if (p.Serial < 0) return core::Failf("a serial cannot be negative");
  if (o.ValidFor.count() <= 0) return core::Failf("the signature must be valid for some time");
  p.Expires = formatUTC(static_cast<int64_t>(::time(nullptr)) + o.ValidFor.count());
  const std::string comment = fmt::format("channel={} serial={} expires={}", channel, p.Serial, p.Expires);
  ::unlink(sigTmp.c_str());
  platform::ExecRunner runner;
  platform::RunResult ran =
      runner.Run(core::Background(), o.Minisign, {"-S", "-s", o.SecretKey, "-m", file, "-x", sigTmp, "-t", comment});
  if (ran.Err) {
    ::unlink(sigTmp.c_str());
    return core::Fail(core::Wrapf(ran.Err, "minisign: {}: {}", ran.Err, core::TrimSpace(ran.Output)));
  }
  if (::chmod(sigTmp.c_str(), kServed) != 0) return core::Fail(core::PathError("chmod", sigTmp, errno));
  return p;
}

// Puts a finished temporary file in place and flushes its directory.
Error rename(const std::string& tmp, const std::string& dest) {
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return core::PathError("rename", tmp, errno);
  return platform::SyncDir(path::Dir(dest));
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  if (text.size() < 2) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, n);
  if (ec != std::errc() || p != text.data() + text.size() - 1 || n <= 0) return std::nullopt;
  int64_t unit = 0;
  switch (text.back()) {
    case 'd': unit = 86400; break;
    case 'h': unit = 3600; break;
    case 'm': unit = 60; break;
    case 's': unit = 1; break;
    default: return std::nullopt;
  }
  if (n > INT64_MAX / unit / 4) return std::nullopt;
  return std::chrono::seconds(n * unit);
}

core::Result<Published> Publish(const std::string& description, const std::string& baseDir,
                                const PublishOptions& o) {
  if (o.Out.empty()) return core::Failf("the release tree (--out) is required");
  std::string base = o.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return core::Failf("the base URL (--base-url) is required");

  json doc = json::parse(description, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return core::Failf("the release description is not a JSON object");
  const json version = doc.value("version", json());
  if (!version.is_string() || !SafeVersion(version.get<std::string>())) {
    return core::Failf("the release description's version cannot name a directory");
  }
  const json channelField = doc.value("channel", json(""));
  if (!channelField.is_string()) return core::Failf("the release description's channel must be text");
  const std::string channel = channelField.get<std::string>().empty() ? "latest" : channelField.get<std::string>();
  if (!manifest::ValidChannel(channel)) return core::Failf("channel {:?} is not a channel name", channel);

  const std::string v = version.get<std::string>();
  const std::string artifacts = path::Join(o.Out, "artifacts", v);
  const std::string manifests = path::Join(o.Out, "manifests");
  if (Error e = makeDirs(artifacts)) return core::Fail(e);
  if (Error e = makeDirs(manifests)) return core::Fail(e);
  Artifacts files(baseDir, artifacts, base + "/artifacts/" + v, o.MoveFiles);
  if (Error e = files.Convert(doc)) return core::Fail(e);

  const std::string text = doc.dump(2) + "\n";
  // What the installer will apply to it.
  manifest::Parsed parsed = manifest::Parse(text);
  if (parsed.err) return core::Fail(core::Wrapf(parsed.err, "the manifest does not validate: {}", parsed.err));
  if (Error e = parsed.manifest.ReleaseError()) {
    return core::Fail(core::Wrapf(e, "the manifest fails the release gate: {}", e));
  }

  const std::string dest = path::Join(manifests, channel + ".json");
  auto tmp = writeTemp(dest, text);
  if (!tmp) return core::Fail(tmp.error());
  Published p;
  p.Channel = channel;
  const std::string sigPath = dest + ".minisig";
  const std::string sigTmp = path::Join(manifests, "." + channel + ".json.minisig.incoming");
  if (!o.SecretKey.empty()) {
    auto signed_ = sign(*tmp, sigPath, sigTmp, channel, o);
    if (!signed_) {
      ::unlink(tmp->c_str());
      return signed_;
    }
    p = *signed_;
  }
  // The manifest, then its signature: a client between the two renames is
  // refused once and finds both on its next try.
  if (Error e = rename(*tmp, dest)) return core::Fail(e);
  if (!o.SecretKey.empty()) {
    if (Error e = rename(sigTmp, sigPath)) return core::Fail(e);
  } else {
    // An old signature would not match the new manifest.
    ::unlink(sigPath.c_str());
  }
  p.Manifest = dest;
  return p;
}

core::Result<Published> Resign(const std::string& channel, const PublishOptions& o) {
  if (o.Out.empty()) return core::Failf("the release tree (--out) is required");
  if (o.SecretKey.empty()) return core::Failf("a secret key (--secret-key) is required");
  if (!manifest::ValidChannel(channel)) return core::Failf("channel {:?} is not a channel name", channel);
  const std::string dest = path::Join(o.Out, "manifests", channel + ".json");
  auto text = readFile(dest);
  if (!text) return core::Fail(text.error());
  manifest::Parsed parsed = manifest::Parse(*text);
  if (parsed.err) return core::Fail(core::Wrapf(parsed.err, "the manifest does not validate: {}", parsed.err));
  const std::string sigPath = dest + ".minisig";
  const std::string sigTmp = path::Join(path::Dir(dest), "." + channel + ".json.minisig.incoming");
  auto p = sign(dest, sigPath, sigTmp, channel, o);
  if (!p) return p;
  if (Error e = rename(sigTmp, sigPath)) return core::Fail(e);
  p->Manifest = dest;
  return p;
}

Error FinishServed(platform::Fd& fd, const std::string& tmp, const std::string& dest) {
  Error err;
  if (::fchmod(fd.get(), 0644) != 0) err = core::PathError("chmod", tmp, errno);
  if (!err && platform::FlushFile(fd.get()) != 0) err = core::PathError("sync", tmp, errno);
  if (!err) err = fd.Close(tmp);
  if (!err && ::rename(tmp.c_str(), dest.c_str()) != 0) err = core::PathError("rename", tmp, errno);
  if (err) {
    fd.reset();
    ::unlink(tmp.c_str());
    return err;
  }
  return platform::SyncDir(core::path::Dir(dest));
}

bool SafeVersion(std::string_view v) {
  if (v.empty() || v.size() > 64 || v[0] == '.') return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace velko::tools
