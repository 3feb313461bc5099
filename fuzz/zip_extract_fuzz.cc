// Unpacks arbitrary bytes as a zip archive (they are given the zip
// signature when they lack it) into a scratch directory.
//
//   build/fuzzers/fuzz/zip_extract_fuzz -max_total_time=600 fuzz/corpus/zip_extract_fuzz
#include "extract_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (bytes.compare(0, 4, "PK\x03\x04") != 0) bytes.insert(0, "PK\x03\x04");
  extract_fuzz::run(bytes);
  return 0;
}
