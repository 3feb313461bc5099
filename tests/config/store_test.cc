/*
 * Tests Store, which binds a path to a configuration file. Load reads the file only if no path
 * component is a symlink and it is a regular file of at most 1 MiB. Save validates, writes a
 * temporary file and renames it over the target. Adopt merges choices from the file on disk into a
 * new configuration. File calls are routed through a platform::FileCalls override, so a test can
 * fail one step with EIO and inspect the target after every call; temporaries are found by their
 * .velko- name prefix.
 */
#include "config/store.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "testkit/temp_dir.h"

namespace velko::config {
namespace {

namespace fs = std::filesystem;

// A minimal valid configuration for a given root, with no launcher or update section; the catalog
// lists both fast and base so Adopt can keep either path.
Config validConfig(const std::string& root) {
  Config c;
  c.Schema = 1;
  c.Root = root;
  c.Mirevant = {"mirevant/Mirevant.app", "2.0.0"};
  c.Engines["llama"] = Engine{"engines/llama/run", 8080, EngineArgs{16384, 1, 0}, std::nullopt};
  c.Models.Chat = "models/base.gguf";
  c.Models.Catalog = {ChatModel{"fast", "models/fast.gguf", "", "fast", false, 0},
                      ChatModel{"base", "models/base.gguf", "", "", true, 0}};
  c.Slots = "slots";
  c.Logs = "logs";
  c.Account = {false, "https://account.velko.example", std::nullopt};
  return c;
}

// Names in dir carrying the .velko- prefix; any left after Save means a temporary was not removed.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".velko-")) names.push_back(name);
  }
  return names;
}

TEST(StoreLoadTest, ReadsASavedFile) {
  testkit::TempDir dir;
  Store store(dir / "velko.json");
  Config c = validConfig(dir.path());
  ASSERT_FALSE(store.Save(c));
  Loaded got = store.Load();
  ASSERT_FALSE(got.err) << got.err.message();
  // Compared through Encode, which is deterministic, rather than field by field.
  EXPECT_EQ(*Encode(got.cfg), *Encode(c));
}

TEST(StoreLoadTest, RefusesWhatIsNotAPlainSmallFile) {
  testkit::TempDir dir;
  const std::string valid = *Encode(validConfig(dir.path()));
  const std::string target = dir.Write("elsewhere/real.json", valid);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "linkdir").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "adir.json").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  // Padded with spaces after the JSON to one byte over 1 MiB.
  dir.Write("big.json", valid + std::string((1 << 20) + 1 - valid.size(), ' '));

  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      // The component walk covers the file itself, so a linked file is
      // refused there before it is examined on its own.
      {dir / "link.json", "refusing symlinked path component: " + dir / "link.json"},
      {dir / "linkdir/real.json", "refusing symlinked path component: " + dir / "linkdir"},
      {dir / "adir.json", "config: velko.json is not a regular file"},
      {dir / "fifo.json", "config: velko.json is not a regular file"},
      {dir / "big.json", "config: velko.json exceeds the 1 MiB safety limit"},
  };
  // Every refusal leaves cfg empty; the messages for the directory, the fifo and the large file
  // say velko.json whatever the actual path is.
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.path);
    Loaded got = Store(tc.path).Load();
    EXPECT_EQ(got.err.message(), tc.want);
    EXPECT_EQ(got.cfg.Schema, 0);
  }

  Loaded missing = Store(dir / "missing.json").Load();
  // A missing file is reported as a not-exist error, which lets a caller tell it apart from a
  // refusal.
  EXPECT_TRUE(core::IsNotExist(missing.err)) << missing.err.message();
}

TEST(StoreLoadTest, ReadsAFileOfExactlyTheLimit) {
  testkit::TempDir dir;
  const std::string valid = *Encode(validConfig(dir.path()));
  // Newlines pad the file to exactly 1 << 20 bytes, showing that the limit is inclusive.
  std::string path = dir.Write("velko.json", valid + std::string((1 << 20) - valid.size(), '\n'));
  ASSERT_EQ(fs::file_size(path), 1u << 20);
  Loaded got = Store(path).Load();
  EXPECT_FALSE(got.err) << got.err.message();
  EXPECT_EQ(got.cfg.Models.Chat, "models/base.gguf");
}

