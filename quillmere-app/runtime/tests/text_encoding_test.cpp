/*
 * Checks how the text encoding of a game is chosen, in two layers. The decision tests feed raw
 * samples to decide_text_encoding, which counts high bytes and scripts line by line and asks a
 * detector only when the counts do not settle it. The probe tests write a game folder first, then
 * open it and let probe_text_encoding pick scripts from it, gather their non-ASCII text and pass
 * that to the same decision. A stub detector with a fixed answer keeps the outcome dependent on
 * counts and probe order; only the last test runs uchardet itself.
 */
#include "quillmere-app/files/src/text_encoding.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/charset.hpp"
#include "quillmere-app/runtime/src/game_folder_mount.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;
using platform::text::Charset;
using archive::fixtures::FixtureEntry;

// Answers what a test set, and counts the questions.
class ProbeStubDetector final : public platform::text::EncodingDetector {
public:
  // Shift_JIS is the default answer because it leads to cp932, so a probe test that expects utf8
  // cannot get it from the stub.
  explicit ProbeStubDetector(Charset answer = Charset::ShiftJis) : answer_(answer) {}
  Charset guess(std::span<const std::uint8_t>) const override {
    ++asked;
    return answer_;
  }
  // Mutable because guess is const, yet has to count its calls.
  mutable int asked = 0;

private:
  Charset answer_;
};

// Ends every copy with a newline, since the decision classes text by line: each copy is then
// judged by itself.
std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out.append(text).push_back('\n');
  return out;
}

