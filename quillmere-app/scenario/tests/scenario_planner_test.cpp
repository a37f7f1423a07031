// The call planner: what each call of the vocabulary becomes, and the argument heuristics.

#include "quillmere-app/scenario/src/scenario_planner.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/scenario/tests/scenario_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace testing;
using V = ScenarioValue;

// An argument written as a number or a text.
struct Arg {
  // Both constructors must stay implicit: a braced list such as {2, "x"} becomes Args only through
  // these conversions.
  Arg(std::int32_t n) : value(V::integer(n)) {}
  Arg(const char* text) : value(V::text(text)) {}
  V value;
};

std::vector<V> args_of(std::initializer_list<Arg> list) {
  std::vector<V> out;
  for (const Arg& a : list) out.push_back(a.value);
  return out;
}

// Only the opcode and its mnemonic are filled in; the arguments go to the planner separately, as a
// list of values.
script::ScenarioInstruction instruction(std::uint32_t opcode) {
  script::ScenarioInstruction i;
  i.opcode = opcode;
  i.mnemonic = script::scenario_mnemonic(opcode);
  return i;
}

constexpr std::uint32_t kScriptCall = 0x1C;
constexpr std::uint32_t kWait = 0x110;
constexpr std::uint32_t kCmd120 = 0x120;
constexpr std::uint32_t kSay = 0x140;
constexpr std::uint32_t kMsg = 0x141;
constexpr std::uint32_t kSound = 0x180;
constexpr std::uint32_t kSnd = 0x181;
constexpr std::uint32_t kSound1A0 = 0x1A0;
constexpr std::uint32_t kImageHide = 0x185;  // named by the decoder, not planned
constexpr std::uint32_t kBg = 0x260;
constexpr std::uint32_t kSprite = 0x280;
constexpr std::uint32_t kSpriteHide = 0x288;

// The three parts differ, so a part taken for the wrong code shows up in the expected sprite name.
ScenarioBustTable test_busts() {
  ScenarioBustTable t;
  t.code1 = "abc";
  t.code3 = "def";
  t.code15 = "ghi";
  return t;
}

ScenarioSprite prepared_sprite(std::string name, std::uint32_t frames) {
  ScenarioSprite s;
  s.name = std::move(name);
  s.frames = frames;
  return s;
}

