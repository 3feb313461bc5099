#include "update/replacement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "config/store.h"
#include "core/paths.h"
#include "platform/fd.h"
#include "platform/paths.h"
#include "platform/swap.h"
#include "platform/files.h"

namespace velko::update {

std::string_view StepName(Step step) {
  switch (step) {
    case Step::Journal: return "journal";
    case Step::Exchange: return "exchange";
    case Step::Rename: return "rename";
    case Step::Moved: return "moved";
    case Step::Record: return "record";
    case Step::Saved: return "saved";
    case Step::KeepPrevious: return "keep previous";
  }
  return "unknown";
}

Item Item::App(const std::string& root) {
  const platform::Paths paths{root};
  Item it;
  it.Final = paths.MirevantDir();
  it.Incoming = paths.AppIncoming();
  it.Staging = it.Incoming;
  it.Journal = paths.AppJournal();
  it.Previous = paths.AppPrevious();
  it.Replaced = paths.AppReplaced();
  it.Record = paths.AppRecord();
  it.RecordMovesWithItem = true;
  it.VelkoJSON = paths.VelkoJSON();
  it.VersionField = [](config::Config& c) { return &c.Mirevant.Version; };
  return it;
}

Item Item::Launcher(const std::string& root, const std::string& bundle) {
  const platform::Paths paths{root};
  Item it;
  it.Final = bundle;
  it.Incoming = paths.LauncherIncoming(bundle);
  it.Staging = paths.LauncherStaging();
  it.Journal = paths.LauncherJournal();
  it.Previous = paths.LauncherPrevious(bundle);
  it.Record = paths.LauncherRecord();
  it.VelkoJSON = paths.VelkoJSON();
  it.VersionField = [](config::Config& c) { return c.Velko ? &c.Velko->Version : nullptr; };
  return it;
}

Item Item::Updater(const std::string& root) {
  const platform::Paths paths{root};
  Item it;
  it.Final = paths.Updater();
  it.Incoming = paths.UpdaterIncoming();
  it.Staging = it.Incoming;
  it.Journal = paths.UpdaterJournal();
  it.Previous = paths.UpdaterPrevious();
  it.Record = paths.UpdaterRecord();
  it.VelkoJSON = paths.VelkoJSON();
  return it;
}

namespace {

// What a journal's move is.
constexpr const char* kOpUpdate = "update";      // the new build is committed by its record's digest
constexpr const char* kOpRollback = "rollback";  // the previous build comes back, committed by the exchange

// One journal: a line per field. Journals written before the versions were
// kept have the first four lines only, and those written before the
// replaced item was named the first six.
struct Journal {
  std::string op;
  std::string identity;  // the item that takes the installed place
  std::string final;
  std::string digest;
  std::string next;       // the version velko.json names once the move is finished
  std::string before;     // the version velko.json names when it is undone
  std::string installed;  // the item it replaces ("" in older journals)
};

// Device and inode of the item at path itself (a link is not followed).
std::optional<std::string> identityOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{}:{}", static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino));
}

bool oneLine(const std::string& s) { return s.find('\n') == std::string::npos; }

core::Error writeJournal(const Item& it, const Journal& j) {
  for (const std::string* f : {&j.op, &j.identity, &j.final, &j.digest, &j.next, &j.before, &j.installed}) {
    if (!oneLine(*f)) return core::Errorf("update: cannot journal {}", core::path::Base(it.Final));
  }
  return platform::WriteFileAtomic(it.Journal,
                                   j.op + "\n" + j.identity + "\n" + j.final + "\n" + j.digest + "\n" + j.next +
                                       "\n" + j.before + "\n" + j.installed + "\n",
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
  if (lines.size() != 4 && lines.size() != 6 && lines.size() != 7) return std::nullopt;
  j.op = lines[0];
  j.identity = lines[1];
  j.final = lines[2];
  j.digest = lines[3];
  if (lines.size() >= 6) {
    j.next = lines[4];
    j.before = lines[5];
  }
  if (lines.size() == 7) j.installed = lines[6];
  return j;
}

// The side of the exchange the journal's op moved into the item's place.
const std::string& fromOf(const Item& it, const Journal& j) {
  return j.op == kOpRollback ? it.Previous : it.Incoming;
}

// Whether the journal is about what is on disk: the installed item (or the
// one a cut exchange set aside) is the item it moved in or the one it
// replaced. After anything else placed the item, neither is there. A
// journal of an earlier build names only the item it moved in, which must
// then be at one of the places the move leaves it.
bool describes(const Item& item_, const Journal& j) {
  const std::string aside = platform::Paths::AsideOf(item_.Final);
  auto at = identityOf(item_.Final);
  if (!at) at = identityOf(aside);
  if (!j.installed.empty()) return at && (*at == j.identity || *at == j.installed);
  for (const std::string& place : {item_.Final, fromOf(item_, j), aside}) {
    if (identityOf(place) == j.identity) return true;
  }
  return false;
}


// A file as it was before an update wrote it, so that an undo can put it
// back: its bytes, or its absence. One that could not be read is left as
// the update leaves it.
struct SavedFile {
  enum class State { Absent, Held, Unknown };
  std::string path;
  // A record may go when its old bytes cannot be put back: no record is
  // better than one naming a build that is not installed. velko.json stays.
  bool removable = false;
  State state = State::Unknown;
  std::string bytes;

  static SavedFile Of(const std::string& path, bool removable) {
    SavedFile f{path, removable, State::Unknown, {}};
    if (auto bytes = platform::ReadSmallFile(path, 16 << 20)) {
      f.state = State::Held;
      f.bytes = std::move(*bytes);
    } else if (core::IsNotExist(bytes.error())) {
      f.state = State::Absent;
    }
    return f;
  }

  // False when the file could not be put back as it was (a full disk, a
  // failing flush): the caller keeps its journal for the next run.
  bool Restore() const {
    if (state == State::Absent) return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    if (state != State::Held) return true;
    auto now = platform::ReadSmallFile(path, 16 << 20);
    if (now && *now == bytes) return true;
    if (!platform::WriteFileAtomic(path, bytes, 0600)) return true;
    now = platform::ReadSmallFile(path, 16 << 20);
    if (removable && (!now || *now != bytes)) (void)::unlink(path.c_str());
    return false;
  }
};

// A step right after a move: its failure is a failure after the move.
core::Error afterMove(core::Error err) {
  if (!err || core::Is(err, platform::ErrMovedNotFlushed)) return err;
  return core::Wrapf(platform::ErrMovedNotFlushed, "{} ({})", err, platform::ErrMovedNotFlushed);
}

}  // namespace

Replacement::Replacement(Item item, StepHook hook) : item_(std::move(item)), hook_(std::move(hook)) {}

core::Error Replacement::step(Step s) const { return hook_ ? hook_(s) : core::Error{}; }

core::Error Replacement::ClearStaging() const { return platform::RemoveAll(item_.Staging); }

void Replacement::DropStaging() const { (void)platform::RemoveAll(item_.Staging); }

std::string Replacement::recordedDigest() const { return ReadRecordFile(item_.Record).Record.SHA256; }

// Whatever is at the journal's path goes: a damaged journal, or a directory
// or anything else someone put there, must not block every later update.
core::Error Replacement::removeJournal() const {
  const std::string& path = item_.Journal;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    if (errno != EISDIR && errno != EPERM) return core::PathError("remove", path, errno);
    if (auto err = platform::RemoveAll(path)) return err;
  }
  return platform::SyncDir(core::path::Dir(path));
}