TEST(StoreSaveTest, WritesAPrivateFileAndDirectory) {
  testkit::TempDir dir;
  const std::string root = dir / "root";
  Store store(root + "/velko.json");
  Config c = validConfig(root);
  // Save creates the missing root directory.
  ASSERT_FALSE(store.Save(c));
  EXPECT_EQ(testkit::TempDir::Read(store.Path), *Encode(c));
  struct stat st {};
  ASSERT_EQ(::stat(store.Path.c_str(), &st), 0);
  // After the first save the file has mode 0600 and the directory 0700, with the type bits masked
  // off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(leftovers(root).empty());

  // A second save replaces the whole file.
  c.Models.Chat = "models/fast.gguf";
  ASSERT_FALSE(store.Save(c));
  EXPECT_EQ(testkit::TempDir::Read(store.Path), *Encode(c));
  EXPECT_TRUE(leftovers(root).empty());
}

TEST(StoreSaveTest, RefusesSymlinksAndInvalidConfigurations) {
  testkit::TempDir dir;
  const std::string old = dir.Write("real/velko.json", "old content");
  ASSERT_EQ(::symlink(old.c_str(), (dir / "velko.json").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "linked").c_str()), 0);

  Config c = validConfig(dir.path());
  // A symlinked final component and a symlinked parent are both refused, with the offending
  // component named in the message.
  EXPECT_EQ(Store(dir / "velko.json").Save(c).message(), "refusing symlinked path component: " + dir / "velko.json");
  EXPECT_EQ(Store(dir / "linked/velko.json").Save(c).message(),
            "refusing symlinked path component: " + dir / "linked");
  EXPECT_EQ(fs::read_symlink(dir / "velko.json").string(), old) << "the link itself is left alone";

  Config invalid = c;
  invalid.Account.Server.clear();
  // The real file is targeted directly, so only validation can refuse. It does so before anything
  // is written, leaving the old content and the directory untouched.
  EXPECT_EQ(Store(old).Save(invalid).message(), "config: a signed-in account needs its server address");
  EXPECT_EQ(testkit::TempDir::Read(old), "old content");
  EXPECT_TRUE(leftovers(dir / "real").empty());
}

// Fails one chosen call of the file layer with EIO and checks at every call
// that the target is whole: either the old file or the new one, never
// anything in between.
class FaultyCalls : public platform::FileCalls {
 public:
  // failAt names the one step to fail, or none; target is the file whose content must equal the
  // old or the new bytes at every check.
  FaultyCalls(std::string failAt, std::string target, std::string oldBytes, std::string newBytes)
      : failAt_(std::move(failAt)), target_(std::move(target)), old_(std::move(oldBytes)), new_(std::move(newBytes)) {}

  int Open(const std::string& path, int flags, mode_t mode) override {
    if (step("create")) return -1;
    return FileCalls::Open(path, flags, mode);
  }
  int Fchmod(int fd, mode_t mode) override { return step("chmod") ? -1 : FileCalls::Fchmod(fd, mode); }
  ssize_t Write(int fd, const void* buf, size_t n) override {
    if (step("write")) return -1;
    // Short writes: the saver must go on until everything is written.
    return FileCalls::Write(fd, buf, n > 7 ? 7 : n);
  }
  int Flush(int fd) override { return step("sync") ? -1 : FileCalls::Flush(fd); }
  int Close(int fd) override {
    // The descriptor is really closed before the failure is reported, so a failed close still
    // releases it.
    int rc = FileCalls::Close(fd);
    return step("close") ? -1 : rc;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (step("rename")) return -1;
    // Also checked after the real rename, since that is the moment the target changes.
    int rc = FileCalls::Rename(from, to);
    checkWhole();
    return rc;
  }

  std::vector<std::string> calls;

 private:
  // Records the step, checks the target, and then fails the step with errno EIO only if it is the
  // chosen one.
  bool step(const std::string& name) {
    calls.push_back(name);
    checkWhole();
    if (name != failAt_) return false;
    errno = EIO;
    return true;
  }
  void checkWhole() {
    std::string now = testkit::TempDir::Read(target_);
    EXPECT_TRUE(now == old_ || now == new_) << "partial velko.json seen: " << now.size() << " bytes";
  }
  std::string failAt_, target_, old_, new_;
};

TEST(StoreSaveTest, AFailureAtAnyStepKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    std::string failAt;
    std::string wantPrefix;
  };
  // Each error begins with its operation and includes the EIO text; the create step reports as
  // open.
  const std::vector<Case> cases = {
      {"create", "open "}, {"chmod", "chmod "}, {"write", "write "},
      {"sync", "sync "},   {"close", "close "}, {"rename", "rename "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.failAt);
    testkit::TempDir dir;
    Config oldCfg = validConfig(dir.path());
    const std::string oldBytes = *Encode(oldCfg);
    const std::string path = dir.Write("velko.json", oldBytes);
    Config newCfg = oldCfg;
    newCfg.Models.Chat = "models/fast.gguf";
    FaultyCalls calls(tc.failAt, path, oldBytes, *Encode(newCfg));
    // Routes the file layer through calls for the rest of this iteration, so every step of Save is
    // seen.
    platform::FileCallsOverride routed(calls);

    core::Error err = Store(path).Save(newCfg);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(tc.wantPrefix)) << err.message();
    EXPECT_NE(err.message().find("input/output error"), std::string::npos) << err.message();
    EXPECT_EQ(testkit::TempDir::Read(path), oldBytes);
    EXPECT_TRUE(leftovers(dir.path()).empty());
  }
}