// The returned string holds raw bytes in the given charset, not UTF-8. It is only a carrier, so
// that samples can be joined with +.
std::string encoded(Charset charset, std::string_view text) {
  const Bytes bytes = platform::text::encode(charset, text).bytes;
  return std::string(bytes.begin(), bytes.end());
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

const std::string kHangul = "안녕하세요여러분";      // 8 syllables, 24 bytes
const std::string kKana = "こんにちはみなさん";      // 9 kana
const std::string kSimplified = "这说们为个学习";    // characters Shift_JIS cannot hold and GBK can
const std::string kCyrillic = "Приветмир";

TEST(TextEncodingDecision, CountsFirstThenAsksTheDetector) {
  struct Case {
    const char* name;
    std::string sample;
    Charset detector_answer;
    std::string_view want;
    bool asks;
  };
  // Counts behind some rows: 21 syllables of 3 bytes make the 63 high bytes that are still too
  // few, while 5 * 18 = 90 Cyrillic bytes are enough. Nine kana against two Hangul a line gives
  // cp932, yet a tie of two against two gives utf8. In the last row 3 * 24 = 72 UTF-8 bytes lose
  // to 5 * 18 = 90 others, so the detector is asked. Big5 has no mount name of its own and falls
  // back to cp932.
  const std::vector<Case> cases = {
      {"empty", "", Charset::Gbk, "cp932", false},
      {"63 high bytes", "abc\n" + std::string("안녕하세요여러분안녕하세요여러분안녕하세요") + "\n", Charset::Gbk,
       "cp932", false},
      {"UTF-8 Hangul without kana", repeat(kHangul, 4), Charset::Gbk, "utf8", false},
      {"UTF-8 Cyrillic", repeat(kCyrillic, 5), Charset::Gbk, "utf8", false},
      {"more kana than Hangul", repeat(kKana + "안녕", 4), Charset::Gbk, "cp932", false},
      {"GBK-only outnumbering kana", repeat(kSimplified + "の", 4), Charset::EucKr, "gbk", false},
      {"GBK-only and Hangul, Hangul short of them", repeat(kSimplified + "안녕", 4), Charset::EucKr, "gbk", false},
      {"Hangul as many as GBK-only and kana", repeat("这说안녕", 8), Charset::Gbk, "utf8", false},
      {"Shift_JIS bytes, detector says GBK", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::Gbk, "gbk", true},
      {"detector says EUC-KR", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::EucKr, "cp949", true},
      {"detector says windows-1251", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::Windows1251, "cp1251",
       true},
      {"detector says UTF-8", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::Utf8, "utf8", true},
      {"detector says Big5", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::Big5, "cp932", true},
      {"detector says Shift_JIS", repeat(encoded(Charset::ShiftJis, kKana), 5), Charset::ShiftJis, "cp932", true},
      {"UTF-8 lines outnumbered by others", repeat(kHangul, 3) + repeat(encoded(Charset::ShiftJis, kKana), 5),
       Charset::Gbk, "gbk", true},
  };
  for (const Case& c : cases) {
    // A new stub for each case, so that asked counts this decision alone.
    const ProbeStubDetector detector(c.detector_answer);
    const TextEncodingDecision decision = decide_text_encoding(bytes_of(c.sample), detector);
    EXPECT_EQ(mount_encoding_name(decision.encoding), c.want) << c.name;
    EXPECT_EQ(detector.asked, c.asks ? 1 : 0) << c.name;
    // The decision's own flag must agree with the calls the stub counted.
    EXPECT_EQ(decision.asked_detector, c.asks) << c.name;
  }
}

TEST(TextEncodingDecision, Counters) {
  // Four lines: Hangul, a mixed line spoilt by two bytes that are never valid UTF-8, Cyrillic, and
  // Shift_JIS without a final newline. The bad bytes move the whole second line to the other side,
  // so its kana, Chinese and Cyrillic are not counted as scripts.
  const std::string sample = kHangul + "\n" + "ab" + kKana + kSimplified + kCyrillic + "\xff\xfe\n" + kCyrillic + "\n" +
                             encoded(Charset::ShiftJis, "日本語");
  const ProbeStubDetector detector;
  const TextSampleCounts counts = decide_text_encoding(bytes_of(sample), detector).counts;
  TextSampleCounts want;
  // The first and third lines: 8 syllables of 3 bytes and 9 letters of 2.
  want.utf8_high = 24 + 18;
  // The spoilt line gives 27 for kana, 21 for Chinese, 18 for Cyrillic and 2 for the bad bytes.
  // The last line has 6 bytes, of which 5 are high.
  want.other_high = 27 + 21 + 18 + 2 + 5;  // the trail byte of 本 is ASCII
  want.high = want.utf8_high + want.other_high;
  // Fields not set here keep their defaults, so the comparison also demands that no kana or
  // GBK-only characters were counted.
  want.korean = 8;
  want.cyrillic = 9;
  EXPECT_EQ(counts, want);
}

TEST(TextEncodingNames, Table) {
  // The first name is the one used for mounting, the second the one the log event shows. Big5
  // takes the Shift_JIS pair in both.
  const std::vector<std::tuple<Charset, std::string_view, std::string_view>> names = {
      {Charset::ShiftJis, "cp932", "Shift_JIS"}, {Charset::Gbk, "gbk", "GBK"},
      {Charset::EucKr, "cp949", "EUC-KR"},       {Charset::Windows1251, "cp1251", "windows-1251"},
      {Charset::Utf8, "utf8", "UTF-8"},          {Charset::Big5, "cp932", "Shift_JIS"},
  };
  for (const auto& [charset, mount, standard] : names) {
    EXPECT_EQ(mount_encoding_name(charset), mount);
    EXPECT_EQ(standard_encoding_name(charset), standard);
  }
}

// --- the probe over a game folder ---

// A compiled scenario script naming each text once.
Bytes scenario(std::initializer_list<std::string_view> texts) {
  script::fixtures::ScenarioWriter writer;
  for (std::string_view text : texts) writer.push_string(text);
  writer.ret();
  return writer.build();
}

FixtureEntry archive_entry(std::string name, Bytes data) { return FixtureEntry{.name = std::move(name), .data = std::move(data)}; }

// Either script alone has enough high bytes for the counts to decide: Hangul gives utf8 and kana
// cp932. The verdict therefore tells which of them was read. Both are built from the strings
// above, which must stay defined earlier in this file to be initialised first.
const Bytes kHangulScript = scenario({"start", kHangul + kHangul, kHangul + kHangul + "!"});  // 96 high bytes
const Bytes kKanaScript = scenario({kKana + kKana + kKana, kKana + kKana + kKana + "?"});      // 162 high bytes

class ProbeTest : public ::testing::Test {
protected:
  // Declared before game_, whose path is made from it; members are initialised in this order.
  testing::ScratchDir scratch_{"probe"};
  fixtures::GameFolderWriter game_{scratch_ / "game"};

  // Opens the folder as it stands at the call, so a test must finish writing its files first. An
  // archive set that cannot be opened is thrown, which gtest reports as a failure of the test.
  TextEncodingProbe probe(const platform::text::EncodingDetector& detector = ProbeStubDetector()) {
    auto archives = open_folder_archive_set(game_.root().string(), kMountArchiveLimits);
    if (!archives) throw std::runtime_error(archives.error().display());
    return probe_text_encoding(**archives, open_mount_context(game_.root()), detector);
  }
};

TEST_F(ProbeTest, SystemArchivesProgramsAndLargeEntriesAreNeverProbed) {
  game_.system_arc(".func main\n    ret\n", {archive_entry("scene.scn", kHangulScript)})
      .archive("sysgrp.arc", std::vector{archive_entry("grp.scn", kHangulScript)})
      .archive("sysprg.en.arc", std::vector{archive_entry("prg.scn", kHangulScript)})
      .archive("data.arc", std::vector{archive_entry("prog._TP", kHangulScript), archive_entry("plain.scn", scenario({"ascii"})),
                                       archive_entry("big.scn", [] {
                                         Bytes big = kHangulScript;
                                         // One byte over 2 MiB. The padding is zeros, so the
                                         // Hangul at the front would still show in the sample if
                                         // the entry were read.
                                         big.resize(0x200001, 0);
                                         return big;
                                       }())});
  const TextEncodingProbe result = probe();
  // Only plain.scn is left to probe. Its text is pure ASCII and adds nothing to the sample, so the
  // answer is the cp932 given to an empty one.
  EXPECT_EQ(result.probes, 1u);
  EXPECT_EQ(result.sample_bytes, 0u);
  EXPECT_EQ(mount_encoding_name(result.decision.encoding), "cp932");
}

TEST_F(ProbeTest, AnEntryShadowedByTheLookupIsNotProbed) {
  game_.archive("a.arc", std::vector{archive_entry("same.scn", kHangulScript)})
      .archive("b.arc", std::vector{archive_entry("same.scn", kHangulScript)});
  const TextEncodingProbe result = probe();
  EXPECT_EQ(result.probes, 1u);
  // Two texts of 48 bytes, the "!" and one more byte for each text: 96 + 3 = 99. The ASCII string
  // "start" is left out, and reading both copies would double the sum.
  EXPECT_EQ(result.sample_bytes, 2 * (kHangul.size() * 2) + 3);
}

TEST_F(ProbeTest, ReplacementsAndScenarioArchivesComeFirst) {
  // 64 ASCII scripts fill the probes unless the one with Hangul text sorts before them.
  std::vector<FixtureEntry> plain;
  // Counting from 100 keeps the numbers at three digits, so the names sort in the order they are
  // made.
  for (int i = 0; i < 64; ++i) plain.push_back(archive_entry("p" + std::to_string(100 + i) + ".scn", scenario({"ascii"})));
  struct Case {
    const char* name;
    std::function<void(fixtures::GameFolderWriter&)> lay_out;
    std::string_view want;
  };
  // The archive holding the Hangul script sorts last by name in every layout, so utf8 can come
  // only from a rule that moves the script forward. "Scenario" counts inside the name, and letter
  // case does not matter there, in "DATA01b" or between h.SCN and H.scn. In the replacement rows
  // the archived copy is ASCII, so utf8 also proves that the replacement's content was read.
  const std::vector<Case> cases = {
      {"plain order", [&](auto& g) { g.archive("aaa.arc", plain).archive("zzz.arc", std::vector{archive_entry("h.scn", kHangulScript)}); },
       "cp932"},
      {"scenario archive first",
       [&](auto& g) { g.archive("aaa.arc", plain).archive("zScenario.arc", std::vector{archive_entry("h.scn", kHangulScript)}); },
       "utf8"},
      {"data01 archive first",
       [&](auto& g) { g.archive("aaa.arc", plain).archive("DATA01b.arc", std::vector{archive_entry("h.scn", kHangulScript)}); },
       "utf8"},
      {"loose replacement first, and read instead of the archive_entry",
       [&](auto& g) {
         g.archive("script.arc", plain).archive("zzz.arc", std::vector{archive_entry("H.scn", scenario({"ascii"}))});
         g.file("h.SCN", kHangulScript);
       },
       "utf8"},
      {"patch-folder replacement first",
       [&](auto& g) {
         g.archive("script.arc", plain).archive("zzz.arc", std::vector{archive_entry("h.scn", scenario({"ascii"}))});
         g.ciallohook_ini("[FilePatch]\nEnable=1\nPatchFolderCount=1\nPatchFolderName_0=patch\n");
         g.file("patch/h.scn", kHangulScript);
       },
       "utf8"},
      {"packaged replacement first",
       [&](auto& g) {
         g.archive("script.arc", plain).archive("zzz.arc", std::vector{archive_entry("h.scn", scenario({"ascii"}))});
         g.evb_package("data.evb", {fixtures::EvbNode::file("h.scn", kHangulScript)});
       },
       "utf8"},
  };
  for (const Case& c : cases) {
    // Each layout gets its own folder, so no archive of an earlier case can take up probes; the
    // fixture's game_ stays unused here.
    testing::ScratchDir scratch("probe-order");
    fixtures::GameFolderWriter game(scratch / "game");
    c.lay_out(game);
    auto archives = open_folder_archive_set(game.root().string(), kMountArchiveLimits);
    ASSERT_TRUE(archives) << c.name;
    const TextEncodingProbe result = probe_text_encoding(**archives, open_mount_context(game.root()), ProbeStubDetector());
    EXPECT_EQ(mount_encoding_name(result.decision.encoding), c.want) << c.name;
    // There are 65 scripts in each layout, so exactly one is always left out, and the verdict
    // shows whether it was the Hangul one.
    EXPECT_EQ(result.probes, 64u) << c.name;
  }
}

TEST_F(ProbeTest, ReplacementsThatCannotBeUsedGiveWayToTheArchiveEntry) {
  // The archived b.scn holds kana, to expose a wrong choice: 54 kana against the 32 Hangul of
  // a.scn would turn the verdict to cp932.
  game_.archive("data.arc", std::vector{archive_entry("a.scn", kHangulScript), archive_entry("b.scn", archive::fixtures::encode_dsc(kKanaScript))})
      .ciallohook_ini("[FilePatch]\nEnable=1\nPatchFolderCount=1\nPatchFolderName_0=patch\n");
  testing::write_sparse(game_.root() / "patch" / "a.scn", 0x1000001);  // above 16 MiB
  game_.file("b.scn", archive::fixtures::encode_dsc(kHangulScript));    // a loose DSC payload is unpacked
  const TextEncodingProbe result = probe();
  // Twice the 99 bytes that one Hangul script yields, 198 in all.
  EXPECT_EQ(result.probes, 2u);
  // Both Hangul: the archive's a.scn and the loose b.scn.
  EXPECT_EQ(result.sample_bytes, 2 * (2 * (kHangul.size() * 2) + 3));
  EXPECT_EQ(mount_encoding_name(result.decision.encoding), "utf8");
}

TEST_F(ProbeTest, ArchiveReadsStopAtTheirBudgetAndProbesAtSixtyFour) {
  // Each 2 MiB archive_entry commits its stored and unpacked size: four fill the 16 MiB budget.
  std::vector<FixtureEntry> big;
  // Exactly 2 MiB is still small enough to be probed. With stored and unpacked size each entry
  // costs 4 MiB, so the fifth and sixth no longer fit.
  for (int i = 0; i < 6; ++i) big.push_back(archive_entry("b" + std::to_string(i) + ".bin", Bytes(0x200000, 0)));
  big.push_back(archive_entry("tiny.scn", kHangulScript));
  game_.archive("big.arc", big);
  std::vector<FixtureEntry> many;
  for (int i = 0; i < 70; ++i) many.push_back(archive_entry("m" + std::to_string(100 + i) + ".scn", scenario({"ascii"})));
  game_.archive("many.arc", many);
  const TextEncodingProbe result = probe();
  // There are 7 + 70 = 77 candidates. Entries refused for lack of budget still use up probes,
  // otherwise the count would stop at the four that were read.
  EXPECT_EQ(result.probes, 64u);
  EXPECT_EQ(result.byte_total, 0x1000000u);
  EXPECT_EQ(result.sample_bytes, 0u);  // tiny.scn came after the budget was spent
}

TEST_F(ProbeTest, LogsOneEvent) {
  game_.archive("data.arc", std::vector{archive_entry("a.scn", kHangulScript), archive_entry("b.scn", kHangulScript)});
  // Capturing starts after the folder is written and before the probe runs.
  vm::testing::LogCapture log;
  const TextEncodingProbe result = probe();
  std::vector<vm::testing::CapturedEvent> events;
  // Other parts may log during the probe too, so only events with the probe's own target are
  // counted.
  for (const auto& event : log.events())
    if (event.target == kTextEncodingLogTarget) events.push_back(event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, platform::log::Level::Info);
  EXPECT_EQ(events[0].message, "game display text encoding configured");
  // The event gives the standard name UTF-8, not the mount name utf8, and its numbers as decimal
  // text.
  EXPECT_EQ(events[0].fields, (std::map<std::string, std::string>{{"encoding", "UTF-8"},
                                                                  {"source", "auto"},
                                                                  {"sample_bytes", std::to_string(result.sample_bytes)},
                                                                  {"probes", "2"}}));
}

TEST_F(ProbeTest, UchardetOnShiftJisAndGbkScenarios) {
  const std::vector<std::string> japanese = {
      "今日はとても良い天気ですね。学校へ行きましょう。", "私の名前は田中です。よろしくお願いします。",
      "この物語は、ある小さな町で始まりました。", "彼女は窓の外を見ながら、静かに微笑んだ。",
      "明日の朝、駅の前で待っていてください。", "それは本当に不思議な出来事だった。"};
  const std::vector<std::string> chinese = {
      "今天天气很好，我们一起去学校学习汉语吧。", "我的名字叫王小明，很高兴认识你。",
      "这个故事发生在一个美丽的小城市里。", "她一边看着窗外，一边安静地笑了。",
      "明天早上请在车站前面等我，不要迟到。", "这真是一件非常奇怪的事情，谁也说不清楚。"};
  struct Case {
    Charset charset;
    const std::vector<std::string>* lines;
    std::string_view want;
  };
  const auto detector = platform::text::uchardet_detector();
  for (const Case& c : {Case{Charset::ShiftJis, &japanese, "cp932"}, Case{Charset::Gbk, &chinese, "gbk"}}) {
    testing::ScratchDir scratch("probe-uchardet");
    fixtures::GameFolderWriter game(scratch / "game");
    script::fixtures::ScenarioWriter writer;
    // The strings go in as raw Shift_JIS or GBK bytes. Such lines are not valid UTF-8, so the
    // counts cannot settle the matter and uchardet has to.
    for (const std::string& line : *c.lines) writer.push_string(encoded(c.charset, line));
    writer.ret();
    game.archive("scenario.arc", std::vector{archive_entry("s.scn", writer.build())});
    auto archives = open_folder_archive_set(game.root().string(), kMountArchiveLimits);
    ASSERT_TRUE(archives);
    const TextEncodingProbe result = probe_text_encoding(**archives, open_mount_context(game.root()), *detector);
    // Needed beside the name check: cp932 is also the answer for too small a sample, so the
    // Japanese case could otherwise pass without uchardet being asked.
    EXPECT_TRUE(result.decision.asked_detector);
    EXPECT_EQ(mount_encoding_name(result.decision.encoding), c.want);
  }
}

}  // namespace
}  // namespace quillmere::app
