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

#include "platform/paths.h"
#include "update/records.h"

#include "local_state.h"

namespace {

const std::string& root() {
  static const std::string dir = [] {
    std::string tmpl = fuzzing::MakePrivateDir("records-fuzz");
    ::mkdir((tmpl + "/mirevant").c_str(), 0700);
    ::mkdir((tmpl + "/velko").c_str(), 0700);
    return tmpl;
  }();
  return dir;
}

void put(const std::string& path, const void* data, size_t size) { fuzzing::PutFile(path, data, size); }

bool same(const velko::update::Record& a, const velko::update::Record& b) {
  return a.URL == b.URL && a.SHA256 == b.SHA256 && a.Bytes == b.Bytes && a.Version == b.Version &&
         a.InstalledAt == b.InstalledAt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const std::string path = velko::platform::Paths{root()}.AppRecord();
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
  put(velko::platform::Paths{root()}.LauncherRecord(), data, size);
  if (velko::update::ReadVelkoRecord(root()).ok != r.ok) __builtin_trap();
  return 0;
}
