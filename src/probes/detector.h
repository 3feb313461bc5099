// The machine detector: how much memory this Mac has and what its chip is
// called, read from sysctl.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "platform/runner.h"

namespace velko::probes {

/// The chip's maker: "apple", or "unknown" when memory could not be read.
using Vendor = std::string;

/// The detector's answer.
struct Result {
  probes::Vendor Vendor;         // "apple" or "unknown"
  std::string Name;              // marketing name; a generic one or "unknown" when unread
  int64_t TotalMemoryBytes = 0;  // physical memory; 0 when unknown
};

/// A detection: the answer, and the error when memory could not be read
/// (the answer then says "unknown").
struct Detection {
  probes::Result Result;
  core::Error Err;
};

/// Answers how much memory the machine has and what its chip is.
class Detector {
 public:
  virtual ~Detector() = default;
  virtual Detection Detect(const core::Context& ctx) = 0;
};

/// Reads "hw.memsize" and "machdep.cpu.brand_string" through sysctl. A
/// failing memory query fails the detection; a failing name query only
/// loses the name.
class AppleDetector : public Detector {
 public:
  AppleDetector() = default;
  explicit AppleDetector(std::shared_ptr<platform::Runner> runner) : Runner(std::move(runner)) {}

  Detection Detect(const core::Context& ctx) override;

  /// Absent means real child processes.
  std::shared_ptr<platform::Runner> Runner;
};

}  // namespace velko::probes
