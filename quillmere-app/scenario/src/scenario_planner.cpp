/*
 * Translates one scripted call and its argument values into actions for the scenario player. Most
 * actions go straight to `queue`, but busts, moves, fades and some sprites gather in `prepared`
 * until a commit call moves them over together and adds one wait. `looks` carries size and clothes
 * per character code from the calls that set them to later bust calls, so those must come first to
 * have an effect. Arguments have few fixed places: slot, depth, position, opacity and duration are
 * mostly recognised by value range and by where they stand relative to the name, so changing one
 * range can shift what the others pick up.
 */
#include "quillmere-app/scenario/src/scenario_planner.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

namespace quillmere::app {
namespace {

// A constant counts as a duration only from 16 to 30000, which keeps small slot and pose numbers
// from being read as times.
constexpr std::int32_t kMinDurationMs = 16;
constexpr std::int32_t kMaxDurationMs = 30000;
constexpr std::int32_t kMaxSlot = 99;
constexpr std::int32_t kMaxPosition = 1280;
// The top of the script's opacity scale. Position and depth scans skip this exact value so that an
// opacity is not mistaken for a coordinate.
constexpr std::int32_t kOpaqueNumber = 256;

bool is_slot(std::int32_t v) { return v >= 0 && v <= kMaxSlot; }

// Rounds up to 16 ms frames, so 16 gives 1, 17 gives 2 and 1000 gives 63. Callers pass values
// within the duration range, so adding 15 cannot overflow.
std::uint32_t frames_of(std::int32_t milliseconds) {
  return static_cast<std::uint32_t>((milliseconds + 15) / 16);
}

// The script's scale runs downwards: 0 gives 1.0, 64 gives 0.75 and 256 gives 0.0. Numbers outside
// 0 to 256 are clamped first.
float opacity_from(std::int32_t number) {
  const float n = static_cast<float>(std::clamp(number, 0, kOpaqueNumber));
  return std::clamp(1.0f - n / 256.0f, 0.0f, 1.0f);
}

// Case matters here, unlike in the music check below: "SE_x" does not match.
bool starts_with_se(std::string_view text) { return text.size() >= 3 && text.starts_with("se_"); }

bool ascii_lower_starts_with_bgm(std::string_view text) {
  if (text.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    const char c = text[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != "bgm"[i]) return false;
  }
  return true;
}

// The last text leaf for which `keep` holds.
template <typename Keep>
std::optional<std::string_view> last_leaf(std::span<const ScenarioValue> args, Keep keep) {
  const std::vector<std::string_view> leaves = collect_expr_identifiers(args);
  for (auto it = leaves.rbegin(); it != leaves.rend(); ++it)
    if (keep(*it)) return *it;
  return std::nullopt;
}

ScenarioSprite sprite_from(std::string name, const SpriteArgs& args, std::uint32_t frames) {
  return ScenarioSprite{std::move(name), args.slot, args.x, args.z, args.opacity, args.body_layer, frames};
}

ScenarioSlotTransform transform_from(const FadeParams& p) {
  return ScenarioSlotTransform{p.x, p.y, p.opacity, p.slot, p.frames};
}

// --- The vocabulary ---

void plan_message(ScenarioQueue& queue, std::span<const ScenarioValue> args) {
  // A label is held until the next text and used once. For label, text, text, the first message
  // has the speaker and the second has none; of two labels in a row the later wins, and a label
  // with no text after it is dropped.
  std::optional<std::string> speaker;
  for (const std::string_view t : collect_expr_identifiers(args)) {
    // Function names, script file names and sound names share the argument list with the dialogue
    // and must not appear as messages.
    if (t.empty() || t.front() == '_' || is_txt_file_name(t) || starts_with_se(t)) continue;
    if (is_word_text(t)) continue;  // a bare name, not text
    // Without this test the single character would pass as a name label and become the next
    // speaker.
    if (t == "空") continue;
    if (looks_like_name_label(t)) {
      speaker = std::string(t);
      continue;
    }
    queue.emplace_back(ScenarioMessage{std::string(t), std::move(speaker)});
    // Each message is followed by its own input wait, so several texts in one call are shown one
    // at a time.
    queue.emplace_back(ScenarioWaitInput{});
    // A moved-from optional still holds a value, so without the reset the next text would get a
    // leftover speaker.
    speaker.reset();
  }
}

// With `music_by_name` false, a name starting with "bgm" is still queued as a plain sound.
void plan_sound(ScenarioQueue& queue, std::span<const ScenarioValue> args, bool music_by_name) {
  const auto name = last_leaf(args, is_identifier_name);
  if (!name) return;
  if (music_by_name && ascii_lower_starts_with_bgm(*name))
    queue.emplace_back(ScenarioBgm{std::string(*name)});
  else
    queue.emplace_back(ScenarioSound{std::string(*name)});
}

void plan_wait(ScenarioQueue& queue, std::span<const ScenarioValue> args) {
  // Without a duration nothing is queued; this does not fall back to one frame as the image and
  // hide calls do.
  if (const auto d = args_have_duration_constant(args)) queue.emplace_back(ScenarioWaitFrames{d->frames});
}

void plan_image(ScenarioQueue& queue, std::span<const ScenarioValue> args) {
  const auto name = find_image_name_arg(args);
  if (!name) return;
  push_scenario_command(queue, std::string(*name), scan_scenario_call_args(args), scenario_frames_or_one(args));
}

// With no name among the arguments the slot is the last constant from 0 to 99: (5, 500) hides slot
// 5 over 32 frames, then waits the same 32.
void plan_hide(ScenarioQueue& queue, std::span<const ScenarioValue> args) {
  const SpriteArgs s = scan_scenario_call_args(args);
  const std::uint32_t f = scenario_frames_or_one(args);
  queue.emplace_back(ScenarioSlotHide{s.slot, f});
  queue.emplace_back(ScenarioWaitFrames{f});
}

// The frames of a prepared action that has them.
std::optional<std::uint32_t> action_frames(const ScenarioAction& action) {
  // Action types without frames yield nothing rather than 0, so a commit can tell "no timed
  // action" from "an action of zero frames".
  if (const auto* a = std::get_if<ScenarioSprite>(&action)) return a->frames;
  if (const auto* a = std::get_if<ScenarioSlotTransform>(&action)) return a->frames;
  if (const auto* a = std::get_if<ScenarioSlotHide>(&action)) return a->frames;
  if (const auto* a = std::get_if<ScenarioWaitFrames>(&action)) return a->frames;
  return std::nullopt;
}

void commit_prepared(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, std::span<const ScenarioValue> args) {
  // A duration in the commit call itself wins. Otherwise the wait lasts as long as the slowest
  // action, so prepared actions of 10 and 25 frames give a wait of 25. With neither, no wait is
  // added, while a duration alone queues a wait even when nothing was prepared.
  std::optional<std::uint32_t> largest;
  for (ScenarioAction& action : prepared) {
    if (const auto f = action_frames(action)) largest = std::max(largest.value_or(0), *f);
    queue.push_back(std::move(action));
  }
  // The elements have been moved from; leaving them would queue hollow actions at the next commit.
  prepared.clear();
  if (const auto d = args_have_duration_constant(args))
    queue.emplace_back(ScenarioWaitFrames{d->frames});
  else if (largest)
    queue.emplace_back(ScenarioWaitFrames{*largest});
}

// Builds the picture name from the code's part, the stored look, the pose and the second text
// argument. Code 3 with no stored look, pose 2 and texts "a" and "x" gives "LL_", the part, then
// "_1_d_2x", on body layer "ax11" at depth 73. A call lacking a constant code, two texts or a
// known part prepares nothing.
void plan_bust(std::vector<ScenarioAction>& prepared, const ScenarioLooks& looks, std::span<const ScenarioValue> args,
               const ScenarioBustTable& busts) {
  if (args.empty()) return;
  const auto code = expr_is_constant(args[0]);
  if (!code) return;
  std::int32_t pose = 1;
  if (args.size() > 1) {
    if (const auto p = expr_is_constant(args[1])) pose = std::clamp(*p, 1, 9);
  }
  // `index` is shared by both calls, so the second search resumes after the text the first one
  // returned.
  std::size_t index = 0;
  const auto t0 = next_text_arg(args, index);
  const auto t1 = t0 ? next_text_arg(args, index) : std::nullopt;
  if (!t1) return;
  std::int32_t size = 2;
  std::int32_t clothes = 1;
  if (const auto it = looks.find(*code); it != looks.end()) {
    // Size needs no clamp, since each value other than 0, 1, 3 and 4 ends up as "LL". Clothes go
    // into the name as a digit and are held to 1 to 9.
    size = it->second.size.value_or(2);
    if (it->second.clothes) clothes = std::clamp(*it->second.clothes, 1, 9);
  }
  const char* letter = "LL";
  switch (size) {
    case 0: case 1: letter = "L"; break;
    case 3: letter = "M"; break;
    case 4: letter = "S"; break;
    default: break;
  }
  const auto part = busts.part_for(*code);
  if (!part) return;
  std::string name = std::string(letter) + "_" + std::string(*part) + "_" + std::to_string(clothes) + "_d_" +
                     std::to_string(pose) + std::string(*t1);
  std::optional<std::string> body_layer;
  // Other letters leave the body layer unset, and the sprite is still prepared.
  if (*t0 == "a") body_layer = "ax11";
  else if (*t0 == "c") body_layer = "ax14";
  else if (*t0 == "d") body_layer = "ax12";
  // The code is 1, 3 or 15 here, so the depth cannot overflow.
  prepared.emplace_back(ScenarioSprite{std::move(name), *code, std::nullopt, *code + 70, std::nullopt,
                                       std::move(body_layer), scenario_frames_or_one(args)});
}

// Script names that are handled alike share one value. Sprite and SpritePrepared stay apart
// because the first is queued at once with a wait and the second is held for a commit.
enum class SystemFunction : std::uint8_t {
  Bust, Sprite, SpritePrepared, MoveOrWait, Fade, Commit, Wait, WaitReturn, PlayBgm, PlayVoice, PlaySe, DrawScene,
  FadeScene, SetBustSize, SetClothes,
};

struct NamedFunction {
  std::string_view name;
  SystemFunction function;
};

// Names are matched whole and with case. "_SPR" and "_SPR_P" are the one pair here where the "_P"
// suffix changes the handling.
constexpr NamedFunction kSystemFunctions[] = {
    {"_BS", SystemFunction::Bust},           {"_BS_P", SystemFunction::Bust},
    {"_SPR", SystemFunction::Sprite},        {"_SPR_P", SystemFunction::SpritePrepared},
    {"_MBS", SystemFunction::MoveOrWait},    {"_FBS", SystemFunction::MoveOrWait},
    {"_MBS_P", SystemFunction::MoveOrWait},  {"_FBS_P", SystemFunction::MoveOrWait},
    {"_MSPR", SystemFunction::MoveOrWait},   {"_MSPR_P", SystemFunction::MoveOrWait},
    {"_FSPR", SystemFunction::Fade},         {"_FSPR_P", SystemFunction::Fade},
    {"_Exec", SystemFunction::Commit},       {"_Exec_P", SystemFunction::Commit},
    {"_ExecuteScheduledControl", SystemFunction::Commit},
    {"_Wait", SystemFunction::Wait},         {"_WaitReturnValued", SystemFunction::WaitReturn},
    {"_PlayBGM", SystemFunction::PlayBgm},   {"_PlayVoice", SystemFunction::PlayVoice},
    {"_PlaySE", SystemFunction::PlaySe},     {"_DrawScene", SystemFunction::DrawScene},
    {"_FadeScene", SystemFunction::FadeScene}, {"_SetBSsize", SystemFunction::SetBustSize},
    {"_SetClothes", SystemFunction::SetClothes},
};

void plan_system_function(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, ScenarioLooks& looks,
                          std::span<const ScenarioValue> args, const ScenarioBustTable& busts) {
  const std::vector<std::string_view> leaves = collect_expr_identifiers(args);
  // The function's name is expected as the last text leaf and must begin with an underscore. The
  // empty test has to come before `front()`, which is undefined on an empty view.
  if (leaves.empty() || leaves.back().empty() || leaves.back().front() != '_') return;
  const std::string_view name = leaves.back();
  const auto named = std::find_if(std::begin(kSystemFunctions), std::end(kSystemFunctions),
                                  [&](const NamedFunction& f) { return f.name == name; });
  if (named == std::end(kSystemFunctions)) return;

  switch (named->function) {
    case SystemFunction::Bust:
      plan_bust(prepared, looks, args, busts);
      break;
    case SystemFunction::Sprite:
    case SystemFunction::SpritePrepared: {
      const auto image = find_image_name_arg(args);
      if (!image) break;
      if (named->function == SystemFunction::Sprite)
        push_scenario_command(queue, std::string(*image), scan_scenario_call_args(args), scenario_frames_or_one(args));
      else
        push_scenario_command_alt(prepared, std::string(*image), scan_scenario_call_args(args),
                                  scenario_frames_or_one(args));
      break;
    }
    case SystemFunction::MoveOrWait:
      // A first constant from 0 to 99 makes this a move of that slot, held for the commit.
      // Otherwise a duration such as 500 becomes a 32-frame wait that goes straight into the
      // queue, ahead of anything still prepared.
      if (const auto p = scenario_fade_params(args))
        prepared.emplace_back(transform_from(*p));
      else if (const auto d = args_have_duration_constant(args))
        queue.emplace_back(ScenarioWaitFrames{d->frames});
      break;
    case SystemFunction::Fade:
      if (const auto p = scenario_fade_params(args)) prepared.emplace_back(transform_from(*p));
      break;
    case SystemFunction::Commit:
      commit_prepared(queue, prepared, args);
      break;
    case SystemFunction::Wait:
      plan_wait(queue, args);
      break;
    case SystemFunction::WaitReturn:
      queue.emplace_back(ScenarioWaitInput{});
      break;
    case SystemFunction::PlayBgm:
      // The function itself says this is music, so the name needs no "bgm" prefix.
      if (const auto n = last_leaf(args, is_identifier_name)) queue.emplace_back(ScenarioBgm{std::string(*n)});
      break;
    case SystemFunction::PlayVoice:
      if (const auto n = last_leaf(args, is_identifier_name)) queue.emplace_back(ScenarioSound{std::string(*n)});
      break;
    case SystemFunction::PlaySe:
      if (const auto n = last_leaf(args, starts_with_se)) queue.emplace_back(ScenarioSound{std::string(*n)});
      break;
    case SystemFunction::DrawScene: {
      const auto image = find_image_name_arg(args);
      if (!image) break;
      // The clear is queued before the new picture, which it would otherwise remove as well. It
      // also follows the image check, so a call without a picture name leaves the current sprites
      // alone.
      queue.emplace_back(ScenarioClearSprites{});
      SpriteArgs scene;
      // Just the depth is set; slot, position and opacity constants in this call are ignored, with
      // the duration alone still being used.
      scene.z = 10;
      push_scenario_command(queue, std::string(*image), scene, scenario_frames_or_one(args));
      break;
    }
    case SystemFunction::FadeScene: {
      const std::uint32_t f = scenario_frames_or_one(args);
      // This hide names no slot, whatever constants the call holds.
      queue.emplace_back(ScenarioSlotHide{std::nullopt, f});
      queue.emplace_back(ScenarioWaitFrames{f});
      break;
    }
    case SystemFunction::SetBustSize:
    case SystemFunction::SetClothes: {
      // The last two constants are the character code and the value, so (3, 4) stores 4 under code
      // 3. The value is kept as given, and limits are applied when a bust is built. Setting one
      // field leaves the other as it was.
      const std::vector<std::int32_t> c = scenario_constants(args);
      if (c.size() < 2) break;
      CharacterLook& look = looks[c[c.size() - 2]];
      (named->function == SystemFunction::SetBustSize ? look.size : look.clothes) = c.back();
      break;
    }
  }
}

struct NamedCall {
  std::string_view mnemonic;
  ScenarioCallKind kind;
};

constexpr NamedCall kMnemonicCalls[] = {
    {"say", ScenarioCallKind::Message},      {"msg", ScenarioCallKind::Message},
    {"sound", ScenarioCallKind::Sound},      {"sound_1a0", ScenarioCallKind::Sound},
    {"snd", ScenarioCallKind::SoundEffect},  {"wait", ScenarioCallKind::Wait},
    {"cmd0x120", ScenarioCallKind::EndRun},  {"bg", ScenarioCallKind::Image},
    {"bg240", ScenarioCallKind::Image},      {"sprite", ScenarioCallKind::Image},
    {"bg_transition", ScenarioCallKind::Image}, {"sprite_hide", ScenarioCallKind::Hide},
    {"sprite_hide_all", ScenarioCallKind::Hide},
};

}  // namespace

// The opcode is tested first, so a script call is classified without looking at its mnemonic. An
// absent or unlisted mnemonic is ignored rather than treated as an error.
ScenarioCallKind scenario_call_kind(const script::ScenarioInstruction& instruction) {
  if (instruction.opcode == kScenarioScriptCallOpcode) return ScenarioCallKind::SystemFunction;
  if (!instruction.mnemonic) return ScenarioCallKind::Ignored;
  for (const NamedCall& call : kMnemonicCalls)
    if (call.mnemonic == *instruction.mnemonic) return call.kind;
  return ScenarioCallKind::Ignored;
}

void plan_scenario_call(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, ScenarioLooks& looks,
                        const script::ScenarioInstruction& instruction, std::span<const ScenarioValue> args,
                        const ScenarioBustTable& busts) {
  plan_scenario_call(queue, prepared, looks, scenario_call_kind(instruction), args, busts);
}

// Only the SystemFunction kind touches `prepared` and `looks`; the other kinds write to the queue
// alone, and can therefore overtake actions that still await a commit.
void plan_scenario_call(ScenarioQueue& queue, std::vector<ScenarioAction>& prepared, ScenarioLooks& looks,
                        ScenarioCallKind kind, std::span<const ScenarioValue> args, const ScenarioBustTable& busts) {
  switch (kind) {
    case ScenarioCallKind::Ignored: break;
    case ScenarioCallKind::SystemFunction: plan_system_function(queue, prepared, looks, args, busts); break;
    case ScenarioCallKind::Message: plan_message(queue, args); break;
    case ScenarioCallKind::Sound: plan_sound(queue, args, true); break;
    case ScenarioCallKind::SoundEffect: plan_sound(queue, args, false); break;
    case ScenarioCallKind::Wait: plan_wait(queue, args); break;
    // A last constant other than 0 queues a wait of zero frames; 0 or no constant at all queues
    // nothing.
    case ScenarioCallKind::EndRun: {
      const std::vector<std::int32_t> c = scenario_constants(args);
      if (!c.empty() && c.back() != 0) queue.emplace_back(ScenarioWaitFrames{0});
      break;
    }
    case ScenarioCallKind::Image: plan_image(queue, args); break;
    case ScenarioCallKind::Hide: plan_hide(queue, args); break;
  }
}

// The wait has the sprite's own length, so whatever is queued next starts after the sprite's
// frames have passed.
void push_scenario_command(ScenarioQueue& queue, std::string name, const SpriteArgs& args, std::uint32_t frames) {
  queue.emplace_back(sprite_from(std::move(name), args, frames));
  queue.emplace_back(ScenarioWaitFrames{frames});
}

// No wait is added here, because the commit adds a single one for the whole group.
void push_scenario_command_alt(std::vector<ScenarioAction>& prepared, std::string name, const SpriteArgs& args,
                               std::uint32_t frames) {
  prepared.emplace_back(sprite_from(std::move(name), args, frames));
}

// Arguments that do not fold to a constant are dropped, so positions in the result are not
// argument positions: (3, text, 7) gives {3, 7}.
std::vector<std::int32_t> scenario_constants(std::span<const ScenarioValue> args) {
  std::vector<std::int32_t> out;
  out.reserve(args.size());
  for (const ScenarioValue& arg : args)
    if (const auto c = expr_is_constant(arg)) out.push_back(*c);
  return out;
}

// Searches from the end, so the last constant in range wins: (500, 20) yields 20 ms, which is 2
// frames.
std::optional<DurationConstant> args_have_duration_constant(std::span<const ScenarioValue> args) {
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const auto c = expr_is_constant(*it);
    if (c && *c >= kMinDurationMs && *c <= kMaxDurationMs) return DurationConstant{*c, frames_of(*c)};
  }
  return std::nullopt;
}

