#include "platform/origin.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cstddef>

namespace velko::platform {

namespace {

// Attribute values are small (Linux caps them at 64 KiB); anything claiming
// more is not a list of links.
constexpr size_t kMaxAttributeBytes = 1 << 20;

#if defined(__APPLE__)
// One binary property list holding every recorded link.
constexpr const char* kOriginAttributes[] = {"com.apple.metadata:kMDItemWhereFroms"};
#else
constexpr const char* kOriginAttributes[] = {"user.xdg.origin.url", "user.xdg.referrer.url"};
#endif

// getxattr with the system's own arguments; macOS takes a position and
// options besides (0 and 0: from the start, following links).
ssize_t getAttribute(const std::string& path, const char* name, void* buf, size_t size) {
#if defined(__APPLE__)
  return ::getxattr(path.c_str(), name, buf, size, 0, 0);
#else
  return ::getxattr(path.c_str(), name, buf, size);
#endif
}

std::optional<std::string> readAttribute(const std::string& path, const char* name) {
  const ssize_t size = getAttribute(path, name, nullptr, 0);
  if (size <= 0 || static_cast<size_t>(size) > kMaxAttributeBytes) return std::nullopt;
  std::string buf(static_cast<size_t>(size), '\0');
  const ssize_t got = getAttribute(path, name, buf.data(), buf.size());
  if (got < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(got));
  return buf;
}

}  // namespace

std::optional<std::string> ReadOrigin(const std::string& path) {
  std::string all;
  for (const char* name : kOriginAttributes) {
    std::optional<std::string> value = readAttribute(path, name);
    if (!value) continue;
    if (!all.empty()) all.push_back('\n');
    all += *value;
  }
  if (all.empty()) return std::nullopt;
  return all;
}

}  // namespace velko::platform
