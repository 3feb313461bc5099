/*
 * A single-line editor that holds its text as code points in text_, with pos_ as the cursor and
 * offset_ as the first shown character. Update copies the field and applies one key or paste
 * through insert, deleteRange and the word helpers. It then calls keepCursorVisible, which scrolls
 * offset_ so the cursor stays within width cells. View draws from offset_ and shows the cursor in
 * reverse video.
 */
#include "tui/text_input.h"

#include "core/format.h"
#include "tui/width.h"

namespace velko::tui {

namespace {

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    out.push_back(r);
    i += static_cast<size_t>(n);
  }
  return out;
}

std::string encode(char32_t r) {
  std::string out;
  core::AppendRune(out, r);
  return out;
}

// Pasted text fits on one line: line breaks and tabs become spaces, other
// control characters are dropped.
std::u32string sanitize(std::u32string_view in) {
  std::u32string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t r = in[i];
    // A \r\n pair yields a single space: the \r is skipped and the \n becomes the space.
    if (r == U'\r' && i + 1 < in.size() && in[i + 1] == U'\n') continue;
    if (r == U'\r' || r == U'\n' || r == U'\t') {
      out.push_back(U' ');
    } else if (r >= 0x20 && r != 0x7f && !(r >= 0x80 && r <= 0x9f)) {
      out.push_back(r);
    }
  }
  return out;
}

bool isSpace(char32_t r) { return r == U' ' || r == U'\t'; }

}  // namespace

std::string TextInput::Value() const {
  std::string out;
  for (char32_t r : text_) core::AppendRune(out, r);
  return out;
}

void TextInput::SetValue(std::string_view text) {
  text_.clear();
  pos_ = 0;
  offset_ = 0;
  insert(sanitize(decode(text)));
}

void TextInput::Reset() {
  text_.clear();
  pos_ = 0;
  offset_ = 0;
}

void TextInput::insert(std::u32string text) {
  if (charLimit > 0) {
    // room is what charLimit still allows; with a limit of 5 and 3 characters held, a 4-character
    // insert keeps only its first 2.
    size_t room = text_.size() >= static_cast<size_t>(charLimit) ? 0 : static_cast<size_t>(charLimit) - text_.size();
    if (text.size() > room) text.resize(room);
  }
  text_.insert(pos_, text);
  pos_ += text.size();
  keepCursorVisible();
}

void TextInput::deleteRange(size_t from, size_t to) {
  if (from >= to) return;
  text_.erase(from, to - from);
  pos_ = from;
  keepCursorVisible();
}

size_t TextInput::wordBack() const {
  if (echo == Echo::Password) return 0;
  size_t i = pos_;
  while (i > 0 && isSpace(text_[i - 1])) --i;
  while (i > 0 && !isSpace(text_[i - 1])) --i;
  return i;
}

size_t TextInput::wordForward() const {
  if (echo == Echo::Password) return text_.size();
  size_t i = pos_;
  while (i < text_.size() && isSpace(text_[i])) ++i;
  while (i < text_.size() && !isSpace(text_[i])) ++i;
  return i;
}

int TextInput::cellsOf(char32_t r) const {
  // A masked character takes as many copies of mask as its own width, which matches what View
  // draws.
  if (echo == Echo::Password) return Width(encode(r)) * Width(mask);
  return Width(encode(r));
}

void TextInput::keepCursorVisible() {
  // When the cursor is left of the window, the window scrolls back so the cursor becomes the first
  // shown character.
  if (pos_ < offset_) offset_ = pos_;
  if (width <= 0) {
    offset_ = 0;
    return;
  }
  // The cursor's own cell counts when it sits after the last character.
  auto span = [&] {
    int cells = pos_ == text_.size() ? 1 : 0;
    for (size_t i = offset_; i < pos_ && i < text_.size(); ++i) cells += cellsOf(text_[i]);
    if (pos_ < text_.size()) cells += cellsOf(text_[pos_]);
    return cells;
  };
  while (offset_ < pos_ && span() > width) ++offset_;
}

