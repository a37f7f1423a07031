/*
 * Answers a script's sound call in stages: the group and number are matched, the table checks read
 * the arguments while they are still in the call, and then one arm pops them and does the work.
 * The arms change the channel records, volume banks and clocks in SoundState and queue audio
 * commands for the mixer. Checks on values without a table row, such as those of the loads, sit
 * inside the arm, ahead of the load itself. Volume ramps and fades are only started here; a later
 * volume step moves them.
 */
#include "quillmere-app/sound/src/native_sound.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/sound/src/cd_audio.hpp"
#include "quillmere-app/sound/src/sound_channels.hpp"
#include "quillmere-app/sound/src/sound_loading.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-audio/src/sound_start.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;
using vm::NativeCallResult;
using vm::VmValue;

constexpr std::string_view kNativeSoundLog = "quillmere_app::native_sound";

// The numbers of the thirty calls; any other number is not this handler's.
constexpr std::array<std::uint16_t, 30> kSoundA0Numbers = {
    0x00, 0x08, 0x09, 0x10, 0x11, 0x12, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1C, 0x20, 0x21,
    0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x2C, 0x2F, 0x80, 0x81, 0x84, 0x85, 0x86, 0xC0};

// The values that must lie in 0..128, by argument index in call order, in checking order.
enum class SoundRangeName : std::uint8_t { Volume, Pan };
// One range check: for the call `number`, the argument at `index`, counted from the front in call
// order, must pass the validator that `name` selects. A call number may have several rows.
struct SoundRangeRule {
  std::uint16_t number;
  SoundRangeName name;
  std::size_t index;
};
// Row order decides the message when two values are bad: 0x24 lists its pan before its volume, so
// a call with pan 200 and volume 200 answers the pan failure. The music loads 0x10 to 0x12 have no
// rows, as they check their values after popping them.
constexpr std::array<SoundRangeRule, 8> kSoundRangeRules = {{
    {0x08, SoundRangeName::Volume, 1},
    {0x09, SoundRangeName::Volume, 1},
    {0x16, SoundRangeName::Volume, 1},
    {0x1C, SoundRangeName::Volume, 1},
    {0x2C, SoundRangeName::Volume, 1},
    {0x17, SoundRangeName::Pan, 1},
    {0x24, SoundRangeName::Pan, 2},
    {0x24, SoundRangeName::Volume, 1},
}};

// The calls whose first argument must name a music channel (below 16) or a sound-effect channel (below
// the count); the loads check their own channel.
enum class SoundChannelLimit : std::uint8_t { Music, Effect };
// Applies to the first argument only. A call number has at most one row in the table, so here the
// row order carries no meaning.
struct SoundChannelRule {
  std::uint16_t number;
  SoundChannelLimit limit;
};
constexpr std::array<SoundChannelRule, 14> kSoundChannelRules = {{
    {0x08, SoundChannelLimit::Music},  {0x14, SoundChannelLimit::Music},  {0x16, SoundChannelLimit::Music},
    {0x17, SoundChannelLimit::Music},  {0x18, SoundChannelLimit::Music},  {0x19, SoundChannelLimit::Music},
    {0x1C, SoundChannelLimit::Music},  {0x09, SoundChannelLimit::Effect}, {0x22, SoundChannelLimit::Effect},
    {0x24, SoundChannelLimit::Effect}, {0x25, SoundChannelLimit::Effect}, {0x26, SoundChannelLimit::Effect},
    {0x2C, SoundChannelLimit::Effect}, {0x2F, SoundChannelLimit::Effect},
}};

// Stands in for a volume the call left out: the top of the 0..128 range.
constexpr std::int32_t kDefaultSoundVolume = 128;
// The middle of the pan range: 64 / 128 gives a panning of 0.5.
constexpr std::int32_t kDefaultSoundPan = 64;
// The value 1.0 in 16.16 fixed point: an argument of 98304 stands for 98304 / 65536 = 1.5.
constexpr double kSoundFixedOne = 65536.0;

