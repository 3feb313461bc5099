#include "core/error.h"

#include <cstring>

namespace velko::core {

struct Error::Rep {
  std::string message;
  // Mutable only so the destructor can unlink the chain.
  mutable Error cause;
  std::error_code code;

  // Releasing a long cause chain one destructor inside the next would use
  // stack in proportion to its depth; unlink it link by link instead.
  ~Rep() {
    std::shared_ptr<const Rep> next = std::move(cause.rep_);
    while (next && next.use_count() == 1) {
      std::shared_ptr<const Rep> after = std::move(next->cause.rep_);
      next = std::move(after);
    }
  }
};

Error::Error(std::string message) : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}, {}})) {}

Error::Error(std::string message, Error cause)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), std::move(cause), {}})) {}

Error::Error(std::string message, std::error_code code)
    : rep_(std::make_shared<const Rep>(Rep{std::move(message), {}, code})) {}

const std::string& Error::message() const {
  static const std::string empty;
  return rep_ ? rep_->message : empty;
}

Error Error::cause() const { return rep_ ? rep_->cause : Error(); }

std::error_code Error::code() const { return rep_ ? rep_->code : std::error_code(); }

bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  // Walk iteratively: a deep chain must not exhaust the stack.
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

std::error_code CodeOf(const Error& err) {
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.code()) return e.code();
  }
  return {};
}

bool IsNotExist(const Error& err) {
  return CodeOf(err) == std::errc::no_such_file_or_directory;
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  return FromErrorCode(op, path, std::error_code(errnum, std::generic_category()));
}

namespace {
// strerror texts start upper-case; the system's are lower-case
// ("no such file or directory"). Acronyms stay as they are.
std::string systemText(std::error_code code) {
  std::string text = code.message();
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}
}  // namespace

Error SyscallError(std::string_view op, int errnum) {
  std::error_code code(errnum, std::generic_category());
  return Error(fmt::format("{}: {}", op, systemText(code)), code);
}

Error FromErrorCode(std::string_view op, std::string_view path, std::error_code code) {
  return Error(fmt::format("{} {}: {}", op, path, systemText(code)), code);
}

Error Wrap(const Error& cause, std::string_view prefix) {
  return Error(fmt::format("{}: {}", prefix, cause.message()), cause);
}

}  // namespace velko::core
