#include "manifest/signature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>

#include "build_settings.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/fd.h"
#include "platform/lock.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/tree.h"

namespace velko::manifest {

const core::Sentinel ErrMismatch("the signature does not verify for this manifest");

namespace {

namespace path = core::path;

constexpr std::string_view kPrefix = "manifest signature: ";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// A store larger than this is damage.
constexpr int64_t kMaxStoreBytes = 1 << 20;
constexpr int64_t kDay = 86400;
// The longest validity a client believes: a signature valid for longer
// would let a frozen feed go unnoticed for as long.
constexpr int64_t kMaxValidity = 366 * kDay;
// How far a serial (a signing time) may lead this machine's clock.
constexpr int64_t kMaxSerialLead = kDay;

core::Error refuse(std::string_view why) { return core::Error(std::string(kPrefix) + std::string(why)); }

// A serial is the time it was signed at: one far ahead of this clock means
// a wrong clock here, or a serial that, once stored, would keep every later
// release out. The difference is taken unsigned: the serial is known to be
// the later, and the signed difference of far-apart times would overflow.
core::Error serialAhead(int64_t serial, Instant now) {
  if (serial <= now.Seconds) return {};
  const uint64_t lead = static_cast<uint64_t>(serial) - static_cast<uint64_t>(now.Seconds);
  if (lead <= static_cast<uint64_t>(kMaxSerialLead)) return {};
  return refuse(
      fmt::format("the signature's serial is {} days in the future: is this Mac's clock right?", lead / kDay));
}

}  // namespace

// Strict base64 with padding: the only form minisign writes.
std::optional<std::string> DecodeBase64(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.empty() || s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

namespace {

template <size_t N>
void copyInto(std::array<uint8_t, N>& dst, std::string_view src) {
  for (size_t i = 0; i < N; ++i) dst[i] = static_cast<uint8_t>(src[i]);
}

// Ed25519 verification of sig over msg with the 32-byte key.
bool ed25519(const std::array<uint8_t, 32>& key, const uint8_t* msg, size_t len, const std::array<uint8_t, 64>& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(md.get(), sig.data(), sig.size(), msg, len) == 1;
}

std::optional<std::array<uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<uint8_t, 64> out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_blake2b512(), nullptr) != 1 || n != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::optional<int64_t> digits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// A decimal serial from 0 to 2^63-1, digits only.
std::optional<int64_t> parseSerial(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}


}  // namespace

std::string FormatUTC(Instant t) {
  const time_t secs = static_cast<time_t>(t.Seconds);
  struct tm tm {};
  if (::gmtime_r(&secs, &tm) == nullptr) return std::to_string(t.Seconds);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string KeyIDText(const KeyID& id) {
  std::string out;
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

// The build's keys. Weak, so that a test program can be linked with keys of
// its own in place of the build setting.
[[gnu::weak]] std::string_view BuiltInReleaseKeys() { return build::kReleaseKeys; }

core::Result<std::vector<ReleaseKey>> ParseReleaseKeys(std::string_view text) {
  std::vector<ReleaseKey> keys;
  if (core::TrimASCIISpace(text).empty()) return keys;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string_view line =
        core::TrimASCIISpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto raw = DecodeBase64(line);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed") {
      return core::Failf("manifest: release key {} is not a minisign public key", core::Quote(line));
    }
    ReleaseKey k;
    copyInto(k.ID, std::string_view(*raw).substr(2, 8));
    copyInto(k.PublicKey, std::string_view(*raw).substr(10, 32));
    keys.push_back(k);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return keys;
}

core::Result<SignatureFile> ParseSignatureFile(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4) return core::Failf("malformed: {} lines, not 4", lines.size());
  if (!lines[0].starts_with(kUntrusted)) return core::Failf("malformed: the first line is not an untrusted comment");
  auto sig = DecodeBase64(lines[1]);
  if (!sig || sig->size() != 74) return core::Failf("malformed: the signature line is not a minisign signature");
  SignatureFile f;
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  // The legacy form signs the bytes themselves: a hashed signature's 64-byte
  // digest, served as the manifest with a legacy file beside it, would pass.
  if (alg == "Ed") return core::Failf("malformed: legacy \"Ed\" signatures are not accepted; sign with minisign's default");
  if (alg != "ED") return core::Failf("malformed: unknown signature algorithm {}", core::Quote(alg));
  copyInto(f.Key, std::string_view(*sig).substr(2, 8));
  copyInto(f.Signature, std::string_view(*sig).substr(10, 64));
  if (!lines[2].starts_with(kTrusted)) return core::Failf("malformed: the third line is not a trusted comment");
  f.TrustedComment = std::string(lines[2].substr(kTrusted.size()));
  auto global = DecodeBase64(lines[3]);
  if (!global || global->size() != 64) return core::Failf("malformed: the global signature line is not a signature");
  copyInto(f.GlobalSignature, *global);
  return f;
}

Instant Now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec)};
}