std::string music_channel_failure(std::int32_t channel) {
  return fmt::format("無効な音楽チャンネル番号 [ {} ] が指定されました", channel);
}
std::string se_channel_failure(std::int32_t channel) {
  return fmt::format("無効な効果音番号 [ {} ] が指定されました", channel);
}

// The engine family compares channels unsigned, so a negative one is always out of range.
bool music_channel_valid(std::int32_t channel) { return static_cast<std::uint32_t>(channel) < kMusicChannelCount; }
// The limit is runtime state and not a constant, so a count of 0 refuses every effect channel.
bool se_channel_valid(const SoundState& sound, std::int32_t channel) {
  return static_cast<std::uint32_t>(channel) < sound.se_channel_count;
}

NativeCallResult sound_none() { return NativeCallResult::done(VmValue::None()); }
NativeCallResult sound_failure(std::string text) { return NativeCallResult::failed(std::move(text)); }

// Popping shortens the call's argument list, so the order of the pops in an arm is its parameter
// list read backwards. Swapping two pops would swap two arguments.
std::int32_t pop_sound_int(vm::NativeCall& call, std::int32_t fallback) {
  return pop_call_int_arg(call.args).value_or(fallback);
}
// A missing text and an empty one look the same to the arms: both arrive as an empty string.
std::string pop_sound_text(vm::NativeCall& call) { return pop_call_string_arg(call.args).value_or(std::string()); }
// A 16.16 factor; absent is 1.0.
double pop_sound_factor(vm::NativeCall& call) {
  // The optional is kept so that a given 0 yields 0.0, while only an absent argument yields 1.0.
  const std::optional<std::int32_t> value = pop_call_int_arg(call.args);
  return value ? *value / kSoundFixedOne : 1.0;
}

std::string sound_flag_text(bool value) { return value ? "true" : "false"; }
std::string sound_field_text(auto value) { return fmt::format("{}", value); }

// Steps 3 and 4 of every call: the range-check table, then the channel-limit table, on the arguments as
// the call holds them (call order), before anything is taken.
std::optional<std::string> table_check_failure(const SoundState& sound, const vm::NativeCall& call) {
  // The arguments are copied as integers and not popped, so the arm still finds them all. Indexes
  // here count from the front, the opposite of the pop order.
  std::vector<std::int32_t> values;
  values.reserve(call.args.size());
  for (const VmValue& value : call.args) values.push_back(call_arg_as_int(value));
  for (const SoundRangeRule& rule : kSoundRangeRules) {
    // A call with too few arguments for the rule's index skips the rule; without the size test the
    // read below would run past the end of the vector.
    if (rule.number != call.number || rule.index >= values.size()) continue;
    const std::int32_t value = values[rule.index];
    const GraphCheck check = rule.name == SoundRangeName::Pan ? validate_pan(value) : validate_volume(value);
    if (!check) return check.error();
  }
  // A call without arguments is checked as channel 0, the same channel the arms fall back to when
  // they pop nothing.
  const std::int32_t channel = values.empty() ? 0 : values.front();
  for (const SoundChannelRule& rule : kSoundChannelRules) {
    if (rule.number != call.number) continue;
    if (rule.limit == SoundChannelLimit::Music && !music_channel_valid(channel)) return music_channel_failure(channel);
    if (rule.limit == SoundChannelLimit::Effect && !se_channel_valid(sound, channel)) return se_channel_failure(channel);
  }
  return std::nullopt;
}

// The procedure the calling thread waits on: {word 0, status (0 loaded, 1 not), kind 0, job index}.
void request_sound_procedure(vm::NativeCall& call, bool loaded, std::uint8_t job_index) {
  // A whole new request is written first, so the fields not set below hold their defaults and
  // nothing from an earlier request stays.
  call.job_request = vm::JobRequest{};
  call.job_request.extra = loaded ? 0 : 1;
  call.job_request.job_index = job_index;
}

