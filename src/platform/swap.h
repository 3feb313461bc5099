// Exchanging two items in one step, for the updater's moves of installed
// builds: the old build must stay whole and reachable, not be removed.
#pragma once

#include <string>

#include "core/error.h"

namespace velko::platform {

// The move itself happened but what follows it failed (flushing the
// directories): the items are already where the move put them, and a caller
// must treat them so, never as "nothing moved".
extern const core::Sentinel ErrMovedNotFlushed;

// Exchanges the items at a and b (both must exist) in one step, then flushes
// both directories. Where the file system cannot exchange, three renames
// through a fixed aside name beside b (Paths::AsideOf) stand in:
// b aside, a to b, the aside to a; RecoverExchange finishes or undoes them
// after a kill. A failure once the items have moved is ErrMovedNotFlushed.
core::Error Exchange(const std::string& a, const std::string& b);

// After an exchange of a and b that a kill may have cut between its
// renames: with b's item still aside and b empty, puts it back at b (nothing
// moved); with a empty and b holding a's item, moves the aside item to a
// (the exchange is done). Nothing to do otherwise.
core::Error RecoverExchange(const std::string& a, const std::string& b);

// Called after each rename of the portable exchange, so that a test can stop
// the process between them; nothing by default.
void SetExchangeStepHook(void (*hook)());

// Renames from to to, then flushes the directory that received it; a failing
// flush after the rename is ErrMovedNotFlushed.
core::Error Rename(const std::string& from, const std::string& to);

}  // namespace velko::platform
