// An install killed from outside at every point where it reports, then run
// again from a fresh plan, must end with exactly the tree of an install that
// was never interrupted; and no kill may leave velko.json or a bundle at its
// final path partial.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "config/store.h"
#include "core/sha256.h"
#include "install/installer.h"
#include "net/client.h"
#include "testkit/archive_builder.h"
#include "testkit/fake_runner.h"
#include "testkit/http_server.h"
#include "testkit/killable.h"
#include "testkit/temp_dir.h"

namespace velko::install {
namespace {

namespace fs = std::filesystem;
using testkit::TempDir;


// Builds n bytes of lowercase letters that depend only on n and seed, so each artifact has its own
// fixed content. For example, with seed 1, byte 0 is 'b' and byte 1 is (7 + 1) % 26 = 8, which is
// 'i'. The i / 251 term shifts the sequence every 251 bytes, so the data is not a short repeating
// cycle.
std::string pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251 + static_cast<size_t>(seed)) % 26);
  return s;
}

// Every entry under dir: type, mode and content (a link's text), with the
// install time of the records left out.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  // A root or Applications folder that does not exist gives an empty map instead of an iterator
  // error. symlink_status counts a dangling link as present.
  if (!fs::exists(fs::symlink_status(dir))) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path().string();
    // lstat describes a link itself instead of its target, so a link and the file it points at
    // stay distinct entries.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    // The mode includes the file-type bits, so an entry that changed from file to directory, or
    // from link to file, compares unequal even when its content matches.
    std::string v = fmt::format("{:o} ", st.st_mode);
    if (S_ISLNK(st.st_mode)) {
      v += fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      std::string content = TempDir::Read(path);
      if (path.ends_with(".json")) {
        // The text from the key to the end of its line is dropped, so two installs made at
        // different times give equal snapshots.
        auto at = content.find("\"installed_at\"");
        if (at != std::string::npos) content.erase(at, content.find('\n', at) - at);
      }
      v += content;
    }
    // Keys are relative to dir, so trees under different roots can be compared.
    out[fs::relative(path, dir).string()] = v;
  }
  return out;
}

// Entries of a bundle's snapshot, to compare a bundle found after a kill
// with the complete one.
std::map<std::string, std::string> under(const std::map<std::string, std::string>& tree, const std::string& prefix) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : tree) {
    // The trailing "/" keeps out the bundle's own entry and any sibling whose name only starts
    // with the prefix.
    if (k.starts_with(prefix + "/")) out[k] = v;
  }
  return out;
}

// One release, served from a local HTTP server: the app and launcher zips and three dependencies.
// The install root, the Applications folder and the installer's own copy live under one temporary
// directory.
struct Release {
  TempDir tmp;
  testkit::HttpServer srv;
  manifest::Manifest m;
  std::string root, apps, self;

  manifest::Artifact serve(const std::string& name, const std::string& bytes) {
    srv.Serve("/" + name, bytes);
    // The hash and size are taken from the exact bytes served, so the installer's checks on the
    // download pass.
    return {srv.URL("/" + name), core::SHA256Hex(bytes), static_cast<int64_t>(bytes.size())};
  }
  manifest::Artifact serveZip(const std::string& name, const testkit::ZipBuilder& zip) {
    // WriteTo returns an error value, so false means success. The zip is written to disk and read
    // back to be served.
    EXPECT_FALSE(zip.WriteTo(tmp / name));
    return serve(name, TempDir::Read(tmp / name));
  }
  manifest::Dependency dep(const std::string& id, const std::string& kind, const std::string& path,
                           manifest::Artifact art) {
    manifest::Dependency d;
    // Dependency derives from Artifact, so this assignment copies only the URL, hash and size
    // part.
    static_cast<manifest::Artifact&>(d) = art;
    d.ID = id;
    d.Kind = kind;
    d.Path = path;
    d.Required = true;
    d.Version = "1.0";
    // A path ending in "/" is a directory unpacked from an archive, so it is checked by existence.
    // Any other path is checked by its hash.
    d.Check.Type = path.ends_with("/") ? "file_exists" : "file_sha256";
    return d;
  }

