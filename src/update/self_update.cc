// The updater's own update: the installed apps run velko/updater, a copy of
// the installer. When the manifest names an updater build, it is verified
// like every artifact, smoke-run with --version (bounded: a build that
// never answers must not hold the root's lock for ever), and put in place by
// the journaled replacement, the old one kept as velko/updater.previous.
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/within.h"
#include "update/records.h"
#include "update/replacement.h"
#include "update/updater.h"

namespace velko::update {

namespace {

constexpr std::string_view kProgram = "velko-installer ";

// The record of velko/updater when the file in place is the build it names:
// a record only follows its file, and a file put there by other means (an
// installer's own copy) makes it say nothing.
ReadResult recordOfFile(const platform::Paths& paths) {
  ReadResult rec = ReadRecordFile(paths.UpdaterRecord());
  if (!rec.ok) return rec;
  auto digest = core::FileSHA256(paths.Updater());
  if (!digest || !core::SameSHA256(*digest, rec.Record.SHA256)) return {};
  return rec;
}

}  // namespace

UpdaterState CheckUpdater(const std::string& root, const manifest::Manifest& m) {
  UpdaterState s;
  if (!m.Updater) return s;
  s.Available = m.Updater->Version;
  // A record of another file tells nothing about the one in place.
  ReadResult rec = recordOfFile(platform::Paths{root});
  if (rec.ok) s.Installed = rec.Record.Version;
  s.Current = rec.ok && core::SameSHA256(rec.Record.SHA256, m.Updater->SHA256);
  return s;
}

std::string InstalledUpdaterVersion(const core::Context& ctx, const std::string& root, platform::Runner& runner,
                                    std::chrono::milliseconds limit) {
  const platform::Paths paths{root};
  if (ReadResult rec = recordOfFile(paths); rec.ok && !rec.Record.Version.empty()) return rec.Record.Version;
  if (!platform::Exists(paths.Updater())) return "";
  platform::RunResult ran = platform::RunWithin(runner, ctx, limit, paths.Updater(), {"--version"});
  std::string_view said = core::TrimSpace(ran.Output);
  if (ran.Err || !said.starts_with(kProgram)) return "";
  said.remove_prefix(kProgram.size());
  return std::string(said.substr(0, said.find_first_of(" \t\r\n")));
}

void AddUpdaterState(UpdateStatus& s, const std::string& root, const manifest::Manifest& m) {
  const UpdaterState u = CheckUpdater(root, m);
  if (u.Current) return;
  if (s.State == kStateUpToDate) {
    s.State = kStateUpdateAvailable;
    s.Message.clear();
  }
  const std::string note = fmt::format("the updater {} becomes {}", u.Installed.empty() ? "in place" : u.Installed,
                                       u.Available);
  s.Message = s.Message.empty() ? note : s.Message + "; " + note;
}

core::Error Updater::ApplyUpdater(const core::Context& ctx, const download::Report& report) const {
  if (!Manifest.Updater) return {};
  const manifest::UpdaterBuild& build = *Manifest.Updater;
  const Replacement updater(Item::Updater(Root), stepHook);
  const Item& item = updater.item();
  // A replacement an earlier run left half done is finished or undone first.
  if (auto done = updater.Recover(); !done) return done.error();
  if (CheckUpdater(Root, Manifest).Current) return {};

  if (auto err = platform::EnsurePrivateDir(platform::Paths{Root}.VelkoDir())) return err;
  // Verified like every artifact, straight to its staging name.
  if (auto err = updater.ClearStaging()) return err;
  if (auto err = fetch()->File(ctx, "updater-update", build, item.Incoming, 0755, report)) return err;
  // It must run, and be the build the manifest names, before it replaces
  // the one that works.
  auto refuse = [&](core::Error err) {
    updater.DropStaging();
    return err;
  };
  if (!Runner) return refuse(core::Error("update: no command runner to try the new updater"));
  platform::RunResult ran = platform::RunWithin(*Runner, ctx, AnswerLimit, item.Incoming, {"--version"});
  if (core::Is(ran.Err, platform::ErrNoAnswer)) {
    return refuse(core::Errorf("update: the new updater did not answer --version within {}", platform::LimitText(AnswerLimit)));
  }
  const std::string expected = fmt::format("{}{} ", kProgram, build.Version);
  if (ran.Err || !ran.Output.starts_with(expected)) {
    std::string said(core::TrimSpace(ran.Output));
    if (said.empty() && ran.Err) said = ran.Err.message();
    return refuse(core::Errorf("update: the new updater does not run as version {}: {}", build.Version, said));
  }

  // Anything but a regular file at the record's name (a directory, a
  // named pipe, a link) is what something else left there: it must go, or
  // the record is never written and every run fetches the updater again. A
  // link goes itself, never what it names.
  struct stat st {};
  if (::lstat(item.Record.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    if (auto err = platform::RemoveAll(item.Record)) return refuse(err);
  }

  Build next;
  next.Record = {build.URL, build.SHA256, build.Bytes, build.Version, ""};
  next.Before = ReadRecordFile(item.Record).Record.Version;
  return updater.Update(next);
}

}  // namespace velko::update
