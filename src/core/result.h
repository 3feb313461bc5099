// Results: a value or an error. Where an operation hands back a value and an
// error together (a decoded file with its validation error), it returns a
// plain struct holding both instead.
#pragma once

#include <tl/expected.hpp>

#include "core/error.h"

namespace velko::core {

template <typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error err) { return tl::unexpected<Error>(std::move(err)); }

template <typename... Args>
tl::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Errorf(f, std::forward<Args>(args)...));
}

}  // namespace velko::core