std::uint32_t scenario_frames_or_one(std::span<const ScenarioValue> args) {
  const auto d = args_have_duration_constant(args);
  return d ? d->frames : 1;
}

// Splits the arguments at the last identifier name. For (5, name, 100, 40, 256, 480) the slot is 5
// from before the name, and 480 is the duration of 30 frames. Going backwards, 480 and 256 are
// excluded, so the depth is 40; going forwards, the position is 100. The opacity number is 256,
// giving 0.0.
SpriteArgs scan_scenario_call_args(std::span<const ScenarioValue> args) {
  SpriteArgs out;
  std::optional<std::size_t> name_index;
  for (std::size_t i = args.size(); i > 0; --i) {
    const std::string* text = args[i - 1].as_text();
    if (text && is_identifier_name(*text)) {
      name_index = i - 1;
      break;
    }
  }
  if (name_index) {
    const std::vector<std::int32_t> before = scenario_constants(args.first(*name_index));
    const std::vector<std::int32_t> after = scenario_constants(args.subspan(*name_index + 1));
    std::optional<std::int32_t> rounded;  // the duration rounded up to whole frames, in milliseconds
    if (const auto d = args_have_duration_constant(args)) rounded = static_cast<std::int32_t>(d->frames * 16);
    // Only the constant nearest before the name is tried, then the very last one. The slot must be
    // settled before the scans below, since they exclude it.
    if (!before.empty() && is_slot(before.back()))
      out.slot = before.back();
    else if (!after.empty() && is_slot(after.back()))
      out.slot = after.back();
    const auto excluded = [&](std::int32_t v) {
      return v == kOpaqueNumber || (rounded && v == *rounded) || (out.slot && v == *out.slot);
    };
    // Depth is searched from the end and position from the start, because both draw on the same
    // constants and their ranges overlap.
    for (auto it = after.rbegin(); it != after.rend(); ++it) {
      if (*it >= 2 && *it <= 899 && !excluded(*it)) {
        out.z = *it;
        break;
      }
    }
    for (const std::int32_t v : after) {
      if (v >= -kMaxPosition && v <= kMaxPosition && v != 0 && v != 1 && !excluded(v)) {
        out.x = v;
        break;
      }
    }
  } else {
    // Without a name there is nothing to split on, so one constant may serve twice: (7) gives slot
    // 7 and depth 7. The position stays unset.
    const std::vector<std::int32_t> c = scenario_constants(args);
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      if (is_slot(*it)) {
        out.slot = *it;
        break;
      }
    }
    for (auto it = c.rbegin(); it != c.rend(); ++it) {
      if (*it >= 1 && *it <= 160) {
        out.z = *it;
        break;
      }
    }
  }
  if (const auto v = find_opacity_constant(args, out.slot.has_value(), out.slot.value_or(0)))
    out.opacity = opacity_from(*v);
  return out;
}

