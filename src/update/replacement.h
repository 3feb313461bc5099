// The one way a build takes an installed build's place: the app's update,
// the launcher's, the updater's own and the app's rollback all go through
// Replacement. Its steps, in order:
//
//   journal   a small file says which item is about to take the installed
//             one's place (its device and inode), the digest its record
//             will name and the versions velko.json names either way
//   exchange  one exchange of the new item and the installed one (a rename
//             when nothing is installed); the old item now waits under the
//             new one's staging name
//   record    velko.json, then the install record, name the new build; the
//             record is the commit point of an update (a rollback commits
//             with its exchange)
//   keep      the old item becomes the previous build (a rollback removes
//             it), and the journal goes
//
// A process killed at any instant leaves a whole item at the installed path,
// and the journal tells the next run whether the exchange happened and
// whether it was committed: Recover finishes a committed replacement and
// exchanges an uncommitted one back. A journal is acted on only while the
// installed item is one of the two it names: after anything else placed the
// item (an install), it describes a build that is gone, and is dropped. A failure before the commit puts the
// old item back in one step and restores every file the update changed,
// the record included. What differs between the app, the launcher and the
// updater is data: Item.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "core/result.h"
#include "update/records.h"

namespace velko::update {

// The steps of a replacement, in the order they run. A test hook hears each
// just before it runs (after it, for Moved); its error fails that step.
enum class Step {
  Journal,       // the journal is about to be written
  Exchange,      // the new item and the installed one are about to be exchanged
  Rename,        // with nothing installed, the new item is about to be renamed into place
  Moved,         // the move happened; a failure now is one after the move
  Record,        // velko.json and the install record are about to name the new build
  Saved,         // velko.json names it, the record does not yet
  KeepPrevious,  // the replaced item is about to be kept (an update) or removed (a rollback)
};

// The step's name, for traces: "journal", "exchange", ...
std::string_view StepName(Step step);

// Called before each step (tests); an error fails the step.
using StepHook = std::function<core::Error(Step step)>;

// Where one installed item and everything its replacement uses lie, and
// which files follow its build.
struct Item {
  std::string Final;     // the installed item
  std::string Incoming;  // the new item before the exchange; the old one after it
  std::string Staging;   // what an update removes when it ends: Incoming, or the directory holding it
  std::string Journal;   // the journal
  std::string Previous;  // the build an update keeps; the build a rollback brings back
  std::string Replaced;  // where a rollback parks the build it replaced while removing it ("": never rolled back)
  std::string Record;    // the install record of the build at Final
  // The record lies inside the item and moves with it. A record outside it
  // is saved before an update and restored by its undo, and recovery
  // removes one that names a build it undid.
  bool RecordMovesWithItem = false;
  std::string VelkoJSON;  // velko.json
  // The velko.json field that names the item's version (null, or a field
  // that gives null for a configuration without one: velko.json does not
  // name it).
  std::string* (*VersionField)(config::Config&) = nullptr;

  // Mirevant's app directory under root.
  static Item App(const std::string& root);
  // The launcher bundle at bundle (where velko.json places it).
  static Item Launcher(const std::string& root, const std::string& bundle);
  // velko/updater.
  static Item Updater(const std::string& root);
};

// What an update puts in place and writes with it.
struct Build {
  update::Record Record;  // what the install record will name (InstalledAt is set when it is written)
  std::string Before;     // the version velko.json names now, which an undone update names again
  // Further changes to velko.json that come with the build; an error
  // fails the update (and undoes it).
  std::function<core::Error(config::Config&)> Configure;
  // Whether velko.json must load for the update to be recorded; otherwise
  // one that does not load is left as it is.
  bool NeedsConfig = false;
};

// What Recover found and did.
enum class Recovered {
  Nothing,           // no journal, or one whose move had not happened: nothing moved
  FinishedUpdate,    // the committed update was finished
  UndidUpdate,       // the uncommitted update was exchanged back
  FinishedRollback,  // the exchanged rollback was finished
  DroppedStale,      // a journal that describes no item on disk was removed; nothing moved
};

class Replacement {
 public:
  explicit Replacement(Item item, StepHook hook = nullptr);

  const Item& item() const { return item_; }

  // Clears a leftover of an earlier run from the staging name, so that the
  // new item can be put there. Call only after Recover: an interrupted
  // replacement may keep the old item there.
  core::Error ClearStaging() const;
  // Removes the staging name once the new item will not be used: a failure
  // before Update, or one Update reports before its move.
  void DropStaging() const;

  // Puts the new item waiting at Incoming in Final's place with the steps
  // above: velko.json names build's version (and takes its Configure), and
  // the record build.Record. Nothing has moved when it fails before the
  // move; a failure of the move's flush is platform::ErrMovedNotFlushed and
  // the journal stays for Recover; a failure after the move puts the old
  // item and every changed file back. A failure to keep the old item is no
  // failure: the journal lets the next run finish that.
  core::Error Update(const Build& build) const;

  // Brings the build kept at Previous back into Final's place; velko.json
  // names restored once it is there (before until then). The exchange
  // commits it: a failure after it keeps the journal, and Recover finishes
  // the rollback. The build rolled back from goes, and with it the record.
  core::Error Rollback(const std::string& restored, const std::string& before) const;

  // Finishes what an interrupted run left without ever moving the installed
  // item: a portable exchange cut between its renames is completed or
  // undone where that only fills an empty place, a committed update keeps
  // its old build, and a journal that describes no item on disk goes
  // (DroppedStale). Safe while the installed build runs.
  core::Result<Recovered> FinishCommitted() const;

  // Finishes or undoes what a journal left by an interrupted run says, when
  // it is about this item: a portable exchange cut between its renames is
  // completed or undone first; a committed update is finished; an update
  // that exchanged but was not committed is exchanged back (the new item is
  // removed); a rollback that exchanged is finished. velko.json then names
  // the version of the build that stays. A journal for another item, a
  // damaged one, anything but a regular file at its path, or one whose
  // items are not on disk, is removed with nothing else changed
  // (DroppedStale). With no journal left, the staging name goes.
  core::Result<Recovered> Recover() const;

  // True when an interrupted run left something for Recover: a journal, or
  // the installed item set aside by a cut exchange.
  bool Interrupted() const;

  // The installed path a journal at path names, when it reads.
  static std::optional<std::string> JournaledFinal(const std::string& path);

 private:
  core::Error step(Step s) const;
  core::Error move(const char* op, const std::string& from, bool swapped, const std::string& digest,
                   const std::string& next, const std::string& before) const;
  core::Error record(const Build& build) const;
  core::Error keepPrevious() const;
  core::Error finishRollback() const;
  core::Error nameVersion(const std::string& version) const;
  core::Error removeJournal() const;
  core::Error dropUndoneRecord(const std::string& digest) const;
  core::Result<Recovered> recover() const;
  std::string recordedDigest() const;

  Item item_;
  StepHook hook_;
};

}  // namespace velko::update