  Release() {
    root = tmp / "root";
    apps = tmp / "Applications";
    self = tmp.Write("bin/velko-installer", "#!self");
    m.Schema = 1;
    m.Product = "mirevant";
    m.Version = "2.4.0";
    m.Memory.MinimumGB = 8;
    m.Memory.EngineArgs = {8192, 1, 0};
    m.App = serveZip("mirevant.zip", testkit::ZipBuilder()
                                         .File("Mirevant.app/Contents/MacOS/Mirevant", pattern(300'000, 1), 0755)
                                         .File("Mirevant.app/Contents/Info.plist", "plist")
                                         .Symlink("Mirevant.app/Contents/Current", "MacOS"));
    m.Velko = serveZip("velko.zip", testkit::ZipBuilder()
                                        .File("Velko.app/Contents/MacOS/Velko", pattern(100'000, 2), 0755)
                                        .File("Velko.app/Contents/Info.plist", "plist"));
    auto llama = dep("llama", "engine", "engines/llama/llama-server", serve("llama", pattern(200'000, 3)));
    // 3 << 20 bytes is 3 MiB, the largest artifact here.
    auto chat = dep("chat", "model", "models/chat.gguf", serve("chat.gguf", pattern(3 << 20, 4)));
    testkit::TarBuilder engine;
    engine.File("run", "#!/bin/sh\n", 0755).File("lib/voice.dat", pattern(100'000, 5));
    EXPECT_FALSE(engine.WriteGz(tmp / "voice.tar.gz"));
    auto voice = dep("voice", "engine", "engines/voicevox/", serve("voice.tar.gz", TempDir::Read(tmp / "voice.tar.gz")));
    voice.InstallOnUpdate = true;
    voice.Port = 50021;
    // The row is optional, but freshPlan selects every row, so it is still installed.
    voice.Required = false;
    m.Dependencies = {llama, chat, voice};
  }

  Installer installer(std::shared_ptr<update::Downloads> downloads = nullptr) const {
    Installer inst;
    inst.Paths.Root = root;
    inst.Fetcher.HTTP = std::make_shared<net::Client>();
    inst.Fetcher.PartialDir = inst.Paths.PartialDir();
    inst.Self = self;
    inst.Offline = true;
    auto runner = std::make_shared<testkit::FakeRunner>();
    // Every command gets a default RunResult, which carries no error.
    runner->Otherwise([](const core::Context&, const testkit::FakeRunner::Call&) { return platform::RunResult{}; });
    inst.runner = runner;
    inst.downloads = std::move(downloads);
    return inst;
  }

  plan::Plan freshPlan() const {
    plan::Machine machine;
    // 64 GiB of memory and 1 TiB of disk, so admission never refuses the plan.
    machine.TotalMemoryBytes = int64_t{64} << 30;
    machine.FreeDiskBytes = int64_t{1} << 40;
    plan::Checker checker{root, std::make_shared<testkit::FakeRunner>()};
    plan::Plan p = plan::Build(core::Background(), platform::Paths{root}, checker, machine, m);
    for (auto& row : p.Rows) row.Selected = true;
    return p;
  }

  // Runs an install in a child process that stops at every rendezvous; the
  // kill-th rendezvous kills it (0: never). The number of rendezvous passed.
  int runChild(int kill) {
    // The child's exit status is 1 when Run fails and 0 otherwise. The downloads and every event
    // the reader takes both call sync, so each one is a rendezvous.
    return testkit::RunKillable(kill, [&](const std::function<void()>& sync) {
      // The inner installer() call only supplies the fetcher settings that the synced downloads
      // wrap.
      Installer inst = installer(std::make_shared<testkit::SyncedDownloads>(installer().Fetcher, sync));
      EventStream stream(1);
      std::thread reader([&] {
        while (stream.Receive()) sync();
      });
      core::Error err = inst.Run(core::Background(), &stream, freshPlan());
      // The reader's loop ends only when Receive returns empty after Close, so Close must come
      // before join.
      stream.Close();
      reader.join();
      return err ? 1 : 0;
    });
  }

  void clear() const {
    // Both trees are removed, so each kill starts from an empty machine.
    fs::remove_all(root);
    fs::remove_all(apps);
  }
};

TEST(Crash, KilledAnywhereTheNextInstallEndsTheSame) {
  Release r;
  ::setenv("VELKO_APPLICATIONS_DIR", r.apps.c_str(), 1);

  // An uninterrupted run counts the rendezvous and makes the reference trees. More than 20 makes
  // sure the kills land at many different points.
  const int points = r.runChild(0);
  ASSERT_GT(points, 20);
  const auto want = snapshot(r.root);
  const auto wantApps = snapshot(r.apps);
  ASSERT_TRUE(want.count("velko.json"));
  ASSERT_FALSE(wantApps.empty());

  // k runs from 1 to points inclusive, so every rendezvous is killed once.
  for (int k = 1; k <= points; ++k) {
    SCOPED_TRACE(fmt::format("killed at rendezvous {} of {}", k, points));
    r.clear();
    r.runChild(k);
    // Nothing found at a final path is partial.
    if (fs::exists(r.root + "/velko.json")) {
      auto loaded = config::Store(r.root + "/velko.json").Load();
      EXPECT_FALSE(loaded.err) << loaded.err.message();
    }
    auto tree = snapshot(r.root);
    // A bundle found at its final path must match the complete one, entry for entry.
    if (tree.count("mirevant/Mirevant.app")) {
      EXPECT_EQ(under(tree, "mirevant/Mirevant.app"), under(want, "mirevant/Mirevant.app"));
    }
    auto appsTree = snapshot(r.apps);
    if (appsTree.count("Velko.app")) {
      EXPECT_EQ(under(appsTree, "Velko.app"), under(wantApps, "Velko.app"));
    }

    // The recovery run happens in this process, with the default downloads and no stream, from a
    // newly built plan. It must succeed and give trees identical to the uninterrupted install.
    auto err = r.installer().Run(core::Background(), nullptr, r.freshPlan());
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(snapshot(r.root), want);
    EXPECT_EQ(snapshot(r.apps), wantApps);
  }
  ::unsetenv("VELKO_APPLICATIONS_DIR");
}

}  // namespace
}  // namespace velko::install
