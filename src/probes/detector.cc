#include "probes/detector.h"

#include <cerrno>
#include <charconv>
#include <string_view>

#include "core/text.h"
#include "platform/within.h"

namespace velko::probes {

namespace {

// The chip's name when sysctl does not give one.
constexpr const char* kGenericChip = "Apple Silicon";
constexpr const char* kApple = "apple";
// Vendor and name of a machine whose memory could not be read.
constexpr const char* kUnknown = "unknown";

std::string_view firstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

void dropSuffix(std::string_view& s, std::string_view suffix) {
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
}

// Reads a memory size loosely: some systems add a unit, which is dropped,
// not applied; the number is taken as bytes.
bool parseMemory(std::string_view line, int64_t& out) {
  std::string_view s = core::TrimASCIISpace(line);
  dropSuffix(s, "MiB");
  dropSuffix(s, "MB");
  dropSuffix(s, "B");
  s = core::TrimASCIISpace(s);
  // A sign is allowed; a negative number fails the range check anyway.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

Detection AppleDetector::Detect(const core::Context& ctx) {
  platform::ExecRunner exec;
  platform::Runner& run = Runner ? *Runner : exec;

  auto sysctl = [&](const char* name) {
    return platform::RunWithin(run, ctx, platform::kAnswerLimit, "sysctl", {"-n", name});
  };
  auto unknown = [](core::Error err) { return Detection{{kUnknown, kUnknown, 0}, std::move(err)}; };

  auto mem = sysctl("hw.memsize");
  if (mem.Err) return unknown(mem.Err);
  int64_t bytes = 0;
  if (!parseMemory(firstLine(mem.Output), bytes) || bytes < 1) {
    return unknown(core::Errorf("gpu: could not read hw.memsize"));
  }

  auto brand = sysctl("machdep.cpu.brand_string");
  std::string name;
  if (!brand.Err) name = core::TrimASCIISpace(firstLine(brand.Output));
  if (name.empty()) name = kGenericChip;
  return {{kApple, std::move(name), bytes}, {}};
}

}  // namespace velko::probes
