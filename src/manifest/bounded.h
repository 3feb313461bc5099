// The deadline of one fetch of the manifest client.
#pragma once

#include <chrono>

#include "core/context.h"
#include "core/error.h"

namespace velko::manifest {

// A context that ends at the parent's end or limit from now, whichever is
// first (no limit when limit is zero or less). Cancelled when it goes.
class Bounded {
 public:
  Bounded(const core::Context& parent, std::chrono::milliseconds limit);
  ~Bounded();
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;

  const core::Context& ctx() const { return ctx_; }
  // err, with a note when it is this limit that ran out rather than the
  // parent.
  core::Error Explain(const core::Error& err) const;

 private:
  core::Context parent_;
  core::Context ctx_;
  core::CancelFunc cancel_;
  std::chrono::milliseconds limit_{0};
};

}  // namespace velko::manifest
