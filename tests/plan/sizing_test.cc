/*
 * Tests the plan's arithmetic and text: byte formatting, download and disk sizes, the order of
 * admission checks, which rows count as chat and speech models, and the printed summary. Most
 * tests start from SpeechPlan, a machine with 17 GiB of memory and 100 GiB free, a missing
 * optional engine carrying a Python runtime and a missing required 4 GiB chat model. Each then
 * changes one thing and compares exact numbers or messages.
 */
#include <gtest/gtest.h>

#include <limits>

#include "fixtures.h"
#include "plan/plan.h"

namespace velko::plan {
namespace {

using namespace fixtures;

TEST(HumanBytes, UnitsAndRounding) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      // Halves round to the even digit on the exact value, as printf does.
      {1280, "1.2 KiB"},
      {1792, "1.8 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {17179869184, "16.0 GiB"},
      {int64_t{1} << 50, "1.0 PiB"},
      {int64_t{1} << 60, "1024.0 PiB"},
      {std::numeric_limits<int64_t>::max(), "8192.0 PiB"},
      {-5, "-5 B"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanBytes(c.n), c.want);
  }
}

// A plan with an engine carrying a Python runtime, a chat model and the
// two bundles, sized 1 GiB of memory above the minimum.
Plan SpeechPlan() {
  Plan p;
  p.Manifest = BaseManifest();
  auto tts = Dep("voicevox", "engine", "engines/voicevox/", 100 * MiB, false);
  tts.Python = Runtime();
  auto chat = Dep("chat", "model", "models/chat.gguf", 4 * GiB, true);
  p.Manifest.Dependencies = {tts, chat};
  p.Rows = {MakeRow(tts, StatusMissing, true), MakeRow(chat, StatusMissing, true)};
  p.Machine.TotalMemoryBytes = 17 * GiB;
  p.Machine.FreeDiskBytes = 100 * GiB;
  return p;
}

TEST(Sizing, DownloadAndDiskNeeded) {
  Plan p = SpeechPlan();
  // The runtime's uv, model, model config, wheel and dictionary artifacts add 10+300+1+20+50 = 381
  // MiB to the row's own 100 MiB.
  const int64_t runtime = (10 + 300 + 1 + 20 + 50) * MiB;
  EXPECT_EQ(p.Rows[0].DownloadBytes(), 100 * MiB + runtime);
  // bundles lists the app and launcher sizes while neither is present.
  EXPECT_EQ(p.bundles(), (std::vector<int64_t>{200 * MiB, 5 * MiB}));
  // 200 + 5 + 100 + 381 MiB makes 686 MiB, plus the 4 GiB chat model.
  const int64_t download = 200 * MiB + 5 * MiB + 100 * MiB + runtime + 4 * GiB;
  EXPECT_EQ(p.DownloadBytes(), download);
  // Downloads, 6 GiB for the runtime, and the largest download once more.
  EXPECT_EQ(p.DiskNeededBytes(), download + 6 * GiB + 4 * GiB);

  // Everything present: nothing to fetch, but the runtime still needs room.
  for (auto& row : p.Rows) row.Status = StatusPresent;
  p.AppPresent = p.VelkoPresent = true;
  EXPECT_TRUE(p.bundles().empty());
  EXPECT_EQ(p.DownloadBytes(), 0);
  // Row 0 is still selected and carries the runtime, so the 6 GiB stays even with nothing to
  // download.
  EXPECT_EQ(p.DiskNeededBytes(), 6 * GiB);

  // An unselected row downloads nothing and needs no runtime room.
  p.Rows[0].Selected = false;
  p.Rows[0].Status = StatusMissing;
  EXPECT_EQ(p.Rows[0].DownloadBytes(), 0);
  // With the runtime row off and all else present, the disk need falls to zero.
  EXPECT_EQ(p.DiskNeededBytes(), 0);

  // Sizes too large to add up saturate instead of wrapping around.
  Plan huge = SpeechPlan();
  huge.Rows[1].Bytes = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(huge.DownloadBytes(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(huge.DiskNeededBytes(), std::numeric_limits<int64_t>::max());
  // The saturated need prints as 8192.0 PiB against the 100 GiB free.
  EXPECT_EQ(huge.DiskError().message(), "this install needs 8192.0 PiB and 100.0 GiB is free");
}

// Order is the release gate, then required rows, then memory, then disk; each case that breaks two
// checks shows which one wins.
TEST(Admission, ChecksInTheirOrder) {
  struct Case {
    const char* name;
    std::function<void(Plan&)> change;
    std::string err;
  };
  // The disk need is 686 MiB plus 4 GiB of downloads, 6 GiB for the runtime and 4 GiB for the
  // largest download, about 14.67 GiB, printed as 14.7. Memory must reach 16 GiB in bytes: exactly
  // 16 GiB passes, one byte less fails though it prints as 16.0 GiB.
  const Case cases[] = {
      {"ready", [](Plan&) {}, ""},
      {"memory exactly the minimum", [](Plan& p) { p.Machine.TotalMemoryBytes = 16 * GiB; }, ""},
      {"one byte short of memory", [](Plan& p) { p.Machine.TotalMemoryBytes = 16 * GiB - 1; },
       "Mirevant needs at least 16 GB of memory; this machine has 16.0 GiB"},
      {"memory unknown", [](Plan& p) { p.Machine.TotalMemoryBytes = 0; },
       "this machine's memory could not be read, so the engine cannot be sized"},
      {"disk exactly enough", [](Plan& p) { p.Machine.FreeDiskBytes = p.DiskNeededBytes(); }, ""},
      {"disk one byte short", [](Plan& p) { p.Machine.FreeDiskBytes = p.DiskNeededBytes() - 1; },
       "this install needs 14.7 GiB and 14.7 GiB is free"},
      {"disk short", [](Plan& p) { p.Machine.FreeDiskBytes = 10 * GiB; },
       "this install needs 14.7 GiB and 10.0 GiB is free"},
      {"required row off", [](Plan& p) { p.Rows[1].Selected = false; }, "chat is required and is not selected"},
      {"required row off but present",
       [](Plan& p) {
         p.Rows[1].Selected = false;
         // A required row that is already present passes even when unselected.
         p.Rows[1].Status = StatusPresent;
       },
       ""},
      {"required before memory",
       [](Plan& p) {
         p.Rows[1].Selected = false;
         p.Machine.TotalMemoryBytes = 0;
       },
       "chat is required and is not selected"},
      {"release gate first",
       [](Plan& p) {
         // A URL marking no release yet fails first, even with memory, disk and the required row
         // all wrong too.
         p.Manifest.Dependencies[0].URL = "https://dl.velko.example/TODO-release";
         p.Machine.TotalMemoryBytes = 1;
         p.Machine.FreeDiskBytes = 0;
         p.Rows[1].Selected = false;
       },
       "manifest: voicevox has no release yet (still TODO-release)"},
      {"memory before disk",
       [](Plan& p) {
         p.Machine.TotalMemoryBytes = GiB;
         p.Machine.FreeDiskBytes = 0;
       },
       "Mirevant needs at least 16 GB of memory; this machine has 1.0 GiB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = SpeechPlan();
    c.change(p);
    EXPECT_EQ(p.CanInstall().message(), c.err);
  }
}

// Chat models are .gguf paths in any letter case; the speech model here is the .onnx one.
TEST(ModelRows, ChatAndSpeechModels) {
  Plan p;
  auto optionalChat = Dep("small", "model", "models/small.gguf", 1, false);
  auto requiredChat = Dep("base", "model", "models/base.gguf", 1, true);
  auto otherChat = Dep("smart", "model", "models/smart.GGUF", 1, false);
  auto speech = Dep("kokoro", "model", "models/kokoro.onnx", 1, false);
  p.Rows = {MakeRow(optionalChat, StatusPresent, false), MakeRow(speech, StatusMissing, false),
            MakeRow(requiredChat, StatusMissing, true), MakeRow(otherChat, StatusMissing, false)};

  // ChatModel prefers the required chat row over an earlier optional one; with that row removed it
  // falls back to the first chat row.
  auto chat = p.ChatModel();
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->ID, "base");

  std::vector<std::string> ids;
  // Only chat rows that are selected or present are listed, in row order, so the missing,
  // unselected smart row is left out.
  for (const auto& r : p.ChatModels()) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"small", "base"}));