// Each row plans one call from its own state and compares both outputs: the queue, and the
// prepared list, which calls such as _BS and _SPR_P fill until _Exec moves it into the queue. In
// the message rows a text that looks like a label is held as the speaker of the next sentence
// only, and each sentence is followed by a wait for input.
TEST(ScenarioPlanner, CallsBecomeActions) {
  struct Case {
    const char* what;
    std::uint32_t opcode;
    std::vector<V> args;
    std::vector<std::string> queue;
    std::vector<std::string> prepared = {};
    // The _Exec rows start from this list; they expect an empty prepared list afterwards, so the
    // commit must also clear it.
    std::vector<ScenarioAction> prepared_before = {};
    ScenarioLooks looks = {};
    ScenarioBustTable busts = test_busts();
  };
  // Built from the arguments 1, 3, "a", "xyz" with no look set: code 1 gives the part abc, the
  // slot and z = 70 + 1, the 3 goes in front of xyz, and LL and the 1 after abc are what a
  // character without a look gets.
  const std::string bust = "Sprite LL_abc_1_d_3xyz slot=1 x=- z=71 opacity=- layer=ax11 frames=1";
  // Milliseconds become frames by dividing by 16 and rounding up: 17 gives 2, 48 gives 3 and 30000
  // gives 1875. An opacity argument counts against 256, so _MBS with 128 gives 1 - 128/256 = 0.5,
  // and its 400 gives 25 frames. _Exec waits for the longest prepared fade, 30 frames out of 10
  // and 30, unless a duration is passed: 800 gives 50. In the _BS_P row the look {1, 12} turns LL
  // into L, and 12 is written as 9 both for the clothes and for the number before xyz.
  const Case cases[] = {
      // Durations: 16 to 30000 ms in whole 16 ms frames.
      {"wait 15 is no duration", kWait, args_of({15}), {}},
      {"wait 30001 is no duration", kWait, args_of({30001}), {}},
      {"wait 16", kWait, args_of({16}), {"WaitFrames 1"}},
      {"wait 17 rounds up", kWait, args_of({17}), {"WaitFrames 2"}},
      {"wait 30000", kWait, args_of({30000}), {"WaitFrames 1875"}},
      {"the last duration wins", kWait, args_of({32, 48}), {"WaitFrames 3"}},
      {"cmd0x120 with 0 waits not", kCmd120, args_of({0}), {}},
      {"cmd0x120 ends the run", kCmd120, args_of({1}), {"WaitFrames 0"}},
      // Images and sounds.
      {"sprite of only a music name", kSprite, args_of({"bgm01"}), {}},
      {"sprite of only a sound name", kSprite, args_of({"se_door"}), {}},
      {"a short name is an image", kSprite, args_of({"ch"}),
       {"Sprite ch slot=- x=- z=- opacity=- layer=- frames=1", "WaitFrames 1"}},
      {"bg with a duration", kBg, args_of({"bg01", 480}),
       {"Sprite bg01 slot=- x=- z=- opacity=- layer=- frames=30", "WaitFrames 30"}},
      {"sound of a BGM name is music, name unchanged", kSound, args_of({"BGMtitle"}), {"Bgm BGMtitle"}},
      {"sound_1a0 of a voice", kSound1A0, args_of({"v_001"}), {"Sound v_001"}},
      {"snd is always a sound", kSnd, args_of({"BGMtitle"}), {"Sound BGMtitle"}},
      {"sound without a name", kSound, args_of({"a b", 3}), {}},
      {"sprite_hide", kSpriteHide, args_of({5, 480}), {"Hide slot=5 frames=30", "WaitFrames 30"}},
      {"opcodes the planner does not know", kImageHide, args_of({"bg01", 3}), {}},
      // Messages.
      {"a speaker, then a sentence, then one without", kSay, args_of({"ハル", "こんにちは。", "元気？"}),
       {"Say こんにちは。 speaker=ハル", "WaitInput", "Say 元気？ speaker=-", "WaitInput"}},
      {"a long vowel mark is never a speaker", kMsg, args_of({"ルーシー", "はい。"}),
       {"Say ルーシー speaker=-", "WaitInput", "Say はい。 speaker=-", "WaitInput"}},
      {"names, files, sounds and the empty mark are skipped", kSay,
       args_of({"name_only", "_x", "a.txt", "se_v", "空", "", "Hi there.", "「はい」"}),
       {"Say 「はい」 speaker=Hi there.", "WaitInput"}},
      {"a speaker left at the end is dropped", kSay, args_of({"ハル"}), {}},
      // The script's system functions, named by the last text.
      {"_Exec commits and waits for the longest", kScriptCall, args_of({"_Exec"}),
       {"Sprite a slot=- x=- z=- opacity=- layer=- frames=10", "Sprite b slot=- x=- z=- opacity=- layer=- frames=30",
        "WaitFrames 30"},
       {},
       {prepared_sprite("a", 10), prepared_sprite("b", 30)}},
      {"_Exec with a duration", kScriptCall, args_of({800, "_Exec"}),
       {"Sprite a slot=- x=- z=- opacity=- layer=- frames=10", "Sprite b slot=- x=- z=- opacity=- layer=- frames=30",
        "WaitFrames 50"},
       {},
       {prepared_sprite("a", 10), prepared_sprite("b", 30)}},
      {"_Exec with nothing prepared", kScriptCall, args_of({"_Exec"}), {}},
      {"_Exec_P with only a message prepared", kScriptCall, args_of({"_Exec_P"}), {"WaitInput"}, {},
       {ScenarioWaitInput{}}},
      {"_BS without a look", kScriptCall, args_of({1, 3, "a", "xyz", "_BS"}), {}, {bust}},
      {"_BS_P with a look", kScriptCall, args_of({1, 12, "c", "xyz", "_BS_P"}), {},
       {"Sprite L_abc_9_d_9xyz slot=1 x=- z=71 opacity=- layer=ax14 frames=1"}, {},
       ScenarioLooks{{1, CharacterLook{1, 12}}}},
      {"_BS with the empty table", kScriptCall, args_of({1, 3, "a", "xyz", "_BS"}), {}, {}, {}, {},
       ScenarioBustTable{}},
      {"_BS of another code", kScriptCall, args_of({2, 3, "a", "xyz", "_BS"}), {}},
      {"_BS with one text", kScriptCall, args_of({1, 3, "macro_STORY", "xyz", "_BS"}), {}},
      {"_SPR", kScriptCall, args_of({"ev01", 4, "_SPR"}),
       {"Sprite ev01 slot=4 x=- z=- opacity=- layer=- frames=1", "WaitFrames 1"}},
      {"_SPR_P", kScriptCall, args_of({"ev01", 4, "_SPR_P"}), {},
       {"Sprite ev01 slot=4 x=- z=- opacity=- layer=- frames=1"}},
      {"_MBS moves a slot", kScriptCall, args_of({2, 300, 128, 400, "_MBS"}), {},
       {"Transform slot=2 x=300 y=- opacity=0.5 frames=25"}},
      {"_MBS without a slot waits", kScriptCall, args_of({120, 480, "_MBS"}), {"WaitFrames 30"}},
      {"_FSPR without a slot does nothing", kScriptCall, args_of({120, 480, "_FSPR"}), {}},
      {"_Wait", kScriptCall, args_of({480, "_Wait"}), {"WaitFrames 30"}},
      {"_WaitReturnValued", kScriptCall, args_of({"_WaitReturnValued"}), {"WaitInput"}},
      {"_PlayBGM", kScriptCall, args_of({"bgm01", "_PlayBGM"}), {"Bgm bgm01"}},
      {"_PlayVoice", kScriptCall, args_of({"v01", "_PlayVoice"}), {"Sound v01"}},
      {"_PlaySE", kScriptCall, args_of({"se_door", "x", "_PlaySE"}), {"Sound se_door"}},
      {"_DrawScene", kScriptCall, args_of({"bg02", 320, "_DrawScene"}),
       {"ClearSprites", "Sprite bg02 slot=- x=- z=10 opacity=- layer=- frames=20", "WaitFrames 20"}},
      {"_FadeScene", kScriptCall, args_of({160, "_FadeScene"}), {"Hide slot=- frames=10", "WaitFrames 10"}},
      {"an unknown function", kScriptCall, args_of({"bg01", "_Nope"}), {}},
      {"no function name last", kScriptCall, args_of({"_Exec", "bg01"}), {}},
  };
  for (const Case& c : cases) {
    ScenarioQueue queue;
    std::vector<ScenarioAction> prepared = c.prepared_before;
    ScenarioLooks looks = c.looks;
    plan_scenario_call(queue, prepared, looks, instruction(c.opcode), c.args, c.busts);
    EXPECT_EQ(describe_all(queue), c.queue) << c.what;
    EXPECT_EQ(describe_all(prepared), c.prepared) << c.what;
  }
}

