// Unpacks arbitrary bytes as a gzipped tar archive into a scratch
// directory. Bytes that already are gzip data go in as they are; any others
// are taken as the tar stream and compressed first, so that the mutations
// reach the tar headers rather than break the compression.
//
//   build/fuzzers/fuzz/tar_extract_fuzz -max_total_time=600 fuzz/corpus/tar_extract_fuzz
#include <zlib.h>

#include "extract_fuzz.h"

namespace {

std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) __builtin_trap();
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size < 2 || data[0] != 0x1F || data[1] != 0x8B) bytes = gzip(bytes);
  extract_fuzz::run(bytes);
  return 0;
}
