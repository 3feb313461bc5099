// Builders of zip and gzipped tar archives for tests, hostile ones included:
// names that climb out or are absolute, links pointing out, device and hard
// link entries, declared sizes that lie, set-user-ID bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace velko::testkit {

// Zip archives written by libzip. Entries keep the order they were added in,
// which is the order of the central directory.
class ZipBuilder {
 public:
  // "Made by" systems of the zip format.
  static constexpr uint8_t kDOS = 0;
  static constexpr uint8_t kUnix = 3;
  static constexpr uint8_t kAmiga = 1;
  static constexpr uint8_t kNTFS = 10;
  static constexpr uint8_t kVFAT = 14;
  static constexpr uint8_t kMacOS = 19;

  // A regular file made on Unix with the given mode bits (setuid etc. kept).
  ZipBuilder& File(std::string name, std::string data, uint32_t mode = 0644);
  // A directory made on Unix; the name is stored as given.
  ZipBuilder& Dir(std::string name, uint32_t mode = 0755);
  // A symbolic link made on Unix whose content is the link text.
  ZipBuilder& Symlink(std::string name, std::string target);
  // Any entry: the "made by" system and the raw external attributes.
  ZipBuilder& Entry(std::string name, std::string data, uint8_t madeBy, uint32_t externalAttrs);

  core::Error WriteTo(const std::string& path) const;

 private:
  struct entry {
    std::string name;
    std::string data;
    uint8_t madeBy;
    uint32_t attrs;
  };
  std::vector<entry> entries_;
};

// One tar header and its content, written byte by byte so that any field can
// be wrong on purpose.
struct TarEntry {
  std::string name;
  char type = '0';
  uint32_t mode = 0644;
  std::string data;
  std::string link;
  // The size field when it should differ from data's length.
  std::optional<uint64_t> declaredSize;
  // The size field's twelve bytes exactly as given (base-256 forms, garbage).
  std::optional<std::string> rawSize;
  // A ustar prefix field (the leading part of a long name).
  std::string prefix;
  // Extra records ("key=value") of an extended header before the entry.
  std::vector<std::string> pax;
  // How a name or link longer than 100 bytes is carried.
  enum class LongNames { pax, gnu } longNames = LongNames::pax;
};

class TarBuilder {
 public:
  TarBuilder& File(std::string name, std::string data, uint32_t mode = 0644);
  TarBuilder& Dir(std::string name, uint32_t mode = 0755);
  TarBuilder& Symlink(std::string name, std::string target);
  TarBuilder& HardLink(std::string name, std::string target);
  TarBuilder& Add(TarEntry e);
  // A global extended header ("g") with the given records ("key=value").
  TarBuilder& Global(const std::vector<std::string>& records);

  // The uncompressed tar stream, end blocks included.
  std::string Tar() const;
  // Writes Tar() gzip-compressed.
  core::Error WriteGz(const std::string& path) const;

 private:
  std::string out_;
};

// Writes bytes gzip-compressed to path.
core::Error WriteGzip(const std::string& path, const std::string& bytes);

}  // namespace velko::testkit