// What every music load does after its sound is in: the channel volume from the call, its ramp stopped.
void set_loaded_music_volume(SoundState& sound, std::int32_t channel, std::int32_t volume) {
  // The music loads have already refused a bad channel; this test keeps the array indexes below in
  // range whoever calls.
  if (!music_channel_valid(channel)) return;
  const auto n = static_cast<std::size_t>(channel);
  // Clamped before narrowing, as 256 would otherwise wrap to 0. Only the bank changes here; no
  // volume command is queued.
  sound.music_banks[2][n] = static_cast<std::uint8_t>(std::clamp(volume, 0, 128));
  // The ramp writes to this same bank, so one left active from the previous sound would pull the
  // volume away from the value just set.
  sound.music_ramps[n].active = 0;
}

// A music load's checks in their order: pan (when the call has one), volume, channel, payloads.
std::optional<std::string> music_load_failure(const RuntimeState& runtime, std::optional<std::int32_t> pan,
                                              std::int32_t volume, std::int32_t channel,
                                              std::span<const std::pair<std::string, std::string>> candidates,
                                              std::string_view display) {
  // The first failing check gives the message, so a call with a bad volume and a bad payload
  // answers the volume failure. The pan is skipped for the load that has no such argument.
  if (pan)
    if (const GraphCheck check = validate_pan(*pan); !check) return check.error();
  if (const GraphCheck check = validate_volume(volume); !check) return check.error();
  if (!music_channel_valid(channel)) return music_channel_failure(channel);
  if (auto payloads = check_bgm_payloads(runtime, candidates, display); !payloads) return payloads.error();
  return std::nullopt;
}

// Maps 0 to 0.0, 64 to 0.5 and 128 to 1.0; the clamp keeps the result within 0.0..1.0 for any
// input.
double sound_pan_factor(std::int32_t pan) { return std::clamp(pan, 0, 128) / 128.0; }

// --- the arms ---

NativeCallResult load_bgm_file_arm(RuntimeState& runtime, vm::NativeCall& call) {
  // In call order the arguments are channel, file, volume.
  const std::int32_t volume = pop_sound_int(call, kDefaultSoundVolume);
  const std::string file = pop_sound_text(call);
  const std::int32_t channel = pop_sound_int(call, 0);
  // Candidates are pairs of archive and file; this call takes no archive, so that half stays
  // empty.
  const std::vector<std::pair<std::string, std::string>> candidates{{std::string(), file}};
  if (auto failure = music_load_failure(runtime, std::nullopt, volume, channel, candidates, file))
    return sound_failure(std::move(*failure));
  const bool loaded = load_bgm_channel(runtime, channel, "", file, false);
  // Runs whether or not the load succeeded, so the bank holds the call's volume in both cases.
  set_loaded_music_volume(runtime.sound, channel, volume);
  QM_LOG_FIELDS(Level::Debug, kNativeSoundLog,
                ({"channel", sound_field_text(channel)}, {"file", file}, {"volume", sound_field_text(volume)},
                 {"loaded", sound_flag_text(loaded)}),
                "SoundLoadNativeChannel");
  return sound_none();
}

NativeCallResult load_bgm_archive_arm(RuntimeState& runtime, vm::NativeCall& call) {
  // In call order the arguments are channel, archive, file, volume, pan.
  const std::int32_t pan = pop_sound_int(call, kDefaultSoundPan);
  const std::int32_t volume = pop_sound_int(call, kDefaultSoundVolume);
  const std::string file = pop_sound_text(call);
  const std::string archive = pop_sound_text(call);
  const std::int32_t channel = pop_sound_int(call, 0);
  const std::vector<std::pair<std::string, std::string>> candidates{{archive, file}};
  if (auto failure =
          music_load_failure(runtime, pan, volume, channel, candidates, fmt::format("{} : {}", archive, file)))
    return sound_failure(std::move(*failure));
  const bool loaded = load_bgm_channel(runtime, channel, archive, file, true);
  set_loaded_music_volume(runtime.sound, channel, volume);
  // The pan lives in the channel's record, so it is written after the load, and only when the load
  // succeeded and the record is there.
  if (const auto it = runtime.sound.music_channels.find(channel); loaded && it != runtime.sound.music_channels.end())
    it->second.panning = sound_pan_factor(pan);
  QM_LOG_FIELDS(Level::Info, kNativeSoundLog,
                ({"channel", sound_field_text(channel)}, {"archive", archive}, {"file", file},
                 {"volume", sound_field_text(volume)}, {"pan", sound_field_text(pan)}, {"loaded", sound_flag_text(loaded)}),
                "SoundLoadBgm");
  return sound_none();
}

