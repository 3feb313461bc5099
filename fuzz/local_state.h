// What the fuzz targets of local state share: a private directory of the
// process to play the install root in, and a way to put bytes in a file
// there as a kill, a disk fault or a hand edit may leave them.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzzing {

// A directory made once per process under /tmp, named after prefix.
inline std::string MakePrivateDir(const std::string& prefix) {
  std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

// Replaces the file at path with size bytes of data.
inline void PutFile(const std::string& path, const void* data, size_t size) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, p + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace fuzzing
