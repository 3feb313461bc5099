// Placement of the launcher and of the installer's own copy, and the two
// copy primitives they use.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "core/format.h"
#include "core/paths.h"
#include "download/archive.h"
#include "install/installer.h"
#include "install/removals.h"
#include "platform/durable.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/self.h"
#include "platform/tree.h"

namespace velko::install {

namespace {

// Copies the open file in to the new file at path, created with mode (never
// through a link, never over an existing entry), and sets mode explicitly;
// the file's write-back is started but not waited for. On failure the new
// file is removed.
core::Error copyNew(int in, const std::string& source, const std::string& path, mode_t mode, bool flush) {
  platform::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return core::PathError("open", path, errno);
  auto fail = [&](core::Error err) {
    out.reset();
    ::unlink(path.c_str());
    return err;
  };
  std::vector<char> buf(1 << 18);
  int64_t copied = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(core::PathError("read", source, errno));
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(core::PathError("write", path, errno));
      }
      off += w;
    }
    copied += n;
  }
  platform::StartWriteBack(out.get(), 0, copied);
  if (flush && platform::FlushFile(out.get()) != 0) return fail(core::PathError("sync", path, errno));
  // Set explicitly: the file-creation mask must not change the mode.
  if (::fchmod(out.get(), mode) != 0) return fail(core::PathError("chmod", path, errno));
  if (auto err = out.Close(path)) return fail(err);
  return {};
}

// Copies the entries of source into the new directory target. Files are
// written straight into the tree under construction, with no flush of
// their own: copyTree flushes the whole tree once before it is renamed in.
core::Error copyEntries(const std::string& source, const std::string& target) {
  auto names = platform::ListDir(source);
  if (!names) return names.error();
  for (const auto& name : *names) {
    const std::string from = core::path::Join(source, name);
    const std::string to = core::path::Join(target, name);
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return core::PathError("lstat", from, errno);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), 0755) != 0) return core::PathError("mkdir", to, errno);
      if (auto err = copyEntries(from, to)) return err;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
      ssize_t n = ::readlink(from.c_str(), buf.data(), buf.size());
      if (n < 0) return core::PathError("readlink", from, errno);
      if (static_cast<size_t>(n) >= buf.size()) return core::PathError("readlink", from, ENAMETOOLONG);
      const std::string text(buf.data(), static_cast<size_t>(n));
      if (::symlink(text.c_str(), to.c_str()) != 0) return core::PathError("symlink", to, errno);
    } else {
      platform::Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!in) return core::PathError("open", from, errno);
      // The permission bits only: a copy never carries set-id or sticky bits.
      if (auto err = copyNew(in.get(), from, to, st.st_mode & 0777, false)) return err;
    }
  }
  return {};
}

}  // namespace

core::Error replacePath(const std::string& incoming, const std::string& final) {
  return platform::ReplacePath(incoming, final);
}

std::pair<std::string, bool> bundleOf(const std::string& path) {
  const std::string parent = core::path::Dir(path);
  const std::string grand = core::path::Dir(parent);
  const std::string great = core::path::Dir(grand);
  if (core::path::Base(parent) == "MacOS" && core::path::Base(grand) == "Contents" &&
      core::path::Base(great).ends_with(".app")) {
    return {great, true};
  }
  return {"", false};
}

core::Error placeFile(const std::string& source, const std::string& dest, mode_t mode) {
  platform::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::PathError("open", source, errno);
  const std::string incoming = platform::Paths::TemporaryOf(dest);
  // A leftover of an earlier run, or anything planted under that name, goes
  // first; the new file is then created, never opened through a link.
  if (auto err = platform::RemoveAll(incoming)) return err;
  // Flushed before the rename that publishes it; replacePath flushes the
  // directory after.
  if (auto err = copyNew(in.get(), source, incoming, mode, true)) return err;
  if (auto err = replacePath(incoming, dest)) {
    (void)platform::RemoveAll(incoming);
    return err;
  }
  return {};
}

