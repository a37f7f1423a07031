#pragma once
// The environment switches the runtime reads when it is built: diagnostics, compatibility with older
// behaviour, and unattended runs that click through the game by script. Each is parsed once into the
// runtime state; later changes of the environment are seen only when the runtime is built again (a
// restart from a selected bootstrap). A switch that is absent, or whose value does not parse, leaves
// behaviour unchanged; no switch can make construction fail.
//
// Every reader takes the VM's `EnvLookup`, so tests hand in a table instead of the process environment.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-image/src/image_budget.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::app {

using vm::EnvLookup;

// The name parts of the scenario player's character busts, by character code (1, 3 and 15): they are game
// data, so they come from QUILLMERE_SCENARIO_BUSTS ("1=abc,3=def,15=ghi", any subset of the three codes);
// a code without a part shows no bust.
struct ScenarioBustTable {
  std::string code1, code3, code15;
  // The part for a code, or nothing for other codes and for an unset part.
  [[nodiscard]] std::optional<std::string_view> part_for(std::int32_t code) const;
  friend bool operator==(const ScenarioBustTable&, const ScenarioBustTable&) = default;
};

// The table in a QUILLMERE_SCENARIO_BUSTS value: comma-separated "code=part" entries, code 1, 3 or 15 at
// most once each, part 1 to 32 of A-Z, a-z, 0-9 and "_" (it becomes part of an image name); an empty value
// is an empty table. Nothing when the value is malformed.
[[nodiscard]] std::optional<ScenarioBustTable> parse_scenario_busts(std::string_view text);

struct RuntimeSwitches {
  bool debug = false;                            // DEBUG (exactly "1")
  bool render_tree_trace = false;                // TRACE_RENDER_TREE (presence)
  bool legacy_title_render_fallback = false;     // QUILLMERE_LEGACY_TITLE_RENDER_FALLBACK (presence)
  bool legacy_reverse_equal_depth = false;       // QUILLMERE_LEGACY_REVERSE_EQUAL_DEPTH (presence)
  bool legacy_scenario_auto_input = false;       // QUILLMERE_LEGACY_SCENARIO_AUTO_INPUT (presence)
  bool call_coverage = false;                    // QUILLMERE_CALL_COVERAGE (presence)
  bool trace_reverse_gaps = false;               // TRACE_REVERSE_GAPS (presence)
  bool legacy_mask_luma = false;                 // QUILLMERE_LEGACY_MASK_LUMA (presence)
  bool input_wait_trace = false;                 // TRACE_INPUT_WAIT (presence)
  bool legacy_title_controls = false;            // QUILLMERE_LEGACY_TITLE_CONTROLS (exactly "1")
  bool snapshot_hide_text = false;               // QUILLMERE_SNAPSHOT_HIDE_TEXT (presence): captures without text
  // QUILLMERE_SECONDARY_RESOURCE_ROOT: the folder a run without a policy offers as the game's removable medium.
  std::optional<std::string> secondary_resource_root;
  // QUILLMERE_CD_AUDIO_ROOT: an extra folder of CD-audio track files, scanned only without a file policy.
  std::optional<std::string> cd_audio_root;
  // QUILLMERE_SCENARIO_BUSTS: malformed is ignored (the table stays empty) with one warning.
  ScenarioBustTable scenario_busts;
  // QUILLMERE_IMAGE_BUDGET_MB (decimal MiB, 1 or more): the budget of all pictures the session holds.
  std::uint64_t image_budget_bytes = image::kDefaultImageBudgetBytes;
  friend bool operator==(const RuntimeSwitches&, const RuntimeSwitches&) = default;
};

// The graph's debug ring takes lines while either diagnostics switch is on.
[[nodiscard]] inline bool debug_ring_switched_on(const RuntimeSwitches& switches) {
  return switches.debug || switches.render_tree_trace;
}

// The configuration of the scripted clicks; their run-time counters belong to the frame tick.
struct ScriptedClickConfig {
  bool title_click = false;                          // QUILLMERE_AUTO_TITLE_CLICK
  std::int32_t title_click_id = 6154;                // QUILLMERE_AUTO_TITLE_CLICK_ID (0x180A)
  std::optional<std::int32_t> title_payload;         // QUILLMERE_AUTO_TITLE_PAYLOAD
  std::uint32_t title_hover_frames = 3;              // QUILLMERE_AUTO_TITLE_HOVER_FRAMES
  bool user_click = false;                           // QUILLMERE_AUTO_USER_CLICK
  std::optional<std::int32_t> user_click_id;         // QUILLMERE_AUTO_USER_CLICK_ID (hex or decimal)
  std::optional<std::int32_t> user_click_stop_payload;  // QUILLMERE_AUTO_USER_CLICK_STOP_PAYLOAD
  bool user_click_repeat = false;                    // QUILLMERE_AUTO_USER_CLICK_REPEAT
  std::optional<std::pair<float, float>> user_click_point;  // ..._X and ..._Y, only both together
  std::uint32_t user_click_delay_frames = 8;         // QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES
  std::uint32_t user_click_hover_frames = 2;         // QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES
  friend bool operator==(const ScriptedClickConfig&, const ScriptedClickConfig&) = default;
};

// The step limit when nothing valid is configured.
inline constexpr std::uint64_t kDefaultStepLimit = 1'048'576;

// --- Value parsers (whole value, no blanks allowed; absent on anything else) ---
// An optional '+' or '-', then one or more decimal digits, within the signed 32-bit range.
[[nodiscard]] std::optional<std::int32_t> parse_signed_decimal(std::string_view text);
// An optional '+' (never '-'), then one or more decimal digits, within the width.
[[nodiscard]] std::optional<std::uint32_t> parse_unsigned_decimal32(std::string_view text);
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal64(std::string_view text);
// "0x"/"0X" then a signed base-16 number (sign after the prefix), else signed decimal.
[[nodiscard]] std::optional<std::int32_t> parse_hex_or_decimal(std::string_view text);
// Standard decimal float notation, including the infinity and not-a-number words.
[[nodiscard]] std::optional<float> parse_float32(std::string_view text);

// --- Readers, in the order the runtime's construction reads them ---
// DEBUG, TRACE_RENDER_TREE, the legacy switches, the dual-bitmap sprite switches and the scenario bust
// table (call coverage is read separately, last).
[[nodiscard]] RuntimeSwitches read_runtime_switches(const EnvLookup& env);
// QUILLMERE_CALL_COVERAGE.
[[nodiscard]] bool read_call_coverage_switch(const EnvLookup& env);
// The QUILLMERE_AUTO_ family.
[[nodiscard]] ScriptedClickConfig read_scripted_click_config(const EnvLookup& env);
// QUILLMERE_VM_MAX_STEPS for a rebuilt VM host: the value, or kDefaultStepLimit when absent, invalid or 0.
[[nodiscard]] std::uint64_t read_step_limit(const EnvLookup& env);

}  // namespace quillmere::app
