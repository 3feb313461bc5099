#include "models/gguf.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "core/format.h"

namespace velko::models {

namespace {

constexpr uint64_t kMaxMetadataEntries = 1048576;
constexpr uint64_t kMaxStringBytes = 1048576;
constexpr uint64_t kMaxArrayElements = 16777216;
// Real files never nest arrays; a deep chain of array headers would
// otherwise cost a stack frame per level.
constexpr int kMaxArrayDepth = 64;

// End-of-data errors in the reader's own words: nothing left at all, or a
// value cut short.
const core::Sentinel ErrEOF("EOF");
const core::Sentinel ErrUnexpectedEOF("unexpected EOF");

enum ValueType : uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6,
  kBool = 7, kString = 8, kArray = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

// One metadata value. Arrays are read through so the next key is reached,
// but their elements are not kept: no field of the shape is an array, and a
// tokenizer vocabulary would otherwise sit in memory for nothing.
struct Value {
  enum class Kind { Int, Float, Bool, String, Array } kind = Kind::Int;
  int64_t i = 0;
  double f = 0;
  std::string s;
};

// Reads a file through a 64 KiB buffer with all-or-nothing reads.
class Reader {
 public:
  Reader(int fd, std::string path) : fd_(fd), path_(std::move(path)), buf_(64 * 1024) {}

  // Fills dst with exactly n bytes: ErrEOF when none were left,
  // ErrUnexpectedEOF when some but not all were.
  core::Error ReadFull(void* dst, size_t n) {
    auto* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < n) {
      if (pos_ == len_) {
        if (auto err = fill()) return err;
        if (len_ == 0) return done == 0 ? ErrEOF : ErrUnexpectedEOF;
      }
      size_t take = std::min(n - done, len_ - pos_);
      std::memcpy(out + done, buf_.data() + pos_, take);
      pos_ += take;
      done += take;
    }
    return {};
  }

  template <typename T>
  core::Error Read(T& v) {
    unsigned char b[sizeof(T)];
    if (auto err = ReadFull(b, sizeof b)) return err;
    // The format is little-endian whatever the machine.
    uint64_t u = 0;
    for (size_t k = 0; k < sizeof(T); k++) u |= static_cast<uint64_t>(b[k]) << (8 * k);
    if constexpr (sizeof(T) == 1) {
      v = static_cast<T>(static_cast<uint8_t>(u));
    } else if constexpr (sizeof(T) == 2) {
      v = static_cast<T>(static_cast<uint16_t>(u));
    } else if constexpr (sizeof(T) == 4) {
      uint32_t w = static_cast<uint32_t>(u);
      std::memcpy(&v, &w, sizeof v);
    } else {
      std::memcpy(&v, &u, sizeof v);
    }
    return {};
  }

 private:
  core::Error fill() {
    pos_ = 0;
    len_ = 0;
    for (;;) {
      ssize_t n = ::read(fd_, buf_.data(), buf_.size());
      if (n >= 0) {
        len_ = static_cast<size_t>(n);
        return {};
      }
      if (errno != EINTR) return core::PathError("read", path_, errno);
    }
  }

