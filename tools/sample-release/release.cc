/*
 * Builds a sample release by generating each downloadable file, either in memory or streamed, and
 * writing it atomically into a staging directory beside the output tree while its SHA-256 and size
 * are counted. Each file is recorded as an Artifact whose URL starts out as the staged path.
 * BuildRelease checks the options and fills the manifest's app, launcher and optional updater
 * entries. buildDependencies then adds the engines, models, tool, runtime pieces and chat-model
 * catalog. Finally every artifact's staged path is collected into a Release and handed to Publish.
 * The PUT macro returns the first failure at once, so Publish is never reached after a failed
 * step.
 */
#include "sample-release/release.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include "build_settings.h"
#include "core/result.h"
#include "core/sha256.h"
#include "manifest/manifest.h"
#include "platform/files.h"
#include "publish/publish.h"
#include "sample-release/archives.h"
#include "sample-release/content.h"

namespace velko::tools {

namespace {

using core::Error;
using core::Result;
using manifest::Artifact;
using manifest::Dependency;

// Passes bytes on to the file being written.
using Sink = std::function<Error(const char* data, size_t n)>;

// The project directory of the speech-output server inside its runtime.
constexpr char kProject[] = "Kokoro-FastAPI-0.2.4";
// The runtime version; the wheel's cp312 tag and the project's requires-python of 3.12.* both
// agree with it.
constexpr char kPythonVersion[] = "3.12.9";
constexpr char kWheelName[] = "pyopenjtalk-0.4.1-cp312-cp312-macosx_11_0_arm64.whl";

// Writes a file through an AtomicFile (a reader of dir sees the old file or
// the whole new one, never a part), readable by everyone. Returns the
// content's SHA-256 and size.
struct Written {
  // Hex digest of every byte passed through the sink, taken only after the file was committed.
  std::string sha256;
  // The sum of the n of every sink call, so it equals the committed file's length.
  int64_t bytes = 0;
};

Result<Written> writeAtomic(const std::string& dir, const std::string& name,
                            const std::function<Error(const Sink&)>& produce) {
  // The file is created with kServedMode before any byte is produced; a failure to create it
  // returns before produce runs.
  auto file = platform::AtomicFile::Create(dir + "/" + name, kServedMode);
  if (!file) return core::Fail(file.error());
  core::Sha256 hash;
  Written w;
  // Each chunk is hashed and counted before it is written, so the digest and size always cover the
  // same bytes that reach the file.
  Sink sink = [&](const char* p, size_t n) -> Error {
    hash.Update(p, n);
    w.bytes += static_cast<int64_t>(n);
    return file->Write(std::string_view(p, n));
  };
  // A producer error returns before Commit, so the new content is never committed.
  if (Error err = produce(sink)) return core::Fail(err);
  if (Error err = file->Commit()) return core::Fail(err);
  w.sha256 = hash.HexDigest();
  return w;
}

Result<Written> writeBytes(const std::string& dir, const std::string& name, const std::string& bytes) {
  // The whole string goes through one sink call; an empty string yields a zero-byte file with the
  // empty input's digest.
  return writeAtomic(dir, name, [&](const Sink& sink) { return sink(bytes.data(), bytes.size()); });
}

// Puts the files of one version under artifacts/<version>/ and names them
// by their URLs.
class Publisher {
 public:
  // In this file urlBase_ is always the staging directory itself, so URLs are plain staged paths.
  Publisher(std::string dir, std::string urlBase) : dir_(std::move(dir)), urlBase_(std::move(urlBase)) {}

  const std::string& dir() const { return dir_; }

  Result<Artifact> Put(const std::string& name, const Result<std::string>& bytes) {
    // A failure that came from building the bytes is prefixed with the file name, and nothing is
    // written.
    if (!bytes) return core::Fail(core::Wrapf(bytes.error(), "{}: {}", name, bytes.error()));
    return artifact(name, writeBytes(dir_, name, *bytes));
  }