NativeCallResult load_bgm_pair_arm(RuntimeState& runtime, vm::NativeCall& call) {
  // In call order the arguments are channel, archive, intro, loop, looped flag, volume, pan. Any
  // flag other than 0 means looped.
  const std::int32_t pan = pop_sound_int(call, kDefaultSoundPan);
  const std::int32_t volume = pop_sound_int(call, kDefaultSoundVolume);
  const bool looped = pop_sound_int(call, 0) != 0;
  const std::string loop = pop_sound_text(call);
  const std::string intro = pop_sound_text(call);
  const std::string archive = pop_sound_text(call);
  const std::int32_t channel = pop_sound_int(call, 0);
  // Both parts must pass the payload check. Without a loop name the intro takes its place and is
  // simply checked twice; load_bgm_pair below still receives the empty name.
  const std::vector<std::pair<std::string, std::string>> candidates{{archive, intro},
                                                                    {archive, loop.empty() ? intro : loop}};
  if (auto failure = music_load_failure(runtime, pan, volume, channel, candidates,
                                        fmt::format("{} : {} / {}", archive, intro, loop)))
    return sound_failure(std::move(*failure));
  // The pan goes in with the load here, so no record has to be looked up afterwards as in the
  // single-file archive load.
  const bool loaded = load_bgm_pair(runtime, channel, archive, intro, loop, sound_pan_factor(pan), looped);
  set_loaded_music_volume(runtime.sound, channel, volume);
  QM_LOG_FIELDS(Level::Info, kNativeSoundLog,
                ({"channel", sound_field_text(channel)}, {"archive", archive}, {"intro_file", intro}, {"loop_file", loop},
                 {"looped", sound_flag_text(looped)}, {"volume", sound_field_text(volume)}, {"pan", sound_field_text(pan)},
                 {"loaded", sound_flag_text(loaded)}),
                "SoundLoadBgmPair");
  return sound_none();
}

NativeCallResult control_bgm_arm(SoundState& sound, vm::NativeCall& call) {
  // In call order the arguments are channel, action. An action of 0, or none, pauses; any other
  // value starts or resumes.
  const std::optional<std::int32_t> action = pop_call_int_arg(call.args);
  const std::int32_t channel = pop_sound_int(call, 0);
  if (!music_channel_valid(channel)) return sound_none();
  const auto n = static_cast<std::size_t>(channel);
  const bool has_record = sound.music_channels.contains(channel);
  if (action.value_or(0) == 0) {
    if (!has_record) return sound_none();
    // The last value sets the pause with 1; the resume further down sends 0.
    sound.audio_commands.emplace_back(PauseAudio{0, channel, 1});
    sound.music_playing[n] = 0;
    // Only the running flag is cleared. Position and rate stay in the clock, so a resume continues
    // counting from the paused position.
    sound.music_clocks[n].running = false;
    return sound_none();
  }
  // A pending start is tried before a resume, because the two treat the clock differently: a fresh
  // start sets it to position 0 at rate 1.0, while a resume only lets it run again. With no
  // pending start and no record the flags and the clock stay as they are.
  if (start_pending_bgm(sound, channel)) {
    sound.music_playing[n] = 1;
    sound.music_clocks[n] = PlaybackClock{0.0, 1.0, true};
  } else if (has_record) {
    sound.audio_commands.emplace_back(PauseAudio{0, channel, 0});
    sound.music_playing[n] = 1;
    sound.music_clocks[n].running = true;
  }
  return sound_none();
}

