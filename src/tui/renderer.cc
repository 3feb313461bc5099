/*
 * Turns each frame into screen-update bytes by comparing its lines with shown_, the lines last
 * drawn. After Resize or Repaint set repaint_, the next Render clears the screen and writes every
 * line; otherwise only the lines that differ from shown_ are written.
 */
#include "tui/renderer.h"

#include "tui/width.h"

namespace velko::tui {

void Renderer::Resize(int width, int height) {
  if (width != width_ || height != height_) repaint_ = true;
  width_ = width;
  height_ = height;
}

void Renderer::Repaint() { repaint_ = true; }

std::string Renderer::Render(std::string_view content) {
  std::vector<std::string> lines = SplitLines(content);
  if (height_ > 0 && lines.size() > static_cast<size_t>(height_)) lines.resize(static_cast<size_t>(height_));
  for (auto& l : lines) {
    if (width_ > 0 && Width(l) > width_) l = Cut(l, width_);
  }
  if (!repaint_ && lines == shown_) return "";

  std::string out;
  if (sync_) out += "\x1b[?2026h";
  if (repaint_) out += "\x1b[2J";
  out += "\x1b[H";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\r\n";
    // A skipped line has still had its \r\n written above, so the cursor moves past it to the next
    // row.
    if (!repaint_ && i < shown_.size() && shown_[i] == lines[i]) continue;
    out += lines[i];
    if (lines[i].find('\x1b') != std::string::npos) out += "\x1b[m";
    if (width_ <= 0 || Width(lines[i]) < width_) out += "\x1b[K";
  }
  // Erases the rows that a longer previous frame left below this one.
  if (!repaint_ && lines.size() < shown_.size()) out += "\r\n\x1b[J";
  if (sync_) out += "\x1b[?2026l";
  shown_ = std::move(lines);
  repaint_ = false;
  return out;
}

}  // namespace velko::tui
