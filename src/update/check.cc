/*
 * Decides an installed app's update state against a manifest. checkApp and checkLauncher load
 * velko.json, resolve the bundle and read the install record, then end in compare, which sets the
 * state from the record's digest and the rollout. Bucket keeps a per-device random id and maps it
 * through bucketOf to 0..99 for the manifest's Offered. Check and CheckVelko then mark the status
 * when a replacement journal shows an unfinished run.
 */
#include "update/check.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "config/store.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "update/records.h"
#include "update/recovery.h"
#include "update/replacement.h"

namespace velko::update {

namespace {

// Ids are tiny; anything past this is not one of ours and is drawn anew.
constexpr size_t kRolloutIDLimit = 64 << 10;
constexpr size_t kRolloutIDBytes = 16;

// stat follows links, so a link to a directory counts as one; any stat failure counts as none.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The end of both checks: the record's digest against the manifest's, then
// the rollout.
void compare(UpdateStatus& s, const std::string& root, const manifest::Manifest& m, const std::string& recorded,
             const std::string& available) {
  // The recorded digest is reported whichever state follows, also when this device waits.
  s.InstalledSHA256 = recorded;
  // Letter case counts: a digest written differently is another build.
  if (recorded == available) {
    s.State = kStateUpToDate;
    return;
  }
  // A required update skips the rollout: an installed version below the manifest's minimum gets
  // update_available even in a bucket not yet offered.
  if (m.Offered(Bucket(root)) || s.Required) {
    s.State = kStateUpdateAvailable;
    return;
  }
  // Neither offered nor required: reported up to date, with a message. The percent reads 100 when
  // the manifest gives none.
  s.State = kStateUpToDate;
  s.Message = fmt::format("{} is rolling out to {}% of devices; this one waits", m.Version,
                          m.RolloutPercent.value_or(100));
}

}  // namespace

int bucketOf(const std::string& id) {
  core::Sha256 h;
  h.Update(id);
  const std::string hex = h.HexDigest();
  // The first four hex digits are the digest's first two bytes. Example: a digest starting "ff3a"
  // gives 0xff3a = 65338, and 65338 % 100 = 38.
  return static_cast<int>(std::stoul(hex.substr(0, 4), nullptr, 16) % 100);
}

int Bucket(const std::string& root) {
  const std::string path = platform::Paths{root}.RolloutID();
  // The reader never follows a link: a linked id file counts as none and is
  // replaced by a file of our own below.
  auto kept = platform::ReadSmallFile(path, kRolloutIDLimit);
  // Kept content of 16 bytes or more is hashed as it stands, line feed included. Shorter content,
  // or a file that cannot be read within the limit, is drawn anew.
  if (kept && kept->size() >= kRolloutIDBytes) return bucketOf(*kept);

  unsigned char raw[kRolloutIDBytes];
  // Each failure returns 99 without keeping an id, so the next call draws again and may land
  // elsewhere.
  if (RAND_bytes(raw, sizeof raw) != 1) return 99;
  std::string id;
  for (unsigned char b : raw) id += fmt::format("{:02x}", b);
  const std::string dir = core::path::Dir(path);
  if (platform::MakeDirs(dir, 0755)) return 99;
  if (platform::WriteFileAtomic(path, id, 0600)) return 99;
  return bucketOf(id);
}

namespace {

UpdateStatus checkApp(const std::string& root, const manifest::Manifest& m) {
  UpdateStatus s;
  s.App = "mirevant";
  s.AvailableVersion = m.Version;
  s.AvailableSHA256 = m.App.SHA256;
  s.Bytes = m.App.Bytes;

  const platform::Paths paths{root};
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (loaded.err) {
    s.State = kStateMissing;
    s.Message = "velko.json: " + loaded.err.message();
    return s;
  }
  // A velko.json that loads but whose app path does not resolve is missing too.
  auto bundle = paths.Resolve(loaded.cfg.Mirevant.App);
  if (!bundle) {
    s.State = kStateMissing;
    s.Message = bundle.error().message();
    return s;
  }
  if (!isDirectory(*bundle)) {
    s.State = kStateMissing;
    s.Message = "no bundle at " + *bundle;
    return s;
  }
  // The installed version is velko.json's, not the record's.
  s.InstalledVersion = loaded.cfg.Mirevant.Version;
  // Required is set before the record is read, so an installed status without a valid record still
  // carries it.
  s.Required = m.Requires(s.InstalledVersion);

  ReadResult rec = ReadRecord(root);
  if (!rec.ok) {
    s.State = kStateInstalled;
    return s;
  }
  compare(s, root, m, rec.Record.SHA256, m.App.SHA256);
  return s;
}

}  // namespace

// A check takes no lock and recovers nothing: what an interrupted run left
// is reported as waiting, not taken for the state it will end in.
UpdateStatus Check(const std::string& root, const manifest::Manifest& m) {
  UpdateStatus s = checkApp(root, m);
  NoteInterrupted(s, Replacement(Item::App(root)).Interrupted());
  return s;
}

core::Result<LauncherBundle> velkoBundle(const std::string& root) {
  const platform::Paths paths{root};
  config::Loaded loaded = config::Store(paths.VelkoJSON()).Load();
  if (loaded.err) return core::Fail(loaded.err);
  if (!loaded.cfg.Velko) return core::Fail(core::Error("velko.json names no launcher"));
  LauncherBundle b{loaded.cfg.Velko->App, loaded.cfg.Velko->Version};
  // An absolute path is kept as configured; only a relative one is resolved under the root.
  if (!b.Path.starts_with("/")) {
    auto resolved = paths.Resolve(b.Path);
    if (!resolved) return core::Fail(resolved.error());
    b.Path = *resolved;
  }
  return b;
}

namespace {

UpdateStatus checkLauncher(const std::string& root, const manifest::Manifest& m) {
  UpdateStatus s;
  s.App = "velko";
  s.AvailableVersion = m.Version;
  s.AvailableSHA256 = m.Velko.SHA256;
  s.Bytes = m.Velko.Bytes;

  auto bundle = velkoBundle(root);
  if (!bundle) {
    s.State = kStateMissing;
    s.Message = bundle.error().message();
    return s;
  }
  if (!isDirectory(bundle->Path)) {
    s.State = kStateMissing;
    s.Message = "no launcher at " + bundle->Path;
    return s;
  }
  s.InstalledVersion = bundle->Version;
  s.Required = m.RequiresVelko(s.InstalledVersion);
  // A manifest with no launcher digest reports up to date before any record is read, so no
  // launcher artifact is ever offered from it.
  if (m.Velko.SHA256.empty()) {
    s.State = kStateUpToDate;
    s.Message = "the manifest names no launcher";
    return s;
  }
  ReadResult rec = ReadVelkoRecord(root);
  if (!rec.ok) {
    s.State = kStateInstalled;
    return s;
  }
  compare(s, root, m, rec.Record.SHA256, m.Velko.SHA256);
  return s;
}

}  // namespace

UpdateStatus CheckVelko(const std::string& root, const manifest::Manifest& m) {
  UpdateStatus s = checkLauncher(root, m);
  // Either the updater's journal or the launcher's marks the status. The launcher's item needs the
  // bundle path, so it is asked only when velkoBundle succeeds.
  bool interrupted = Replacement(Item::Updater(root)).Interrupted();
  if (auto bundle = velkoBundle(root)) {
    interrupted = interrupted || Replacement(Item::Launcher(root, bundle->Path)).Interrupted();
  }
  NoteInterrupted(s, interrupted);
  return s;
}

}  // namespace velko::update