  int fd_;
  std::string path_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

core::Result<std::string> readGGUFString(Reader& r) {
  uint64_t n;
  if (auto err = r.Read(n)) return core::Fail(err);
  if (n > kMaxStringBytes) return core::Failf("string length {} exceeds sanity limit", n);
  std::string s(n, '\0');
  if (auto err = r.ReadFull(s.data(), n)) return core::Fail(err);
  return s;
}

core::Result<Value> readGGUFTypedValue(Reader& r, uint32_t type, int depth = 0);

core::Result<Value> readGGUFValue(Reader& r) {
  uint32_t type;
  if (auto err = r.Read(type)) return core::Fail(err);
  return readGGUFTypedValue(r, type);
}

template <typename T>
core::Result<Value> readInt(Reader& r) {
  T v;
  if (auto err = r.Read(v)) return core::Fail(err);
  Value out;
  // An unsigned 64-bit value above the signed range wraps to negative.
  out.i = static_cast<int64_t>(v);
  return out;
}

template <typename T>
core::Result<Value> readFloat(Reader& r) {
  T v;
  if (auto err = r.Read(v)) return core::Fail(err);
  Value out;
  out.kind = Value::Kind::Float;
  out.f = static_cast<double>(v);
  return out;
}

core::Result<Value> readGGUFTypedValue(Reader& r, uint32_t type, int depth) {
  switch (type) {
    case kU8: return readInt<uint8_t>(r);
    case kI8: return readInt<int8_t>(r);
    case kU16: return readInt<uint16_t>(r);
    case kI16: return readInt<int16_t>(r);
    case kU32: return readInt<uint32_t>(r);
    case kI32: return readInt<int32_t>(r);
    case kU64: return readInt<uint64_t>(r);
    case kI64: return readInt<int64_t>(r);
    case kF32: return readFloat<float>(r);
    case kF64: return readFloat<double>(r);
    case kBool: {
      uint8_t b;
      if (auto err = r.Read(b)) return core::Fail(err);
      Value out;
      out.kind = Value::Kind::Bool;
      out.i = b != 0;
      return out;
    }
    case kString: {
      auto s = readGGUFString(r);
      if (!s) return core::Fail(s.error());
      Value out;
      out.kind = Value::Kind::String;
      out.s = std::move(*s);
      return out;
    }
    case kArray: {
      if (depth >= kMaxArrayDepth) return core::Failf("array nesting exceeds sanity limit of {}", kMaxArrayDepth);
      uint32_t elemType;
      if (auto err = r.Read(elemType)) return core::Fail(err);
      uint64_t count;
      if (auto err = r.Read(count)) return core::Fail(err);
      if (count > kMaxArrayElements) return core::Failf("array length {} exceeds sanity limit", count);
      for (uint64_t k = 0; k < count; k++) {
        auto v = readGGUFTypedValue(r, elemType, depth + 1);
        if (!v) return core::Fail(v.error());
      }
      Value out;
      out.kind = Value::Kind::Array;
      return out;
    }
    default:
      return core::Failf("unknown gguf value type");
  }
}

// The integer a shape field takes from its value: integers by value, floats
// truncated toward zero, anything else 0.
int64_t asInteger(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Int: return v.i;
    case Value::Kind::Float: {
      double t = std::trunc(v.f);
      // Outside the signed range (or NaN) there is no integer to take.
      if (!(t >= -9223372036854775808.0 && t < 9223372036854775808.0)) return 0;
      return static_cast<int64_t>(t);
    }
    default: return 0;
  }
}

core::Result<GGUF> readHeader(Reader& r) {
  char magic[4];
  if (auto err = r.ReadFull(magic, 4)) return core::Fail(core::Wrapf(err, "gguf: reading magic: {}", err));
  if (std::memcmp(magic, "GGUF", 4) != 0) {
    return core::Failf("gguf: not a GGUF file (bad magic {})", core::Quote(std::string_view(magic, 4)));
  }
  uint32_t version;
  if (auto err = r.Read(version)) return core::Fail(core::Wrapf(err, "gguf: reading version: {}", err));
  if (version != 2 && version != 3) return core::Failf("gguf: unsupported version {} (expected 2 or 3)", version);
  uint64_t tensors;
  if (auto err = r.Read(tensors)) return core::Fail(core::Wrapf(err, "gguf: reading tensor_count: {}", err));
  uint64_t entries;
  if (auto err = r.Read(entries)) return core::Fail(core::Wrapf(err, "gguf: reading metadata_kv_count: {}", err));
  if (entries > kMaxMetadataEntries) return core::Failf("gguf: metadata_kv_count {} exceeds sanity limit", entries);

  std::map<std::string, Value, std::less<>> table;
  for (uint64_t i = 0; i < entries; i++) {
    auto key = readGGUFString(r);
    if (!key) return core::Fail(core::Wrapf(key.error(), "gguf: reading key {}: {}", i, key.error()));
    auto value = readGGUFValue(r);
    if (!value) {
      return core::Fail(
          core::Wrapf(value.error(), "gguf: reading value for key {}: {}", core::Quote(*key), value.error()));
    }
    table.insert_or_assign(std::move(*key), std::move(*value));
  }

  GGUF g;
  if (auto it = table.find("general.architecture"); it != table.end() && it->second.kind == Value::Kind::String) {
    g.Architecture = it->second.s;
  }
  // Without an architecture no key names a field of the shape.
  auto field = [&](std::string_view suffix) -> int64_t {
    if (g.Architecture.empty()) return 0;
    auto it = table.find(g.Architecture + std::string(suffix));
    return it == table.end() ? 0 : asInteger(it->second);
  };
  g.BlockCount = field(".block_count");
  g.HeadCount = field(".attention.head_count");
  g.HeadCountKV = field(".attention.head_count_kv");
  g.KeyLength = field(".attention.key_length");
  g.ValueLength = field(".attention.value_length");
  g.EmbeddingLength = field(".embedding_length");
  g.ContextLength = field(".context_length");
  g.FullAttentionInterval = field(".full_attention_interval");
  g.SSMConvKernel = field(".ssm.conv_kernel");
  g.SSMStateSize = field(".ssm.state_size");
  g.SSMGroupCount = field(".ssm.group_count");
  g.SSMTimeStepRank = field(".ssm.time_step_rank");
  g.SSMInnerSize = field(".ssm.inner_size");
  return g;
}

}  // namespace

