// A valid manifest shared by the manifest tests.
#pragma once

#include <string>

#include "manifest/manifest.h"

namespace velko::manifest::testing {

// 64 characters, the length of a hex SHA-256 digest. It is defined before kValidJSON, which
// concatenates it into every download.
inline const std::string kSHA(64, 'a');

// A release with a required engine directory, an optional single-file chat
// model among the dependencies and one more in "chat_models".
inline const std::string kValidJSON = R"({
  "schema": 1,
  "product": "mirevant",
  "version": "1.4.0",
  "app": {"url": "https://dl.example/Mirevant.zip", "sha256": ")" + kSHA + R"(", "bytes": 1000},
  "velko": {"url": "https://dl.example/Velko.zip", "sha256": ")" + kSHA + R"(", "bytes": 500},
  "dependencies": [
    {"id": "llama", "kind": "engine", "required": true, "version": "b4000", "port": 8080,
     "url": "https://dl.example/llama.tar.gz", "sha256": ")" + kSHA + R"(", "bytes": 2000,
     "path": "engines/llama/", "binary": "bin/llama-server",
     "check": {"type": "binary_version", "args": ["--version"], "contains": "b4000"},
     "without": "Mirevant cannot chat."},
    {"id": "qwen-small", "kind": "model", "required": false, "version": "1",
     "url": "https://dl.example/qwen-small.gguf", "sha256": ")" + kSHA + R"(", "bytes": 3000,
     "path": "models/qwen-small.gguf", "check": {"type": "file_sha256"},
     "without": "No small chat model.", "label": "Small", "level": "fast", "kv_bytes_per_token": 65536}
  ],
  "chat_models": [
    {"id": "qwen-big", "kind": "model", "version": "1",
     "url": "https://dl.example/qwen-big.GGUF", "sha256": ")" + kSHA + R"(", "bytes": 9000,
     "path": "models/qwen-big.GGUF", "check": {"type": "file_exists"},
     "without": "No big chat model.", "level": "smart"}
  ],
  "memory": {"minimum_gb": 16, "engine_args": {"ctx_size": 8192, "parallel": 2, "cache_ram": 0}},
  "channel": "beta",
  "min_version": "1.2.0",
  "velko_min_version": "0.5.0"
})";

// The speech engine with its private Python runtime, in its one valid shape.
inline Dependency SpeechEngine() {
  // Path ends in "/", which marks the engine as a directory (see Dependency.PathOperations), and
  // Binary names "run" inside it.
  Dependency d;
  d.ID = "kokoro";
  d.Kind = "engine";
  d.Version = "0.2.4";
  d.Port = 8880;
  d.InstallOnUpdate = true;
  d.URL = "https://dl.example/kokoro.tar.gz";
  d.SHA256 = kSHA;
  d.Bytes = 10;
  d.Path = "engines/kokoro/";
  d.Binary = "run";
  d.Check.Type = "file_exists";
  d.Without = "No spoken answers.";
  // emplace returns a reference to the new runtime, so the fields below fill the one stored in d.
  PythonRuntime& p = d.Python.emplace();
  Artifact a{"https://dl.example/part", kSHA, 42};
  // The chained assignment gives all five runtime downloads the same artifact, which encode_test
  // relies on when it pins the compact form.
  p.UV = p.Model = p.ModelConfig = p.JapaneseWheel = p.JapaneseDictionary = a;
  p.Version = "3.12.7";
  p.Project = "Kokoro-FastAPI-0.2.4";
  return d;
}

// A speech-recognition model the updater may place by itself.
inline Dependency ManagedSpeech() {
  // IsManagedSpeech accepts only the shape "models/whisper/<SHA256>/<version>.bin" with kind
  // "model" and a recognised size. Path embeds kSHA to match SHA256, so changing one without the
  // other breaks that check.
  Dependency d;
  d.ID = "whisper";
  d.Kind = "model";
  d.Version = "small.en";
  d.URL = "https://dl.example/ggml-small.en.bin";
  d.SHA256 = kSHA;
  d.Bytes = 10;
  d.Path = "models/whisper/" + kSHA + "/small.en.bin";
  d.Check.Type = "file_sha256";
  d.Without = "No dictation.";
  d.InstallOnUpdate = true;
  return d;
}

}  // namespace velko::manifest::testing
