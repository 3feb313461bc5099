#include "update/swap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/paths.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/swap.h"

namespace velko::update {

namespace {

// One journal: a line per field. Journals written before the versions were
// kept have the first four lines only.
struct Journal {
  std::string op;
  std::string identity;
  std::string final;
  std::string digest;
  std::string next;    // the version velko.json names once the move is finished
  std::string before;  // the version velko.json names when it is undone
};

// Device and inode of the item at path itself (a link is not followed).
std::optional<std::string> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

core::Error writeJournal(const Move& m, const Journal& j) {
  for (const std::string* f : {&j.op, &j.identity, &j.final, &j.digest, &j.next, &j.before}) {
    if (!oneLine(*f)) return core::Errorf("update: cannot journal {}", core::path::Base(m.Final));
  }
  return platform::WriteFileAtomic(m.Journal,
                         j.op + "\n" + j.identity + "\n" + j.final + "\n" + j.digest + "\n" + j.next + "\n" +
                             j.before + "\n",
                         0600);
}

// The journal, or nothing when it is absent, not a regular file or damaged.
std::optional<Journal> readJournal(const std::string& path) {
  auto text = platform::ReadSmallFile(path, 64 * 1024);
  if (!text) return std::nullopt;
  Journal j;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text->size()) {
    const size_t end = text->find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    lines.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (lines.size() != 4 && lines.size() != 6) return std::nullopt;
  j.op = lines[0];
  j.identity = lines[1];
  j.final = lines[2];
  j.digest = lines[3];
  if (lines.size() == 6) {
    j.next = lines[4];
    j.before = lines[5];
  }
  return j;
}

// Whatever is at the journal's path goes: a damaged journal, or a directory
// or anything else someone put there, must not block every later update.
core::Error removeJournal(const Move& m) {
  if (::unlink(m.Journal.c_str()) != 0 && errno != ENOENT) {
    if (errno != EISDIR && errno != EPERM) return core::PathError("remove", m.Journal, errno);
    if (auto err = platform::RemoveAll(m.Journal)) return err;
  }
  return platform::SyncDir(core::path::Dir(m.Journal));
}

core::Error renameTo(const std::string& from, const std::string& to) { return platform::Rename(from, to); }

// Removes the record kept outside the item (m.Stale), when it names digest
// ("" for whatever it names).
core::Error dropStale(const Move& m, const std::string& digest) {
  if (m.Stale.empty()) return {};
  if (!digest.empty() && (!m.RecordedDigest || m.RecordedDigest() != digest)) return {};
  if (::unlink(m.Stale.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", m.Stale, errno);
  return {};
}

core::Error nameVersion(const Move& m, const std::string& version) {
  if (version.empty() || !m.NameVersion) return {};
  return m.NameVersion(version);
}

}  // namespace

core::Error BeginMove(const Move& m, const std::string& op, const std::string& from, const std::string& digest,
                      const std::string& next, const std::string& before) {
  auto id = identityOf(from);
  if (!id) return core::PathError("lstat", from, errno);
  // A leftover at the journal's path that is not a journal is cleared first.
  if (platform::Exists(m.Journal) && !readJournal(m.Journal)) {
    if (auto err = removeJournal(m)) return err;
  }
  return writeJournal(m, {op, *id, m.Final, digest, next, before});
}

core::Error EndMove(const Move& m) { return removeJournal(m); }

core::Error ExchangeMove(const Move& m) { return platform::Exchange(m.Incoming, m.Final); }

core::Error FinishUpdate(const Move& m) {
  // Once the old item has gone to Previous, Previous is what must stay.
  if (platform::Exists(m.Incoming)) {
    if (auto err = platform::RemoveAll(m.Previous)) return err;
    if (auto err = renameTo(m.Incoming, m.Previous)) return err;
  }
  return removeJournal(m);
}

core::Error FinishRollback(const Move& m) {
  if (!m.Record.empty() && ::unlink(m.Record.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("remove", m.Record, errno);
  }
  if (platform::Exists(m.Previous)) {
    if (auto err = platform::RemoveAll(m.Replaced)) return err;
    if (auto err = renameTo(m.Previous, m.Replaced)) return err;
  }
  if (auto err = platform::RemoveAll(m.Replaced)) return err;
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

// The side of the exchange the journal's op moved into m.Final.
const std::string& fromOf(const Move& m, const Journal& j) {
  return j.op == kMoveRollback ? m.Previous : m.Incoming;
}

}  // namespace

core::Error FinishRecorded(const Move& m) {
  const Found f = find(m);
  if (!f.recorded) return {};
  if (auto err = nameVersion(m, f.journal->next)) return err;
  return FinishUpdate(m);
}

core::Result<Recovered> RecoverMove(const Move& m) {
  if (!platform::Exists(m.Journal)) return Recovered::Nothing;
  // The portable exchange may have stopped between its renames: the item
  // set aside goes back where the journal's state expects it.
  if (auto j = readJournal(m.Journal); j && j->final == m.Final) {
    if (auto err = platform::RecoverExchange(fromOf(m, *j), m.Final)) return core::Fail(err);
  }
  const Found f = find(m);
  auto dropped = [&]() -> core::Result<Recovered> {
    if (auto err = removeJournal(m)) return core::Fail(err);
    return Recovered::Nothing;
  };
  if (!f.journal || f.journal->final != m.Final || !f.exchanged) {
    // The old item is installed (nothing moved, or it was exchanged back):
    // velko.json, and a record kept outside the item, may already name the
    // new build and go back to the installed one.
    if (f.journal && f.journal->final == m.Final && f.journal->op == kMoveUpdate) {
      if (auto err = dropStale(m, f.journal->digest)) return core::Fail(err);
      if (auto err = nameVersion(m, f.journal->before)) return core::Fail(err);
    }
    return dropped();
  }
  if (f.journal->op == kMoveRollback) {
    if (auto err = nameVersion(m, f.journal->next)) return core::Fail(err);
    if (auto err = FinishRollback(m)) return core::Fail(err);
    return Recovered::FinishedRollback;
  }
  if (f.journal->op != kMoveUpdate) return dropped();
  if (f.recorded) {
    if (auto err = nameVersion(m, f.journal->next)) return core::Fail(err);
    if (auto err = FinishUpdate(m)) return core::Fail(err);
    return Recovered::FinishedUpdate;
  }
  // Not recorded: the build that was installed goes back in one step.
  if (!platform::Exists(m.Incoming)) return dropped();
  if (auto err = ExchangeMove(m)) return core::Fail(err);
  if (auto err = platform::RemoveAll(m.Incoming)) return core::Fail(err);
  if (auto err = dropStale(m, "")) return core::Fail(err);
  if (auto err = nameVersion(m, f.journal->before)) return core::Fail(err);
  if (auto err = removeJournal(m)) return core::Fail(err);
  return Recovered::UndidUpdate;
}

}  // namespace velko::update