TEST(StoreSaveTest, GoesOnAfterShortWritesAndNeverShowsAPartialFile) {
  testkit::TempDir dir;
  Config oldCfg = validConfig(dir.path());
  const std::string oldBytes = *Encode(oldCfg);
  const std::string path = dir.Write("velko.json", oldBytes);
  Config newCfg = oldCfg;
  newCfg.Update = config::Update{"beta"};
  const std::string newBytes = *Encode(newCfg);
  // An empty failAt matches no step, so the save succeeds while the target is still checked at
  // each call and the writes are still split.
  FaultyCalls calls("", path, oldBytes, newBytes);
  {
    // The override ends with this block, before the final checks.
    platform::FileCallsOverride routed(calls);
    ASSERT_FALSE(Store(path).Save(newCfg));
  }
  EXPECT_EQ(testkit::TempDir::Read(path), newBytes);
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // The order that makes the replacement safe: flushed and closed before the rename.
  std::vector<std::string> order;
  for (const std::string& call : calls.calls) {
    // Consecutive repeats, mostly the many seven-byte writes, collapse into one entry, leaving the
    // order of the distinct steps.
    if (order.empty() || order.back() != call) order.push_back(call);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"create", "chmod", "write", "sync", "close", "rename"}));
}

TEST(StoreAdoptTest, CarriesOverTheOfflineModeAndAListedChatPath) {
  testkit::TempDir dir;
  Store store(dir / "velko.json");
  Config existing = validConfig(dir.path());
  existing.Account = {true, "", std::nullopt};
  existing.Models.Chat = "models/fast.gguf";
  existing.Update = config::Update{"beta"};
  ASSERT_FALSE(store.Save(existing));

  Config n = validConfig(dir.path());
  n.Account.SaveLogin = true;
  // Offline mode is carried over with an empty server and no save_login, overriding n's account.
  // The earlier chat path is kept because n's catalog lists it, but the update channel is not
  // carried over.
  Config got = store.Adopt(n);
  EXPECT_TRUE(got.Account.Offline);
  EXPECT_EQ(got.Account.Server, "");
  EXPECT_FALSE(got.Account.SaveLogin.has_value());
  EXPECT_EQ(got.Models.Chat, "models/fast.gguf");
  EXPECT_FALSE(got.Update.has_value()) << "the update channel is not carried over";
  EXPECT_FALSE(Validate(got));

  // A catalog that no longer lists the earlier choice, or no catalog: the new path wins.
  n.Models.Catalog = {ChatModel{"base", "models/base.gguf", "", "", true, 0},
                      ChatModel{"smart", "models/smart.gguf", "", "smart", false, 0}};
  // The catalog no longer lists fast.gguf, so n's own chat path stays.
  EXPECT_EQ(store.Adopt(n).Models.Chat, "models/base.gguf");
  n.Models.Catalog.clear();
  EXPECT_EQ(store.Adopt(n).Models.Chat, "models/base.gguf");
}

TEST(StoreAdoptTest, IgnoresAMissingOrUnusableFile) {
  testkit::TempDir dir;
  Config n = validConfig(dir.path());
  n.Models.Chat = "models/fast.gguf";
  Store store(dir / "velko.json");
  // With no file on disk, Adopt returns n unchanged, compared through the encoded bytes.
  EXPECT_EQ(*Encode(store.Adopt(n)), *Encode(n));

  // An offline file that does not validate is not a source of choices.
  Config broken = validConfig(dir.path());
  broken.Account = {true, "", std::nullopt};
  broken.Models.Chat = "models/base.gguf";
  std::string bytes = *Encode(broken);
  // 11 is the length of the replaced key and value; schema 7 makes the file fail validation even
  // though it decodes.
  bytes.replace(bytes.find("\"schema\": 1"), 11, "\"schema\": 7");
  dir.Write("velko.json", bytes);
  // A file that decodes but fails validation is ignored, so the offline mode and chat path it
  // holds are not adopted.
  EXPECT_EQ(*Encode(store.Adopt(n)), *Encode(n));
}

}  // namespace
}  // namespace velko::config
