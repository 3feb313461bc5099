// What reaches the disk before an item is published: the built program
// installs and updates the sample release under strace, and the trace must
// show every file and directory under an item flushed after it was last
// written and before the rename or exchange that puts the item in place,
// and the receiving directory flushed after that rename.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "config/store.h"
#include "core/paths.h"
#include "download/archive.h"
#include "manifest/manifest.h"
#include "release.h"
#include "update/records.h"
#include "testkit/tmux.h"

namespace velko::e2e {
namespace {

namespace path = core::path;

const std::string kTraced =
    "trace=open,openat,creat,write,pwrite64,writev,pwritev,pwritev2,ftruncate,fallocate,copy_file_range,"
    "sendfile,fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,mkdir,mkdirat,symlink,symlinkat,unlink,"
    "unlinkat,rmdir";

// argv that runs the rest under strace, its trace in file.
std::vector<std::string> traced(const std::string& file, std::vector<std::string> rest) {
  // A sanitizer build's leak check cannot run under a tracer; the traced
  // program's system calls are the same without it.
  std::vector<std::string> argv = {"strace", "-f", "-qq", "-y", "-s", "0", "-o", file, "-e", kTraced,
                                   "-E", "ASAN_OPTIONS=detect_leaks=0"};
  argv.insert(argv.end(), rest.begin(), rest.end());
  return argv;
}

// ---- the trace ----

// One finished system call: its name, its arguments as strace shows them,
// whether it succeeded, and the trace lines where it began and ended.
struct Call {
  std::string name;
  std::vector<std::string> args;
  bool ok = false;
  size_t begin = 0, end = 0;
};

// Splits "a, "b, c", {x, y}" at the commas that are not inside quotes,
// brackets or an fd's <path>.
std::vector<std::string> splitArgs(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  int depth = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    if (c == ',' && depth == 0) {
      out.push_back(cur);
      cur.clear();
      if (i + 1 < s.size() && s[i + 1] == ' ') ++i;
      continue;
    }
    cur += c;
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Parses "name(args) = ret ..." into call (false for anything else).
bool parseCall(const std::string& text, Call& call) {
  // strace pads the gap before " = " to line the results up.
  const size_t open = text.find('(');
  const size_t eq = text.rfind(" = ");
  if (open == std::string::npos || eq == std::string::npos) return false;
  size_t close = eq;
  while (close > open && text[close - 1] == ' ') --close;
  if (close <= open || text[close - 1] != ')') return false;
  call.name = text.substr(0, open);
  call.args = splitArgs(text.substr(open + 1, close - 1 - open - 1));
  call.ok = text.compare(eq + 3, 2, "-1") != 0 && text.compare(eq + 3, 1, "?") != 0;
  return true;
}

std::vector<Call> readTrace(const std::string& file) {
  std::istringstream in(testkit::TempDir::Read(file));
  std::vector<Call> calls;
  std::map<std::string, std::pair<std::string, size_t>> pending;  // pid -> text so far, first line
  std::string line;
  for (size_t n = 0; std::getline(in, line); ++n) {
    const size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const std::string pid = line.substr(0, sp);
    std::string rest = line.substr(line.find_first_not_of(' ', sp));
    Call call;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (rest.ends_with(kUnfinished)) {
      pending[pid] = {rest.substr(0, rest.size() - kUnfinished.size()), n};
      continue;
    }
    size_t begin = n;
    if (rest.starts_with("<... ")) {
      const size_t at = rest.find(" resumed>");
      auto p = pending.find(pid);
      if (at == std::string::npos || p == pending.end()) continue;
      begin = p->second.second;
      rest = p->second.first + rest.substr(at + 9);
      pending.erase(p);
    }
    if (!parseCall(rest, call)) continue;
    call.begin = begin;
    call.end = n;
    calls.push_back(std::move(call));
  }
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.end < b.end; });
  return calls;
}

// The text of a quoted argument.
std::string unquote(const std::string& a) {
  if (a.size() < 2 || a.front() != '"') return a;
  std::string out;
  for (size_t i = 1; i + 1 < a.size(); ++i) {
    if (a[i] != '\\' || i + 2 >= a.size()) {
      out += a[i];
      continue;
    }
    const char e = a[++i];
    if (e == 'x' && i + 2 < a.size()) {
      out += static_cast<char>(std::stoi(a.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else if (e == 'n') {
      out += '\n';
    } else if (e == 't') {
      out += '\t';
    } else {
      out += e;
    }
  }
  return out;
}

// The path of a descriptor argument ("5</a/b>"), or nullopt.
std::optional<std::string> fdPath(const std::string& a) {
  const size_t lt = a.find('<');
  if (lt == std::string::npos || a.back() != '>') return std::nullopt;
  std::string p = a.substr(lt + 1, a.size() - lt - 2);
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);
  return p;
}

// A path argument read relative to the directory argument dir (AT_FDCWD or
// a descriptor); nullopt when it cannot be placed.
std::optional<std::string> pathAt(const std::string& dir, const std::string& a) {
  const std::string p = unquote(a);
  if (p.starts_with("/")) return path::Clean(p);
  auto d = fdPath(dir);
  if (!d) return std::nullopt;
  return path::Join(*d, p);
}

bool under(const std::string& p, const std::string& top) {
  return p == top || (p.size() > top.size() && p.starts_with(top) && p[top.size()] == '/');
}

// ---- the rule ----

// Replays the trace: which files and directories hold writes that are not
// on disk yet, by the names they have now. Returns every breach of the rule.
class Replay {
 public:
  // A file named marker (if given; also under a temporary name that begins
  // so) vouches for its whole directory: everything under that directory
  // must be on disk before the marker is created.
  explicit Replay(std::string world, std::string marker = "")
      : world_(std::move(world)), marker_(std::move(marker)) {}

  std::vector<std::string> Run(const std::vector<Call>& calls) {
    for (const Call& c : calls) {
      if (c.ok) apply(c, calls);
    }
    return breaches_;
  }
  // The renames seen, as "from -> to".
  const std::vector<std::string>& Renames() const { return renames_; }

 private:
  void dirty(const std::string& p, const Call& c) {
    if (under(p, world_)) unflushed_[p] = c.end;
  }
  void changedEntryOf(const std::string& p, const Call& c) { dirty(path::Dir(p), c); }

  void forget(const std::string& p) {
    for (auto it = unflushed_.begin(); it != unflushed_.end();) {
      it = under(it->first, p) ? unflushed_.erase(it) : std::next(it);
    }
  }

  // Renames everything known under from to the same place under to.
  std::map<std::string, size_t> take(const std::string& from) {
    std::map<std::string, size_t> moved;
    for (auto it = unflushed_.begin(); it != unflushed_.end();) {
      if (under(it->first, from)) {
        moved[it->first.substr(from.size())] = it->second;
        it = unflushed_.erase(it);
      } else {
        ++it;
      }
    }
    return moved;
  }

  void rename(const std::string& from, const std::string& to, bool exchange, const Call& c,
              const std::vector<Call>& calls) {
    if (!under(from, world_) && !under(to, world_)) return;
    renames_.push_back(from + " -> " + to);
    // What is published must be on disk already.
    for (const auto& [p, at] : unflushed_) {
      if (under(p, from)) {
        breaches_.push_back("line " + std::to_string(at + 1) + ": " + p + " not flushed before line " +
                            std::to_string(c.begin + 1) + " renamed " + from + " to " + to);
      }
    }
    auto a = take(from);
    auto b = exchange ? take(to) : std::map<std::string, size_t>{};
    if (!exchange) forget(to);
    for (const auto& [rel, at] : a) unflushed_[to + rel] = at;
    for (const auto& [rel, at] : b) unflushed_[from + rel] = at;
    // The receiving directory is flushed after the rename has happened.
    const std::string dir = path::Dir(to);
    const bool flushed = std::any_of(calls.begin(), calls.end(), [&](const Call& f) {
      if (!f.ok || f.begin <= c.end) return false;
      if (f.name == "sync") return true;
      if (f.args.empty()) return false;
      auto p = fdPath(f.args[0]);
      if (!p) return false;
      if (f.name == "syncfs") return under(*p, world_);
      return (f.name == "fsync" || f.name == "fdatasync") && *p == dir;
    });
    if (!flushed) {
      breaches_.push_back("line " + std::to_string(c.begin + 1) + ": " + dir + " not flushed after " + from +
                          " was renamed to " + to);
    }
  }

  void vouchedFor(const std::string& dir, const Call& c) {
    for (const auto& [p, at] : unflushed_) {
      if (under(p, dir)) {
        breaches_.push_back("line " + std::to_string(at + 1) + ": " + p + " not flushed before line " +
                            std::to_string(c.begin + 1) + " began the marker of " + dir);
      }
    }
  }

  void apply(const Call& c, const std::vector<Call>& calls) {
    const auto& a = c.args;
    auto arg = [&](size_t i) { return i < a.size() ? a[i] : std::string(); };
    const std::string& n = c.name;
    if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2" ||
        n == "ftruncate" || n == "fallocate" || n == "sendfile") {
      if (auto p = fdPath(arg(0))) dirty(*p, c);
    } else if (n == "copy_file_range") {
      if (auto p = fdPath(arg(2))) dirty(*p, c);
    } else if (n == "fsync" || n == "fdatasync") {
      if (auto p = fdPath(arg(0))) unflushed_.erase(*p);
    } else if (n == "syncfs" || n == "sync") {
      auto p = n == "sync" ? std::optional<std::string>(world_) : fdPath(arg(0));
      if (p && under(*p, world_)) unflushed_.clear();
    } else if (n == "open" || n == "creat" || n == "openat") {
      const bool at = n == "openat";
      const std::string flags = at ? arg(2) : arg(1);
      if (n == "creat" || flags.find("O_CREAT") != std::string::npos) {
        auto p = at ? pathAt(arg(0), arg(1)) : pathAt("AT_FDCWD", arg(0));
        if (p && !marker_.empty() && path::Base(*p).starts_with(marker_)) vouchedFor(path::Dir(*p), c);
        if (p) changedEntryOf(*p, c);
      }
    } else if (n == "mkdir" || n == "mkdirat") {
      auto p = n == "mkdir" ? pathAt("AT_FDCWD", arg(0)) : pathAt(arg(0), arg(1));
      if (p) changedEntryOf(*p, c);
    } else if (n == "symlink" || n == "symlinkat") {
      auto p = n == "symlink" ? pathAt("AT_FDCWD", arg(1)) : pathAt(arg(1), arg(2));
      if (p) changedEntryOf(*p, c);
    } else if (n == "unlink" || n == "rmdir" || n == "unlinkat") {
      auto p = n == "unlinkat" ? pathAt(arg(0), arg(1)) : pathAt("AT_FDCWD", arg(0));
      if (p) {
        forget(*p);
        changedEntryOf(*p, c);
      }
    } else if (n == "rename" || n == "renameat" || n == "renameat2") {
      auto from = n == "rename" ? pathAt("AT_FDCWD", arg(0)) : pathAt(arg(0), arg(1));
      auto to = n == "rename" ? pathAt("AT_FDCWD", arg(1)) : pathAt(arg(2), arg(3));
      if (!from || !to) return;
      rename(*from, *to, arg(4).find("RENAME_EXCHANGE") != std::string::npos, c, calls);
      changedEntryOf(*from, c);
      changedEntryOf(*to, c);
    }
  }

  std::string world_;
  std::string marker_;
  std::map<std::string, size_t> unflushed_;  // path -> trace line of its last unflushed change
  std::vector<std::string> breaches_;
  std::vector<std::string> renames_;
};

std::string lines(const std::vector<std::string>& v, size_t most = 25) {
  std::string out;
  for (size_t i = 0; i < v.size() && i < most; ++i) out += "  " + v[i] + "\n";
  if (v.size() > most) out += "  ... and " + std::to_string(v.size() - most) + " more\n";
  return out;
}

bool renamedTo(const std::vector<std::string>& renames, const std::string& to) {
  return std::any_of(renames.begin(), renames.end(), [&](const std::string& r) { return r.ends_with(" -> " + to); });
}

// Checks one trace file against the rule and returns the renames it saw.
std::vector<std::string> expectDurable(const World& w, const std::string& file) {
  const auto calls = readTrace(file);
  EXPECT_FALSE(calls.empty()) << file;
  Replay replay(w.Dir().path());
  const auto breaches = replay.Run(calls);
  EXPECT_TRUE(breaches.empty()) << breaches.size() << " breaches in " << file << ":\n" << lines(breaches);
  return replay.Renames();
}

// Runs velko-installer of w with args under strace, tracing into file, with
// env over w's environment.
void runTraced(const World& w, const std::string& file, const std::vector<std::string>& args,
               const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {kInstaller, "--root", w.Root(), "--server", w.URL()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> all = w.Env();
  all.insert(all.end(), env.begin(), env.end());
  auto r = testkit::RunProcess(traced(file, argv), all);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(Durable, InstallAndAppUpdatePublishOnlyWhatIsOnDisk) {
  if (auto why = CannotTrace(); !why.empty()) GTEST_SKIP() << why;
  if (!testkit::Tmux::Available()) GTEST_SKIP() << "tmux is not installed";
  World w;
  const std::string root = w.Root();

  // The installer runs from a bundle of its own, which the install copies
  // into the root.
  const std::string bundle = w.Dir() / "Velko Installer.app";
  const std::string self = bundle + "/Contents/MacOS/velko-installer";
  w.Dir().Write("Velko Installer.app/Contents/Resources/README.txt", "installer\n");
  std::filesystem::create_directories(path::Dir(self));
  std::filesystem::copy_file(kInstaller, self);
  std::filesystem::create_directory_symlink("Resources", bundle + "/Contents/Current");

  // The wizard's offline install, traced from start to launch.
  const std::string installTrace = w.Dir() / "install.trace";
  {
    testkit::Tmux tmux;
    std::vector<std::string> argv = {"/usr/bin/env"};
    for (const auto& e : w.Env()) argv.push_back(e);
    for (const auto& a : {std::string("sh"), std::string("-c"), std::string("\"$@\"; echo \"exit status $?\"; read x"),
                          std::string("sh")}) {
      argv.push_back(a);
    }
    for (const auto& a : traced(installTrace, {self, "--root", root, "--server", w.URL()})) argv.push_back(a);
    ASSERT_TRUE(tmux.Start(argv, 110, 36));
    ASSERT_TRUE(tmux.WaitForText("Install offline", 600)) << tmux.Capture();
    tmux.Keys({"Down", "Down", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("Offline: no account", 600)) << tmux.Capture();
    tmux.Keys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("PLAN", 600)) << tmux.Capture();
    tmux.Keys({"Up", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("PERMISSIONS", 3000)) << tmux.Capture();
    tmux.Keys({"Up", "Enter"});
    ASSERT_TRUE(tmux.WaitForText("LAUNCH", 600)) << tmux.Capture();
    tmux.Keys({"Enter"});
    ASSERT_TRUE(tmux.WaitForText("exit status 0", 600)) << tmux.Capture();
  }
  const auto installed = expectDurable(w, installTrace);
  // The trace saw the items this test is about: unpacked archives, the app
  // staging directory, the launcher, the installer's copy of itself and
  // the configuration.
  for (const std::string& to : {root + "/engines/llama", root + "/mirevant", w.Applications() + "/Velko.app",
                                root + "/velko/Velko Installer.app", root + "/velko/updater", root + "/velko.json"}) {
    EXPECT_TRUE(renamedTo(installed, to)) << to << " was not renamed into place:\n" << lines(installed, 100);
  }

  w.Publish("2.0.0");
  const std::string updateTrace = w.Dir() / "update.trace";
  runTraced(w, updateTrace, {"--update", "mirevant"});
  EXPECT_TRUE(renamedTo(expectDurable(w, updateTrace), root + "/mirevant"));
}

// Waits for the launcher update to flush the Applications folder after it
// renames the new bundle in; everything before that rename holds already.
TEST(Durable, LauncherUpdatePublishesOnlyWhatIsOnDisk) {
  if (auto why = CannotTrace(); !why.empty()) GTEST_SKIP() << why;
  World w;
  const std::string root = w.Root();
  // Version 1.0.0 of the launcher in place, as an install leaves it.
  manifest::Parsed parsed = manifest::Parse(testkit::TempDir::Read(w.Dir() / "release/manifests/latest.json"));
  ASSERT_FALSE(parsed.err) << parsed.err.message();
  const manifest::Artifact& v1 = parsed.manifest.Velko;
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_FALSE(download::Extract(w.Dir() / ("release/artifacts/1.0.0/" + path::Base(v1.URL)), w.Applications(),
                                 download::ExtractLimit(v1.Bytes)));
  w.WriteInstalledConfig();
  ASSERT_FALSE(update::WriteVelkoRecord(root, v1.URL, v1.SHA256, v1.Bytes, "1.0.0"));

  w.Publish("2.0.0");
  const std::string trace = w.Dir() / "update.trace";
  runTraced(w, trace, {"--update", "velko"});
  EXPECT_TRUE(renamedTo(expectDurable(w, trace), w.Applications() + "/Velko.app"));
}

// A private runtime counts as whole once its ".verified-artifact" is there:
// before that, every file uv wrote and every directory that received an
// entry (the dictionary moved into the environment, the model directory)
// must be on disk. Traced with the fallbacks forced, so the tree flush walks
// the runtime as it does where no syncfs covers it, and each flush shows.
TEST(Durable, ARuntimeIsOnDiskBeforeItsMarker) {
  if (auto why = CannotTrace(); !why.empty()) GTEST_SKIP() << why;
  World w;
  const std::string root = w.Root();
  // Version 1.0.0 of Mirevant in place, as an install leaves it, but no
  // runtime yet: the update builds the speech server's.
  manifest::Parsed parsed = manifest::Parse(testkit::TempDir::Read(w.Dir() / "release/manifests/latest.json"));
  ASSERT_FALSE(parsed.err) << parsed.err.message();
  const manifest::Artifact& app = parsed.manifest.App;
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/mirevant").c_str(), 0700), 0);
  ASSERT_FALSE(download::Extract(w.Dir() / ("release/artifacts/1.0.0/" + path::Base(app.URL)), root + "/mirevant",
                                 download::ExtractLimit(app.Bytes)));
  w.WriteInstalledConfig();
  ASSERT_FALSE(update::WriteRecord(root, app.URL, app.SHA256, app.Bytes, "1.0.0"));

  w.Publish("2.0.0");
  const std::string trace = w.Dir() / "update.trace";
  runTraced(w, trace, {"--update", "mirevant"}, {"VELKO_TEST_FORCE_FALLBACKS=1"});

  const auto calls = readTrace(trace);
  Replay replay(w.Dir().path(), ".verified-artifact");
  const auto breaches = replay.Run(calls);
  EXPECT_TRUE(breaches.empty()) << breaches.size() << " breaches:\n" << lines(breaches);

  // The runtime was built and marked, and the flushes were the walk's.
  std::string marked;
  for (const auto& r : replay.Renames()) {
    if (r.ends_with("/.verified-artifact") && r.find(root + "/engines/kokoro/") != std::string::npos) {
      marked = path::Dir(r.substr(r.find(" -> ") + 4));
    }
  }
  ASSERT_FALSE(marked.empty()) << "no runtime was marked:\n" << lines(replay.Renames(), 100);
  EXPECT_FALSE(std::any_of(calls.begin(), calls.end(), [](const Call& c) { return c.name == "syncfs"; }));
  // Files only uv wrote, each flushed by its own call.
  for (const char* rel : {"/Kokoro-FastAPI-0.2.4/.venv/pyvenv.cfg",
                                 "/Kokoro-FastAPI-0.2.4/.venv/installed-wheels.txt"}) {
    const bool flushed = std::any_of(calls.begin(), calls.end(), [&](const Call& c) {
      auto p = c.args.empty() ? std::nullopt : fdPath(c.args[0]);
      return c.ok && (c.name == "fdatasync" || c.name == "fsync") && p && *p == marked + rel;
    });
    EXPECT_TRUE(flushed) << marked + rel;
  }
}

}  // namespace
}  // namespace velko::e2e
