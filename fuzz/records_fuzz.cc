// Puts arbitrary bytes where the install records live and reads them back.
// A record that reads as valid must name a digest and come back the same
// after it is written again; anything else reads as absent. Nothing may
// throw or abort.
//
//   build/fuzzers/fuzz/records_fuzz -max_total_time=60 fuzz/corpus/records_fuzz
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/records.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    std::string tmpl = "/tmp/records-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    ::mkdir((tmpl + "/mirevant").c_str(), 0700);
    ::mkdir((tmpl + "/velko").c_str(), 0700);
    return tmpl;
  }();
  return dir;
}

void put(const std::string& path, const uint8_t* data, size_t size) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(fd, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

bool same(const velko::update::Record& a, const velko::update::Record& b) {
  return a.URL == b.URL && a.SHA256 == b.SHA256 && a.Bytes == b.Bytes && a.Version == b.Version &&
         a.InstalledAt == b.InstalledAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string path = velko::update::recordPath(root());
  put(path, data, size);
  const velko::update::ReadResult r = velko::update::ReadRecord(root());
  if (!r.ok) {
    if (!r.Record.SHA256.empty()) __builtin_trap();
    return 0;
  }
  if (r.Record.SHA256.empty()) __builtin_trap();
  const std::string again = velko::update::encodeRecord(r.Record);
  put(path, reinterpret_cast<const uint8_t*>(again.data()), again.size());
  const velko::update::ReadResult back = velko::update::ReadRecord(root());
  if (!back.ok || !same(back.Record, r.Record)) __builtin_trap();
  // The launcher's record is read by the same rules.
  put(velko::update::velkoRecordPath(root()), data, size);
  if (velko::update::ReadVelkoRecord(root()).ok != r.ok) __builtin_trap();
  return 0;
}