// Takes the nearest constant from 0 to 256 before the duration, or before the end if there is
// none. With slot 5 known, {5, 64, 500} gives 64, while {5, 500} gives nothing because 5 is the
// slot.
std::optional<std::int32_t> find_opacity_constant(std::span<const ScenarioValue> args, bool slot_known,
                                                  std::int32_t slot) {
  const std::vector<std::int32_t> c = scenario_constants(args);
  std::size_t limit = c.size();
  if (const auto d = args_have_duration_constant(args)) {
    // The duration folds, so it is among the constants.
    for (std::size_t i = c.size(); i > 0; --i) {
      if (c[i - 1] == d->milliseconds) {
        limit = i - 1;
        break;
      }
    }
  }
  for (std::size_t i = limit; i > 0; --i) {
    const std::int32_t v = c[i - 1];
    if (v >= 0 && v <= kOpaqueNumber && (!slot_known || v != slot)) return v;
  }
  return std::nullopt;
}

// The first constant must be a slot from 0 to 99, or the call is no fade or move at all. (5, 300,
// 64, 500) gives slot 5, position 300, opacity 0.75 from 64, and 32 frames. `y` is never filled in
// here and keeps its default.
std::optional<FadeParams> scenario_fade_params(std::span<const ScenarioValue> args) {
  const std::vector<std::int32_t> c = scenario_constants(args);
  if (c.empty() || !is_slot(c[0])) return std::nullopt;
  FadeParams p;
  p.slot = c[0];
  p.frames = scenario_frames_or_one(args);
  const auto d = args_have_duration_constant(args);
  const auto o = find_opacity_constant(args, true, p.slot);
  if (o) p.opacity = opacity_from(*o);
  // Starts at 1 because the first constant is the slot. The duration and the opacity number are
  // ruled out by value, so the order of the remaining constants decides the position.
  for (std::size_t i = 1; i < c.size(); ++i) {
    const std::int32_t v = c[i];
    const bool candidate = v >= -kMaxPosition && v <= kMaxPosition && !(d && v == d->milliseconds) && !(o && v == *o);
    if (candidate && v != -1 && v != 0 && v != 1 && v != kOpaqueNumber) {
      p.x = v;
      break;
    }
  }
  return p;
}

