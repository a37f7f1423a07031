// The pieces of `quillmere play` that need no engine: the input script, the event line, the default
// dialog answers and the WAV file.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "tools/quillmere/play/headless_host.hpp"
#include "tools/quillmere/play/input_script.hpp"
#include "tools/quillmere/play/wav_writer.hpp"

namespace quillmere::play {
namespace {

// A click becomes a move and a press in its own frame and a release in the next; a key becomes a
// down and an up one frame apart. So "frame 5 key 0x0D" gives a down of 13 in frame 5 and an up in
// frame 6.
TEST(InputScript, ClicksAndKeysBecomeInputsInFrameOrder) {
  const auto inputs = parse_input_script(
      "# a comment\n"
      "frame 5 key 0x0D\r\n"
      "\n"
      "  frame 2   click 10.5 20\n"
      "frame 5 click 0 0\n"
      "frame 4 key arrowup\n");
  // The failure message is only evaluated when the check fails, and the assertion then ends the
  // test, so the result is dereferenced below only after a successful parse.
  ASSERT_TRUE(inputs) << inputs.error();
  // Inputs are ordered by frame, and those of one frame keep the order of their script lines. In
  // frame 5 the down of 13 precedes the click because its line comes first, while the up of 38,
  // left over from the "frame 4" line at the end of the script, comes last.
  const std::vector<ScriptedInput> expected = {
      {2, HXMVK_INPUT_POINTER_MOVE, 0, 10.5f, 20},  {2, HXMVK_INPUT_POINTER_PRESS, 1, 10.5f, 20},
      {3, HXMVK_INPUT_POINTER_RELEASE, 1, 10.5f, 20}, {4, HXMVK_INPUT_KEY_DOWN, 38, 0, 0},
      {5, HXMVK_INPUT_KEY_DOWN, 13, 0, 0},
      {5, HXMVK_INPUT_POINTER_MOVE, 0, 0, 0},       {5, HXMVK_INPUT_POINTER_PRESS, 1, 0, 0},
      {5, HXMVK_INPUT_KEY_UP, 38, 0, 0},
      {6, HXMVK_INPUT_KEY_UP, 13, 0, 0},            {6, HXMVK_INPUT_POINTER_RELEASE, 1, 0, 0},
  };
  EXPECT_EQ(*inputs, expected);
  // An empty script is valid and gives no inputs; it is not an error.
  EXPECT_TRUE(parse_input_script("")->empty());
}

// A key name becomes the virtual-key code of the engine's key-name table when the script is read, and
// from then on is the very stroke its code makes. A word starting with a digit is always a code.
TEST(InputScript, KeyNamesBecomeTheStrokeOfTheirCode) {
  const std::pair<const char*, const char*> cases[] = {
      {"a", "65"},      {"z", "0x5A"}, {"enter", "13"}, {"return", "13"}, {"esc", "27"},   {"space", "32"},
      {"arrowup", "38"}, {"left", "37"}, {"pagedown", "34"}, {"tab", "9"}, {"shift", "16"}, {"ctrl", "17"},
  };
  for (const auto& [name, code] : cases) {
    const auto by_name = parse_input_script(std::string("frame 3 key ") + name + "\n");
    const auto by_code = parse_input_script(std::string("frame 3 key ") + code + "\n");
    ASSERT_TRUE(by_name) << name << ": " << by_name.error();
    ASSERT_TRUE(by_code) << code << ": " << by_code.error();
    // Equality alone would also hold if both parses were wrong in the same way, so the checks
    // below pin the shape of the stroke: a down in frame 3 and an up in frame 4.
    EXPECT_EQ(*by_name, *by_code) << name;
    ASSERT_EQ(by_name->size(), 2u) << name;
    EXPECT_EQ((*by_name)[0], (ScriptedInput{3, HXMVK_INPUT_KEY_DOWN, (*by_code)[0].code, 0, 0})) << name;
    EXPECT_EQ((*by_name)[1], (ScriptedInput{4, HXMVK_INPUT_KEY_UP, (*by_code)[0].code, 0, 0})) << name;
  }
  // The key 7 has the virtual-key code 55 (0x37), so reading the digit as a name would give 55
  // here.
  EXPECT_EQ((*parse_input_script("frame 1 key 7\n"))[0].code, 7) << "the digit is the code, not the key 7";
}

// One bad line refuses the whole script, even after good ones, and the error counts lines from 1.
// The messages are compared in full, so a change of wording must be made here too.
TEST(InputScript, BadLinesAreNamed) {
  struct Case {
    const char* script;
    const char* error;
  };
  // The numeric cases sit at or past the limits: frame 0 is refused, the twenty nines exceed 64
  // bits, 1e99 exceeds a float, and 256 is one more than a byte holds. "0xZZ" starts with a digit,
  // so it is reported as a bad code and not as an unknown key name.
  const Case cases[] = {
      {"frame 1 key 13\nframe 2 tap 1 1\n", "input script line 2: unknown action 'tap'"},
      {"frame 0 key 13\n", "input script line 1: bad frame number '0'"},
      {"frame -3 key 13\n", "input script line 1: bad frame number '-3'"},
      {"frame 99999999999999999999 key 13\n", "input script line 1: bad frame number '99999999999999999999'"},
      {"frame 1 click 5\n", "input script line 1: expected 'frame N click X Y'"},
      {"frame 1 click 5 nan\n", "input script line 1: bad click coordinates"},
      {"frame 1 click 5 1e99\n", "input script line 1: bad click coordinates"},
      {"frame 1 key 256\n", "input script line 1: bad virtual-key code '256'"},
      {"frame 1 key 0xZZ\n", "input script line 1: bad virtual-key code '0xZZ'"},
      {"frame 1 key 13 14\n", "input script line 1: expected 'frame N key VK' or 'frame N key NAME'"},
      {"click 1 1\n", "input script line 1: expected 'frame N click X Y' or 'frame N key VK' or 'frame N key NAME'"},
      // Names the engine has no key for: matched exactly, so upper case and unknown keys are refused.
      {"frame 1 key 13\nframe 2 key F5\n", "input script line 2: unsupported headless input key 'F5'"},
      {"frame 1 key Enter\n", "input script line 1: unsupported headless input key 'Enter'"},
      {"frame 1 key A\n", "input script line 1: unsupported headless input key 'A'"},
      {"frame 1 key page-up\n", "input script line 1: unsupported headless input key 'page-up'"},
      {"frame 1 key abcdefghijklmnopqrstuvwxyzabcdefg\n",
       "input script line 1: unsupported headless input key 'abcdefghijklmnopqrstuvwxyzabcdefg'"},
      // An answer the engine's JSON document cannot carry: a lone Latin-1 byte, a cut sequence.
      {"frame 1 text caf\xE9\n", "input script line 1: the text answer is not valid UTF-8"},
      {"frame 1 key 13\nframe 2 text \xE3\x81\n", "input script line 2: the text answer is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    const auto inputs = parse_input_script(c.script);
    ASSERT_FALSE(inputs) << c.script;
    EXPECT_EQ(inputs.error(), c.error) << c.script;
  }
}

TEST(InputScript, FilesAreReadWithinTheCap) {
  const archive::fixtures::ScratchDir dir("play-input");
  EXPECT_EQ(read_input_script((dir / "missing.txt").string()).error(),
            "cannot read the input script " + (dir / "missing.txt").string());
  const std::filesystem::path big = dir / "big.txt";
  { std::ofstream create(big); }
  // The file must exist before it can be resized, hence the empty stream opened and closed above.
  // Growing it gives a file one byte over the cap without writing its content.
  std::filesystem::resize_file(big, kMaxInputScriptBytes + 1);
  EXPECT_NE(read_input_script(big.string()).error().find("is larger than"), std::string::npos);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the next line reads it.
  std::ofstream(dir / "ok.txt") << "frame 3 key 32\n";
  EXPECT_EQ(read_input_script((dir / "ok.txt").string())->size(), 2u);
}

TEST(EventLine, OneLineWhateverTheText) {
  EXPECT_EQ(event_line(7, HXMVK_EVENT_TITLE, 0, 0, "hello: done"), "event frame=7 kind=title id=0 value=0 text=hello: done");
  // The backslash is doubled so that an escaped newline can be told from a backslash followed by
  // an n in the text itself.
  EXPECT_EQ(event_line(0, HXMVK_EVENT_NOTICE, 3, -9, "a\nb\\c\x01"),
            "event frame=0 kind=notice id=3 value=-9 text=a\\nb\\\\c\\x01");
  // A kind without a name is printed as its number, and UTF-8 text passes through unescaped.
  EXPECT_EQ(event_line(1, 42, 1, 2, "日本"), "event frame=1 kind=42 id=1 value=2 text=日本");
}

TEST(DefaultDialogAnswer, FirstChoiceAndEmptyTexts) {
  struct Case {
    const char* request;
    const char* answer;
  };
  // The answer has one empty text per field or segment, and what the request suggests is not
  // copied: the initial "x" becomes "", and month 3 and day 1 become 0. A select without options,
  // 17 segments, an unknown type and anything but a JSON object are declined.
  const Case cases[] = {
      {R"({"type":"select","title":"t","prompt":"p","options":["a","b"]})", R"({"accepted":true,"texts":[],"index":0})"},
      {R"({"type":"input","fields":[{"label":"","initial":"x","max_bytes":8}]})", R"({"accepted":true,"texts":[""]})"},
      {R"({"type":"input","fields":[{},{}]})", R"({"accepted":true,"texts":["",""]})"},
      {R"({"type":"segmented","segments":3,"max_bytes":4})", R"({"accepted":true,"texts":["","",""]})"},
      {R"({"type":"date","fields":["1","2","3","4"],"month":3,"day":1})",
       R"({"accepted":true,"texts":["","","",""],"month":0,"day":0})"},
      {R"({"type":"select","options":[]})", R"({"accepted":false})"},
      {R"({"type":"segmented","segments":17})", R"({"accepted":false})"},
      {R"({"type":"colour"})", R"({"accepted":false})"},
      {R"([1,2])", R"({"accepted":false})"},
      {"", R"({"accepted":false})"},
      {"{not json", R"({"accepted":false})"},
  };
  // The answers are compared as strings, so the order of the keys and the absence of spaces
  // matter.
  for (const Case& c : cases) EXPECT_EQ(default_dialog_answer(c.request), c.answer) << c.request;
}

// A scripted text answers a text-input request in its first field; other dialogs ignore it.
TEST(DefaultDialogAnswer, AScriptedTextFillsTheFirstFieldOfATextInput) {
  EXPECT_EQ(default_dialog_answer(R"({"type":"input","fields":[{},{}]})", "名前"),
            R"({"accepted":true,"texts":["名前",""]})");
  EXPECT_EQ(default_dialog_answer(R"({"type":"segmented","segments":2})", "x"), R"({"accepted":true,"texts":["",""]})");
  EXPECT_EQ(default_dialog_answer(R"({"type":"select","options":["a"]})", "x"),
            R"({"accepted":true,"texts":[],"index":0})");
}

TEST(InputScript, ATextLineKeepsTheRestOfItsLineAsTheAnswer) {
  // Just one space after the word "text" is a separator: "text  two" keeps " two", and a bare
  // "text" gives an empty answer. Unlike a key or a click, a text line makes a single entry.
  const auto inputs = parse_input_script("frame 3 text Hanako san\nframe 1 text\nframe 2 text  two\n");
  ASSERT_TRUE(inputs) << inputs.error();
  const std::vector<ScriptedInput> expected = {{1, kScriptedTextAnswer, 0, 0, 0, ""},
                                               {2, kScriptedTextAnswer, 0, 0, 0, " two"},
                                               {3, kScriptedTextAnswer, 0, 0, 0, "Hanako san"}};
  EXPECT_EQ(*inputs, expected);
}

// Reads a little-endian value: 80 BB 00 00 gives 0xBB80, or 48000. The top byte is widened first
// because a uint8_t promotes to int, where shifting 0x80 or more by 24 would not fit. There is no
// bounds check, so the caller must ensure that four bytes exist at the offset.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

TEST(WavWriter, FloatStereoWithSizesFilledIn) {
  const archive::fixtures::ScratchDir dir("play-wav");
  const std::string path = (dir / "out.wav").string();
  auto wav = WavWriter::create(path, 48000);
  ASSERT_TRUE(wav) << wav.error();
  const std::vector<float> first = {0.5f, -0.5f, 1.0f, 0.0f};
  ASSERT_TRUE(wav->append(first));
  ASSERT_TRUE(wav->append(std::vector<float>{0.25f, -1.0f}));
  // A frame is one left and one right sample, so the four and two floats appended make 2 + 1 = 3
  // frames.
  EXPECT_EQ(wav->frames_written(), 3u);
  ASSERT_TRUE(wav->finish());
  EXPECT_FALSE(wav->finish()) << "a finished file takes nothing more";

  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The header is 12 bytes of RIFF and WAVE, 26 of format chunk, 12 of fact chunk and 8 of data
  // chunk header, 58 in all; the sound is 3 frames of 8 bytes. Asserting the size first keeps the
  // fixed offsets below in range.
  ASSERT_EQ(b.size(), 58u + 24u);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
  // The RIFF size leaves out its own tag and size field: 82 - 8 = 74.
  EXPECT_EQ(u32_at(b, 4), b.size() - 8);
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
  // The format chunk's body starts at 20 and is 18 bytes long, which puts the fact chunk at 38.
  EXPECT_EQ(u32_at(b, 16), 18u);
  EXPECT_EQ(b[20] | (b[21] << 8), 3) << "IEEE float";
  EXPECT_EQ(b[22] | (b[23] << 8), 2) << "stereo";
  EXPECT_EQ(u32_at(b, 24), 48000u);
  // Bytes per second: two channels of four bytes make 8 per frame.
  EXPECT_EQ(u32_at(b, 28), 48000u * 8);
  EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "fact");
  // The fact chunk counts samples per channel, so it holds 3 and not 6.
  EXPECT_EQ(u32_at(b, 46), 3u);
  EXPECT_EQ(std::string(b.begin() + 50, b.begin() + 54), "data");
  EXPECT_EQ(u32_at(b, 54), 24u);
  float last = 0;
  // Copying the bytes avoids reading a float through a byte pointer. Exact comparison is fine, as
  // -1.0 has an exact float form.
  std::memcpy(&last, &b[b.size() - 4], 4);
  EXPECT_EQ(last, -1.0f);
  // The writer does not create missing parent folders; creation fails instead.
  EXPECT_FALSE(WavWriter::create((dir / "no" / "such" / "dir.wav").string(), 48000));
}

}  // namespace
}  // namespace quillmere::play
