// The single-line text-input widget.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tui/msg.h"

namespace velko::tui {

class TextInput {
 public:
  enum class Echo { Normal, Password };

  // Settings.
  std::string prompt;
  std::string placeholder;
  int charLimit = 0;  // characters; 0 is no limit
  int width = 0;      // cells of text shown; 0 shows everything
  Echo echo = Echo::Normal;
  std::string mask = "*";

  // Keys and pastes edit the text while focused; an unfocused field ignores
  // them. Editing keys: left/right (ctrl+b/f), home/end (ctrl+a/e),
  // backspace (ctrl+h), delete (ctrl+d), ctrl+w a word back, ctrl+u to the
  // start, ctrl+k to the end, alt+left/right a word (to the ends in password
  // echo, which keeps word boundaries hidden). Other keys insert their text.
  std::pair<TextInput, Cmd> Update(const Msg& msg) const;
  // The prompt and the visible window of the text with the cursor; the
  // placeholder when the text is empty.
  std::string View() const;

  void Focus() { focused_ = true; }
  void Blur() { focused_ = false; }
  bool Focused() const { return focused_; }

  std::string Value() const;
  // Replaces the text (cut to the limit) and puts the cursor at its end.
  void SetValue(std::string_view text);
  // Empties the text and moves the cursor to the start.
  void Reset();
  int Position() const { return static_cast<int>(pos_); }

 private:
  void insert(std::u32string text);
  void deleteRange(size_t from, size_t to);
  size_t wordBack() const;
  size_t wordForward() const;
  int cellsOf(char32_t r) const;
  void keepCursorVisible();

  std::u32string text_;
  size_t pos_ = 0;
  size_t offset_ = 0;  // first character shown
  bool focused_ = false;
};

}  // namespace velko::tui
