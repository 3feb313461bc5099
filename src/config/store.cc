/*
 * Loads and saves the configuration file under size and symlink limits. Load refuses a symlinked
 * path, a non-regular file or one over 1 MiB using lstat. It then reads with the same limit, so a
 * file swapped in after the check is refused with the same message, and hands the bytes to Decode.
 * Save refuses symlinks the same way, encodes, makes sure the directory exists and replaces the
 * file atomically; Adopt builds on Load.
 */
#include "config/store.h"

#include <errno.h>
#include <sys/stat.h>

#include <system_error>

#include "core/paths.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace velko::config {

namespace {

// A damaged or hostile file must not take more memory than this.
constexpr size_t kMaxFileBytes = 1 << 20;

core::Error errSymlinked() { return core::Error("config: refusing symlinked velko.json"); }
core::Error errNotRegular() { return core::Error("config: velko.json is not a regular file"); }
core::Error errTooLarge() { return core::Error("config: velko.json exceeds the 1 MiB safety limit"); }

// The file's bytes; whatever took its place since it was examined is
// refused with the same messages.
core::Result<std::string> readBounded(const std::string& path) {
  auto data = platform::ReadSmallFile(path, kMaxFileBytes);
  if (data) return data;
  const core::Error& err = data.error();
  // An ELOOP code from the read is reported as a symlinked file, the same message Load gives from
  // lstat.
  if (core::CodeOf(err) == std::errc::too_many_symbolic_link_levels) return core::Fail(errSymlinked());
  if (core::Is(err, platform::ErrNotRegular)) return core::Fail(errNotRegular());
  if (core::Is(err, platform::ErrTooLarge)) return core::Fail(errTooLarge());
  return data;
}

}  // namespace

Loaded Store::Load() const {
  if (auto err = platform::RejectSymlinkComponents(Path)) return {{}, err};
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) return {{}, core::PathError("lstat", Path, errno)};
  if (S_ISLNK(st.st_mode)) return {{}, errSymlinked()};
  if (!S_ISREG(st.st_mode)) return {{}, errNotRegular()};
  // The limit is 1 << 20 bytes, so a file of exactly 1048576 bytes still loads.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) return {{}, errTooLarge()};
  auto data = readBounded(Path);
  if (!data) return {{}, data.error()};
  return Decode(*data);
}

core::Error Store::Save(const Config& c) const {
  if (auto err = platform::RejectSymlinkComponents(Path)) return err;
  struct stat st {};
  if (::lstat(Path.c_str(), &st) != 0) {
    // A missing file is accepted here, since the first save has nothing to replace.
    if (errno != ENOENT) return core::PathError("lstat", Path, errno);
  } else if (S_ISLNK(st.st_mode)) {
    return errSymlinked();
  }
  auto data = Encode(c);
  if (!data) return data.error();
  // velko.json lies in the install root, whose mode is its user's.
  const std::string dir = core::path::Dir(Path);
  if (auto err = platform::EnsureRoot(dir)) return err;

  auto file = platform::AtomicFile::Create(Path, 0600, kSaveTemporaries);
  if (!file) return file.error();
  if (auto err = file->Write(*data)) return err;
  return file->Commit();
}

Config Store::Adopt(Config n) const {
  Loaded existing = Load();
  // Any load failure, including a missing or invalid file, leaves n as given.
  if (existing.err) return n;
  const Config& e = existing.cfg;
  // Only an offline mode is carried, and it replaces n's whole account, dropping its server and
  // save_login; an existing signed-in account is not carried.
  if (e.Account.Offline) n.Account = config::Account{true, "", std::nullopt};
  // For example, an existing chat of "models/a.gguf" is kept only if some entry in n's catalog has
  // exactly that path; otherwise n's own chat stays.
  for (const ChatModel& m : n.Models.Catalog) {
    if (m.Path == e.Models.Chat) {
      n.Models.Chat = e.Models.Chat;
      break;
    }
  }
  return n;
}

}  // namespace velko::config