  // A large model file of exactly size bytes: the header, then filler,
  // streamed in blocks so that no size-byte buffer is ever held.
  Result<Artifact> PutLargeModel(const std::string& name, const std::string& header, int64_t size) {
    // A size smaller than the header is rejected; a size equal to it writes only the header.
    if (size < static_cast<int64_t>(header.size())) {
      return core::Failf("--large-model-bytes must be at least {} (the model header)", header.size());
    }
    auto written = writeAtomic(dir_, name, [&](const Sink& sink) -> Error {
      if (Error e = sink(header.data(), header.size())) return e;
      // One 4 MiB buffer (4 << 20 = 4,194,304 bytes) is allocated once and refilled for every
      // block.
      std::vector<char> block(size_t{4} << 20);
      Filler filler{0x5EED5EED5EED5EEDULL};
      // Example: a 100-byte header and a size of 10,485,860 leave 10,485,760 bytes, written as
      // blocks of 4 MiB, 4 MiB and 2 MiB.
      int64_t left = size - static_cast<int64_t>(header.size());
      while (left > 0) {
        // The last block is cut to what remains, so the file ends at exactly size bytes.
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
        filler.Fill(block.data(), n);
        if (Error e = sink(block.data(), n)) return e;
        left -= static_cast<int64_t>(n);
      }
      return {};
    });
    return artifact(name, written);
  }

 private:
  // The staged file's path stands where its URL goes until it is published.
  Result<Artifact> artifact(const std::string& name, const Result<Written>& w) {
    if (!w) return core::Fail(w.error());
    // The URL is urlBase_ + "/" + name, paired with the digest and size counted while writing.
    return Artifact{urlBase_ + "/" + name, w->sha256, w->bytes};
  }

