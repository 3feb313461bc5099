/*
 * Makes one uniquely named directory per object under the resolved system temporary directory,
 * writes and reads whole files under it, and deletes the whole tree when the object goes. Failures
 * are reported with ADD_FAILURE, which marks the running test failed but lets it continue.
 */
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velko::testkit {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string dir = base && *base ? base : "/tmp";
  char resolved[PATH_MAX];
  // The path-safety rules refuse symlinked components, so resolve the
  // system's temporary directory before building under it.
  if (realpath(dir.c_str(), resolved) == nullptr) {
    ADD_FAILURE() << "cannot resolve temporary directory " << dir;
    dir = "/tmp";
  } else {
    dir = resolved;
  }
  std::string tmpl = dir + "/velko-test-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so tmpl becomes the new directory's path.
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed under " << dir;
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write bits a test may have taken away so removal succeeds.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symbolic links are skipped so that no directory outside the tree has its mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    }
  }
  // Errors go into ec, so removal failures never throw from the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content) const {
  std::string p = path_ + "/" + rel;
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) ADD_FAILURE() << "cannot write " << p;
  return p;
}

std::string TempDir::Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    ADD_FAILURE() << "cannot read " << path;
    return {};
  }
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace velko::testkit