core::Error Replacement::nameVersion(const std::string& version) const {
  if (version.empty() || !item_.VersionField) return {};
  const config::Store store(item_.VelkoJSON);
  config::Loaded loaded = store.Load();
  // A velko.json that does not load is not made up here: the check reports it.
  if (loaded.err) return {};
  std::string* at = item_.VersionField(loaded.cfg);
  if (!at || *at == version) return {};
  *at = version;
  return store.Save(loaded.cfg);
}

// Removes a record kept outside the item when it names digest ("" for
// whatever it names): it must not name a build that is not installed.
core::Error Replacement::dropUndoneRecord(const std::string& digest) const {
  if (item_.RecordMovesWithItem || item_.Record.empty()) return {};
  if (!digest.empty() && recordedDigest() != digest) return {};
  if (::unlink(item_.Record.c_str()) != 0 && errno != ENOENT) return core::PathError("remove", item_.Record, errno);
  return {};
}

core::Error Replacement::move(const char* op, const std::string& from, bool swapped, const std::string& digest,
                              const std::string& next, const std::string& before) const {
  if (!swapped) {
    // Nothing installed, nothing to keep or put back: one rename.
    if (auto err = step(Step::Rename)) return err;
    if (auto err = platform::Rename(from, item_.Final)) return err;
    return afterMove(step(Step::Moved));
  }
  if (auto err = step(Step::Journal)) return err;
  auto id = identityOf(from);
  if (!id) return core::PathError("lstat", from, errno);
  auto installed = identityOf(item_.Final);
  if (!installed) return core::PathError("lstat", item_.Final, errno);
  // A leftover at the journal's path that is not a journal is cleared first.
  if (platform::Exists(item_.Journal) && !readJournal(item_.Journal)) {
    if (auto err = removeJournal()) return err;
  }
  if (auto err = writeJournal(item_, {op, *id, item_.Final, digest, next, before, *installed})) return err;
  core::Error err = step(Step::Exchange);
  if (!err) err = platform::Exchange(from, item_.Final);
  if (!err) err = afterMove(step(Step::Moved));
  // A move that happened keeps its journal: the next run finishes or undoes it.
  if (err && !core::Is(err, platform::ErrMovedNotFlushed)) (void)removeJournal();
  return err;
}