std::optional<Instant> ParseUTC(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' ||
      s[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(s.substr(0, 4)), mo = digits(s.substr(5, 2)), d = digits(s.substr(8, 2));
  auto h = digits(s.substr(11, 2)), mi = digits(s.substr(14, 2)), sec = digits(s.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !sec) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*mo < 1 || *mo > 12 || *d < 1) return std::nullopt;
  if (*d > kDays[*mo - 1] + (*mo == 2 && leap(*y) ? 1 : 0)) return std::nullopt;
  // A leap second (60) is allowed and counts as the next second's start.
  if (*h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  std::string_view rest = s.substr(19);
  int32_t nanos = 0;
  if (rest.front() == '.') {
    size_t n = 1;
    int32_t scale = 100000000;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
      nanos += static_cast<int32_t>(rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    if (n == 1) return std::nullopt;
    rest.remove_prefix(n);
  }
  if (rest != "Z" && rest != "z") return std::nullopt;
  const int64_t secs = daysFromCivil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *sec;
  return Instant{secs, nanos};
}

// ---- serial store ----

std::string SerialStore::PathFor(const std::string& root) { return platform::Paths{root}.Serials(); }

std::string SerialStore::LockPathFor(const std::string& p) { return platform::Paths::SerialsLock(p); }

core::Result<SerialStore> SerialStore::Read(const std::string& p) {
  auto text = platform::ReadSmallFile(p, kMaxStoreBytes);
  if (text) return Decode(*text);
  const core::Error& err = text.error();
  if (core::IsNotExist(err)) return SerialStore{};
  // An oversized store is damage like any other: a fresh one replaces it.
  if (core::Is(err, platform::ErrTooLarge)) return SerialStore{};
  // Something else stands there (a directory, a fifo, a link): it goes, so
  // that the next run finds a store again, but this check knows nothing of
  // what was accepted before and must not pass.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (auto cleared = platform::ClearNonRegular(p)) {
      return core::Failf("manifest: serial store {} is not a file and cannot be removed: {}", p, cleared);
    }
    return core::Failf("manifest: serial store {} was not a file; it has been removed: check again", p);
  }
  return core::Fail(core::Wrapf(err, "manifest: serial store {}: {}", p, err));
}

SerialStore SerialStore::Load(const std::string& p) {
  auto store = Read(p);
  return store ? std::move(*store) : SerialStore{};
}

SerialStore SerialStore::Decode(std::string_view text) {
  SerialStore store;
  auto doc = core::json::ParseFirst(text);
  if (!doc || !doc->is_object()) return store;
  core::json::Decoding d(/*strict=*/false);
  core::json::ObjectReader root(d, *doc, "");
  int64_t version = 0;
  root.Int("version", version);
  if (d.failed() || version != 1) return store;
  const core::json::Json* serials = root.Raw("serials");
  if (serials == nullptr || !serials->is_object()) return store;
  // A damaged entry costs only itself: each key and each serial is read on
  // its own.
  for (const auto& [key, channels] : serials->items()) {
    if (!channels.is_object()) continue;
    for (const auto& [channel, _] : channels.items()) {
      core::json::Decoding entry(/*strict=*/false);
      core::json::ObjectReader r(entry, channels, key);
      std::optional<int64_t> serial;
      r.OptInt(channel, serial);
      if (!entry.failed() && serial && *serial >= 0) store.serials_[{key, channel}] = *serial;
    }
  }
  return store;
}

std::optional<int64_t> SerialStore::Highest(const std::string& channel) const {
  std::optional<int64_t> highest;
  for (const auto& [at, serial] : serials_) {
    if (at.second == channel && (!highest || serial > *highest)) highest = serial;
  }
  return highest;
}

core::Error SerialStore::Raise(const std::string& p, const Signed& s, std::chrono::milliseconds lockWait) {
  if (auto err = serialAhead(s.Serial, Now())) return err;
  const std::string dir = path::Dir(p);
  if (auto err = platform::EnsurePrivateDir(dir)) return core::Wrapf(err, "manifest: serial store: {}", err);
  // Held until the new store is renamed into place: a run that loaded
  // before our rename and wrote after it would put the lower serial back.
  // The lock file stays: removing it would let a run that opened it before
  // the removal lock a file nobody else sees.
  // Debris at the lock's path would fail every raise, and a link there would
  // have the lock file made where it points.
  if (auto err = platform::ClearNonRegular(LockPathFor(p))) {
    return core::Wrapf(err, "manifest: serial store {}: {}", p, err);
  }
  platform::LockWait wait;
  wait.Limit = lockWait;
  auto lock = platform::FileLock::Acquire(core::Background(), LockPathFor(p), wait);
  if (!lock) return core::Wrap(lock.error(), "manifest: serial store");

  // Under the lock, debris at the store itself gives way to the new store;
  // a store that cannot be read is not overwritten.
  if (auto err = platform::ClearNonRegular(p)) return core::Wrapf(err, "manifest: serial store {}: {}", p, err);
  auto loaded = Read(p);
  if (!loaded) return loaded.error();
  SerialStore store = std::move(*loaded);
  int64_t& serial = store.serials_[{KeyIDText(s.Key), s.Channel}];
  serial = std::max(serial, s.Serial);

  core::json::Writer w(true);
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("serials").BeginObject();
  // The map is ordered by key id, so each key's channels come together.
  const std::string* open = nullptr;
  for (const auto& [at, v] : store.serials_) {
    if (open == nullptr || at.first != *open) {
      if (open != nullptr) w.EndObject();
      w.Key(at.first).BeginObject();
      open = &at.first;
    }
    w.Key(at.second).Int(v);
  }
  if (open != nullptr) w.EndObject();
  w.EndObject();
  w.EndObject();
  const std::string text = w.Take() + "\n";

  if (auto err = platform::WriteFileAtomic(p, text, 0600)) {
    return core::Wrapf(err, "manifest: serial store {}: {}", p, err);
  }
  return {};
}

