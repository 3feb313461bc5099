// Install events: what an installation reports while it works, one stream
// per run, shown row by row by the wizard.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace velko::install {

// The row of a wait for another run working on the root, and of a failure
// to take the root's lock.
inline constexpr char kRootLockRow[] = "root-lock";

// Events are keyed by ID: progress reports and then the finishing event of
// one item share it.
struct Event {
  std::string ID;       // a plan row's id, "mirevant", "velko", "updater", "velko.json", or a runtime's id
  std::string Label;    // what to show for it; empty on the final error event
  int64_t Done = 0;     // bytes of the item on disk so far
  int64_t Total = 0;    // the item's size from the manifest; 0 where nothing is downloaded
  bool Finished = false;  // needs no more work in this run (installed, present or skipped)
  std::string Skipped;    // why it was not installed: "turned off", "already installed", "dry run"
  core::Error Err;        // only on the last event of a failed run
};

// A bounded stream of events between one producer and one consumer. The
// producer blocks while it is full; the consumer blocks while it is empty
// and sees the end once it is closed and drained.
class EventStream {
 public:
  explicit EventStream(size_t capacity = 16) : capacity_(capacity) {}

  // Waits for room, then queues ev. Fails with the context's error when ctx
  // ends first, and with ErrStreamClosed after Close.
  core::Error Send(const core::Context& ctx, Event ev);
  // No more events will come.
  void Close();
  // The next event, or nothing once the stream is closed and empty.
  std::optional<Event> Receive();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Event> queue_;
  size_t capacity_;
  bool closed_ = false;
};

extern const core::Sentinel ErrStreamClosed;  // "install: the event stream is closed"

}  // namespace velko::install
