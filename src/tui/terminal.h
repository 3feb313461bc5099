// The terminal while a program runs: raw mode, the start and end sequences,
// and putting everything back on every way out.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"

namespace velko::tui {

// The sequences written when a program starts and ends.
extern const std::string_view kStartSequence;
extern const std::string_view kEndSequence;

// Holds the terminal in raw mode. While one is open, SIGTERM, SIGHUP and
// SIGINT are reported through SignalFd() (a byte 'T'), SIGWINCH as 'W', and
// crashes (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) and std::terminate
// restore the terminal before the program dies. A second terminating signal
// while the first is being handled restores and dies at once.
class Terminal {
 public:
  static core::Result<std::unique_ptr<Terminal>> Open(int input, int output);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  int input() const { return input_; }
  int output() const { return output_; }
  // Readable when a signal has arrived; each byte is one signal.
  int SignalFd() const;

  // The size in cells, or 0 × 0 when it cannot be read.
  void Size(int& width, int& height) const;

  // Writes all of s; errors (a vanished terminal) are ignored.
  void Write(std::string_view s) const;

  // Leaves raw mode and undoes the start sequence. Idempotent.
  void Restore();

 private:
  Terminal(int input, int output) : input_(input), output_(output) {}
  int input_, output_;
  bool restored_ = false;
};

}  // namespace velko::tui
