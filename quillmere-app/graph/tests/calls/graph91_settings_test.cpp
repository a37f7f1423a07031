// The Graph91 settings calls: what each stores and answers, short and non-integer argument lists, the
// named font transform's checks and key folding, and the native font's checks before its store.
#include "quillmere-app/graph/src/calls/graph91_settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;
using vm::VmValue;

// Sends 0x91 settings calls through dispatch_graph91 to the fixture's runtime, then reads back
// what they left in graph_calls.graph91, in the graph state and in the default message style. The
// helpers turn a call number and plain values into an argument list, so a case can pass too few
// values or a text where a number belongs. State carries over from call to call inside a test, so
// later expectations build on earlier calls and the order of the statements matters. Character
// spacing is tested by calling register_named_font_transform directly, because the 0x0E call
// stores a spacing of 0.
class Graph91SettingsCalls : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args) {
    return handle(dispatch_graph91, 0x91, number, std::move(args));
  }
  // Returns a reference into the live runtime, so a test can seed or clear a setting as well as
  // read it.
  app::Graph91Settings& settings() { return runtime->graph_calls.graph91; }
  // Puts the face first as a text and then the numbers in the order given, which is the argument
  // order of 0x0E.
  NativeCallResult register_face(std::string_view face, std::initializer_list<std::int32_t> numbers) {
    std::vector<VmValue> args{VmValue::Str(face)};
    for (std::int32_t v : numbers) args.push_back(VmValue::Int(v));
    return call(0x0E, std::move(args));
  }
};

TEST_F(Graph91SettingsCalls, ForcePresentAndGlobalDisplayOffset) {
  // The ring has to be on before the first call, because the last check expects a line for all
  // five calls made here.
  runtime->graph_calls.debug_ring_enabled = true;
  // Seeded with 2, a value the enabling call doesn't write: a 2 that survives shows that disabling
  // left the field alone, and the later 1 shows a fresh request.
  runtime->graph.redraw_requested = 2;
  ASSERT_TRUE(call(0x00, ints({0})).is_done());
  EXPECT_FALSE(settings().force_present);
  EXPECT_EQ(runtime->graph.redraw_requested, 2) << "disabling asks for no redraw";
  ASSERT_TRUE(call(0x00, ints({5})).is_done());
  EXPECT_TRUE(settings().force_present);
  EXPECT_EQ(runtime->graph.redraw_requested, 1);
  ASSERT_TRUE(call(0x00, {VmValue::Str("1")}).is_done());
  EXPECT_FALSE(settings().force_present) << "a text reads 0";

  // Cleared so that the 1 below can only come from the offset call and not from the force-present
  // call before it.
  runtime->graph.redraw_requested = 0;
  ASSERT_TRUE(call(0x06, ints({-3, 40})).is_done());
  EXPECT_EQ(runtime->graph.global_display_offset, (std::pair{-3.0f, 40.0f}));
  EXPECT_EQ(runtime->graph.redraw_requested, 1);
  // A short list fills the parameters from the last one backwards: the 9 becomes y, and x reads 0
  // instead of keeping the earlier -3.
  ASSERT_TRUE(call(0x06, ints({9})).is_done());
  EXPECT_EQ(runtime->graph.global_display_offset, (std::pair{0.0f, 9.0f})) << "one argument is y";

  // Copied into a vector so the whole ring compares at once, order included. The call that passed
  // a text logs enabled=false like any other 0.
  const std::vector<std::string> ring(runtime->graph_calls.debug_ring.begin(), runtime->graph_calls.debug_ring.end());
  EXPECT_EQ(ring, (std::vector<std::string>{"force present enabled=false (91:00)", "force present enabled=true (91:00)",
                                            "force present enabled=false (91:00)", "global display offset=(-3,40) (91:06)",
                                            "global display offset=(0,9) (91:06)"}));
}

