// The digest memory: SHA-256 digests of files this program placed or hashed
// in full, so a status check need not read a multi-gigabyte file again
// while it is unchanged.
//
// An entry belongs to one state of one file: its device, inode, size, and
// modification and change times in nanoseconds, all of which must equal the
// file's current ones. Every write to a file's content moves its change
// time, which no program can set back; the only change a key cannot see is
// one made in the same clock tick as the key was taken, so an entry is used
// only for a file last changed strictly before the entry was written (by
// the file system's own clock). The memory lives in a private directory
// under the install root; one that is not private, not ours or damaged is
// ignored as a whole.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace velko::platform {

// Where an install root keeps its memory: "<root>/velko/.digests/sha256.json",
// inside the launcher's directory, so that removing the apps removes it too.
std::string DigestMemoryPath(const std::string& root);

// One state of a file.
struct FileKey {
  uint64_t Dev = 0;
  uint64_t Ino = 0;
  int64_t Size = 0;
  int64_t MtimeNs = 0;
  int64_t CtimeNs = 0;

  static FileKey Of(const struct stat& st);
  bool operator==(const FileKey&) const = default;
};

class DigestMemory {
 public:
  // The memory stored at path. One that is missing, unreadable, damaged, not
  // a regular file, not owned by this user, or open to others (the file or
  // its directory) loads empty.
  static DigestMemory Load(const std::string& path);

  // The memory written as text, to be kept at path: what Load makes of a
  // file it may trust. A document that is not the memory's, or any entry
  // with a field missing, of another type or out of its range, gives an
  // empty memory; an entry whose digest or stamp cannot be one is left out.
  static DigestMemory Decode(const std::string& path, std::string_view text);

  // The lower-case SHA-256 remembered for the file whose current state is
  // st, when an entry has exactly st's key and the file was last changed
  // strictly before the entry was written.
  std::optional<std::string> Find(const struct stat& st) const;

  // Remembers sha256 for the file at path whose state is st; Save writes it.
  void Put(const std::string& path, const struct stat& st, const std::string& sha256);

  // Writes the memory back: drops entries whose path no longer holds their
  // file and replaces the file through an AtomicFile (files.h), mode 0600.
  // New entries are stamped with the temporary file's own time, after
  // waiting (a few milliseconds at most) for the clock to leave the tick of
  // their files' last change.
  core::Error Save();

  size_t size() const { return entries_.size(); }

 private:
  struct entry {
    std::string path;
    FileKey key;
    int64_t writtenNs = 0;  // 0 until Save stamps it
    std::string sha256;
  };
  std::string path_;
  std::map<std::pair<uint64_t, uint64_t>, entry> entries_;  // by device and inode
};

// Now, by the clock file times are taken from (never ahead of it).
int64_t FileClockNs();

// Remembers sha256 for the file at path in the memory at memory (lstat,
// load, put, save), for callers that have just hashed the file in full:
// before is its state taken before they started reading, at FileClockNs()
// startedNs. Nothing is remembered, and no error returned, when the file
// is no longer exactly in that state, or when it was last changed in the
// tick the reading started (a change while it was read could have kept
// the same times).
core::Error RememberDigest(const std::string& memory, const std::string& path, const struct stat& before,
                           int64_t startedNs, const std::string& sha256);

}  // namespace velko::platform
