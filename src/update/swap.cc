#include "update/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/fd.h"
#include "platform/swap.h"
#include "update/files.h"

namespace velko::update {

namespace {

struct Journal {
  std::string op;
  std::string identity;
  std::string final;
  std::string digest;
};

// Device and inode of the item at path itself (a link is not followed).
std::optional<std::string> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

core::Error writeJournal(const Move& m, const Journal& j) {
  return WriteFileAtomic(m.Journal, j.op + "\n" + j.identity + "\n" + j.final + "\n" + j.digest + "\n", 0600);
}

// The journal, or nothing when it is absent, not a regular file or damaged.
std::optional<Journal> readJournal(const std::string& path) {
  auto text = ReadSmallFile(path, 64 * 1024);
  if (!text) return std::nullopt;
  Journal j;
  size_t start = 0;
  for (std::string* field : {&j.op, &j.identity, &j.final, &j.digest}) {
    const size_t end = text->find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    *field = text->substr(start, end - start);
    start = end + 1;
  }
  if (start != text->size()) return std::nullopt;
  return j;
}

core::Error removeJournal(const Move& m) {
  if (::unlink(m.Journal.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", m.Journal, errno);
  return platform::SyncDir(core::path::Dir(m.Journal));
}

core::Error renameTo(const std::string& from, const std::string& to) { return platform::Rename(from, to); }

}  // namespace

core::Error BeginMove(const Move& m, const std::string& op, const std::string& from, const std::string& digest) {
  auto id = identityOf(from);
  if (!id) return core::PathError("lstat", from, errno);
  return writeJournal(m, {op, *id, m.Final, digest});
}

core::Error EndMove(const Move& m) { return removeJournal(m); }

core::Error ExchangeMove(const Move& m) { return platform::Exchange(m.Incoming, m.Final); }

core::Error FinishUpdate(const Move& m) {
  // Once the old item has gone to Previous, Previous is what must stay.
  if (Exists(m.Incoming)) {
    if (auto err = RemoveTree(m.Previous)) return err;
    if (auto err = renameTo(m.Incoming, m.Previous)) return err;
  }
  return removeJournal(m);
}

core::Error FinishRollback(const Move& m) {
  if (!m.Record.empty() && ::unlink(m.Record.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("remove", m.Record, errno);
  }
  if (Exists(m.Previous)) {
    if (auto err = RemoveTree(m.Replaced)) return err;
    if (auto err = renameTo(m.Previous, m.Replaced)) return err;
  }
  if (auto err = RemoveTree(m.Replaced)) return err;
  return removeJournal(m);
}

namespace {

// The journal of m and whether its exchange happened and, for an update,
// whether the new build was recorded.
struct Found {
  std::optional<Journal> journal;
  bool exchanged = false;
  bool recorded = false;
};

Found find(const Move& m) {
  Found f;
  f.journal = readJournal(m.Journal);
  if (!f.journal || f.journal->final != m.Final) return f;
  f.exchanged = identityOf(m.Final) == f.journal->identity;
  f.recorded = f.exchanged && f.journal->op == kMoveUpdate && !f.journal->digest.empty() && m.RecordedDigest &&
               m.RecordedDigest() == f.journal->digest;
  return f;
}

}  // namespace

core::Error FinishRecorded(const Move& m) {
  if (!find(m).recorded) return {};
  return FinishUpdate(m);
}

core::Error RecoverMove(const Move& m) {
  if (!Exists(m.Journal)) return {};
  const Found f = find(m);
  if (!f.journal || f.journal->final != m.Final || !f.exchanged) return removeJournal(m);
  if (f.journal->op == kMoveRollback) return FinishRollback(m);
  if (f.journal->op != kMoveUpdate) return removeJournal(m);
  if (f.recorded) return FinishUpdate(m);
  // Not recorded: the build that was installed goes back in one step.
  if (!Exists(m.Incoming)) return removeJournal(m);
  if (auto err = ExchangeMove(m)) return err;
  if (auto err = RemoveTree(m.Incoming)) return err;
  if (!m.Stale.empty() && ::unlink(m.Stale.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("remove", m.Stale, errno);
  }
  return removeJournal(m);
}

}  // namespace velko::update
