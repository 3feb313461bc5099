// Release keys and signatures made by the real minisign tool, for the tests
// of signed manifests.
#pragma once

#include <string>

#include "testkit/temp_dir.h"

namespace velko::testkit {

// An unencrypted minisign key pair in a directory of its own.
class MinisignKey {
 public:
  MinisignKey();

  // The public key line ("RW..."), as the release-keys setting takes it.
  const std::string& Public() const { return public_; }
  // The secret key file.
  std::string SecretFile() const { return dir_ / "key.sec"; }

  // The signature file's text for bytes, with the trusted comment given.
  // legacy signs the bytes themselves ("Ed") rather than their hash ("ED").
  std::string Sign(const std::string& bytes, const std::string& trustedComment, bool legacy = false) const;

 private:
  TempDir dir_;
  std::string public_;
};

// True when the minisign tool is on PATH.
bool MinisignAvailable();

}  // namespace velko::testkit
