#pragma once
// The scenario player's call planner: the engine calls of a compiled scenario that the scenario VM does
// not model (messages, sounds, backgrounds, sprites, waits, and the script's own system functions called
// by name) become playback actions. A fixed vocabulary of calls is recognised; the numbers and names each
// one needs are pulled out of the symbolic arguments by heuristics with fixed limits: slots below 100,
// durations of 16 to 30000 ms turned into 16 ms frames, positions within +-1280 and the opacity factor
// 1 - n/256. Actions go to the immediate queue, which the VM hands out one a frame, or to the prepared
// list, which a later commit call moves to the queue. Anything else is ignored; the planner never fails.
// Engine thread only; it keeps no state of its own.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/scenario/src/scenario_value.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-script/src/scenario_listing.hpp"

namespace quillmere::app {

// What `scan_scenario_call_args` found; `body_layer` is always none from the scan.
struct SpriteArgs {
  std::optional<std::int32_t> slot, x, z;
  std::optional<float> opacity;  // 0..1
  std::optional<std::string> body_layer;
  friend bool operator==(const SpriteArgs&, const SpriteArgs&) = default;
};

// What `scenario_fade_params` found for a slot transform; `y` is always none.
struct FadeParams {
  std::optional<std::int32_t> x, y;
  std::optional<float> opacity;
  std::int32_t slot = 0;     // 0..99
  std::uint32_t frames = 1;  // at least 1
  friend bool operator==(const FadeParams&, const FadeParams&) = default;
};

// A character's bust size and clothes numbers, as the script set them.
struct CharacterLook {
  std::optional<std::int32_t> size, clothes;
  friend bool operator==(const CharacterLook&, const CharacterLook&) = default;
};

using ScenarioQueue = std::deque<ScenarioAction>;
using ScenarioLooks = std::map<std::int32_t, CharacterLook>;

// The opcode of the script's named system functions.
inline constexpr std::uint32_t kScenarioScriptCallOpcode = 0x1C;

// What the planner does with an instruction, chosen once per instruction: by the opcode for the script's
// named system functions (0x1C), by the decoder's mnemonic for the rest.
enum class ScenarioCallKind : std::uint8_t {
  Ignored,
  SystemFunction,  // script_call
  Message,         // say, msg
  Sound,           // sound, sound_1a0: music when the name begins with "bgm"
  SoundEffect,     // snd
  Wait,            // wait
  EndRun,          // cmd0x120
  Image,           // bg, bg240, sprite, bg_transition
  Hide,            // sprite_hide, sprite_hide_all
};
[[nodiscard]] ScenarioCallKind scenario_call_kind(const script::ScenarioInstruction& instruction);

// Plans one call: appends actions to `queue` or `prepared` and updates `looks`.
void plan_scenario_call(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, ScenarioLooks& looks,
                        const script::ScenarioInstruction& instruction, std::span<const ScenarioValue> args,
                        const ScenarioBustTable& busts);
// The same with the kind already chosen.
void plan_scenario_call(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, ScenarioLooks& looks,
                        ScenarioCallKind kind, std::span<const ScenarioValue> args, const ScenarioBustTable& busts);

// Appends the sprite and then a wait of `frames`.
void push_scenario_command(ScenarioQueue& queue, std::string name, const SpriteArgs& args, std::uint32_t frames);
// Appends the same sprite to the prepared list, without a wait.
void push_scenario_command_alt(std::vector<ScenarioAction>& prepared, std::string name, const SpriteArgs& args,
                               std::uint32_t frames);

// --- Argument heuristics ---
// The folded values of the arguments that fold, in argument order.
[[nodiscard]] std::vector<std::int32_t> scenario_constants(std::span<const ScenarioValue> args);

// A duration: the last folded argument d with 16 <= d <= 30000 (milliseconds), with its 16 ms frames
// rounded up.
struct DurationConstant {
  std::int32_t milliseconds = 0;
  std::uint32_t frames = 0;
};
[[nodiscard]] std::optional<DurationConstant> args_have_duration_constant(std::span<const ScenarioValue> args);
// The duration's frames, or 1 without one.
[[nodiscard]] std::uint32_t scenario_frames_or_one(std::span<const ScenarioValue> args);

[[nodiscard]] SpriteArgs scan_scenario_call_args(std::span<const ScenarioValue> args);
// The opacity number (0..256) of a call: the last constant before the duration (all constants without
// one) that lies in 0..256 and is not the slot (when the slot is known).
[[nodiscard]] std::optional<std::int32_t> find_opacity_constant(std::span<const ScenarioValue> args, bool slot_known,
                                                                std::int32_t slot);
[[nodiscard]] std::optional<FadeParams> scenario_fade_params(std::span<const ScenarioValue> args);
// The image a call names: the last identifier leaf that is not a sound name (one beginning with "se_",
// "bgm" or "BGM" and of 3 or more bytes).
[[nodiscard]] std::optional<std::string_view> find_image_name_arg(std::span<const ScenarioValue> args);
// The next `Text` argument from `index` on that is text rather than a name or a file: non-empty, not
// beginning with "_", not a ".txt" name, not "macro_story" (any case). `index` moves past it.
[[nodiscard]] std::optional<std::string_view> next_text_arg(std::span<const ScenarioValue> args, std::size_t& index);
// A speaker's name rather than a sentence: at most 12 characters, one line, no sentence punctuation.
[[nodiscard]] bool looks_like_name_label(std::string_view text);

}  // namespace quillmere::app