// Walks back from the last leaf and passes over sound and music names, so a call that ends with a
// sound still finds its picture.
std::optional<std::string_view> find_image_name_arg(std::span<const ScenarioValue> args) {
  const std::vector<std::string_view> leaves = collect_expr_identifiers(args);
  for (auto it = leaves.rbegin(); it != leaves.rend(); ++it) {
    const std::string_view leaf = *it;
    if (!is_identifier_name(leaf)) continue;
    // Too short to carry any of the three-letter prefixes below, so it is accepted as it stands.
    if (leaf.size() < 3) return leaf;
    if (leaf.starts_with("se_") || leaf.starts_with("bgm") || leaf.starts_with("BGM")) continue;
    return leaf;
  }
  return std::nullopt;
}

// `index` is left just past the returned text so the caller can ask for the next one; when nothing
// is found it has reached the end.
std::optional<std::string_view> next_text_arg(std::span<const ScenarioValue> args, std::size_t& index) {
  constexpr std::string_view kMacroStory = "macro_story";
  while (index < args.size()) {
    const std::string* text = args[index++].as_text();
    if (!text || text->empty() || text->front() == '_' || is_txt_file_name(*text)) continue;
    // The size comparison must come first, as this form of `std::equal` reads as many characters
    // from the constant as the text has.
    if (text->size() == kMacroStory.size() &&
        std::equal(text->begin(), text->end(), kMacroStory.begin(), [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        }))
      continue;
    return std::string_view(*text);
  }
  return std::nullopt;
}

// Accepts at most 12 characters with no line break and none of the listed marks, as those suggest
// a sentence. An empty text would pass, so callers filter it out beforehand.
bool looks_like_name_label(std::string_view text) {
  static constexpr std::array<std::string_view, 16> kPunctuation = {
      "!", "?", "…", "、", "。", "「", "」", "『", "』", "！", "（", "）", "，", "．", "？", "ー"};
  std::size_t characters = 0;
  // Counts UTF-8 characters by skipping continuation bytes, so "空" is 1 although it takes three
  // bytes; a byte count would reject Japanese names longer than four characters.
  for (const char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
  if (characters > 12 || text.find('\n') != std::string_view::npos) return false;
  for (const std::string_view p : kPunctuation)
    if (text.find(p) != std::string_view::npos) return false;
  return true;
}

}  // namespace quillmere::app