  std::string dir_;
  std::string urlBase_;
};

// A bundle archive: Info.plist, the executable, and the stand-in signature
// marker that holds the team identifier.
std::vector<Entry> bundle(const std::string& name, const std::string& identifier, const std::string& version) {
  // Every path starts with the bundle directory, and each directory entry comes before the entries
  // inside it.
  const std::string app = name + ".app/";
  return {
      Directory(app),
      Directory(app + "Contents/"),
      {app + "Contents/Info.plist", InfoPlist(name, identifier, version)},
      Directory(app + "Contents/MacOS/"),
      Executable(app + "Contents/MacOS/" + name, VersionScript(name, version)),
      Directory(app + "Contents/Resources/"),
      {app + "Contents/Resources/README.txt", name + " " + version + ": a sample build of the velko release.\n"},
      Directory(app + "Contents/_CodeSignature/"),
      {app + "Contents/_CodeSignature/team", std::string(build::kTeamID) + "\n"},
  };
}

// A shape feeds both GGUFHeader and KVBytesPerToken, so a model's header and its manifest row come
// from the same values.
ModelShape baseShape() { return {"Velko Chat Base", 32, 32, 8, 128, 4096, 32768}; }
ModelShape fastShape() { return {"Velko Chat Fast", 16, 16, 4, 64, 1024, 16384}; }
ModelShape largeShape() { return {"Velko Chat Large", 48, 40, 8, 128, 5120, 65536}; }

// Sets the fields every dependency shares; callers then add port, binary, check and download as
// the kind needs.
Dependency row(std::string id, std::string kind, bool required, std::string version, std::string path,
               std::string without) {
  Dependency d;
  d.ID = std::move(id);
  d.Kind = std::move(kind);
  d.Required = required;
  d.Version = std::move(version);
  d.Path = std::move(path);
  d.Without = std::move(without);
  return d;
}

// The component's download, to fill in.
Artifact& art(Dependency& d) { return d; }

// The expected text is built by callers from the same name and version they pass to VersionScript
// for the engine's program.
void versionCheck(Dependency& d, const std::string& contains) {
  d.Check.Type = "binary_version";
  d.Check.Args = {"--version"};
  d.Check.Contains = contains;
}

// Assigns an artifact to a field or hands back the error.
#define PUT(target, expr)                         \
  do {                                            \
    auto put_result_ = (expr);                    \
    if (!put_result_) return put_result_.error(); \
    (target) = *put_result_;                      \
  } while (0)

// Each PUT returns on the first error, leaving m.Dependencies untouched, because it is only
// assigned after every required download succeeded.
Error buildDependencies(Publisher& pub, const ReleaseOptions& o, manifest::Manifest& m) {
  const std::string& v = o.Version;

  // The chat engine: a directory whose program is "run" (a version check on
  // a directory must name its program).
  Dependency llama = row("llama", "engine", true, v, "engines/llama/",
                         "Mirevant cannot answer questions without its chat engine.");
  // Binary names the program inside the directory; "run" matches the executable packed at the
  // archive's root.
  llama.Port = 8080;
  llama.Binary = "run";
  versionCheck(llama, "llama-server version " + v);
  PUT(art(llama), pub.Put("llama-engine.tar.gz",
                                    TarGzBytes({Executable("run", VersionScript("llama-server", v)),
                                                {"LICENSE", "Sample engine for the velko release; no warranty.\n"}})));

  // The required chat model (or the large one in its place).
  const bool largeRequired = o.LargeModelBytes > 0 && o.LargeModelRequired;
  // Example: LargeModelBytes = 0 with LargeModelRequired set still picks the base shape and the
  // small base file, because both conditions must hold.
  const ModelShape base = largeRequired ? largeShape() : baseShape();
  Dependency chat = row(largeRequired ? "chat-large" : "chat-base", "model", true, "1.0",
                        largeRequired ? "models/chat/velko-chat-large.gguf" : "models/chat/velko-chat-base-q4.gguf",
                        "Mirevant cannot answer questions without a chat model.");
  chat.Check.Type = "file_sha256";
  chat.Label = base.name;
  chat.Level = largeRequired ? "smart" : "base";
  chat.KVBytesPerToken = static_cast<uint64_t>(base.KVBytesPerToken());
  if (largeRequired) {
    // The large model is streamed to exactly LargeModelBytes; the base one is just its header.
    PUT(art(chat), pub.PutLargeModel("velko-chat-large.gguf", GGUFHeader(base), o.LargeModelBytes));
  } else {
    PUT(art(chat), pub.Put("velko-chat-base-q4.gguf", GGUFHeader(base)));
  }

  // Speech recognition: an engine directory whose program is not "run",
  // and the managed speech model the updater can place by itself.
  Dependency whisper = row("whisper", "engine", false, v, "engines/whisper/",
                           "Mirevant cannot take spoken questions without speech recognition.");
  whisper.Port = 8178;
  // The binary path matches the executable placed under bin/ in the archive below.
  whisper.Binary = "bin/whisper-server";
  versionCheck(whisper, "whisper-server version " + v);
  PUT(art(whisper),
      pub.Put("whisper-engine.tar.gz", TarGzBytes({Directory("bin/"),
                                                   Executable("bin/whisper-server", VersionScript("whisper-server", v)),
                                                   {"README.txt", "Sample speech-recognition engine.\n"}})));

  Dependency speech = row("whisper-base", "model", false, "base", "",
                          "Mirevant cannot understand speech without a speech model.");
  speech.InstallOnUpdate = true;
  speech.Check.Type = "file_sha256";
  // The PUT must come before the path is set, since the path embeds the digest that the PUT fills
  // in.
  PUT(art(speech), pub.Put("ggml-base.bin", FillerFile("lmgg", 0x5BEEC4, 8192)));
  speech.Path = "models/whisper/" + speech.SHA256 + "/base.bin";

  // A single-file tool, checked by existence only.
  Dependency tool = row("audio-convert", "tool", false, v, "tools/audio-convert",
                        "Mirevant cannot import audio files in other formats.");
  tool.Check.Type = "file_exists";
  // The download is the script itself rather than an archive, so the path names a single file.
  PUT(art(tool), pub.Put("audio-convert", VersionScript("audio-convert", v)));

  // The speech-output server with its private Python runtime.
  Dependency kokoro = row("kokoro", "engine", false, "0.2.4", "engines/kokoro/",
                          "Mirevant cannot read answers aloud.");
  kokoro.Port = 8880;
  kokoro.Binary = "run";
  kokoro.InstallOnUpdate = true;
  kokoro.Check.Type = "file_exists";
  // The archive's top directory uses the same name as py.Project, so the runtime's project
  // directory exists after unpacking.
  const std::string p = std::string(kProject) + "/";
  PUT(art(kokoro),
      pub.Put("kokoro-engine.tar.gz",
              TarGzBytes({Directory(p),
                          {p + "pyproject.toml",
                           "[project]\nname = \"kokoro-fastapi\"\nversion = \"0.2.4\"\nrequires-python = \"==3.12.*\"\n"},
                          {p + "uv.lock", "version = 1\nrequires-python = \"==3.12.*\"\n# sample lock file\n"},
                          {p + "README.md", "Sample speech-output server for the velko release.\n"},
                          Directory(p + "api/"),
                          Directory(p + "api/src/"),
                          {p + "api/src/__init__.py", ""},
                          {p + "api/src/main.py", "# sample server entry point\napp = None\n"},
                          Directory(p + "api/src/voices/"),
                          Directory(p + "api/src/voices/v1_0/"),
                          {p + "api/src/voices/v1_0/af_heart.pt", FillerFile("PK\x05\x06", 0xAF, 2048)}})));
  // Every runtime file is filled in first; py is assigned to kokoro only once all five are in
  // place.
  manifest::PythonRuntime py;
  py.Version = kPythonVersion;
  py.Project = kProject;
  PUT(py.UV, pub.Put("uv-aarch64-apple-darwin.tar.gz",
                     TarGzBytes({Directory("uv-aarch64-apple-darwin/"),
                                 Executable("uv-aarch64-apple-darwin/uv", UVStandIn())})));
  PUT(py.Model, pub.Put("kokoro-v1_0.pth", FillerFile("PK\x03\x04", 0x0C0C0, 16384)));
  PUT(py.ModelConfig, pub.Put("kokoro-config.json",
                              std::string("{\n  \"istftnet\": {\"upsample_rates\": [10, 6]},\n  \"n_token\": 178\n}\n")));
  // The wheel carries its metadata directory next to the package, with METADATA and WHEEL naming
  // the same version and tag as kWheelName.
  const std::string dist = "pyopenjtalk-0.4.1.dist-info/";
  PUT(py.JapaneseWheel,
      pub.Put(kWheelName, ZipBytes({{"pyopenjtalk/__init__.py", "# sample package\n__version__ = \"0.4.1\"\n"},
                                    {dist + "METADATA", "Metadata-Version: 2.1\nName: pyopenjtalk\nVersion: 0.4.1\n"},
                                    {dist + "WHEEL", "Wheel-Version: 1.0\nTag: cp312-cp312-macosx_11_0_arm64\n"},
                                    {dist + "RECORD", ""}})));
  PUT(py.JapaneseDictionary,
      pub.Put("unidic.tar.gz", TarGzBytes({Directory("unidic/"),
                                           {"unidic/sys.dic", FillerFile("SYS", 0xD1C, 4096)},
                                           {"unidic/matrix.bin", FillerFile("MTX", 0x3A7, 2048)},
                                           {"unidic/char.bin", FillerFile("CHR", 0xC4A, 1024)},
                                           {"unidic/unk.dic", FillerFile("UNK", 0x0DD, 1024)},
                                           {"unidic/dicrc", "; sample dictionary resource\ncost-factor = 700\n"},
                                           {"unidic/version", "unidic-sample 1.0\n"}})));
  kokoro.Python = py;

  // These six make up the dependency list; the optional chat models are kept apart in ChatModels.
  m.Dependencies = {llama, chat, whisper, speech, tool, kokoro};

  // Optional chat models, offered in the model catalog.
  const ModelShape fastS = fastShape();
  Dependency fast = row("chat-fast", "model", false, "1.0", "models/chat/velko-chat-fast-q4.gguf",
                        "Mirevant cannot switch to the fast chat model.");
  fast.Check.Type = "file_sha256";
  fast.Label = fastS.name;
  fast.Level = "fast";
  fast.KVBytesPerToken = static_cast<uint64_t>(fastS.KVBytesPerToken());
  PUT(art(fast), pub.Put("velko-chat-fast-q4.gguf", GGUFHeader(fastS)));
  // The fast model is always in the catalog.
  m.ChatModels = {fast};

  // The large model is added here only when it did not already take the required chat model's
  // place, so it appears at most once.
  if (o.LargeModelBytes > 0 && !o.LargeModelRequired) {
    const ModelShape s = largeShape();
    Dependency large = row("chat-large", "model", false, "1.0", "models/chat/velko-chat-large.gguf",
                           "Mirevant cannot switch to the large chat model.");
    large.Check.Type = "file_sha256";
    large.Label = s.name;
    large.Level = "smart";
    large.KVBytesPerToken = static_cast<uint64_t>(s.KVBytesPerToken());
    PUT(art(large), pub.PutLargeModel("velko-chat-large.gguf", GGUFHeader(s), o.LargeModelBytes));
    m.ChatModels.push_back(large);
  }
  return {};
}

}  // namespace

// Validates every option before any file is made, so a bad flag never creates a staging directory.
Error BuildRelease(const ReleaseOptions& o) {
  if (o.Out.empty()) return core::Errorf("--out is required");
  if (Error e = VersionError(o.Version)) return core::Wrapf(e, "--version: {}", e);
  // An empty launcher version falls back to Version, and it is validated either way.
  const std::string velkoVersion = o.VelkoVersion.empty() ? o.Version : o.VelkoVersion;
  if (Error e = VersionError(velkoVersion)) return core::Wrapf(e, "--velko-version: {}", e);
  if (!manifest::ValidChannel(o.Channel)) return core::Errorf("--channel {:?} is not a channel name", o.Channel);
  std::string base = o.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) return core::Errorf("--base-url is required");

