// Builds GGUF model headers, well-formed or deliberately damaged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velko::testkit {

// Metadata value type codes of the format.
enum GGUFType : uint32_t {
  kGGUFU8 = 0, kGGUFI8 = 1, kGGUFU16 = 2, kGGUFI16 = 3, kGGUFU32 = 4, kGGUFI32 = 5, kGGUFF32 = 6,
  kGGUFBool = 7, kGGUFString = 8, kGGUFArray = 9, kGGUFU64 = 10, kGGUFI64 = 11, kGGUFF64 = 12,
};

class GGUFBuilder {
 public:
  explicit GGUFBuilder(uint32_t version = 3) : version_(version) {}

  // Little-endian pieces, for hand-made entries.
  static std::string LE32(uint32_t v);
  static std::string LE64(uint64_t v);
  // A length-prefixed string.
  static std::string Str(const std::string& s);

  GGUFBuilder& Magic(std::string m) { magic_ = std::move(m); return *this; }
  // Writes this metadata count instead of the number of entries added.
  GGUFBuilder& Count(uint64_t n) { count_ = n; countSet_ = true; return *this; }

  GGUFBuilder& String(const std::string& key, const std::string& v);
  GGUFBuilder& U32(const std::string& key, uint32_t v);
  GGUFBuilder& I32(const std::string& key, int32_t v);
  GGUFBuilder& U64(const std::string& key, uint64_t v);
  GGUFBuilder& I64(const std::string& key, int64_t v);
  GGUFBuilder& F32(const std::string& key, float v);
  GGUFBuilder& F64(const std::string& key, double v);
  GGUFBuilder& Bool(const std::string& key, bool v);
  GGUFBuilder& StringArray(const std::string& key, const std::vector<std::string>& v);
  // An entry with a type code and payload written as given.
  GGUFBuilder& Raw(const std::string& key, uint32_t type, const std::string& payload);

  // A llama-style shape: architecture, block count, key-value heads, key
  // length and context length (the last three left out when 0).
  GGUFBuilder& Shape(const std::string& arch, int64_t blocks, int64_t headsKV, int64_t keyLength,
                     int64_t contextLength);

  std::string Bytes() const;
  // Writes Bytes() to path and returns path.
  std::string WriteTo(const std::string& path) const;

 private:
  uint32_t version_;
  std::string magic_ = "GGUF";
  uint64_t count_ = 0;
  bool countSet_ = false;
  uint64_t entries_ = 0;
  std::string body_;
};

}  // namespace velko::testkit