// ---- verification ----

core::Result<Signed> Verify(const std::vector<ReleaseKey>& keys, std::string_view manifest, std::string_view sigText,
                            std::string_view channel, Instant now, const SerialStore& store) {
  auto file = ParseSignatureFile(sigText);
  if (!file) return core::Fail(refuse(file.error().message()));

  const ReleaseKey* key = nullptr;
  for (const auto& k : keys) {
    if (k.ID == file->Key) key = &k;
  }
  if (key == nullptr) {
    return core::Fail(refuse(fmt::format("signed by key {}, which this build does not hold", KeyIDText(file->Key))));
  }

  auto digest = blake2b512(manifest);
  if (!digest || !ed25519(key->PublicKey, digest->data(), digest->size(), file->Signature)) {
    return core::Fail(core::Wrapf(ErrMismatch, "{}{}", kPrefix, ErrMismatch));
  }
  std::string global(file->Signature.begin(), file->Signature.end());
  global += file->TrustedComment;
  if (!ed25519(key->PublicKey, reinterpret_cast<const uint8_t*>(global.data()), global.size(),
               file->GlobalSignature)) {
    return core::Fail(refuse("the trusted comment's signature does not verify"));
  }

  // Only now is the trusted comment the maker's word.
  std::optional<std::string> gotChannel, gotSerial, gotExpires;
  for (const std::string& token : core::Fields(file->TrustedComment)) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) continue;
    const std::string name = token.substr(0, eq);
    std::optional<std::string>* slot = name == "channel" ? &gotChannel
                                       : name == "serial" ? &gotSerial
                                       : name == "expires" ? &gotExpires
                                                           : nullptr;
    if (slot == nullptr) continue;
    if (*slot) return core::Fail(refuse(fmt::format("malformed: the trusted comment names {} twice", name)));
    *slot = token.substr(eq + 1);
  }
  for (const auto& [name, got] : {std::pair{"channel", &gotChannel}, {"serial", &gotSerial}, {"expires", &gotExpires}}) {
    if (!*got) return core::Fail(refuse(fmt::format("malformed: the trusted comment has no {}", name)));
  }
  Signed s;
  s.Key = key->ID;
  s.Channel = *gotChannel;
  auto serial = parseSerial(*gotSerial);
  if (!serial) return core::Fail(refuse(fmt::format("malformed: serial {} is not a number", core::Quote(*gotSerial))));
  s.Serial = *serial;
  auto expires = ParseUTC(*gotExpires);
  if (!expires) {
    return core::Fail(refuse(fmt::format("malformed: expires {} is not a UTC time", core::Quote(*gotExpires))));
  }
  s.Expires = *expires;

  if (s.Channel != channel) {
    return core::Fail(refuse(fmt::format("signed for channel {}, not {}", core::Quote(s.Channel), core::Quote(channel))));
  }
  if (now > s.Expires) {
    return core::Fail(refuse(fmt::format(
        "the release's signature expired at {}; check this Mac's clock, or try again later", FormatUTC(s.Expires))));
  }
  // Taken unsigned like a serial's lead, for the same reason.
  if (s.Expires.Seconds > now.Seconds && static_cast<uint64_t>(s.Expires.Seconds) - static_cast<uint64_t>(now.Seconds) >
                                              static_cast<uint64_t>(kMaxValidity)) {
    return core::Fail(refuse(fmt::format("the release's signature is valid until {}, more than a year ahead: refused",
                                         FormatUTC(s.Expires))));
  }
  if (auto err = serialAhead(s.Serial, now)) return core::Fail(err);
  if (auto highest = store.Highest(s.Channel); highest && s.Serial < *highest) {
    return core::Fail(refuse(fmt::format("serial {} is older than serial {} already accepted (rollback refused)",
                                         s.Serial, *highest)));
  }
  return s;
}

}  // namespace velko::manifest