  PublishOptions publish;
  publish.Out = o.Out;
  publish.BaseURL = base;
  publish.SecretKey = o.SecretKey;
  publish.Serial = o.Serial;
  // Publishing moves the staged files instead of copying them.
  publish.MoveFiles = true;
  // With no --valid-for, publish.ValidFor keeps its default.
  if (!o.ValidFor.empty()) {
    auto d = ParseDuration(o.ValidFor);
    if (!d) return core::Errorf("--valid-for {:?} is not a duration", o.ValidFor);
    publish.ValidFor = *d;
  }

  // The files are made beside the tree and moved into the release by the
  // publishing step; the staging directory goes either way.
  auto made = StagingDir(o.Out, "sample");
  if (!made) return made.error();
  const std::string staging = *made;
  platform::RemoveOnExit remover(staging);
  // Both directory and URL base are the staging path, so each Artifact's URL is where its file was
  // staged.
  Publisher pub(staging, staging);

  manifest::Manifest m;
  m.Schema = 1;
  m.Product = "mirevant";
  m.Version = o.Version;
  m.Channel = o.Channel;
  m.RolloutPercent = o.RolloutPercent;
  m.MinVersion = o.MinVersion;
  m.VelkoMinVersion = o.VelkoMinVersion;
  m.Memory.MinimumGB = 8;
  m.Memory.EngineArgs = {32768, 1, 1024};
  // The app and launcher bundles differ only in name, identifier and version.
  PUT(m.App, pub.Put("Mirevant.zip", ZipBytes(bundle("Mirevant", "com.velko.mirevant", o.Version))));
  PUT(m.Velko, pub.Put("Velko.zip", ZipBytes(bundle("Velko", "com.velko.launcher", velkoVersion))));
  // The updater entry is set only when an installer file is given.
  if (!o.UpdaterFile.empty()) {
    std::ifstream in(o.UpdaterFile, std::ios::binary);
    if (!in) return core::Errorf("--updater: cannot read {}", o.UpdaterFile);
    // The whole file is read into memory and staged under a fixed name.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    manifest::UpdaterBuild u;
    // PUT fills only the Artifact part of u, and the version is set after it.
    PUT(static_cast<Artifact&>(u), pub.Put("velko-installer", bytes));
    u.Version = o.UpdaterVersion;
    m.Updater = u;
  }
  // Dependencies are added after the app, launcher and updater, and share the same staging
  // directory.
  if (Error e = buildDependencies(pub, o, m)) return e;

  // Every download names its staged file, as a maker's description would;
  // the publishing step fills in its URL, digest and size.
  Release release;
  // Runs after every PUT and before m is moved, mapping each download's location to its staged
  // path.
  manifest::ForEachDownload(m, [&](const std::string& at, Artifact& a) { release.Files[at] = a.URL; });
  release.Manifest = std::move(m);
  // On success the result is dropped, and only an error is returned.
  auto published = Publish(release, staging, publish);
  if (!published) return published.error();
  return {};
}

#undef PUT

}  // namespace velko::tools
