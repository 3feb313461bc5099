/*
 * Assembles GGUF file bytes in memory for tests. Each typed setter encodes its value little-endian
 * and passes it to Raw, which appends key, type code and payload to body_ and counts the entry.
 * Bytes then prefixes the magic, the version, a tensor count of zero and the metadata count. Magic
 * and Count override those header values, so tests can build files that a reader should reject.
 */
#include "testkit/gguf_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

namespace velko::testkit {

// Least significant byte first; e.g. 0x01020304 becomes the bytes 04 03 02 01.
std::string GGUFBuilder::LE32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

std::string GGUFBuilder::LE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; i++) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

// A 64-bit length followed by the raw bytes, with no terminator.
std::string GGUFBuilder::Str(const std::string& s) { return LE64(s.size()) + s; }

// Every appended entry is counted, including one whose payload does not match its type code.
GGUFBuilder& GGUFBuilder::Raw(const std::string& key, uint32_t type, const std::string& payload) {
  body_ += Str(key) + LE32(type) + payload;
  entries_++;
  return *this;
}

GGUFBuilder& GGUFBuilder::String(const std::string& key, const std::string& v) { return Raw(key, kGGUFString, Str(v)); }
GGUFBuilder& GGUFBuilder::U32(const std::string& key, uint32_t v) { return Raw(key, kGGUFU32, LE32(v)); }
GGUFBuilder& GGUFBuilder::I32(const std::string& key, int32_t v) {
  return Raw(key, kGGUFI32, LE32(static_cast<uint32_t>(v)));
}
GGUFBuilder& GGUFBuilder::U64(const std::string& key, uint64_t v) { return Raw(key, kGGUFU64, LE64(v)); }
GGUFBuilder& GGUFBuilder::I64(const std::string& key, int64_t v) {
  return Raw(key, kGGUFI64, LE64(static_cast<uint64_t>(v)));
}
// The float's bit pattern is copied rather than converted, so values such as NaN keep their exact
// bits.
GGUFBuilder& GGUFBuilder::F32(const std::string& key, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return Raw(key, kGGUFF32, LE32(bits));
}
GGUFBuilder& GGUFBuilder::F64(const std::string& key, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return Raw(key, kGGUFF64, LE64(bits));
}
GGUFBuilder& GGUFBuilder::Bool(const std::string& key, bool v) { return Raw(key, kGGUFBool, std::string(1, v ? 1 : 0)); }

GGUFBuilder& GGUFBuilder::StringArray(const std::string& key, const std::vector<std::string>& v) {
  // An array carries its element type and a 64-bit element count before the elements.
  std::string payload = LE32(kGGUFString) + LE64(v.size());
  for (const auto& s : v) payload += Str(s);
  return Raw(key, kGGUFArray, payload);
}

// The casts truncate values to 32 bits; block_count is always written, while a zero head count,
// key length or context length leaves that key out entirely.
GGUFBuilder& GGUFBuilder::Shape(const std::string& arch, int64_t blocks, int64_t headsKV, int64_t keyLength,
                                int64_t contextLength) {
  String("general.architecture", arch);
  U32(arch + ".block_count", static_cast<uint32_t>(blocks));
  if (headsKV) U32(arch + ".attention.head_count_kv", static_cast<uint32_t>(headsKV));
  if (keyLength) U32(arch + ".attention.key_length", static_cast<uint32_t>(keyLength));
  if (contextLength) U32(arch + ".context_length", static_cast<uint32_t>(contextLength));
  return *this;
}

std::string GGUFBuilder::Bytes() const {
  // The tensor count is fixed at zero; the metadata count is entries_ unless Count set an
  // override.
  return magic_ + LE32(version_) + LE64(0) + LE64(countSet_ ? count_ : entries_) + body_;
}

std::string GGUFBuilder::WriteTo(const std::string& path) const {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << Bytes();
  // A write failure marks the test as failed without stopping it, and the path is returned either
  // way.
  if (!f) ADD_FAILURE() << "cannot write " << path;
  return path;
}

}  // namespace velko::testkit