core::Result<GGUF> ReadGGUF(const std::string& path) {
  // A named pipe or a device in the model's place opens without blocking
  // and is refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Failf("gguf: {} is not a regular file", path);
  }
  Reader r(fd, path);
  auto g = readHeader(r);
  ::close(fd);
  return g;
}

int64_t GGUF::KVBytesPerToken(int64_t e) const {
  int64_t layers = BlockCount;
  if (FullAttentionInterval > 1) layers = std::max<int64_t>(BlockCount / FullAttentionInterval, 1);
  if (layers <= 0 || HeadCountKV <= 0 || e <= 0) return 0;
  int64_t keyLength = KeyLength;
  if (keyLength <= 0) {
    if (EmbeddingLength <= 0 || HeadCount <= 0) return 0;
    keyLength = EmbeddingLength / HeadCount;
  }
  if (keyLength <= 0) return 0;
  // Keys and values are taken to have the same length. A product too large
  // to represent is a shape nobody can size.
  int64_t out = 2;
  for (int64_t factor : {HeadCountKV, layers, keyLength, e}) {
    if (__builtin_mul_overflow(out, factor, &out)) return 0;
  }
  return out;
}

int64_t DeriveContextSize(const GGUF& g, int64_t fileBytes, int64_t memoryBytes, int64_t e) {
  int64_t perToken = g.KVBytesPerToken(e);
  if (perToken <= 0 || fileBytes <= 0 || memoryBytes <= 0) return 0;
  int64_t budget;
  if (__builtin_sub_overflow(memoryBytes, fileBytes, &budget)) return 0;
  if (__builtin_sub_overflow(budget, kReserveBytes, &budget)) return 0;
  if (budget <= 0) return 0;
  int64_t fits = budget / perToken;
  int64_t context = g.ContextLength > 0 && g.ContextLength < fits ? g.ContextLength : fits;
  context -= context % kContextGranularity;
  return context >= kMinimumContext ? context : 0;
}

int64_t DeriveContextSizeForModel(const std::string& path, int64_t memoryBytes, int64_t e) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  auto g = ReadGGUF(path);
  if (!g) return 0;
  return DeriveContextSize(*g, static_cast<int64_t>(st.st_size), memoryBytes, e);
}

}  // namespace velko::models
