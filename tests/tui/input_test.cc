/*
 * Table tests for the terminal input decoder. Decode takes raw bytes and a flag saying the wait
 * for more bytes has expired, and returns the messages it recognised plus how many bytes it
 * consumed. describe turns each message into a short string, so a case's expectation is a list of
 * strings. Unconsumed bytes are what a caller keeps and decodes again with the next read, as the
 * split-sequence test does. The last test checks the dark or light split of the background colour
 * message.
 */
#include "tui/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"

namespace velko::tui {
namespace {

// One line per decoded message, easy to compare in a table.
std::string describe(const Msg& m) {
  if (auto* k = std::any_cast<KeyMsg>(&m)) {
    // Key messages give their name, with "=text" added when text is present: "q" gives "q=q",
    // while enter has no text and gives "enter".
    if (k->paste) return "paste:" + k->text;
    return k->text.empty() ? k->name : k->name + "=" + k->text;
  }
  if (auto* b = std::any_cast<BackgroundColorMsg>(&m)) {
    // Each channel is shown with three decimals, followed by whether the colour counts as dark.
    return "bg:" + core::FormatFixed(b->r, 3) + "," + core::FormatFixed(b->g, 3) + "," + core::FormatFixed(b->b, 3) +
           (b->IsDark() ? ":dark" : ":light");
  }
  // Matched by type only; no fields are read.
  if (m.type() == typeid(DeviceAttributesMsg)) return "da1";
  if (auto* r = std::any_cast<ModeReportMsg>(&m)) return "mode:" + std::to_string(r->mode) + "=" + std::to_string(r->value);
  // Any other message type shows as "?", so an unexpected message stands out in the diff.
  return "?";
}

struct Case {
  std::string bytes;
  // True when the wait for further bytes has run out, so whatever is pending must be decoded now.
  bool expired;
  std::vector<std::string> want;
  size_t consumed;  // npos: all of it
};

TEST(Decode, Table) {
  // Incomplete input yields no messages and consumes nothing until expired is set; in "x\x1b" only
  // the x is consumed and the ESC is kept for the next read.
  const Case cases[] = {
      {"\r", false, {"enter"}, std::string::npos},
      {"\t", false, {"tab"}, std::string::npos},
      {"\x7f", false, {"backspace"}, std::string::npos},
      {"\x08", false, {"ctrl+h"}, std::string::npos},
      {"\x03", false, {"ctrl+c"}, std::string::npos},
      {"\x01\x1a", false, {"ctrl+a", "ctrl+z"}, std::string::npos},
      {" ", false, {"space= "}, std::string::npos},
      {"q", false, {"q=q"}, std::string::npos},
      {"é", false, {"é=é"}, std::string::npos},
      {"abc", false, {"a=a", "b=b", "c=c"}, std::string::npos},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", false, {"up", "down", "right", "left"}, std::string::npos},
      {"\x1bOA\x1bOB\x1bOC\x1bOD", false, {"up", "down", "right", "left"}, std::string::npos},
      {"\x1b[1;2A", false, {"shift+up"}, std::string::npos},
      {"\x1b[1;3D", false, {"alt+left"}, std::string::npos},
      {"\x1b[1;5C", false, {"ctrl+right"}, std::string::npos},
      {"\x1b[1;8B", false, {"ctrl+alt+shift+down"}, std::string::npos},
      {"\x1b[Z", false, {"shift+tab"}, std::string::npos},
      {"\x1b[H\x1b[1~\x1b[7~\x1bOH", false, {"home", "home", "home", "home"}, std::string::npos},
      {"\x1b[F\x1b[4~\x1b[8~\x1bOF", false, {"end", "end", "end", "end"}, std::string::npos},
      {"\x1b[3~", false, {"delete"}, std::string::npos},
      {"\x1b[3;5~", false, {"ctrl+delete"}, std::string::npos},
      {"\x1bOP", false, {"f1"}, std::string::npos},
      {"\x1b" "b", false, {"alt+b"}, std::string::npos},
      {"\x1b\x7f", false, {"alt+backspace"}, std::string::npos},
      // Bracketed paste, control characters and all, is one event.
      {"\x1b[200~hello\r\nwor\x1b[Ald\x1b[201~", false, {"paste:hello\r\nwor\x1b[Ald"}, std::string::npos},
      {"\x1b[200~part", false, {}, 0},
      {"\x1b[200~part", true, {"paste:part"}, std::string::npos},
      // A lone ESC waits for more bytes, then becomes the escape key.
      {"\x1b", false, {}, 0},
      {"\x1b", true, {"esc"}, std::string::npos},
      {"\x1b[", false, {}, 0},
      {"\x1b[1;5", false, {}, 0},
      {"x\x1b", false, {"x=x"}, 1},
      {"\xc3", false, {}, 0},
      // Unknown sequences are swallowed by their final byte.
      {"\x1b[99;99Xa", false, {"a=a"}, std::string::npos},
      {"\x1b[?1;2;3$zq", false, {"q=q"}, std::string::npos},
      {"\x1b[I\x1b[O", false, {}, std::string::npos},
      {"\x1b]52;c;aGk=\x07k", false, {"k=k"}, std::string::npos},
      {"\x1bP1$r0m\x1b\\", false, {}, std::string::npos},
      {"\xff" "a", false, {"a=a"}, std::string::npos},
      // Answers to our queries.
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", false, {"bg:1.000,1.000,1.000:light"}, std::string::npos},
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x07", false, {"bg:0.118,0.118,0.180:dark"}, std::string::npos},
      {"\x1b]11;rgb:f/8/0\x07", false, {"bg:1.000,0.533,0.000:light"}, std::string::npos},
      {"\x1b]11;rgb:ff", false, {}, 0},
      {"\x1b]11;bogus\x07", false, {}, std::string::npos},
      {"\x1b[?62;22c", false, {"da1"}, std::string::npos},
      {"\x1b[?2026;2$y", false, {"mode:2026=2"}, std::string::npos},
      // Several events in one read.
      {"\x1b]11;rgb:0000/0000/0000\x1b\\\x1b[?1;2cj\x1b[B\r", false,
       {"bg:0.000,0.000,0.000:dark", "da1", "j=j", "down", "enter"}, std::string::npos},
  };
  for (const auto& c : cases) {
    // Quoting the bytes in the trace shows which case failed.
    SCOPED_TRACE(core::Quote(c.bytes) + (c.expired ? " expired" : ""));
    Decoded d = Decode(c.bytes, c.expired);
    std::vector<std::string> got;
    for (const auto& m : d.msgs) got.push_back(describe(m));
    EXPECT_EQ(got, c.want);
    // An expected count of npos stands for the whole input.
    EXPECT_EQ(d.consumed, c.consumed == std::string::npos ? c.bytes.size() : c.consumed);
  }
}

TEST(Decode, SplitSequenceCompletesAcrossReads) {
  std::string pending = "\x1b[1;";
  // The first call consumes nothing, so the caller keeps all four bytes and appends the rest of
  // the sequence to them.
  Decoded first = Decode(pending, false);
  EXPECT_TRUE(first.msgs.empty());
  EXPECT_EQ(first.consumed, 0u);
  pending += "5A";
  Decoded second = Decode(pending, false);
  ASSERT_EQ(second.msgs.size(), 1u);
  EXPECT_EQ(std::any_cast<KeyMsg>(second.msgs[0]).name, "ctrl+up");
}

TEST(BackgroundColor, DarknessIsHslLightness) {
  EXPECT_TRUE((BackgroundColorMsg{0.49, 0.49, 0.49}.IsDark()));
  EXPECT_FALSE((BackgroundColorMsg{0.5, 0.5, 0.5}.IsDark()));
  // Saturated blue: max 1, min 0, lightness exactly one half: light.
  EXPECT_FALSE((BackgroundColorMsg{0, 0, 1}.IsDark()));
  // Lightness is (max + min) / 2: here (0.9 + 0) / 2 = 0.45, below one half, so dark.
  EXPECT_TRUE((BackgroundColorMsg{0, 0, 0.9}.IsDark()));
}

}  // namespace
}  // namespace velko::tui