core::Error Replacement::record(const Build& b) const {
  if (auto err = step(Step::Record)) return err;
  if (item_.VersionField || b.Configure) {
    const config::Store store(item_.VelkoJSON);
    config::Loaded loaded = store.Load();
    if (loaded.err && b.NeedsConfig) return loaded.err;
    if (!loaded.err) {
      config::Config cfg = std::move(loaded.cfg);
      bool changed = false;
      if (b.Configure) {
        if (auto err = b.Configure(cfg)) return err;
        changed = true;
      }
      if (std::string* at = item_.VersionField ? item_.VersionField(cfg) : nullptr) {
        *at = b.Record.Version;
        changed = true;
      }
      if (changed) {
        if (auto err = store.Save(cfg)) return err;
      }
    }
  }
  if (auto err = step(Step::Saved)) return err;
  // The record last: once it names the new build, the update is committed.
  if (!item_.RecordMovesWithItem) {
    if (auto err = platform::EnsurePrivateDir(core::path::Dir(item_.Record))) return err;
  }
  Record rec = b.Record;
  rec.InstalledAt = rfc3339(std::time(nullptr));
  return platform::WriteFileAtomic(item_.Record, encodeRecord(rec), 0600);
}

core::Error Replacement::Update(const Build& b) const {
  const bool swapped = platform::Exists(item_.Final);
  // Every file the update changes besides the item, as it is before.
  std::vector<SavedFile> saved;
  if (item_.VersionField || b.Configure) saved.push_back(SavedFile::Of(item_.VelkoJSON, false));
  if (!item_.RecordMovesWithItem) saved.push_back(SavedFile::Of(item_.Record, true));

  if (auto err = move(kOpUpdate, item_.Incoming, swapped, b.Record.SHA256, b.Record.Version, b.Before)) {
    // Once a move happened the staging name may hold the old item: the
    // journal tells the next run what to do with it.
    if (!core::Is(err, platform::ErrMovedNotFlushed)) DropStaging();
    return err;
  }

  if (auto err = record(b)) {
    // Not committed: the old item goes back in one step, and every file
    // the update changed as it was; the update happened whole or not at
    // all. Should the move back fail with nothing moved, the journal lets
    // the next run do it. Once it moved, the saved files must follow the
    // old item even when the flush after it failed. The journal goes last,
    // and only once every file is back, so that a kill or a file that could
    // not be put back still lets recovery drop a record naming the undone
    // build and make velko.json name the old one.
    core::Error back = swapped ? platform::Exchange(item_.Incoming, item_.Final)
                               : platform::Rename(item_.Final, item_.Incoming);
    if (back && !core::Is(back, platform::ErrMovedNotFlushed)) return err;
    bool restored = true;
    for (const SavedFile& f : saved) restored = f.Restore() && restored;
    DropStaging();
    if (swapped && restored) (void)removeJournal();
    return err;
  }

  // Committed. The old item becomes the previous build; should that fail,
  // the journal lets the next run finish it: the record names the new
  // build, so the update itself is done. The staging name goes unless the
  // old item still waits there.
  core::Error kept;
  if (swapped) kept = step(Step::KeepPrevious);
  if (swapped && !kept) kept = keepPrevious();
  if (!kept) DropStaging();
  return {};
}

