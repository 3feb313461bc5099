/*
 * Drives the minisign command line: the constructor makes an unencrypted key pair (-W) in its own
 * directory and keeps the public key line, and Sign writes the bytes to a file there and signs it
 * with that secret key.
 */
#include "testkit/minisign.h"

#include <gtest/gtest.h>

#include "testkit/process.h"

namespace velko::testkit {

MinisignKey::MinisignKey() {
  auto made = RunProcess({"minisign", "-G", "-W", "-p", dir_ / "key.pub", "-s", dir_ / "key.sec"});
  EXPECT_EQ(made.status, 0) << made.out << made.err;
  const std::string pub = TempDir::Read(dir_ / "key.pub");
  // The second line is the key.
  const size_t start = pub.find('\n') + 1;
  // The public file is a comment line and then the key line, so start is past the first newline
  // and the substring runs to the next one.
  public_ = pub.substr(start, pub.find('\n', start) - start);
}

std::string MinisignKey::Sign(const std::string& bytes, const std::string& trustedComment, bool legacy) const {
  const std::string file = dir_.Write("signed", bytes);
  std::vector<std::string> argv = {"minisign", "-S", "-s", SecretFile(), "-m", file, "-x", file + ".minisig",
                                   "-t", trustedComment};
  // -l makes the legacy signature over the bytes themselves.
  if (legacy) argv.push_back("-l");
  auto signed_ = RunProcess(argv);
  EXPECT_EQ(signed_.status, 0) << signed_.out << signed_.err;
  return TempDir::Read(file + ".minisig");
}

// A zero exit status of minisign -v is taken as the tool being there.
bool MinisignAvailable() { return RunProcess({"minisign", "-v"}).status == 0; }

}  // namespace velko::testkit
