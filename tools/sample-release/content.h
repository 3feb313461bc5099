// The files inside the sample release: model headers, scripts, property
// lists and the stand-in for the uv tool. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>

namespace velko::tools {

// The shape of a chat model, as the context sizing reads it.
struct ModelShape {
  std::string name;
  int64_t blocks = 0;
  int64_t heads = 0;
  int64_t headsKV = 0;
  int64_t keyLength = 0;
  int64_t embedding = 0;
  int64_t contextLength = 0;

  // Bytes of key-value cache per token at one byte per element.
  int64_t KVBytesPerToken() const { return 2 * headsKV * blocks * keyLength; }
};

// A GGUF version 3 header without tensors: the llama-style keys the context
// sizing reads and a small vocabulary (a few KiB in all).
std::string GGUFHeader(const ModelShape& shape);

// Deterministic filler: the same seed always gives the same bytes. Fills
// buf of n bytes, continuing the stream from the state.
struct Filler {
  uint64_t state;
  void Fill(char* buf, size_t n);
};

// n bytes of filler that begin with magic.
std::string FillerFile(const std::string& magic, uint64_t seed, size_t n);

// An app bundle's Info.plist (XML).
std::string InfoPlist(const std::string& name, const std::string& identifier, const std::string& version);

// A small POSIX-sh program that prints "<name> version <version>" when run
// with --version.
std::string VersionScript(const std::string& name, const std::string& version);

// The stand-in for the uv tool inside the uv archive.
std::string UVStandIn();

}  // namespace velko::tools
