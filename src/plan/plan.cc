/*
 * Checks each manifest component on disk and builds the plan from the results. Checker::Status
 * resolves the component's path under Root and applies its check type. Build calls it once per
 * dependency, chooses each row's initial selection, then looks for the installed app bundles and
 * any leftover journal. Toggle is the only step that changes a plan afterwards.
 */
#include "plan/plan.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>

#include "core/format.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "platform/digests.h"
#include "platform/files.h"
#include "platform/within.h"

namespace velko::plan {

namespace {

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Lowercases rune by rune with utf8proc, so non-ASCII letters are lowered too; i advances by
  // each rune's byte length n.
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    core::AppendRune(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))));
    i += static_cast<size_t>(n);
  }
  return out;
}

// True when dir holds, directly, a real directory named like an app bundle.
// A directory that cannot be listed holds no bundle.
bool holdsBundle(const std::string& dir) {
  auto names = platform::ListDir(dir, platform::AtLink::Follow);
  if (!names) return false;
  return std::any_of(names->begin(), names->end(), [&](const std::string& name) {
    struct stat st;
    // lstat does not follow links, so a symlink named like a bundle does not count, even one that
    // points to a directory.
    return name.ends_with(".app") && ::lstat(core::path::Join(dir, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  });
}

// The SHA-256 of file in the state st: remembered, or hashed in full (and
// then remembered when the checker may write).
core::Result<std::string> knownDigest(const Checker& c, const std::string& file, const struct stat& st) {
  if (!c.Digests.empty()) {
    // A remembered digest whose recorded state matches st is returned without reading the file.
    if (auto known = platform::DigestMemory::Load(c.Digests).Find(st)) return *known;
  }
  // This clock reading from before the hash is what gets stored with the digest.
  const int64_t started = platform::FileClockNs();
  auto digest = core::FileSHA256(file);
  // A memory that cannot be written only costs this hash again next time.
  if (digest && c.RememberDigests && !c.Digests.empty()) {
    (void)platform::RememberDigest(c.Digests, file, st, started, *digest);
  }
  return digest;
}

}  // namespace

Checker::Answer Checker::Status(const core::Context& ctx, const manifest::Dependency& dep) const {
  platform::Paths paths{Root};
  auto resolved = paths.Resolve(dep.Path);
  // A path that does not resolve is missing, and the resolver's message becomes the note.
  if (!resolved) return {StatusMissing, resolved.error().message()};
  const auto& type = dep.Check.Type;
  struct stat st;

  if (type == "file_exists") {
    if (::stat(resolved->c_str(), &st) != 0) return {StatusMissing, ""};
    if (!S_ISDIR(st.st_mode)) return {StatusPresent, ""};
    auto names = platform::ListDir(*resolved, platform::AtLink::Follow);
    // A directory counts only when it holds at least one entry; one that cannot be listed is
    // treated as empty.
    if (names && !names->empty()) return {StatusPresent, ""};
    return {StatusMissing, "the directory is empty"};
  }

  if (type == "file_sha256") {
    // Anything but a regular file, a directory included, is missing with no note.
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {StatusMissing, ""};
    auto digest = knownDigest(*this, *resolved, st);
    if (!digest) return {StatusMissing, digest.error().message()};
    if (core::SameSHA256(*digest, dep.SHA256)) return {StatusPresent, ""};
    return {StatusWrongVersion, "the file on disk does not match the manifest checksum"};
  }

  if (type == "binary_version") {
    auto exe = paths.Resolve(dep.Executable());
    if (!exe) return {StatusMissing, exe.error().message()};
    if (::stat(exe->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {StatusMissing, ""};
    // A file without an execute bit for anyone is there but unusable, so it counts as the wrong
    // version, not missing.
    if ((st.st_mode & 0111) == 0) return {StatusWrongVersion, "the file is not executable"};
    platform::ExecRunner exec;
    // The shared Runner is used when set; otherwise a local ExecRunner runs the program for this
    // one call.
    platform::Runner& run = Runner ? *Runner : exec;
    // Some programs print their version and exit non-zero: a failed run is
    // judged by what it printed.
    auto res = platform::RunWithin(run, ctx, platform::kAnswerLimit, *exe, dep.Check.Args);
    // A failed run that printed something is still judged by its output.
    if (res.Err && res.Output.empty()) return {StatusWrongVersion, "it did not run"};
    // A plain substring test: Contains "1.2" also matches output saying "1.23".
    if (res.Output.find(dep.Check.Contains) != std::string::npos) return {StatusPresent, ""};
    return {StatusWrongVersion, "it does not report " + dep.Check.Contains};
  }

  // An unknown check type counts as missing, with the type named in the note.
  return {StatusMissing, "unknown check type " + type};
}

Plan Build(const core::Context& ctx, const platform::Paths& paths, const Checker& checker,
           const plan::Machine& machine, const manifest::Manifest& manifest) {
  Plan p;
  p.Manifest = manifest;
  p.Machine = machine;
  p.Paths = paths;
  p.Rows.reserve(manifest.Dependencies.size());
  for (const auto& dep : manifest.Dependencies) {
    auto answer = checker.Status(ctx, dep);
    Row row;
    static_cast<manifest::Dependency&>(row) = dep;
    row.Status = answer.Status;
    row.Note = answer.Note;
    // Everything starts selected except an optional chat model that is not
    // on disk yet: those are large and the user opts into them.
    row.Selected = dep.Required || !dep.IsChatModel() || row.Status == StatusPresent;
    row.Locked = dep.Required;
    p.Rows.push_back(std::move(row));
  }

  p.AppPresent = holdsBundle(paths.MirevantDir());

  std::string apps = platform::ApplicationsDir();
  struct stat st;
  if (!apps.empty()) {
    std::string launcher = core::path::Join(apps, "Velko.app", "Contents", "MacOS", "Velko");
    // The launcher counts when its executable exists under Applications and is not a directory;
    // otherwise a bundle in the Velko directory is looked for.
    p.VelkoPresent = ::stat(launcher.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  }
  if (!p.VelkoPresent) p.VelkoPresent = holdsBundle(paths.VelkoDir());
  // Any one existing journal marks the plan interrupted, and once one is found the || skips the
  // remaining checks.
  for (const std::string& journal : paths.Journals()) p.Interrupted = p.Interrupted || platform::Exists(journal);
  return p;
}

core::Error Plan::Toggle(int index) {
  // The negative test comes first because the cast would turn -1 into a huge size.
  if (index < 0 || static_cast<size_t>(index) >= Rows.size()) return core::Errorf("plan: no such row");
  Row& row = Rows[static_cast<size_t>(index)];
  if (row.Locked) {
    std::string_view without = row.Without;
    // A trailing period is dropped and the rest lowercased, so a Without of "Chat stops." reads "X
    // is required: without it, chat stops".
    if (!without.empty() && without.back() == '.') without.remove_suffix(1);
    return core::Errorf("{} is required: without it, {}", row.ID, toLower(without));
  }
  row.Selected = !row.Selected;
  return {};
}

}  // namespace velko::plan
