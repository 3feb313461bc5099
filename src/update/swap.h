// The moves that put a build in an installed build's place. Each one is a
// single exchange, written down in a small journal beforehand, so that a
// process killed at any instant leaves a whole build at the installed path
// and the next run can tell whether the exchange happened: it then finishes
// a committed move, or undoes one that was not committed.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace velko::update {

// One move: the new item at Incoming takes Final's place; after the
// exchange the old item is at Incoming, and once the move is committed it
// is kept at Previous (an update) or removed (a rollback).
struct Move {
  std::string Journal;   // the journal file, under the install root
  std::string Incoming;  // the new item; the old one after the exchange
  std::string Final;     // the installed item
  std::string Previous;  // where an update keeps the old item
  std::string Record;    // a rollback deletes the restored build's record here ("" for none)
  std::string Replaced;  // where a rollback puts the old item before removing it
  // A record kept outside the item that may already name the new build when
  // an update is undone; it is removed then, so the next check does not
  // take the old build for the new one ("" when the record moves with the item).
  std::string Stale;
  // The digest the installed item's record names now: an update whose
  // record names the new build is done whatever else a kill interrupted.
  std::function<std::string()> RecordedDigest;
  // Makes velko.json name version for the item (nothing for ""), so that the
  // configuration names whichever build a finished or undone move leaves
  // installed.
  std::function<core::Error(const std::string& version)> NameVersion;
};

// What RecoverMove found and did.
enum class Recovered {
  Nothing,           // no journal, or one about another move: nothing moved
  FinishedUpdate,    // the recorded update was finished
  UndidUpdate,       // the unrecorded update was exchanged back
  FinishedRollback,  // the exchanged rollback was finished
};

// What a journal's move is.
inline constexpr const char* kMoveUpdate = "update";      // the new build is recorded with a digest
inline constexpr const char* kMoveRollback = "rollback";  // the previous build comes back

// Writes the journal for move m, naming the item at from as the one that
// takes m.Final's place, for an update the digest its record will name once
// the update is recorded, and the versions velko.json must name when the
// move is finished (next) or undone (before).
core::Error BeginMove(const Move& m, const std::string& op, const std::string& from, const std::string& digest,
                      const std::string& next = "", const std::string& before = "");

// Removes the journal: the move was abandoned before its exchange.
core::Error EndMove(const Move& m);

// Exchanges m.Incoming and m.Final in one step.
core::Error ExchangeMove(const Move& m);

// Keeps the old item (now at m.Incoming) at m.Previous, replacing what was
// there, and removes the journal. Never removes Previous unless the old
// item is there to take its place; a failure keeps the journal, and the old
// item stays at m.Incoming for the next run.
core::Error FinishUpdate(const Move& m);

// After a rollback's exchange, the old item is at m.Previous: removes the
// restored build's record and the old item, then the journal.
core::Error FinishRollback(const Move& m);

// Finishes an update that a journal says was exchanged and recorded but
// stopped before it kept the old build; it touches only where the old item
// is kept, never the installed item.
core::Error FinishRecorded(const Move& m);

// Finishes or undoes what a journal left by an interrupted run says, when
// it describes m: a portable exchange cut between its renames is completed
// or undone first; a recorded update is finished; an update that exchanged
// but was not recorded is exchanged back (the new item is removed); a
// rollback that exchanged is finished. velko.json then names the version of
// the build that stays. A journal for another path, a damaged one, or
// anything but a regular file at its path, is removed. Nothing to do
// without a journal.
core::Result<Recovered> RecoverMove(const Move& m);

}  // namespace velko::update
