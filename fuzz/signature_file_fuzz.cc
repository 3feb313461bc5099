// Feeds arbitrary bytes to the signature file's parser and to the whole
// verification, as a server may answer for "<manifest URL>.minisig". No
// signature can verify without the maker's secret key, so every answer must
// be a refusal that begins "manifest signature: ".
//
//   build/fuzzers/fuzz/signature_file_fuzz -max_total_time=60 fuzz/corpus/signature_file_fuzz
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/signature.h"

namespace {

// A key whose id is the one of the seeds, so that inputs reach the
// signature checks; its public key is no one's.
std::vector<velko::manifest::ReleaseKey> keys() {
  velko::manifest::ReleaseKey k;
  for (size_t i = 0; i < k.ID.size(); ++i) k.ID[i] = static_cast<uint8_t>(i + 1);
  for (size_t i = 0; i < k.PublicKey.size(); ++i) k.PublicKey[i] = static_cast<uint8_t>(0x40 + i);
  return {k};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The client reads at most 16 KiB of a signature.
  if (size > (16u << 10)) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = velko::manifest::ParseSignatureFile(bytes);
  if (parsed) {
    if (parsed->TrustedComment.find('\n') != std::string::npos) __builtin_trap();
  } else if (!parsed.error().message().starts_with("malformed: ")) {
    __builtin_trap();
  }
  static const std::vector<velko::manifest::ReleaseKey> trusted = keys();
  auto verified = velko::manifest::Verify(trusted, "{}", bytes, "latest", velko::manifest::Now(),
                                          velko::manifest::SerialStore{});
  if (verified || !verified.error().message().starts_with("manifest signature: ")) __builtin_trap();
  return 0;
}