// One queue, prepared list and set of looks last through all the calls here, so their order
// matters: a look has to be set before the bust that reads it.
TEST(ScenarioPlanner, LooksSetTheNextBust) {
  ScenarioQueue queue;
  std::vector<ScenarioAction> prepared;
  ScenarioLooks looks;
  const auto call = [&](std::initializer_list<Arg> args) {
    plan_scenario_call(queue, prepared, looks, instruction(kScriptCall), args_of(args), test_busts());
  };
  call({15, 4, "_SetBSsize"});
  call({15, 0, "_SetClothes"});
  call({3, "_SetBSsize"});  // one constant: nothing
  EXPECT_EQ(looks, (ScenarioLooks{{15, CharacterLook{4, 0}}}));
  call({15, 2, "b", "xyz", "_BS"});
  call({3, 2, "d", "q", "_BS"});
  // Code 15 has size 4, written S, and clothes 0, written 1; its z is 70 + 15 = 85. Code 3 has no
  // look, so it gets LL and 1, with z = 70 + 3 = 73.
  EXPECT_EQ(describe_all(prepared),
            (std::vector<std::string>{"Sprite S_ghi_1_d_2xyz slot=15 x=- z=85 opacity=- layer=- frames=1",
                                      "Sprite LL_def_1_d_2q slot=3 x=- z=73 opacity=- layer=ax12 frames=1"}));
  // _BS only prepares; without an _Exec nothing reaches the queue.
  EXPECT_TRUE(queue.empty());
}