TEST_F(Graph91SettingsCalls, GraphValueOverridesTakeTwoKeysOnly) {
  const struct {
    const char* name;
    std::vector<VmValue> args;
    std::int32_t answer;
  } cases[] = {
      {"first key", ints({0x01220000, 7}), 1},
      {"second key", ints({static_cast<std::int32_t>(0x80111600u), -1}), 1},
      {"other key", ints({5, 9}), 0},
      {"one argument", ints({0x01220000}), 0},
      {"key as text", {VmValue::Str("x"), VmValue::Int(3)}, 0},
  };
  // The answer tells whether the pair was stored: 1 for the two known keys with a value, 0 for
  // another key, a missing value or a text in place of the key.
  for (const auto& c : cases) EXPECT_EQ(int_answer(call(0x0A, c.args)), c.answer) << c.name;
  // Checked after all five rows, so it also shows that the three refused rows left no entry.
  // Values are kept unsigned: the -1 comes back as 0xFFFFFFFF.
  EXPECT_EQ(settings().graph_value_overrides,
            (std::map<std::uint32_t, std::uint32_t>{{0x01220000u, 7u}, {0x80111600u, 0xFFFFFFFFu}}));
}

TEST_F(Graph91SettingsCalls, SwitchesAndGlyphCoverageMode) {
  // 2 and -1 both switch a setting on, so the test is for nonzero and not for 1. With an empty
  // list the value reads 0 and switches it off again.
  ASSERT_TRUE(call(0x0B, ints({2})).is_done());
  ASSERT_TRUE(call(0x0D, ints({-1})).is_done());
  EXPECT_TRUE(settings().script_bitmap_context_binding);
  EXPECT_TRUE(settings().font_pitch_detection);
  ASSERT_TRUE(call(0x0B, {}).is_done());
  ASSERT_TRUE(call(0x0D, {}).is_done());
  EXPECT_FALSE(settings().script_bitmap_context_binding);
  EXPECT_FALSE(settings().font_pitch_detection);

  // Modes 0 and 1 are taken and answer 1, while 2 answers 0. An empty list reads as mode 0, which
  // is a valid choice and therefore answers 1.
  EXPECT_EQ(int_answer(call(0x0C, ints({1}))), 1);
  EXPECT_EQ(settings().glyph_coverage_mode, 1u);
  EXPECT_EQ(int_answer(call(0x0C, ints({2}))), 0);
  EXPECT_EQ(settings().glyph_coverage_mode, 1u) << "a refused mode keeps the old one";
  EXPECT_EQ(int_answer(call(0x0C, {})), 1);
  EXPECT_EQ(settings().glyph_coverage_mode, 0u);
  // Set back to 1 by hand; otherwise the mode would already be 0 and the next call's effect
  // couldn't be seen.
  settings().glyph_coverage_mode = 1;
  EXPECT_EQ(int_answer(call(0x0C, {VmValue::Str("1")})), 1) << "a text counts as no argument";
  EXPECT_EQ(settings().glyph_coverage_mode, 0u);
}