  auto sp = p.SpeechModel();
  ASSERT_TRUE(sp.has_value());
  EXPECT_EQ(sp->ID, "kokoro");

  p.Rows.erase(p.Rows.begin() + 2);
  EXPECT_EQ(p.ChatModel()->ID, "small");
  p.Rows = {MakeRow(Dep("llama", "engine", "engines/llama/", 1, true), StatusMissing, true)};
  EXPECT_FALSE(p.ChatModel().has_value());
  // With only an engine row, neither model is found.
  EXPECT_FALSE(p.SpeechModel().has_value());
}

TEST(Summary, PrintsThePlanLineByLine) {
  Plan p = SpeechPlan();
  p.Paths.Root = "/Users/ana/Library/Application Support/Velko";
  auto llama = Dep("llama", "engine", "engines/llama/", 12 * MiB, true);
  auto smart = Dep("smart-model-with-a-long-id", "model", "models/smart.gguf", 9 * GiB, false);
  p.Manifest.Dependencies.insert(p.Manifest.Dependencies.begin(), llama);
  p.Manifest.Dependencies.push_back(smart);
  p.Rows.insert(p.Rows.begin(), MakeRow(llama, StatusWrongVersion, true));
  p.Rows[1].Status = StatusPresent;
  p.Rows.push_back(MakeRow(smart, StatusPresent, false));
  p.Machine.Name = "Apple M2";
  p.Machine.PortsInUse = {{8080, 4242}};

  // Rows print as install when selected and not present, present when on disk, off when
  // unselected; a long ID pushes its size column right. Download is 12 + 200 + 5 MiB plus 4 GiB,
  // shown as 4.2 GiB. Disk needed adds 6 GiB for the runtime row and 4 GiB for the largest
  // download, giving 14.2 GiB.
  const std::string want =
      "Mirevant 2.4.0 into /Users/ana/Library/Application Support/Velko\n"
      "  install  llama                12.0 MiB  wrong version (required)\n"
      "  present  voicevox            100.0 MiB  present\n"
      "  install  chat                  4.0 GiB  missing (required)\n"
      "  off      smart-model-with-a-long-id    9.0 GiB  present\n"
      "  install  mirevant            200.0 MiB\n"
      "  install  velko                 5.0 MiB\n"
      "  copy     updater                        this installer, as velko/updater\n"
      "Engine: ctx_size 32768, parallel 1, cache_ram 0 — manifest default 32768 (chat is not on disk yet)\n"
      "Download 4.2 GiB · disk needed 14.2 GiB · free 100.0 GiB · memory 17.0 GiB\n"
      "Port 8080 is held by process 4242. Mirevant does not stop other programs; stop it before opening "
      "Mirevant.\n"
      "Ready to install.\n";
  EXPECT_EQ(Summary(p), want);

  p.Machine.PortsInUse.clear();
  p.Machine.FreeDiskBytes = GiB;
  // With 1 GiB free, the last line carries the disk error instead of the ready line, and with no
  // ports held the port line is gone.
  std::string text = Summary(p);
  const std::string tail =
      "memory 17.0 GiB\n"
      "Cannot install: this install needs 14.2 GiB and 1.0 GiB is free\n";
  ASSERT_GE(text.size(), tail.size());
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
}

}  // namespace
}  // namespace velko::plan