NativeCallResult query_bgm_state_arm(const SoundState& sound, vm::NativeCall& call) {
  (void)pop_call_int_arg(call.args);  // the out pointer is the interpreter's to write
  // The pointer above has to be popped first, or it would be read as the channel.
  const std::int32_t channel = pop_sound_int(call, 0);
  // The answer is inverted: 0 while the channel plays, 1 when it does not. This call has no row in
  // the channel table, so a channel out of range gets here and answers 1 instead of failing; the
  // range test must come before the array read.
  const bool playing = music_channel_valid(channel) && sound.music_playing[static_cast<std::size_t>(channel)] == 1;
  return NativeCallResult::done(VmValue::Int(playing ? 0 : 1));
}

NativeCallResult set_bgm_volume_arm(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t duration = pop_sound_int(call, 0);
  // In call order the arguments are channel, volume, duration. A missing volume is 0 here, not the
  // 128 that the loads and bank calls use.
  const std::int32_t volume = pop_sound_int(call, 0);
  const std::int32_t channel = pop_sound_int(call, 0);
  SoundState& sound = runtime.sound;
  // step_volume_fades passes over channels without a record, so a ramp started on one would not
  // move.
  if (!music_channel_valid(channel) || !sound.music_channels.contains(channel)) return sound_none();
  const auto n = static_cast<std::size_t>(channel);
  // The ramp starts at the bank's present level, so a new ramp in the middle of an old one
  // continues from where that one stood. The mask keeps the low byte, which leaves 0..128
  // unchanged. A duration of 0 or less reaches the target at the next step.
  start_transition(sound.music_ramps[n], runtime.frame.sound_clock, sound.music_banks[2][n], volume & 0xFF, duration);
  return sound_none();
}

NativeCallResult set_bgm_pan_arm(SoundState& sound, vm::NativeCall& call) {
  const std::optional<std::int32_t> pan = pop_call_int_arg(call.args);
  const std::int32_t channel = pop_sound_int(call, 0);
  const auto it = sound.music_channels.find(channel);
  if (it == sound.music_channels.end()) return sound_none();
  // A missing pan centres the channel, the same 0.5 that an argument of 64 gives.
  it->second.panning = pan ? sound_pan_factor(*pan) : 0.5;
  // The record keeps the value and the command carries it to the mixer; changing only one would
  // leave the two apart.
  sound.audio_commands.emplace_back(SetAudioPanning{it->second.panning, 0, channel});
  return sound_none();
}

// SoundA0_18 and 19: the fade level of a loaded music channel towards `target`.
NativeCallResult fade_bgm_arm(RuntimeState& runtime, vm::NativeCall& call, std::int32_t target) {
  const std::int32_t duration = pop_sound_int(call, 0);
  const std::int32_t channel = pop_sound_int(call, 0);
  SoundState& sound = runtime.sound;
  if (!music_channel_valid(channel) || !sound.music_channels.contains(channel)) return sound_none();
  const auto n = static_cast<std::size_t>(channel);
  // Fades move bank 3, while the channel's own volume sits in bank 2, so fading out and in again
  // brings back the volume that was set. Reaching 0 does not stop the channel or clear its playing
  // flag.
  start_transition(sound.music_fades[n], runtime.frame.sound_clock, sound.music_banks[3][n], target, duration);
  return sound_none();
}

// Serves four calls: 0x08 and 0x1C for music, 0x09 and 0x2C for effects. `primary` picks bank 0,
// otherwise bank 1 is written. The value takes effect at once, without a ramp.
NativeCallResult set_bank_arm(SoundState& sound, vm::NativeCall& call, bool music, bool primary) {
  const std::int32_t volume = pop_sound_int(call, kDefaultSoundVolume);
  const std::int32_t channel = pop_sound_int(call, 0);
  if (music)
    set_music_bank(sound, channel, volume, primary);
  else
    set_se_bank(sound, channel, volume, primary);
  return sound_none();
}

// SoundA0_20, 21, 23 and 27: a sound-effect load that the calling thread waits on.
struct SeLoadForm {
  bool extended = false;             // 21, 23, 27: a start parameter and a decode gain follow the file
  bool custom_rate = false;          // 27: a rate follows the gain
  double fixed_rate = 1.0;           // the rate of the others
  bool traced = false;               // 21 and 23 say what they loaded
};

