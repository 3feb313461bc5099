#include "signin/install_token.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "core/format.h"
#include "core/json_reader.h"
#include "core/paths.h"
#include "core/text.h"
#include "core/url.h"
#include "platform/fd.h"
#include "platform/origin.h"
#include "platform/runner.h"
#include "platform/self.h"

extern char** environ;

namespace velko::signin {

const core::Sentinel ErrNoInstallToken("signin: no install token in the download attribute");

namespace {

using Clock = std::chrono::steady_clock;

// The disk-image listing is a few kilobytes per attached image.
constexpr size_t kMaxToolOutputBytes = 16 << 20;
constexpr auto kToolLimit = std::chrono::seconds(5);

// write() that reports a closed reader as EPIPE instead of letting SIGPIPE
// end the program.
ssize_t writeNoSigpipe(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = write(fd, p, n);
  int saved = errno;
  if (w < 0 && saved == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

// Runs a tool found through the search path in a process group of its own,
// feeds it input, and returns its standard output when it exits with status
// 0 before the deadline. Its standard error is discarded. At the deadline
// the whole group is killed.
std::optional<std::string> runListingTool(const std::vector<std::string>& args, std::string_view input,
                                          Clock::time_point deadline) {
  int inPipe[2], outPipe[2];
  if (platform::OpenPipe(inPipe, O_CLOEXEC) != 0) return std::nullopt;
  platform::Fd inRead(inPipe[0]), inWrite(inPipe[1]);
  if (platform::OpenPipe(outPipe, O_CLOEXEC) != 0) return std::nullopt;
  platform::Fd outRead(outPipe[0]), outWrite(outPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inRead.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  inRead.reset();
  outWrite.reset();
  if (rc != 0) return std::nullopt;

  auto killGroup = [&] {
    kill(-pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  };
  // The child's exit is watched through a descriptor, so one poll waits for
  // output, room for input, the exit and the deadline together.
  platform::Fd exitFd = platform::WatchExit(pid);
  if (!exitFd) {
    killGroup();
    return std::nullopt;
  }
  fcntl(inWrite.get(), F_SETFL, fcntl(inWrite.get(), F_GETFL) | O_NONBLOCK);
  fcntl(outRead.get(), F_SETFL, fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);
  if (input.empty()) inWrite.reset();

  std::string output;
  bool exited = false;
  int status = 0;
  size_t written = 0;
  while (outRead.get() >= 0 || !exited) {
    auto now = Clock::now();
    if (now >= deadline) {
      killGroup();
      return std::nullopt;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    pollfd fds[3];
    nfds_t n = 0;
    int outIdx = -1, inIdx = -1, exitIdx = -1;
    if (outRead.get() >= 0) {
      outIdx = static_cast<int>(n);
      fds[n++] = {outRead.get(), POLLIN, 0};
    }
    if (inWrite.get() >= 0) {
      inIdx = static_cast<int>(n);
      fds[n++] = {inWrite.get(), POLLOUT, 0};
    }
    if (!exited) {
      exitIdx = static_cast<int>(n);
      fds[n++] = {exitFd.get(), POLLIN, 0};
    }
    int ready = poll(fds, n, static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      killGroup();
      return std::nullopt;
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      char buf[8192];
      ssize_t got = read(outRead.get(), buf, sizeof buf);
      if (got > 0) {
        if (output.size() + static_cast<size_t>(got) > kMaxToolOutputBytes) {
          killGroup();
          return std::nullopt;
        }
        output.append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        outRead.reset();
      }
    }
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      ssize_t w = writeNoSigpipe(inWrite.get(), input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A tool that stops reading early has had all it wanted.
      if (written == input.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) inWrite.reset();
    }
    if (exitIdx >= 0 && fds[exitIdx].revents != 0) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        exited = true;
        // Nothing more will be read from a child that has gone, except
        // from descendants still holding the pipe; those wait for the
        // deadline.
        inWrite.reset();
      } else if (w < 0 && errno != EINTR) {
        killGroup();
        return std::nullopt;
      }
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

// UTF-16 big-endian code units to UTF-8; a surrogate without its partner
// becomes U+FFFD.
std::string decodeUTF16BE(std::string_view bytes) {
  std::string out;
  size_t n = bytes.size() / 2;
  auto unit = [&](size_t k) -> uint32_t {
    return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k])) << 8) |
           static_cast<unsigned char>(bytes[2 * k + 1]);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = unit(k);
    if (u >= 0xD800 && u < 0xDC00 && k + 1 < n && unit(k + 1) >= 0xDC00 && unit(k + 1) < 0xE000) {
      core::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (unit(k + 1) - 0xDC00));
      ++k;
    } else if (u >= 0xD800 && u < 0xE000) {
      core::AppendRune(out, 0xFFFD);
    } else {
      core::AppendRune(out, u);
    }
  }
  return out;
}

}  // namespace

core::Result<std::string> SelfPath() { return platform::ExecutablePath(); }

core::Result<std::string> ReadWhereFroms(const std::string& path) {
  std::optional<std::string> origin = platform::ReadOrigin(path);
  if (!origin) return core::Fail(ErrNoInstallToken);
  return *std::move(origin);
}

core::Result<std::string> ReadDownloadWhereFroms(const std::string& path) {
  return readDownloadWhereFroms(path, kToolLimit);
}

core::Result<std::string> readDownloadWhereFroms(const std::string& path, std::chrono::milliseconds toolLimit) {
  if (auto direct = ReadWhereFroms(path)) return direct;
  std::string clean = core::path::Clean(path);
  if (!clean.starts_with("/Volumes/")) return core::Fail(ErrNoInstallToken);
  // One limit for both tools together.
  auto deadline = Clock::now() + toolLimit;
  auto plist = runListingTool({"hdiutil", "info", "-plist"}, "", deadline);
  if (!plist) return core::Fail(ErrNoInstallToken);
  auto listing = runListingTool({"plutil", "-convert", "json", "-o", "-", "-"}, *plist, deadline);
  if (!listing) return core::Fail(ErrNoInstallToken);
  std::string image = mountedImagePath(clean, *listing);
  if (image.empty()) return core::Fail(ErrNoInstallToken);
  return ReadWhereFroms(image);
}

std::string mountedImagePath(std::string_view path, std::string_view listingJSON) {
  auto doc = core::json::ParseFirst(listingJSON);
  if (!doc) return "";
  struct Image {
    std::string imagePath;
    std::vector<std::string> mountPoints;
  };
  std::vector<Image> images;
  core::json::Decoding d(/*strict=*/false);
  {
    core::json::ObjectReader top(d, *doc, "");
    top.ObjectList("images", [&](size_t, core::json::ObjectReader& img) {
      Image image;
      img.String("image-path", image.imagePath);
      img.ObjectList("system-entities", [&](size_t, core::json::ObjectReader& entity) {
        std::string mount;
        entity.String("mount-point", mount);
        image.mountPoints.push_back(std::move(mount));
      });
      images.push_back(std::move(image));
    });
  }
  if (d.failed()) return "";

  std::string clean = core::path::Clean(path);
  const Image* best = nullptr;
  size_t bestLen = 0;
  for (const Image& image : images) {
    for (const std::string& mount : image.mountPoints) {
      if (mount.empty()) continue;
      std::string m = core::path::Clean(mount);
      // The mount point must be a whole leading part of the path:
      // "/Volumes/Setup" does not hold "/Volumes/Setup 1/...".
      if (!clean.starts_with(m + "/")) continue;
      if (best == nullptr || m.size() > bestLen) {
        best = &image;
        bestLen = m.size();
      }
    }
  }
  return best ? best->imagePath : "";
}

std::vector<std::string> whereFromsStrings(std::string_view bytes) {
  if (bytes.size() >= 8 && bytes.starts_with("bplist00")) {
    if (auto list = plistStrings(bytes)) return *list;
  }
  return core::Fields(bytes);
}

uint64_t readBigEndian(std::string_view bytes) {
  uint64_t v = 0;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[i]);
  return v;
}

SizeInt readSizeInt(std::string_view bytes, size_t pos) {
  if (pos >= bytes.size() || (static_cast<unsigned char>(bytes[pos]) >> 4) != 1) return {0, pos, false};
  size_t width = size_t{1} << (static_cast<unsigned char>(bytes[pos]) & 0x0F);
  size_t start = pos + 1;
  if (width > 8 || width > bytes.size() - start) return {0, start, false};
  uint64_t u = readBigEndian(bytes.substr(start, width));
  // Eight-byte integers are signed; narrower ones always fit.
  return {static_cast<int64_t>(u), start + width, true};
}

core::Result<std::vector<std::string>> plistStrings(std::string_view bytes) {
  const size_t L = bytes.size();
  if (L < 40) return core::Failf("signin: property list is too short");
  std::string_view trailer = bytes.substr(L - 32);
  size_t entrySize = static_cast<unsigned char>(trailer[6]);
  uint64_t count = readBigEndian(trailer.substr(8, 8));
  uint64_t tablePos = readBigEndian(trailer.substr(24, 8));
  if (entrySize == 0 || entrySize > 8 || static_cast<int64_t>(count) < 0) {
    return core::Failf("signin: property list trailer is not usable");
  }
  // count * entrySize + tablePos <= L, checked without overflow.
  if (static_cast<int64_t>(tablePos) < 8 || tablePos > L || count > (L - tablePos) / entrySize) {
    return core::Failf("signin: property list offset table is out of range");
  }

  std::vector<std::string> out;
  // The string objects of a well-formed list occupy separate bytes, so
  // together they never take more than the file. Table entries that point at
  // the same or overlapping strings again and again could otherwise make the
  // result grow with the square of the file's size.
  uint64_t taken = 0;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t pos = readBigEndian(bytes.substr(tablePos + i * entrySize, entrySize));
    if (static_cast<int64_t>(pos) < 0 || pos >= L) continue;
    unsigned char marker = static_cast<unsigned char>(bytes[pos]);
    unsigned type = marker >> 4;
    if (type != 5 && type != 6) continue;
    int64_t length = marker & 0x0F;
    size_t start = pos + 1;
    if (length == 15) {
      SizeInt size = readSizeInt(bytes, start);
      if (!size.ok) continue;
      length = size.value;
      start = size.next;
    }
    if (length < 0) continue;
    uint64_t byteCount = static_cast<uint64_t>(length);
    if (type == 6) {
      if (byteCount > std::numeric_limits<uint64_t>::max() / 2) continue;
      byteCount *= 2;
    }
    if (start > L || byteCount > L - start) continue;
    if (byteCount > L - taken) continue;
    taken += byteCount;
    std::string_view data = bytes.substr(start, byteCount);
    out.push_back(type == 5 ? std::string(data) : decodeUTF16BE(data));
  }
  return out;
}

core::Result<std::string> InstallTokenFromWhereFroms(std::string_view bytes) {
  for (const std::string& text : whereFromsStrings(bytes)) {
    // Any recorded link may carry the token; its host does not matter, as
    // the token only ever goes to the configured account server.
    auto link = core::url::Parse(core::TrimSpace(text));
    if (!link) continue;
    std::string token = link->Query().Get("t");
    if (!token.empty()) return token;
  }
  return core::Fail(ErrNoInstallToken);
}

}  // namespace velko::signin