TEST(ScenarioPlanner, SpriteArgumentScan) {
  const struct {
    const char* what;
    std::vector<V> args;
    SpriteArgs expected;
  } cases[] = {
      {"slot before the name; the duration rounded up is excluded", args_of({3, "name", 100, 200, 500}),
       {3, 100, 500, 0.21875f, std::nullopt}},
      {"slot after the name; nothing before the duration is an opacity", args_of({"name", 250, 7}),
       {7, 250, 250, std::nullopt, std::nullopt}},
      {"a slot out of range before falls to after", args_of({150, "name", 40}), {40, std::nullopt, std::nullopt, 0.4140625f, std::nullopt}},
      {"256, 0 and 1 are never positions", args_of({"name", 0, 1, 256, 12}),
       {12, std::nullopt, std::nullopt, 0.99609375f, std::nullopt}},
      {"without a name: last slot and last depth", args_of({120, 5, 130}), {5, std::nullopt, 130, 0.53125f, std::nullopt}},
      {"no constants", args_of({"name"}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_scenario_call_args(c.args), c.expected) << c.what;
}

TEST(ScenarioPlanner, FadeParameters) {
  // The first constant has to be the slot: 120 is too large for one, and the valid 3 behind it is
  // not tried.
  EXPECT_EQ(scenario_fade_params(args_of({120, 3})), std::nullopt);
  EXPECT_EQ(scenario_fade_params(args_of({"_MBS"})), std::nullopt);
  const auto single = scenario_fade_params(args_of({4}));
  ASSERT_TRUE(single);
  // The slot itself is never its own opacity.
  EXPECT_EQ(*single, (FadeParams{std::nullopt, std::nullopt, std::nullopt, 4, 1}));
  const auto moved = scenario_fade_params(args_of({2, -1, 256, 64, -300, 160}));
  ASSERT_TRUE(moved);
  // 160 is the duration (10 frames); the opacity is 64, the last in 0..256 before it; -1 and 256 are no x.
  EXPECT_EQ(*moved, (FadeParams{-300, std::nullopt, 0.75f, 2, 10}));
}

TEST(ScenarioPlanner, TextAndNameTests) {
  // Twelve full-width digits, 36 bytes in UTF-8, still make a label and thirteen do not. The ASCII
  // full stop in "Hi there." does no harm, while "。" and "!" rule a text out.
  const struct {
    std::string_view text;
    bool label;
  } labels[] = {
      {"ハル", true},           {"Hi there.", true},     {"こんにちは。", false}, {"ルーシー", false},
      {"two\nlines", false},    {"ok!", false},          {"１２３４５６７８９０１２", true},
      {"１２３４５６７８９０１２３", false},             {"「a」", false},        {"", true},
  };
  for (const auto& c : labels) EXPECT_EQ(looks_like_name_label(c.text), c.label) << c.text;

  // The number, the empty text, the leading underscore, the .txt name and macro_story in mixed
  // case are passed over; macro_stories stays, so a longer name with the same beginning is not
  // caught.
  const std::vector<V> texts = args_of({3, "", "_BS", "x.txt", "MACRO_story", "a", "macro_stories", "b"});
  // next_text_arg moves the index past what it returns, so one variable has to serve the whole
  // loop.
  std::size_t index = 0;
  std::vector<std::string_view> found;
  while (const auto t = next_text_arg(texts, index)) found.push_back(*t);
  EXPECT_EQ(found, (std::vector<std::string_view>{"a", "macro_stories", "b"}));

  // The se_ name and the bgm names in either case count as sounds, which leaves bg1 although it
  // comes first.
  EXPECT_EQ(find_image_name_arg(args_of({"bg1", "se_x", "bgm2", "BGM3"})), "bg1");
  EXPECT_EQ(find_image_name_arg(args_of({"ab", "se_x"})), "ab");
  EXPECT_EQ(find_image_name_arg(args_of({"BGMx", "a b", "_c"})), std::nullopt);
  const std::vector<V> nested = {V::product(V::text("ev1"), V::note(V::text("ev2"))), V::integer(4)};
  // The search goes into products and notes, and of two image names the later one wins.
  EXPECT_EQ(find_image_name_arg(nested), "ev2");
}

}  // namespace
}  // namespace quillmere::app