NativeCallResult load_se_arm(RuntimeState& runtime, vm::NativeCall& call, const SeLoadForm& form) {
  // Each form must pop exactly the arguments it has. 0x27 carries channel, archive, file, start
  // parameter, gain, rate; 0x20 ends at the file, so popping a gain there would take the file name
  // instead.
  const double rate = form.custom_rate ? pop_sound_factor(call) : form.fixed_rate;
  const double gain = form.extended ? pop_sound_factor(call) : 1.0;
  const std::int32_t start_parameter = form.extended ? pop_sound_int(call, 0) : 0;  // accepted, no effect
  const std::string file = pop_sound_text(call);
  const std::string archive = pop_sound_text(call);
  const std::int32_t channel = pop_sound_int(call, 0);
  // The loads have no row in the channel table, so the check is made here. Both this and the
  // payload check come before the registration, so a refused call leaves the channel as it was.
  if (!se_channel_valid(runtime.sound, channel)) return sound_failure(se_channel_failure(channel));
  if (auto payload = check_se_payload(runtime, archive, file); !payload) return sound_failure(payload.error());
  const bool loaded = register_se_channel(runtime, channel, archive, file, gain, rate);
  // Reached only past the checks, so a refused call asks for no procedure. A registration that
  // returns false still asks for it, with status 1.
  request_sound_procedure(call, loaded, 0);
  if (form.traced)
    QM_LOG_FIELDS(Level::Info, kNativeSoundLog,
                  ({"channel", sound_field_text(channel)}, {"archive", archive}, {"file", file},
                   {"native_start_parameter", sound_field_text(start_parameter)}, {"decode_gain", sound_field_text(gain)},
                   {"loaded", sound_flag_text(loaded)}),
                  "SoundLoadSlotEx");
  return NativeCallResult::done(new_sound_load_handle(runtime, channel, loaded));
}

NativeCallResult release_se_arm(SoundState& sound, vm::NativeCall& call) {
  const std::int32_t channel = pop_sound_int(call, 0);
  // Queued whether or not the channel has a record; the erase below does nothing for a channel
  // without one.
  stop_se_channel(sound, channel);
  sound.se_channels.erase(channel);
  return sound_none();
}

// The work of a start: the mixer takes a new voice, and the frame's audio commands decode a short sound
// whole on the engine thread, so a loop of starts yields its pass by what they decode.
std::uint64_t sound_start_work(const SoundSource& source) {
  const audio::StartDecodeSize size = audio::start_decode_size(source.bytes);
  // Work per decoded frame, by the decoder the source needs. A streamed source is not decoded
  // whole at the start, so it adds nothing to the fixed start cost.
  const std::uint64_t rate = [&]() -> std::uint64_t {
    switch (size.decoding) {
      case audio::StartDecoding::Streamed: return 0;
      case audio::StartDecoding::Wave: return kSoundWaveFrameWorkBytes;
      case audio::StartDecoding::Legacy: return kSoundLegacyFrameWorkBytes;
      case audio::StartDecoding::Coded: return kSoundCodedFrameWorkBytes;
    }
    // Reached only if the value is none of the enumerators; it is then charged like a coded sound.
    return kSoundCodedFrameWorkBytes;
  }();
  return kSoundStartWorkBytes + size.frames * rate;  // frames at most kMaxInMemoryFrames: no overflow
}

NativeCallResult play_se_arm(RuntimeState& runtime, vm::NativeCall& call) {
  SoundState& sound = runtime.sound;
  // In call order the arguments are channel, volume, pan.
  const std::int32_t pan = pop_sound_int(call, kDefaultSoundPan);
  const std::int32_t volume = pop_sound_int(call, kDefaultSoundVolume);
  const std::int32_t channel = pop_sound_int(call, 0);
  const auto record = sound.se_channels.find(channel);
  // A valid channel with nothing loaded is no failure: the script gets a length of 0, and neither
  // work nor a command is noted.
  if (record == sound.se_channels.end()) return NativeCallResult::done(VmValue::Int(0));
  note_native_work(runtime, sound_start_work(record->second.source));
  // A sound with a separate loop part is charged for both parts, each with its own start cost.
  if (record->second.loop_source) note_native_work(runtime, sound_start_work(*record->second.loop_source));
  play_se_channel(sound, channel, volume, pan);
  // The script gets the channel's length in milliseconds, the same value 0x2F answers.
  return NativeCallResult::done(VmValue::Int(static_cast<std::int32_t>(se_channel_length_ms(sound, channel))));
}

