// Puts arbitrary bytes in a move's journal, as a kill, a disk fault or a
// hand edit may leave it, and lets the next run recover from it. Whatever
// the journal says, recovery returns an error value or nothing, and the
// installed item is still there, whole, afterwards.
//
//   build/fuzzers/fuzz/journal_fuzz -max_total_time=60 fuzz/corpus/journal_fuzz
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "update/records.h"
#include "update/replacement.h"

#include "local_state.h"

namespace {

const std::string& dir() {
  static const std::string d = [] {
    std::string tmpl = fuzzing::MakePrivateDir("journal-fuzz");
    return tmpl;
  }();
  return d;
}

void put(const std::string& path, const void* data, size_t size) { fuzzing::PutFile(path, data, size); }

std::string read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[16];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Journals are read up to 64 KiB.
  if (size > (128u << 10)) return 0;
  velko::update::Item m;
  m.Journal = dir() + "/journal";
  m.Incoming = dir() + "/incoming";
  m.Staging = m.Incoming;
  m.Final = dir() + "/final";
  m.Previous = dir() + "/previous";
  m.Replaced = dir() + "/replaced";
  m.Record = dir() + "/record";
  m.VelkoJSON = dir() + "/velko.json";
  for (const char* name : {"/previous", "/replaced"}) ::unlink((dir() + name).c_str());
  // The record names a build a journal may name: recovery may finish it.
  const std::string record = velko::update::encodeRecord({"u", std::string(64, 'a'), 1, "1", "t"});
  put(m.Record, record.data(), record.size());
  put(m.Final, "old", 3);
  put(m.Incoming, "new", 3);
  put(m.Journal, data, size);
  (void)velko::update::Replacement(m).Recover();
  // Either build may be installed now, never none and never a torn one.
  const std::string installed = read(m.Final);
  if (installed != "old" && installed != "new") __builtin_trap();
  return 0;
}