TEST_F(Graph91SettingsCalls, NamedFontTransformChecks) {
  // Scales are 16.16 fixed point, so 0x10000 is 1.0 and 0x20000 is the largest accepted. The
  // largest offset is 65536 - 2^32 / scale: 0 at scale 1.0, and 65536 - 32768 = 32768 at scale
  // 2.0. Negative offsets pass, as the bound is an upper one. Scales are checked before offsets,
  // so { 0, 0, 5, 0 } is refused for its scale, though four zeros are accepted.
  const struct {
    const char* name;
    std::vector<std::int32_t> numbers;  // scale x, scale y, offset x, offset y
    const char* error;                  // empty: stored
  } cases[] = {
      {"all zero", {0, 0, 0, 0}, ""},
      {"scale 1.0, no offset", {0x10000, 0x10000, 0, 0}, ""},
      {"scale 1.0, offset 1", {0x10000, 0x10000, 1, 0}, "無効な座標 [ 0x00001 , 0x00000 ] が指定されました"},
      {"scale 2.0, offsets 32768", {0x20000, 0x20000, 32768, 32768}, ""},
      {"scale 2.0, offset 32769", {0x20000, 0x20000, 32769, 32768}, "無効な座標 [ 0x08001 , 0x08000 ] が指定されました"},
      {"negative offsets", {0x10000, 0x10000, -50, -7}, ""},
      {"scale y 0", {0x10000, 0, 0, 0}, "無効な倍率 [ 0x10000 , 0x00000 ] が指定されました"},
      {"scale above 2.0", {0x20001, 0x10000, 0, 0}, "無効な倍率 [ 0x20001 , 0x10000 ] が指定されました"},
      {"negative scale", {-1, 0x10000, 0, 0}, "無効な倍率 [ 0xFFFFFFFF , 0x10000 ] が指定されました"},
      {"scale x 0, offset only", {0, 0, 5, 0}, "無効な倍率 [ 0x00000 , 0x00000 ] が指定されました"},
      // Scale x 0 takes scale y for both bounds: 65536 - 2^32 / 1.5 = 21845.
      {"scale y alone 1.5, offset 21845", {0, 0x18000, 21845, 0}, ""},
      {"scale y alone 1.5, offset 21846", {0, 0x18000, 21846, 0}, "無効な座標 [ 0x05556 , 0x00000 ] が指定されました"},
  };
  for (const auto& c : cases) {
    // Emptied for every row, so a record from an earlier row can neither satisfy the lookup nor
    // spoil the check that a refusal stores nothing.
    settings().named_font_transforms.clear();
    const auto& n = c.numbers;
    const NativeCallResult answer = register_face("Face", {n[0], n[1], n[2], n[3]});
    // Wrapped in std::string to compare the contents; two const char pointers would compare by
    // address.
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(answer.is_done()) << c.name << ": " << error_of(answer);
      // Registered as "Face" but looked up as "face", because the key is folded. The fifth field,
      // the spacing, is 0 as the call doesn't carry one.
      EXPECT_EQ(settings().named_font_transforms.at("face"), (NamedFontTransform{n[0], n[1], n[2], n[3], 0}))
          << c.name;
    } else {
      EXPECT_EQ(error_of(answer), c.error) << c.name;
      EXPECT_TRUE(settings().named_font_transforms.empty()) << c.name;
    }
  }
}

TEST_F(Graph91SettingsCalls, NamedFontTransformKeysFoldAsciiLettersOnly) {
  ASSERT_TRUE(register_face("ABC Gothic", {0x10000, 0x10000, 0, 0}).is_done());
  ASSERT_TRUE(register_face("abc gOTHIC", {0x20000, 0x20000, 5, 6}).is_done());
  // The second spelling overwrote the first record, so the values found below are those of the
  // second call.
  ASSERT_EQ(settings().named_font_transforms.size(), 1u) << "ASCII case does not tell faces apart";
  EXPECT_EQ(settings().named_font_transforms.at("abc gothic"), (NamedFontTransform{0x20000, 0x20000, 5, 6, 0}));
  // Shift_JIS bytes outside A..Z stay as they are: two faces differing in one of them are two records.
  ASSERT_TRUE(register_face("\x82\x6c\x82\x72 Font", {0, 0, 0, 0}).is_done());
  ASSERT_TRUE(register_face("\x82\x8d\x82\x93 Font", {0, 0, 0, 0}).is_done());
  EXPECT_TRUE(settings().named_font_transforms.contains("\x82\x6c\x82\x72 font"));
  EXPECT_TRUE(settings().named_font_transforms.contains("\x82\x8d\x82\x93 font"));
  // One record for the two spellings of the Gothic face plus one for each of the two byte
  // sequences.
  EXPECT_EQ(settings().named_font_transforms.size(), 3u);
  // No name at all registers the empty key; missing numbers read 0.
  ASSERT_TRUE(call(0x0E, {}).is_done());
  EXPECT_EQ(settings().named_font_transforms.at(""), NamedFontTransform{});
}

