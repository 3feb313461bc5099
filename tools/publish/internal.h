// The publishing step's parts, shared by its source files only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "publish/publish.h"

namespace velko::tools::detail {

// The channel a release goes to: its manifest's, "latest" when it names none.
std::string ChannelOf(const manifest::Manifest& m);

// The closest of the names to word when one is close enough to be a slip
// of the fingers; empty otherwise.
std::string Nearest(std::string_view word, const std::vector<std::string_view>& names);

// The channel's live signature, as far as the publishing step needs it.
struct LiveSignature {
  bool exists = false;
  std::optional<int64_t> serial;  // absent when the trusted comment names none readable
};

LiveSignature ReadLiveSignature(const std::string& sigPath);

// The serial and expiry of a new signature for a channel whose live
// signature is live, checked against the rules: above the live serial, at
// least 1, an expiry the installer reads back as the same instant.
struct Stamp {
  int64_t serial = 0;
  std::string expires;
};
core::Result<Stamp> NextStamp(const std::string& channel, const LiveSignature& live, const PublishOptions& o,
                              int64_t now);

// Signs file into sig with minisign, the trusted comment naming channel and
// stamp. A key protected by a password is unlocked by minisign itself on
// the terminal.
core::Error Sign(const std::string& file, const std::string& sig, const std::string& channel, const Stamp& stamp,
                 const PublishOptions& o);

// True when the minisign secret key file is protected by a password; false
// for an unprotected key and for anything that is not a key file (minisign
// then says what is wrong with it).
bool KeyIsProtected(const std::string& text);

// Reads a whole file.
core::Result<std::string> ReadFile(const std::string& path);

}  // namespace velko::tools::detail
