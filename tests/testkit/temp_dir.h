// Scoped temporary directories for tests.
#pragma once

#include <string>

namespace velko::testkit {

// A fresh directory under the system temporary directory, resolved so that
// no component of its path is a symbolic link; removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() joined with a relative name.
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

  // Writes a file (creating parent directories) and returns its path.
  std::string Write(const std::string& rel, const std::string& content) const;
  // Reads a whole file; fails the test when it cannot.
  static std::string Read(const std::string& path);

 private:
  std::string path_;
};

}  // namespace velko::testkit
