// Error values: a message, an optional wrapped cause, an optional operating
// system error code, and an identity that survives any amount of wrapping.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace velko::core {

class Error {
 public:
  // The empty error: success.
  Error() = default;
  // A new error with its own identity.
  explicit Error(std::string message);
  Error(std::string message, Error cause);
  Error(std::string message, std::error_code code);

  bool ok() const { return rep_ == nullptr; }
  // True when this is a failure, as in Go's `if err != nil`.
  explicit operator bool() const { return rep_ != nullptr; }

  // The whole text, causes included ("" for success).
  const std::string& message() const;
  // The wrapped cause, or the empty error.
  Error cause() const;
  // The operating-system code carried by this error itself (not its causes).
  std::error_code code() const;

  // Same identity: the same error value or a copy of it.
  bool same(const Error& other) const { return rep_ == other.rep_; }

 private:
  struct Rep;
  std::shared_ptr<const Rep> rep_;
};

// A sentinel is a named error constant; callers test for it with Is.
// Two sentinels with equal texts are still different errors.
using Sentinel = Error;

// Is walks err and its causes looking for target's identity.
bool Is(const Error& err, const Error& target);

// The first operating-system code found along err's cause chain.
std::error_code CodeOf(const Error& err);

// True when err, or any cause, is "no such file or directory".
bool IsNotExist(const Error& err);

// An operating-system error in Go's form: "<op> <path>: <strerror>".
Error PathError(std::string_view op, std::string_view path, int errnum);
// An operating-system error without a path: "<op>: <strerror>".
Error SyscallError(std::string_view op, int errnum);
// An operating-system error from a std::error_code.
Error FromErrorCode(std::string_view op, std::string_view path, std::error_code code);

// A new error from a format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// A new error whose message is the format's result and whose cause is
// `cause` (Go's %w). The format names the cause's text itself where it
// belongs: Wrapf(err, "could not remove {}: {}", path, err).
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...), cause);
}

// The common "<prefix>: <cause>" wrapping.
Error Wrap(const Error& cause, std::string_view prefix);

}  // namespace velko::core

template <>
struct fmt::formatter<velko::core::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const velko::core::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