core::Error copyTree(const std::string& source, const std::string& dest) {
  const std::string incoming = platform::Paths::TemporaryOf(dest);
  if (auto err = platform::RemoveAll(incoming)) return err;
  struct stat st {};
  core::Error err;
  if (::lstat(source.c_str(), &st) != 0) {
    err = core::PathError("lstat", source, errno);
  } else if (!S_ISDIR(st.st_mode)) {
    err = core::PathError("open", source, ENOTDIR);
  } else if (::mkdir(incoming.c_str(), 0755) != 0) {
    err = core::PathError("mkdir", incoming, errno);
  } else if (auto flush = platform::TreeFlush::Begin(incoming); !flush) {
    err = flush.error();
  } else if (!(err = copyEntries(source, incoming))) {
    // The whole copy, files and directories, is on disk before the
    // exchange puts it in place.
    err = flush->Finish();
  }
  if (err) {
    (void)platform::RemoveAll(incoming);
    return err;
  }
  if (auto e = replacePath(incoming, dest)) {
    (void)platform::RemoveAll(incoming);
    return e;
  }
  return {};
}

core::Error removeOtherCopies(const std::string& dir, const std::string& keep) {
  auto names = platform::ListDir(dir);
  if (!names) return names.error();
  core::Error first;
  for (const auto& name : *names) {
    if (!name.starts_with("Velko Installer") || !name.ends_with(".app") || name == "Velko Installer.app") continue;
    const std::string full = core::path::Join(dir, name);
    if (full == core::path::Clean(keep)) continue;
    if (auto err = platform::RemoveAll(full); err && !first) first = err;
  }
  return first;
}

core::Result<std::string> installerExecutable(const std::string& exe) {
  std::string path = exe;
  if (path.empty()) {
    auto self = platform::ExecutablePath();
    if (!self || self->empty()) return core::Fail(core::Error("cannot find executable path"));
    path = *self;
  }
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return core::Fail(core::PathError("lstat", path, errno));
  return std::string(buf);
}

core::Error installUpdater(const std::string& root, const std::string& exe) {
  auto found = installerExecutable(exe);
  if (!found) return found.error();
  const std::string resolved = *found;

  const platform::Paths paths{root};
  const std::string dir = paths.VelkoDir();
  if (auto err = platform::EnsurePrivateDir(dir)) return err;
  const std::string link = paths.Updater();

  auto [bundle, inBundle] = bundleOf(resolved);
  if (!inBundle) return placeFile(resolved, link, 0755);

  const std::string kept = paths.InstallerCopy();
  if (bundle != kept) {
    if (auto err = copyTree(bundle, kept)) return err;
  }
  auto rel = core::path::Rel(bundle, resolved);
  if (!rel) return rel.error();
  // The link is made beside its final name and renamed over it.
  const std::string incoming = platform::Paths::TemporaryOf(link);
  if (auto err = platform::RemoveAll(incoming)) return err;
  const std::string target = core::path::Join(core::path::Base(kept), *rel);
  if (::symlink(target.c_str(), incoming.c_str()) != 0) return core::PathError("symlink", incoming, errno);
  if (auto err = replacePath(incoming, link)) {
    (void)platform::RemoveAll(incoming);
    return err;
  }
  return removeOtherCopies(dir, bundle);
}

core::Result<std::string> Installer::installVelko(const core::Context& ctx, const manifest::Artifact& art,
                                                  EventStream* stream) const {
  const std::string staging = Paths.LauncherInstallStaging();
  auto report = [&](const download::Progress& p) {
    if (stream) (void)stream->Send(ctx, Event{"velko", "Velko", p.Done, p.Total, false, "", {}});
  };
  if (auto err = fetch()->Archive(ctx, "velko", art, staging, report)) return core::Fail(err);
  platform::RemoveOnExit remover(staging);

  auto rel = download::AppBundle(Paths.Root, staging);
  if (!rel) return core::Fail(rel.error());
  // The archive does not choose what is replaced in Applications.
  if (core::path::Base(*rel) != platform::kLauncherBundle) {
    return core::Failf("install: the launcher archive holds {}, not {}", core::Quote(core::path::Base(*rel)),
                       platform::kLauncherBundle);
  }
  const std::string apps = platform::ApplicationsDir();
  if (apps.empty()) return core::Failf("install: no Applications folder for the launcher");
  if (auto err = platform::MakeDirs(apps, 0755)) return core::Fail(err);

  const std::string name = core::path::Base(*rel);
  const std::string final = core::path::Join(apps, name);
  if (auto err = replacePath(core::path::Join(Paths.Root, *rel), final)) return core::Fail(err);
  (void)platform::RemoveAll(Paths.LauncherInRoot());
  return final;
}

}  // namespace velko::install
