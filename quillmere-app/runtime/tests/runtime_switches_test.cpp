// The runtime's environment switches, read through an injected environment.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app {
namespace {

using testing::table_env;

// One environment per case; `check` reads the field the case is about.
struct SwitchCase {
  // Printed on failure, because check returns a bare bool that would not say which case went
  // wrong.
  const char* what;
  // The complete environment of the case: a name that isn't listed is absent for the readers.
  std::map<std::string, std::string> env;
  // Gets both results, so one table can serve both structs; each lambda leaves the parameter it
  // doesn't need unnamed.
  std::function<bool(const RuntimeSwitches&, const ScriptedClickConfig&)> check;
};

// Each case runs one environment through three readers and tests the outcome. Flags come in two
// kinds. Some are on only for exactly "1", so "true", "01" and " 1" are off; others are on
// whenever the variable is present, even if it is empty or not text. The click point needs both
// coordinates: X is read first, and if it is missing or invalid there is no point, whatever Y
// holds.
TEST(RuntimeSwitches, TableOfValues) {
  // The length is given explicitly, and neither byte can occur in valid UTF-8. A presence flag
  // still turns on with this value, whereas a number reader treats it as absent.
  const std::string not_utf8("\xff\xfe", 2);
  // Numbers must parse whole and fit their type, or the default stays: 2147483648 is one past the
  // signed 32-bit range and gives 6154, and -1 hover frames give 3 instead of wrapping to
  // 4294967295. Values without a default become empty. Click ids also take hex, with the sign
  // after the prefix: 0x1F is 16 + 15 = 31 and 0x-10 is -16. The image budget is shifted left by
  // 20 to get bytes; 17592186044417 is 2^44 + 1, whose byte count would pass 2^64, so 1 << 30
  // stays, as it does for 0.
  const SwitchCase cases[] = {
      {"title click 1 is on", {{"QUILLMERE_AUTO_TITLE_CLICK", "1"}}, [](auto&, auto& c) { return c.title_click; }},
      {"title click true is off", {{"QUILLMERE_AUTO_TITLE_CLICK", "true"}},
       [](auto&, auto& c) { return !c.title_click; }},
      {"title click 01 is off", {{"QUILLMERE_AUTO_TITLE_CLICK", "01"}}, [](auto&, auto& c) { return !c.title_click; }},
      {"title click ' 1' is off", {{"QUILLMERE_AUTO_TITLE_CLICK", " 1"}},
       [](auto&, auto& c) { return !c.title_click; }},
      {"title click id abc -> 6154", {{"QUILLMERE_AUTO_TITLE_CLICK_ID", "abc"}},
       [](auto&, auto& c) { return c.title_click_id == 6154; }},
      {"title click id -5", {{"QUILLMERE_AUTO_TITLE_CLICK_ID", "-5"}},
       [](auto&, auto& c) { return c.title_click_id == -5; }},
      {"title click id lowest i32", {{"QUILLMERE_AUTO_TITLE_CLICK_ID", "-2147483648"}},
       [](auto&, auto& c) { return c.title_click_id == INT32_MIN; }},
      {"title click id overflow -> 6154", {{"QUILLMERE_AUTO_TITLE_CLICK_ID", "2147483648"}},
       [](auto&, auto& c) { return c.title_click_id == 6154; }},
      {"title payload lone sign -> none", {{"QUILLMERE_AUTO_TITLE_PAYLOAD", "-"}},
       [](auto&, auto& c) { return !c.title_payload; }},
      {"title payload +12", {{"QUILLMERE_AUTO_TITLE_PAYLOAD", "+12"}},
       [](auto&, auto& c) { return c.title_payload == 12; }},
      {"hover frames -1 -> 3", {{"QUILLMERE_AUTO_TITLE_HOVER_FRAMES", "-1"}},
       [](auto&, auto& c) { return c.title_hover_frames == 3; }},
      {"hover frames +7", {{"QUILLMERE_AUTO_TITLE_HOVER_FRAMES", "+7"}},
       [](auto&, auto& c) { return c.title_hover_frames == 7; }},
      {"hover frames u32 max", {{"QUILLMERE_AUTO_TITLE_HOVER_FRAMES", "4294967295"}},
       [](auto&, auto& c) { return c.title_hover_frames == UINT32_MAX; }},
      {"hover frames overflow -> 3", {{"QUILLMERE_AUTO_TITLE_HOVER_FRAMES", "4294967296"}},
       [](auto&, auto& c) { return c.title_hover_frames == 3; }},
      {"user click id 0x1F", {{"QUILLMERE_AUTO_USER_CLICK_ID", "0x1F"}},
       [](auto&, auto& c) { return c.user_click_id == 31; }},
      {"user click id 0X1f", {{"QUILLMERE_AUTO_USER_CLICK_ID", "0X1f"}},
       [](auto&, auto& c) { return c.user_click_id == 31; }},
      {"user click id 0x alone -> none", {{"QUILLMERE_AUTO_USER_CLICK_ID", "0x"}},
       [](auto&, auto& c) { return !c.user_click_id; }},
      {"user click id 31", {{"QUILLMERE_AUTO_USER_CLICK_ID", "31"}},
       [](auto&, auto& c) { return c.user_click_id == 31; }},
      {"user click id 0x-10", {{"QUILLMERE_AUTO_USER_CLICK_ID", "0x-10"}},
       [](auto&, auto& c) { return c.user_click_id == -16; }},
      {"user click id 0xg -> none", {{"QUILLMERE_AUTO_USER_CLICK_ID", "0xg"}},
       [](auto&, auto& c) { return !c.user_click_id; }},
      {"stop payload hex", {{"QUILLMERE_AUTO_USER_CLICK_STOP_PAYLOAD", "0x7fffffff"}},
       [](auto&, auto& c) { return c.user_click_stop_payload == INT32_MAX; }},
      {"X without Y -> no point", {{"QUILLMERE_AUTO_USER_CLICK_X", "12.5"}},
       [](auto&, auto& c) { return !c.user_click_point; }},
      {"X and Y -> point", {{"QUILLMERE_AUTO_USER_CLICK_X", "12.5"}, {"QUILLMERE_AUTO_USER_CLICK_Y", "40"}},
       [](auto&, auto& c) { return c.user_click_point == std::pair{12.5f, 40.0f}; }},
      {"invalid X -> Y unread", {{"QUILLMERE_AUTO_USER_CLICK_X", "x"}, {"QUILLMERE_AUTO_USER_CLICK_Y", "40"}},
       [](auto&, auto& c) { return !c.user_click_point; }},
      {"invalid Y -> no point", {{"QUILLMERE_AUTO_USER_CLICK_X", "1"}, {"QUILLMERE_AUTO_USER_CLICK_Y", "4 0"}},
       [](auto&, auto& c) { return !c.user_click_point; }},
      {"float words and exponents",
       {{"QUILLMERE_AUTO_USER_CLICK_X", "-inf"}, {"QUILLMERE_AUTO_USER_CLICK_Y", "1e2"}},
       [](auto&, auto& c) { return c.user_click_point && std::isinf(c.user_click_point->first) &&
                                   c.user_click_point->second == 100.0f; }},
      {"delay frames default 8", {}, [](auto&, auto& c) { return c.user_click_delay_frames == 8; }},
      {"user hover frames default 2", {}, [](auto&, auto& c) { return c.user_click_hover_frames == 2; }},
      {"user click repeat 1", {{"QUILLMERE_AUTO_USER_CLICK_REPEAT", "1"}},
       [](auto&, auto& c) { return c.user_click_repeat; }},
      {"empty TRACE_RENDER_TREE is on", {{"TRACE_RENDER_TREE", ""}},
       [](auto& s, auto&) { return s.render_tree_trace; }},
      {"non-text TRACE_RENDER_TREE is on", {{"TRACE_RENDER_TREE", not_utf8}},
       [](auto& s, auto&) { return s.render_tree_trace; }},
      {"empty TRACE_INPUT_WAIT is on", {{"TRACE_INPUT_WAIT", ""}}, [](auto& s, auto&) { return s.input_wait_trace; }},
      {"empty DEBUG is off", {{"DEBUG", ""}}, [](auto& s, auto&) { return !s.debug; }},
      {"DEBUG 1 is on", {{"DEBUG", "1"}}, [](auto& s, auto&) { return s.debug; }},
      {"legacy switches by presence",
       {{"QUILLMERE_LEGACY_TITLE_RENDER_FALLBACK", "0"}, {"QUILLMERE_LEGACY_SCENARIO_AUTO_INPUT", ""},
        {"QUILLMERE_LEGACY_REVERSE_EQUAL_DEPTH", "0"}},
       [](auto& s, auto&) {
         // Two of these variables hold "0" and one is empty, yet all three switches must be on:
         // setting such a variable to "0" does not turn it off, only removing it does.
         return s.legacy_title_render_fallback && s.legacy_scenario_auto_input && s.legacy_reverse_equal_depth;
       }},
      {"dual-bitmap sprite switches by presence", {{"TRACE_REVERSE_GAPS", ""}, {"QUILLMERE_LEGACY_MASK_LUMA", "0"}},
       [](auto& s, auto&) { return s.trace_reverse_gaps && s.legacy_mask_luma; }},
      {"legacy title controls only for exactly 1", {{"QUILLMERE_LEGACY_TITLE_CONTROLS", "1"}},
       [](auto& s, auto&) { return s.legacy_title_controls; }},
      {"legacy title controls off for true", {{"QUILLMERE_LEGACY_TITLE_CONTROLS", "true"}},
       [](auto& s, auto&) { return !s.legacy_title_controls; }},
      {"empty QUILLMERE_SNAPSHOT_HIDE_TEXT hides the capture's text", {{"QUILLMERE_SNAPSHOT_HIDE_TEXT", ""}},
       [](auto& s, auto&) { return s.snapshot_hide_text; }},
      {"CD-audio root as given", {{"QUILLMERE_CD_AUDIO_ROOT", "/music/cd"}},
       [](auto& s, auto&) { return s.cd_audio_root == "/music/cd"; }},
      {"call coverage by presence", {{"QUILLMERE_CALL_COVERAGE", "no"}}, [](auto& s, auto&) { return s.call_coverage; }},
      {"image budget in MiB", {{"QUILLMERE_IMAGE_BUDGET_MB", "256"}},
       [](auto& s, auto&) { return s.image_budget_bytes == std::uint64_t{256} << 20; }},
      {"image budget 0 keeps the default", {{"QUILLMERE_IMAGE_BUDGET_MB", "0"}},
       [](auto& s, auto&) { return s.image_budget_bytes == std::uint64_t{1} << 30; }},
      {"image budget past 2^44 MiB keeps the default", {{"QUILLMERE_IMAGE_BUDGET_MB", "17592186044417"}},
       [](auto& s, auto&) { return s.image_budget_bytes == std::uint64_t{1} << 30; }},
      {"image budget -1 keeps the default", {{"QUILLMERE_IMAGE_BUDGET_MB", "-1"}},
       [](auto& s, auto&) { return s.image_budget_bytes == std::uint64_t{1} << 30; }},
      {"non-text number counts as absent", {{"QUILLMERE_AUTO_TITLE_CLICK_ID", not_utf8}},
       [](auto&, auto& c) { return c.title_click_id == 6154; }},
  };
  for (const SwitchCase& c : cases) {
    const auto env = table_env(c.env);
    // Not const, because call_coverage comes from a reader of its own and is filled in on the next
    // line, so that a check can look at it along with the other switches.
    RuntimeSwitches switches = read_runtime_switches(env);
    switches.call_coverage = read_call_coverage_switch(env);
    // The click config is a temporary that lives until the end of this full expression, long
    // enough for check, which must not keep a reference to it.
    EXPECT_TRUE(c.check(switches, read_scripted_click_config(env))) << c.what;
  }
}

// Compares whole structs, so the defaults that the readers fall back on must agree with the
// initial values of the members. Changing a default in only one of the two places fails here.
TEST(RuntimeSwitches, AbsentEnvironmentGivesDefaults) {
  const auto env = table_env({});
  EXPECT_EQ(read_runtime_switches(env), RuntimeSwitches{});
  EXPECT_EQ(read_scripted_click_config(env), ScriptedClickConfig{});
}

// The limit is an unsigned 64-bit decimal with an optional plus sign. Zero falls back to the
// default just like malformed text, so the variable can't set a limit of no steps. "12a" is
// rejected as a whole, not read as 12. 18446744073709551615 is the largest value that fits; one
// more overflows and gives the default.
TEST(RuntimeSwitches, StepLimit) {
  const struct {
    const char* value;
    std::uint64_t limit;
  } cases[] = {
      {"5000", 5000}, {"+5000", 5000}, {"0", kDefaultStepLimit}, {"-5", kDefaultStepLimit}, {"", kDefaultStepLimit},
      {"+", kDefaultStepLimit}, {"12a", kDefaultStepLimit}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", kDefaultStepLimit},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_step_limit(table_env({{"QUILLMERE_VM_MAX_STEPS", c.value}})), c.limit) << c.value;
  // Checked apart from the table, since each row sets the variable: the "" row is present but
  // empty, while here it does not exist at all.
  EXPECT_EQ(read_step_limit(table_env({})), kDefaultStepLimit);
}

}  // namespace
}  // namespace quillmere::app