core::Error Replacement::keepPrevious() const {
  // Once the old item has gone to Previous, Previous is what must stay.
  if (platform::Exists(item_.Incoming)) {
    if (auto err = platform::RemoveAll(item_.Previous)) return err;
    if (auto err = platform::Rename(item_.Incoming, item_.Previous)) return err;
  }
  return removeJournal();
}

core::Error Replacement::Rollback(const std::string& restored, const std::string& before) const {
  const bool swapped = platform::Exists(item_.Final);
  if (auto err = move(kOpRollback, item_.Previous, swapped, "", restored, before)) return err;
  // The exchange committed the rollback: a failure from here on keeps the
  // journal, and the next run finishes it.
  if (auto err = step(Step::Record)) return err;
  if (auto err = nameVersion(restored)) return err;
  if (!step(Step::KeepPrevious)) (void)finishRollback();
  return {};
}

core::Error Replacement::finishRollback() const {
  // The restored build's record names what was installed when it was
  // replaced, not this rollback; the build rolled back from goes through
  // Replaced, so that a removal cut short is never taken for a previous
  // build.
  if (!item_.Record.empty() && ::unlink(item_.Record.c_str()) != 0 && errno != ENOENT) {
    return core::PathError("remove", item_.Record, errno);
  }
  if (platform::Exists(item_.Previous)) {
    if (auto err = platform::RemoveAll(item_.Replaced)) return err;
    if (auto err = platform::Rename(item_.Previous, item_.Replaced)) return err;
  }
  if (auto err = platform::RemoveAll(item_.Replaced)) return err;
  return removeJournal();
}

namespace {

// The journal of an item and whether its exchange happened and, for an
// update, whether it was committed.
struct Found {
  std::optional<Journal> journal;
  bool exchanged = false;
  bool committed = false;
};

}  // namespace

std::optional<std::string> Replacement::JournaledFinal(const std::string& path) {
  auto j = readJournal(path);
  if (!j) return std::nullopt;
  return j->final;
}

bool Replacement::Interrupted() const {
  return platform::Exists(item_.Journal) || platform::Exists(platform::Paths::AsideOf(item_.Final));
}

