// Signing: serials, expiry, and the minisign tool, which asks for a
// protected key's password on the terminal itself.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/context.h"
#include "core/format.h"
#include "core/text.h"
#include "manifest/signature.h"
#include "platform/fd.h"
#include "platform/runner.h"
#include "publish/internal.h"

namespace velko::tools {

namespace detail {

namespace {

std::string formatUTC(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  if (::gmtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  if (::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) return "";
  return buf;
}

// The terminal minisign can ask on: the controlling terminal, else standard
// input when that is one.
platform::Fd terminal() {
  platform::Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty) return tty;
  if (::isatty(STDIN_FILENO) == 1) return platform::Fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
  return platform::Fd();
}

}  // namespace

core::Result<std::string> ReadFile(const std::string& p) {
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

LiveSignature ReadLiveSignature(const std::string& sigPath) {
  LiveSignature live;
  auto text = ReadFile(sigPath);
  if (!text) {
    // Anything there that cannot be read still counts as a signature: the
    // channel is signed.
    live.exists = !core::IsNotExist(text.error());
    return live;
  }
  live.exists = true;
  auto file = manifest::ParseSignatureFile(*text);
  if (!file) return live;
  for (const std::string& token : core::Fields(file->TrustedComment)) {
    if (!token.starts_with("serial=")) continue;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(token.data() + 7, token.data() + token.size(), n);
    if (ec == std::errc() && p == token.data() + token.size() && n >= 0) live.serial = n;
  }
  return live;
}

core::Result<Stamp> NextStamp(const std::string& channel, const LiveSignature& live, const PublishOptions& o,
                              int64_t now) {
  if (core::Error e = ValidForError(o.ValidFor)) return core::Fail(e);
  Stamp s;
  if (live.exists && !live.serial) {
    if (!o.Serial) {
      return core::Failf(
          "the live signature of channel {} names no serial this tool can read; give --serial above "
          "the one clients last accepted",
          channel);
    }
  }
  const int64_t last = live.serial.value_or(0);
  if (o.Serial) {
    if (*o.Serial < 1) return core::Failf("the serial must be at least 1");
    if (live.serial && *o.Serial <= last) {
      return core::Failf(
          "serial {} is not above the live serial {} of channel {}; clients that accepted {} would "
          "refuse it as a rollback",
          *o.Serial, last, channel, last);
    }
    s.serial = *o.Serial;
  } else {
    if (last == INT64_MAX) return core::Failf("the serial of channel {} cannot go higher", channel);
    // The signing time outranks whatever another machine or a fresh
    // directory signed before, as long as serials come from this rule.
    s.serial = std::max(last + 1, now);
  }
  const int64_t expires = now + o.ValidFor.count();
  s.expires = formatUTC(expires);
  // What the installer will read back; a time it cannot read would make
  // every client refuse the channel.
  auto back = manifest::ParseUTC(s.expires);
  if (!back || back->Seconds != expires) {
    return core::Failf("the expiry {} is not a time the installer reads", core::Quote(s.expires));
  }
  return s;
}

bool KeyIsProtected(const std::string& text) {
  // "untrusted comment: ...", then the base64 of: the signature algorithm
  // ("Ed"), the key derivation ("Sc" for a password, two zero bytes for
  // none), the checksum algorithm and the key material.
  const size_t nl = text.find('\n');
  if (nl == std::string::npos) return false;
  std::string_view line = std::string_view(text).substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  auto bytes = manifest::DecodeBase64(line);
  return bytes && bytes->size() >= 4 && (*bytes)[2] == 'S' && (*bytes)[3] == 'c';
}

core::Error Sign(const std::string& file, const std::string& sig, const std::string& channel, const Stamp& stamp,
                 const PublishOptions& o) {
  auto key = ReadFile(o.SecretKey);
  if (!key) return core::Wrapf(key.error(), "the secret key: {}", key.error());
  const std::string comment = fmt::format("channel={} serial={} expires={}", channel, stamp.serial, stamp.expires);
  const std::vector<std::string> args{"-S", "-s", o.SecretKey, "-m", file, "-x", sig, "-t", comment};
  if (KeyIsProtected(*key)) {
    platform::Fd tty = terminal();
    if (!tty) {
      return core::Errorf(
          "the secret key {} is protected by a password and there is no terminal to type it on; minisign asks for "
          "it itself. A CI job signs with a key made without a password (minisign -G -W), kept as a secret of the "
          "CI system and handed to --secret-key as a file",
          o.SecretKey);
    }
    // minisign asks on the terminal and reads the password without echo
    // itself: the password never passes through this program, and Ctrl+C
    // ends minisign, after which this program reports it and cleans up.
    platform::RunOptions onTerminal;
    onTerminal.Mode = platform::RunOptions::Streams::Terminal;
    onTerminal.Terminal = tty.get();
    platform::RunResult ran = platform::ExecRunner().RunWith(core::Background(), o.Minisign, args, onTerminal);
    if (ran.Err) return core::Wrapf(ran.Err, "minisign: {} (its messages are on the terminal)", ran.Err);
  } else {
    platform::ExecRunner runner;
    platform::RunResult ran = runner.Run(core::Background(), o.Minisign, args);
    if (ran.Err) return core::Wrapf(ran.Err, "minisign: {}: {}", ran.Err, core::TrimSpace(ran.Output));
  }
  // What clients will take apart: a signature file whose trusted comment is
  // the one asked for.
  auto written = ReadFile(sig);
  if (!written) return written.error();
  auto parsed = manifest::ParseSignatureFile(*written);
  if (!parsed) return core::Wrapf(parsed.error(), "minisign wrote a signature clients cannot read: {}", parsed.error());
  if (parsed->TrustedComment != comment) {
    return core::Errorf("minisign wrote the trusted comment {}, not {}", core::Quote(parsed->TrustedComment),
                        core::Quote(comment));
  }
  return {};
}

}  // namespace detail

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
  // Far beyond any allowed validity, and far from overflowing.
  if (n > INT64_MAX / unit / 4) n = INT64_MAX / unit / 4;
  return std::chrono::seconds(n * unit);
}

core::Error ValidForError(std::chrono::seconds d) {
  if (d < kMinValidFor || d > kMaxValidFor) {
    return core::Errorf("a signature must be valid for at least 1m and at most 366d (a year)");
  }
  return {};
}

}  // namespace velko::tools