TEST_F(Graph91SettingsCalls, FontTransformSpacingIsTheInterpretersOnly) {
  GraphCallState& calls = runtime->graph_calls;
  // A spacing of -0x10000 is -1.0, the lower limit itself, and is accepted.
  ASSERT_TRUE(register_named_font_transform(calls, "Mono", {0x10000, 0x10000, 0, 0, -0x10000}).has_value());
  EXPECT_EQ(settings().named_font_transforms.at("mono").spacing, -0x10000);
  const auto refused = register_named_font_transform(calls, "Mono", {0x10000, 0x10000, 0, 0, 0x10001});
  ASSERT_FALSE(refused.has_value());
  // 0x10001 / 65536 is 1.000015, which three decimals round to 1.000: the message shows the limit
  // although the value lies just above it.
  EXPECT_EQ(refused.error(), "無効な文字間隔の調整値 [ 1.000 ] が指定されました");
  // Four zeros are a valid transform on their own, so the spacing of -0x18000 / 65536 = -1.5 is
  // what gets this refused.
  const auto negative = register_named_font_transform(calls, "Mono", {0, 0, 0, 0, -0x18000});
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error(), "無効な文字間隔の調整値 [ -1.500 ] が指定されました");
  EXPECT_EQ(settings().named_font_transforms.at("mono").spacing, -0x10000) << "a refusal keeps the record";
}

TEST_F(Graph91SettingsCalls, NativeFontChecksBeforeItStores) {
  // Gives slot 9 a face before any call, so that it counts as a known slot in the last part.
  messages->slot_faces[9] = "Registered";
  // Remembered so the check after the table can show that neither a refusal nor a short list
  // changes the default style.
  const float layout_size = runtime->messages.default_style.font_size;
  // The number of values decides how far the call gets. Two values end it before any check, so
  // even slot 99 is no error. Five values are checked, hence the refusal of width 201, but aren't
  // stored. Six values are checked and stored.
  const struct {
    const char* name;
    std::vector<std::int32_t> args;
    const char* error;  // empty: done
  } refusals[] = {
      {"two values do nothing", {99, 1}, ""},
      {"five values check only", {2, 20, 100, 1, 0}, ""},
      {"unknown slot", {8, 20, 100, 0, 0, 0}, "無効なフォント番号 [ 8 ] が指定されました"},
      {"size 3", {1, 3, 100, 0, 0, 0}, "無効なフォントサイズ [ 3 ] が指定されました"},
      {"size 201", {1, 201, 100, 0, 0, 0}, "無効なフォントサイズ [ 201 ] が指定されました"},
      {"width 24", {1, 20, 24, 0, 0, 0}, "無効なフォント幅 [ 24 ] が指定されました"},
      {"width 201 with five values", {1, 20, 201, 0, 0}, "無効なフォント幅 [ 201 ] が指定されました"},
  };
  for (const auto& c : refusals) {
    const NativeCallResult answer = call(0x0F, ints(c.args));
    if (std::string(c.error).empty()) {
      EXPECT_TRUE(answer.is_done()) << c.name;
    } else {
      EXPECT_EQ(error_of(answer), c.error) << c.name;
    }
  }
  // Covers the whole table at once: the refused rows and the two that ended without an error all
  // left the map empty.
  EXPECT_TRUE(settings().native_fonts.empty());
  EXPECT_EQ(runtime->messages.default_style.font_size, layout_size);

  // A stock slot (3 falls back to slot 1's face) and a registered one store all six values.
  ASSERT_TRUE(call(0x0F, ints({3, 4, 25, 1, 56, 60})).is_done());
  // Together with the call above this covers the accepted edges: sizes 4 and 200, widths 25 and
  // 200. The table refuses their outer neighbours 3, 201, 24 and 201.
  ASSERT_TRUE(call(0x0F, ints({9, 200, 200, 0, -1, -2})).is_done());
  EXPECT_EQ(settings().native_fonts.at(3), (NativeFontRecord{3, 4, 25, 1, 56, 60}));
  EXPECT_EQ(settings().native_fonts.at(9), (NativeFontRecord{9, 200, 200, 0, -1, -2}));
  // A stored font also becomes the default layout size, converted to float; the later of the two
  // calls wins, so 200 and not 4.
  EXPECT_EQ(runtime->messages.default_style.font_size, 200.0f);
}

}  // namespace
}  // namespace quillmere::app