core::Result<Recovered> Replacement::FinishCommitted() const {
  if (!platform::Exists(item_.Journal)) return Recovered::Nothing;
  auto j = readJournal(item_.Journal);
  if (!j || j->final != item_.Final) return Recovered::Nothing;
  // Only an empty place is filled: the installed item never moves here.
  if (auto err = platform::RecoverExchange(fromOf(item_, *j), item_.Final)) return core::Fail(err);
  if (!describes(item_, *j)) {
    if (auto err = removeJournal()) return core::Fail(err);
    DropStaging();
    return Recovered::DroppedStale;
  }
  const bool committed = j->op == kOpUpdate && !j->digest.empty() && identityOf(item_.Final) == j->identity &&
                         recordedDigest() == j->digest;
  if (!committed) return Recovered::Nothing;
  if (auto err = nameVersion(j->next)) return core::Fail(err);
  if (auto err = keepPrevious()) return core::Fail(err);
  DropStaging();
  return Recovered::FinishedUpdate;
}

core::Result<Recovered> Replacement::Recover() const {
  auto done = recover();
  // With the journal gone nothing waits under the staging name any more.
  if (done && !platform::Exists(item_.Journal)) DropStaging();
  return done;
}

core::Result<Recovered> Replacement::recover() const {
  if (!platform::Exists(item_.Journal)) return Recovered::Nothing;
  // The portable exchange may have stopped between its renames: the item
  // set aside goes back where the journal's state expects it.
  if (auto j = readJournal(item_.Journal); j && j->final == item_.Final) {
    if (auto err = platform::RecoverExchange(fromOf(item_, *j), item_.Final)) return core::Fail(err);
  }
  Found f;
  f.journal = readJournal(item_.Journal);
  auto dropped = [&]() -> core::Result<Recovered> {
    if (auto err = removeJournal()) return core::Fail(err);
    return Recovered::Nothing;
  };
  // A damaged journal, one about another path, or one about items that are
  // no longer there changes nothing else: velko.json and the record belong
  // to whatever placed the item since.
  if (!f.journal || f.journal->final != item_.Final || !describes(item_, *f.journal)) {
    if (auto err = removeJournal()) return core::Fail(err);
    return Recovered::DroppedStale;
  }
  f.exchanged = identityOf(item_.Final) == f.journal->identity;
  f.committed = f.exchanged && f.journal->op == kOpUpdate && !f.journal->digest.empty() &&
                recordedDigest() == f.journal->digest;
  if (!f.exchanged) {
    // The old item is installed (nothing moved, or it was exchanged back):
    // velko.json, and a record kept outside the item, may already name the
    // new build and go back to the installed one.
    if (f.journal->op == kOpUpdate) {
      if (auto err = dropUndoneRecord(f.journal->digest)) return core::Fail(err);
      if (auto err = nameVersion(f.journal->before)) return core::Fail(err);
    }
    return dropped();
  }
  // Only an item with a place to park the build it replaced is rolled back.
  if (f.journal->op == kOpRollback && !item_.Replaced.empty()) {
    if (auto err = nameVersion(f.journal->next)) return core::Fail(err);
    if (auto err = finishRollback()) return core::Fail(err);
    return Recovered::FinishedRollback;
  }
  if (f.journal->op != kOpUpdate) return dropped();
  if (f.committed) {
    if (auto err = nameVersion(f.journal->next)) return core::Fail(err);
    if (auto err = keepPrevious()) return core::Fail(err);
    return Recovered::FinishedUpdate;
  }
  // Not committed: the build that was installed goes back in one step.
  if (!platform::Exists(item_.Incoming)) return dropped();
  if (auto err = platform::Exchange(item_.Incoming, item_.Final)) return core::Fail(err);
  if (auto err = platform::RemoveAll(item_.Incoming)) return core::Fail(err);
  if (auto err = dropUndoneRecord("")) return core::Fail(err);
  if (auto err = nameVersion(f.journal->before)) return core::Fail(err);
  if (auto err = removeJournal()) return core::Fail(err);
  return Recovered::UndidUpdate;
}

}  // namespace velko::update
