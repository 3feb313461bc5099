/*
 * Encodes each object into bytes at once, but keeps container children apart in refs_ until Build,
 * since the reference width depends on the final object count; Build then writes the header, each
 * object followed by its references, the offset table and the trailer.
 */
#include "testkit/plist_builder.h"

namespace velko::testkit {
namespace {

std::string bigEndian(uint64_t v, size_t width) {
  std::string out(width, '\0');
  // Fills from the last byte, so bigEndian(0x0102, 2) gives 01 02; bits above width*8 are dropped.
  for (size_t i = 0; i < width; ++i) out[width - 1 - i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

size_t widthFor(uint64_t v) {
  if (v <= 0xFF) return 1;
  if (v <= 0xFFFF) return 2;
  if (v <= 0xFFFFFFFF) return 4;
  return 8;
}

// Maps a width of 1, 2, 4 or 8 bytes to the exponent 0..3 held in an int marker's low nibble.
int log2Width(size_t width) { return width == 1 ? 0 : width == 2 ? 1 : width == 4 ? 2 : 3; }

}  // namespace

std::string PlistBuilder::marker(int type, uint64_t length) {
  std::string out;
  // Lengths up to 14 fit the low nibble; longer ones set it to 0xF and follow with an int, so 20
  // ASCII chars give 5F 10 14.
  if (length < 15) {
    out.push_back(static_cast<char>((type << 4) | static_cast<int>(length)));
    return out;
  }
  out.push_back(static_cast<char>((type << 4) | 0x0F));
  size_t w = widthFor(length);
  out.push_back(static_cast<char>(0x10 | log2Width(w)));
  out += bigEndian(length, w);
  return out;
}

size_t PlistBuilder::String(std::string_view ascii) {
  objects_.push_back(marker(5, ascii.size()) + std::string(ascii));
  refs_.emplace_back();
  kinds_.push_back(0);
  return objects_.size() - 1;
}

size_t PlistBuilder::UTF16String(const std::u16string& units) {
  std::string body = marker(6, units.size());
  for (char16_t u : units) body += bigEndian(u, 2);
  objects_.push_back(body);
  refs_.emplace_back();
  kinds_.push_back(0);
  return objects_.size() - 1;
}

size_t PlistBuilder::Int(int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  // Negatives always take 8 bytes of two's complement: -1 gives 13 and eight FF bytes.
  size_t w = v < 0 ? 8 : widthFor(u);
  objects_.push_back(std::string(1, static_cast<char>(0x10 | log2Width(w))) + bigEndian(u, w));
  refs_.emplace_back();
  kinds_.push_back(0);
  return objects_.size() - 1;
}

size_t PlistBuilder::Array(const std::vector<size_t>& refs) {
  objects_.push_back(marker(0xA, refs.size()));
  refs_.push_back(refs);
  kinds_.push_back(0xA);
  return objects_.size() - 1;
}

size_t PlistBuilder::Dict(const std::vector<std::pair<size_t, size_t>>& entries) {
  objects_.push_back(marker(0xD, entries.size()));
  std::vector<size_t> refs;
  for (const auto& e : entries) refs.push_back(e.first);
  // All key references come first, then all values in the same order.
  for (const auto& e : entries) refs.push_back(e.second);
  refs_.push_back(refs);
  kinds_.push_back(0xD);
  return objects_.size() - 1;
}

std::string PlistBuilder::Build(size_t top) const {
  // References are object indices, so 256 objects still fit 1 byte and 257 need 2.
  size_t refSize = widthFor(objects_.empty() ? 0 : objects_.size() - 1);
  std::string out = "bplist00";
  std::vector<uint64_t> offsets;
  for (size_t i = 0; i < objects_.size(); ++i) {
    offsets.push_back(out.size());
    out += objects_[i];
    for (size_t r : refs_[i]) out += bigEndian(r, refSize);
  }
  uint64_t tablePos = out.size();
  // Every offset lies below tablePos, so a width that fits tablePos fits them all.
  size_t offsetSize = offsetSize_ > 0 ? static_cast<size_t>(offsetSize_) : widthFor(tablePos);
  for (uint64_t o : offsets) out += bigEndian(o, offsetSize);
  // Six zero bytes, two widths and three 8-byte fields make 32 bytes, matching the kTrailer
  // positions counted from the end.
  std::string trailer(6, '\0');
  trailer.push_back(static_cast<char>(offsetSize));
  trailer.push_back(static_cast<char>(refSize));
  trailer += bigEndian(objects_.size(), 8);
  trailer += bigEndian(top, 8);
  trailer += bigEndian(tablePos, 8);
  return out + trailer;
}

void PlistBuilder::Patch(std::string& data, size_t pos, uint64_t value, size_t width) {
  data.replace(pos, width, bigEndian(value, width));
}

}  // namespace velko::testkit