std::pair<TextInput, Cmd> TextInput::Update(const Msg& msg) const {
  const auto* k = std::any_cast<KeyMsg>(&msg);
  // Non-key messages, and any key while unfocused, leave the field unchanged.
  if (k == nullptr || !focused_) return {*this, {}};
  TextInput t = *this;
  const std::string& n = k->name;
  if (k->paste) {
    t.insert(sanitize(decode(k->text)));
  } else if (n == "backspace" || n == "ctrl+h") {
    if (t.pos_ > 0) t.deleteRange(t.pos_ - 1, t.pos_);
  } else if (n == "delete" || n == "ctrl+d") {
    if (t.pos_ < t.text_.size()) t.deleteRange(t.pos_, t.pos_ + 1);
  } else if (n == "left" || n == "ctrl+b") {
    if (t.pos_ > 0) --t.pos_;
  } else if (n == "right" || n == "ctrl+f") {
    if (t.pos_ < t.text_.size()) ++t.pos_;
  } else if (n == "home" || n == "ctrl+a") {
    t.pos_ = 0;
  } else if (n == "end" || n == "ctrl+e") {
    t.pos_ = t.text_.size();
  } else if (n == "ctrl+w" || n == "alt+backspace") {
    t.deleteRange(t.wordBack(), t.pos_);
  } else if (n == "alt+delete" || n == "alt+d") {
    size_t end = t.wordForward();
    size_t from = t.pos_;
    t.deleteRange(from, end);
  } else if (n == "ctrl+u") {
    t.deleteRange(0, t.pos_);
  } else if (n == "ctrl+k") {
    // Cuts from the cursor to the end; the cursor stays where it is.
    t.text_.erase(t.pos_);
  } else if (n == "alt+left" || n == "ctrl+left" || n == "alt+b") {
    t.pos_ = t.wordBack();
  } else if (n == "alt+right" || n == "ctrl+right" || n == "alt+f") {
    t.pos_ = t.wordForward();
  } else if (!k->text.empty()) {
    // Any other key that carries text inserts it, sanitized like a paste; keys without text are
    // ignored.
    t.insert(sanitize(decode(k->text)));
  }
  // Runs after every key, because plain cursor moves also change which part must be visible.
  t.keepCursorVisible();
  return {t, {}};
}

std::string TextInput::View() const {
  constexpr std::string_view kCursorOn = "\x1b[7m";
  constexpr std::string_view kCursorOff = "\x1b[m";
  std::string out = prompt;
  if (text_.empty()) {
    if (placeholder.empty()) {
      if (focused_) out += std::string(kCursorOn) + " " + std::string(kCursorOff);
      return out;
    }
    std::u32string ph = decode(placeholder);
    if (focused_) {
      // A focused field shows the cursor over the placeholder's first character.
      out += std::string(kCursorOn) + encode(ph[0]) + std::string(kCursorOff);
      for (size_t i = 1; i < ph.size(); ++i) out += encode(ph[i]);
    } else {
      out += placeholder;
    }
    return out;
  }
  int cells = 0;
  // The loop runs one past the last character, so a cursor at the end can be drawn as a
  // reverse-video space.
  for (size_t i = offset_; i <= text_.size(); ++i) {
    bool atCursor = focused_ && i == pos_;
    if (i == text_.size()) {
      if (atCursor && (width <= 0 || cells < width)) out += std::string(kCursorOn) + " " + std::string(kCursorOff);
      break;
    }
    int w = cellsOf(text_[i]);
    // A character that would overflow width stops the drawing, so a wide character is never split.
    if (width > 0 && cells + w > width) break;
    std::string shown;
    if (echo == Echo::Password) {
      for (int c = 0; c < Width(encode(text_[i])); ++c) shown += mask;
    } else {
      shown = encode(text_[i]);
    }
    out += atCursor ? std::string(kCursorOn) + shown + std::string(kCursorOff) : shown;
    cells += w;
  }
  return out;
}

}  // namespace velko::tui
