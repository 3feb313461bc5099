// The line-diffing renderer: turns frames into the bytes that update the
// screen, writing only the lines that changed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velko::tui {

class Renderer {
 public:
  // The terminal's size; a change forgets what is on screen, so the next
  // frame is drawn whole. A size of 0 means unknown: lines are not cut.
  void Resize(int width, int height);
  // The next frame drawn clears the screen and draws every line.
  void Repaint();
  // Synchronized output, once the terminal says it supports it.
  void SetSynchronized(bool on) { sync_ = on; }

  // The bytes that bring the screen from the last frame to this one, or
  // nothing when it is unchanged. Lines are cut to the width and the frame
  // to the height, so the terminal never wraps or scrolls.
  std::string Render(std::string_view content);

 private:
  int width_ = 0, height_ = 0;
  bool repaint_ = true;
  bool sync_ = false;
  std::vector<std::string> shown_;
};

}  // namespace velko::tui
