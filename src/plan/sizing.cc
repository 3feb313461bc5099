// Sizes and admission of a plan, and the one formatter of byte counts.
#include <algorithm>
#include <limits>

#include "core/format.h"
#include "plan/plan.h"

namespace velko::plan {

namespace {

// Sizes come from the manifest; a sum that cannot be represented stays at
// the largest value, which no disk can hold.
int64_t addBytes(int64_t a, int64_t b) {
  int64_t sum;
  // On overflow the sign of b picks the end it sticks to: max + 1 stays at max, min + (-1) stays
  // at min.
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<int64_t>::min()
                                                       : std::numeric_limits<int64_t>::max();
  return sum;
}

// Room a Python runtime takes once built, whatever has been downloaded.
constexpr int64_t kRuntimeBytes = int64_t{6} << 30;

}  // namespace

int64_t Row::DownloadBytes() const {
  // Unselected rows and rows already present download nothing; a Python row adds its five runtime
  // artifacts to its own size, so Bytes 100 with artifacts of 10 each gives 150.
  if (!Selected || Status == StatusPresent) return 0;
  int64_t n = Bytes;
  if (Python) {
    for (const auto* a : {&Python->UV, &Python->Model, &Python->ModelConfig, &Python->JapaneseWheel,
                          &Python->JapaneseDictionary}) {
      n = addBytes(n, a->Bytes);
    }
  }
  return n;
}

// Only the bundles not yet present; shared by DownloadBytes and DiskNeededBytes so both count the
// same set.
std::vector<int64_t> Plan::bundles() const {
  std::vector<int64_t> out;
  if (!AppPresent) out.push_back(Manifest.App.Bytes);
  if (!VelkoPresent) out.push_back(Manifest.Velko.Bytes);
  return out;
}

int64_t Plan::DownloadBytes() const {
  int64_t n = 0;
  for (int64_t b : bundles()) n = addBytes(n, b);
  for (const auto& row : Rows) n = addBytes(n, row.DownloadBytes());
  return n;
}

// Downloads, plus kRuntimeBytes for each selected Python row (present or not), plus the largest
// single download once more: downloads of 2 and 3 GiB with one selected Python row need 2 + 3 + 6
// + 3 = 14 GiB.
int64_t Plan::DiskNeededBytes() const {
  int64_t n = DownloadBytes();
  int64_t largest = 0;
  for (int64_t b : bundles()) largest = std::max(largest, b);
  for (const auto& row : Rows) {
    if (row.Selected && row.Python) n = addBytes(n, kRuntimeBytes);
    largest = std::max(largest, row.DownloadBytes());
  }
  return addBytes(n, largest);
}

core::Error Plan::MemoryError() const {
  // Zero or negative means the size was never read, which is reported before any comparison.
  if (Machine.TotalMemoryBytes < 1) {
    return core::Errorf("this machine's memory could not be read, so the engine cannot be sized");
  }
  if (Machine.TotalMemoryBytes >= Manifest.MinimumBytes()) return {};
  return core::Errorf("Mirevant needs at least {} GB of memory; this machine has {}", Manifest.Memory.MinimumGB,
                      HumanBytes(Machine.TotalMemoryBytes));
}

core::Error Plan::DiskError() const {
  int64_t needed = DiskNeededBytes();
  if (Machine.FreeDiskBytes >= needed) return {};
  return core::Errorf("this install needs {} and {} is free", HumanBytes(needed), HumanBytes(Machine.FreeDiskBytes));
}

core::Error Plan::RequiredError() const {
  for (const auto& row : Rows) {
    if (row.Required && row.Status != StatusPresent && !row.Selected) {
      return core::Errorf("{} is required and is not selected", row.ID);
    }
  }
  return {};
}

core::Error Plan::CanInstall() const {
  // Checks run in this order and the first error wins, so the disk message appears only when
  // release, required rows and memory all pass.
  if (auto err = Manifest.ReleaseError()) return err;
  if (auto err = RequiredError()) return err;
  if (auto err = MemoryError()) return err;
  return DiskError();
}

std::optional<Row> Plan::ChatModel() const {
  // The first required chat model if any, else the first chat model at all, whether selected or
  // not.
  for (bool required : {true, false}) {
    for (const auto& row : Rows) {
      if (row.IsChatModel() && row.Required == required) return row;
    }
  }
  return std::nullopt;
}

std::vector<Row> Plan::ChatModels() const {
  std::vector<Row> out;
  for (const auto& row : Rows) {
    if (row.IsChatModel() && (row.Selected || row.Status == StatusPresent)) out.push_back(row);
  }
  return out;
}

std::optional<Row> Plan::SpeechModel() const {
  for (const auto& row : Rows) {
    // The first model row that is not a chat model.
    if (row.Kind == "model" && !row.IsChatModel()) return row;
  }
  return std::nullopt;
}

std::string HumanBytes(int64_t n) {
  if (n < 1024) return fmt::format("{} B", n);
  int64_t divisor = 1024;
  int unit = 0;
  // The divisor grows while the quotient stays at 1024 or more, up to P: 1536 gives 1.5 KiB; 5 <<
  // 30 passes through divisor 1 MiB and stops at 1 GiB, giving 5.0 GiB. Values under 1024,
  // negatives included, print in plain bytes.
  for (int64_t m = n / 1024; m >= 1024 && unit < 4; m /= 1024) {
    divisor *= 1024;
    unit++;
  }
  return fmt::format("{} {}iB", core::FormatFixed(static_cast<double>(n) / static_cast<double>(divisor), 1),
                     "KMGTP"[unit]);
}

}  // namespace velko::plan
