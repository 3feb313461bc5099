// The shared body of the archive extraction fuzzers: unpack into a scratch
// destination, then check that nothing appeared beside it and, when the
// archive was accepted, that no link in it resolves outside it.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "download/archive.h"

namespace extract_fuzz {

namespace fs = std::filesystem;

// A scratch directory of this process: "archive" and "dest" in it; removed
// when the process exits normally.
struct scratchDir {
  std::string path;
  scratchDir() : path((fs::temp_directory_path() / "velko-extract-fuzz-XXXXXX").string()) {
    if (::mkdtemp(path.data()) == nullptr) __builtin_trap();
  }
  ~scratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline const std::string& scratch() {
  static const scratchDir dir;
  return dir.path;
}

inline bool under(const std::string& p, const std::string& root) {
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

inline void run(const std::string& archiveBytes) {
  const std::string dir = scratch();
  const std::string archive = dir + "/archive";
  const std::string dest = dir + "/dest";
  std::error_code ec;
  // remove_all never follows a link: what a link points at is left alone.
  fs::remove_all(dest, ec);
  if (ec || ::mkdir(dest.c_str(), 0755) != 0) __builtin_trap();
  {
    FILE* f = std::fopen(archive.c_str(), "wb");
    if (f == nullptr) __builtin_trap();
    if (std::fwrite(archiveBytes.data(), 1, archiveBytes.size(), f) != archiveBytes.size()) __builtin_trap();
    std::fclose(f);
  }

  // A small budget keeps every run quick; the limit itself is part of what
  // is tested.
  const velko::core::Error err = velko::download::Extract(archive, dest, int64_t{4} << 20);

  // Nothing beside the destination, accepted or not.
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name != "archive" && name != "dest") __builtin_trap();
  }
  if (err) return;

  // Accepted: every link, followed by the system, stays inside.
  char realDest[PATH_MAX];
  if (::realpath(dest.c_str(), realDest) == nullptr) __builtin_trap();
  for (auto it = fs::recursive_directory_iterator(dest, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    char real[PATH_MAX];
    if (::realpath(it->path().c_str(), real) != nullptr && !under(real, realDest)) __builtin_trap();
  }
  if (ec) __builtin_trap();
  (void)velko::download::AppBundle(dir, dest);
}

}  // namespace extract_fuzz
