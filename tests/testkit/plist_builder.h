// Builds binary property lists ("bplist00") for tests: strings in ASCII or
// UTF-16, integers, arrays and dictionaries, with a chosen width of offset
// table entries. Hostile variants are made by patching the result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velko::testkit {

class PlistBuilder {
 public:
  // Each adder returns the new object's index, used as a reference.
  size_t String(std::string_view ascii);
  size_t UTF16String(const std::u16string& units);
  size_t Int(int64_t v);
  size_t Array(const std::vector<size_t>& refs);
  size_t Dict(const std::vector<std::pair<size_t, size_t>>& entries);

  // Offset-table entry width in bytes (1..8); 0 picks the smallest that fits.
  PlistBuilder& OffsetSize(int bytes) {
    offsetSize_ = bytes;
    return *this;
  }

  // The whole file: header, objects, offset table and 32-byte trailer.
  std::string Build(size_t top = 0) const;

  // Positions of the trailer fields, counted from the end of a built file.
  static constexpr size_t kTrailerOffsetSize = 32 - 6;
  static constexpr size_t kTrailerObjectCount = 32 - 8;
  static constexpr size_t kTrailerTablePosition = 32 - 24;
  // Writes value big-endian in width bytes at pos.
  static void Patch(std::string& data, size_t pos, uint64_t value, size_t width);

 private:
  static std::string marker(int type, uint64_t length);
  std::vector<std::string> objects_;
  std::vector<std::vector<size_t>> refs_;  // references per object, written at Build
  std::vector<int> kinds_;                 // 0 plain, 0xA array, 0xD dict
  int offsetSize_ = 0;
};

}  // namespace velko::testkit