NativeCallResult stop_se_arm(SoundState& sound, vm::NativeCall& call) {
  const std::int32_t channel = pop_sound_int(call, 0);
  // The record stays, so the sound can be played again without a new load; the release call is the
  // one that drops it.
  if (sound.se_channels.contains(channel)) stop_se_channel(sound, channel);
  return sound_none();
}

NativeCallResult fade_se_arm(RuntimeState& runtime, vm::NativeCall& call) {
  const std::int32_t duration = pop_sound_int(call, 0);
  const std::int32_t channel = pop_sound_int(call, 0);
  SoundState& sound = runtime.sound;
  if (!se_channel_valid(sound, channel) || !sound.se_channels.contains(channel)) return sound_none();
  const auto n = static_cast<std::size_t>(channel);
  // Effects fade only towards 0. A second call in mid-fade continues from the level bank 3 has
  // reached, with the new duration.
  start_transition(sound.se_fades[n], runtime.frame.sound_clock, sound.se_banks[3][n], 0, duration);
  return sound_none();
}

// The bytes themselves come from VM memory through the interpreter's own bridge; this arm only answers
// a call that reaches it and asks for the registration's procedure.
NativeCallResult register_se_memory_arm(SoundState& sound, vm::NativeCall& call) {
  // Rate and gain are popped to reach the arguments before them, and appear only in the log line.
  const double rate = pop_sound_factor(call);
  const double gain = pop_sound_factor(call);
  const std::int32_t descriptor = pop_sound_int(call, 0);
  // Only the presence of this argument counts, and its value is dropped. When it is missing the
  // call still succeeds, but the procedure request below carries status 1.
  const bool valid = pop_call_int_arg(call.args).has_value();
  const std::int32_t channel = pop_sound_int(call, 0);
  if (!se_channel_valid(sound, channel)) return sound_failure(se_channel_failure(channel));
  QM_LOG_FIELDS(Level::Debug, kNativeSoundLog,
                ({"channel", sound_field_text(channel)}, {"descriptor", sound_field_text(descriptor)},
                 {"decode_gain", sound_field_text(gain)}, {"playback_rate", sound_field_text(rate)}, {"valid", sound_flag_text(valid)}),
                "SoundRegisterDynamicBuffer");
  request_sound_procedure(call, valid, kRegisterSoundJobIndex);
  return sound_none();
}

NativeCallResult open_cd_arm(RuntimeState& runtime) {
  // The script gets no result whether the drive opened or not; 0x86 is the call that tells it.
  const bool opened = open_cd_audio(runtime);
  QM_LOG_FIELDS(Level::Info, kNativeSoundLog,
                ({"opened", sound_flag_text(opened)}, {"tracks", sound_field_text(runtime.sound.cd_audio.tracks.size())}),
                "SoundOpenCdAudio");
  return sound_none();
}

NativeCallResult play_cd_arm(SoundState& sound, vm::NativeCall& call) {
  (void)pop_call_int_arg(call.args);  // the option has no effect
  // The drive uses the low 8 bits, so 257 asks for track 1.
  const std::int32_t track = pop_sound_int(call, 0);
  return NativeCallResult::done(VmValue::Int(play_cd_track(sound, track) ? 1 : 0));
}

NativeCallResult query_cd_mode_arm(const SoundState& sound, vm::NativeCall& call) {
  (void)pop_call_int_arg(call.args);  // the out pointer is the interpreter's to write
  // Tells whether the drive is open, not whether a track is playing.
  return NativeCallResult::done(VmValue::Int(sound.cd_audio.open ? 1 : 0));
}

