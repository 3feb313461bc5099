/*
 * Checks TextInput and Spinner. Both are values that Update(Msg) turns into a new value paired
 * with a command. key and typed build key messages and feed them in order, keeping only the new
 * value. The TextInput cases check value and cursor position after editing keys, how pastes are
 * cleaned, the character limit, password echo, and the placeholder and its scrolling window. The
 * Spinner case checks that it advances only on a tick carrying its own tag, and that its next tick
 * comes as a timer command.
 */
#include <gtest/gtest.h>

#include "tui/spinner.h"
#include "tui/text_input.h"
#include "tui/width.h"

namespace velko::tui {
namespace {

KeyMsg key(std::string name) {
  // A one-byte name, or one whose first byte is non-ASCII such as "é" or "日", counts as printable
  // and carries itself as text. Named keys such as "left" carry empty text.
  bool printable = name.size() == 1 || (!name.empty() && static_cast<unsigned char>(name[0]) >= 0x80);
  return KeyMsg{name, printable ? name : ""};
}

// Takes the input by value, so every case starts from the same focused, empty field.
TextInput typed(TextInput t, const std::vector<std::string>& keys) {
  for (const auto& k : keys) t = t.Update(Msg(key(k))).first;
  return t;
}

TEST(TextInput, EditingKeys) {
  TextInput t;
  t.Focus();
  struct Case {
    std::vector<std::string> keys;
    std::string value;
    int pos;
  } cases[] = {
      {{"a", "b", "c"}, "abc", 3},
      {{"a", "b", "c", "left", "backspace"}, "ac", 1},
      {{"a", "b", "c", "ctrl+b", "ctrl+h"}, "ac", 1},
      {{"a", "b", "c", "home", "delete"}, "bc", 0},
      {{"a", "b", "c", "ctrl+a", "ctrl+d", "ctrl+e"}, "bc", 2},
      {{"a", " ", "b", "c", "ctrl+w"}, "a ", 2},
      {{"a", " ", "b", "c", "alt+left", "ctrl+k"}, "a ", 2},
      {{"a", " ", "b", "c", "alt+left", "ctrl+u"}, "bc", 0},
      {{"a", " ", "b", "home", "alt+right"}, "a b", 1},
      {{"a", "right", "right", "left", "left", "left"}, "a", 0},
  };
  // Three worked cases. "ctrl+w" removes the word before the cursor, turning "a bc" into "a ".
  // "alt+left" moves to the start of "bc" (position 2), and then "ctrl+k" removes to the end or
  // "ctrl+u" removes to the start. "right" at the end of the text stays at position 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.keys));
    TextInput got = typed(t, c.keys);
    EXPECT_EQ(got.Value(), c.value);
    EXPECT_EQ(got.Position(), c.pos);
  }
}

TEST(TextInput, UnfocusedIgnoresKeys) {
  TextInput t;
  // Keys sent before Focus change nothing.
  EXPECT_EQ(typed(t, {"a"}).Value(), "");
}

TEST(TextInput, PasteIsSanitizedAndLimited) {
  TextInput t;
  t.Focus();
  t.charLimit = 8;
  // The third field marks a paste. Here CR LF becomes one space, the tab becomes a space, \x01 is
  // dropped, and the lone newline becomes a space. That gives eight characters, which meets the
  // limit of 8, so the later "z" is refused.
  t = t.Update(Msg(KeyMsg{"[x]", "a\r\nb\tc\x01" "d\ne", true})).first;
  EXPECT_EQ(t.Value(), "a b cd e");
  t = t.Update(Msg(key("z"))).first;
  EXPECT_EQ(t.Value(), "a b cd e");
}

TEST(TextInput, LimitCountsCharacters) {
  TextInput t;
  t.Focus();
  t.charLimit = 2;
  // The limit counts characters, not bytes, so "é" and "日" use up the limit of 2 even though they
  // are multi-byte.
  t = typed(t, {"é", "日", "x"});
  EXPECT_EQ(t.Value(), "é日");
}

TEST(TextInput, PasswordEchoAndWordMovesJumpToEnds) {
  TextInput t;
  t.Focus();
  t.echo = TextInput::Echo::Password;
  t = typed(t, {"a", " ", "b", "日"});
  // The stars follow cell width: a, space and b take one star each and the wide "日" takes two, so
  // there are five stars. The trailing space is the cursor's cell.
  EXPECT_EQ(StripStyles(t.View()), "***** ");
  // Masked text has no word breaks, so a word move jumps to the start and ctrl+w empties the
  // field.
  EXPECT_EQ(typed(t, {"alt+left"}).Position(), 0);
  EXPECT_EQ(typed(t, {"ctrl+w"}).Value(), "");
}

TEST(TextInput, PlaceholderAndWindow) {
  TextInput t;
  t.placeholder = "Email";
  t.width = 4;
  // The placeholder shows whole, even though it is wider than width 4, both before and after Focus
  // while the value is empty.
  EXPECT_EQ(StripStyles(t.View()), "Email");
  t.Focus();
  EXPECT_EQ(StripStyles(t.View()), "Email");
  t = typed(t, {"a", "b", "c", "d", "e", "f"});
  // The window scrolls to keep the cursor (after the text) visible.
  EXPECT_EQ(StripStyles(t.View()), "def ");
  t = typed(t, {"home"});
  // At position 0 the window shows the first four characters.
  EXPECT_EQ(StripStyles(t.View()), "abcd");
  t.Reset();
  EXPECT_EQ(t.Value(), "");
  EXPECT_EQ(t.Position(), 0);
}

TEST(Spinner, AdvancesOnItsOwnTickOnly) {
  Spinner s({"a", "b", "c"}, std::chrono::milliseconds(100));
  Spinner other({"x"}, std::chrono::milliseconds(100));
  // Tick() returns a command, and calling that command gives the tick message itself.
  Msg first = s.Tick()();
  // Another spinner's tick is not ours.
  EXPECT_EQ(s.Update(other.Tick()()).first.View(), "a");

  auto [next, cmd] = s.Update(first);
  EXPECT_EQ(next.View(), "b");
  ASSERT_TRUE(cmd);
  // The command must be a TickCmd, so the runtime can run it on its timer.
  EXPECT_NE(cmd.target<TickCmd>(), nullptr) << "the runtime serves it from its timer, not a thread";
  auto timer = std::any_cast<TimerMsg>(cmd());
  EXPECT_EQ(timer.after, std::chrono::milliseconds(100));

  // A restart while a tick is on its way: both carry the same tag, only the
  // first one to arrive counts.
  Msg restart = next.Tick()();
  Msg inFlight = timer.fire();
  auto [after, again] = next.Update(inFlight);
  EXPECT_EQ(after.View(), "c");
  EXPECT_EQ(after.Update(restart).first.View(), "c");
}

}  // namespace
}  // namespace velko::tui