NativeCallResult play_wave_arm(RuntimeState& runtime, MissingResourceRing& missing, vm::NativeCall& call) {
  const std::string path = pop_sound_text(call);
  const bool played = play_wave_async(runtime, missing, path);
  // The call carries neither volume nor pan, so the sound starts at 128 and centred, and only when
  // play_wave_async reported success.
  if (played) play_se_channel(runtime.sound, kWaveSeChannel, kDefaultSoundVolume, kDefaultSoundPan);
  return NativeCallResult::done(VmValue::Int(played ? 1 : 0));
}

// The cases must match kSoundA0Numbers. A case whose number is not in that array is never reached,
// and a number without a case passes the table checks and then answers not handled.
NativeCallResult run_sound_arm(RuntimeState& runtime, MissingResourceRing& missing, vm::NativeCall& call) {
  SoundState& sound = runtime.sound;
  switch (call.number) {
    case 0x00: return NativeCallResult::done(VmValue::Int(20));
    case 0x08: return set_bank_arm(sound, call, true, true);
    case 0x09: return set_bank_arm(sound, call, false, true);
    case 0x10: return load_bgm_file_arm(runtime, call);
    case 0x11: return load_bgm_archive_arm(runtime, call);
    case 0x12: return load_bgm_pair_arm(runtime, call);
    case 0x14: return control_bgm_arm(sound, call);
    case 0x15: return query_bgm_state_arm(sound, call);
    case 0x16: return set_bgm_volume_arm(runtime, call);
    case 0x17: return set_bgm_pan_arm(sound, call);
    case 0x18: return fade_bgm_arm(runtime, call, kFullBankVolume);
    case 0x19: return fade_bgm_arm(runtime, call, 0);
    case 0x1C: return set_bank_arm(sound, call, true, false);
    // The empty form takes no gain or rate from the call: both are 1.0, and nothing is logged.
    case 0x20: return load_se_arm(runtime, call, {});
    case 0x21: return load_se_arm(runtime, call, {.extended = true, .traced = true});
    case 0x22: return release_se_arm(sound, call);
    // Differs from 0x21 only in the fixed rate, which is doubled.
    case 0x23: return load_se_arm(runtime, call, {.extended = true, .fixed_rate = 2.0, .traced = true});
    case 0x24: return play_se_arm(runtime, call);
    case 0x25: return stop_se_arm(sound, call);
    case 0x26: return fade_se_arm(runtime, call);
    case 0x27: return load_se_arm(runtime, call, {.extended = true, .custom_rate = true});
    case 0x28: return register_se_memory_arm(sound, call);
    case 0x2C: return set_bank_arm(sound, call, false, false);
    case 0x2F: {
      const std::int32_t channel = pop_sound_int(call, 0);
      return NativeCallResult::done(VmValue::Int(static_cast<std::int32_t>(se_channel_length_ms(sound, channel))));
    }
    case 0x80: return open_cd_arm(runtime);
    case 0x81: close_cd_audio(sound); return sound_none();
    case 0x84: return play_cd_arm(sound, call);
    case 0x85: stop_cd_audio(sound); return sound_none();
    case 0x86: return query_cd_mode_arm(sound, call);
    case 0xC0: return play_wave_arm(runtime, missing, call);
    default: return NativeCallResult::not_handled();
  }
}

}  // namespace

NativeCallResult dispatch_sound_a0(RuntimeState& runtime, MissingResourceRing& missing, vm::NativeCall& call) {
  if (call.group != 0xA0 ||
      std::find(kSoundA0Numbers.begin(), kSoundA0Numbers.end(), call.number) == kSoundA0Numbers.end())
    return NativeCallResult::not_handled();
  // Has to run before the arm, because the pops there would empty the list these checks read.
  if (std::optional<std::string> failure = table_check_failure(runtime.sound, call))
    return sound_failure(std::move(*failure));
  return run_sound_arm(runtime, missing, call);
}

}  // namespace quillmere::app
