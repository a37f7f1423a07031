#pragma once
// The channel model scripts see: sixteen music channels and the sound-effect channels, each with four
// volume banks (0 primary, 1 secondary, 2 channel volume, 3 fade level; 0..128, 128 full), timed bank
// transitions and the music playback clocks. The mixer knows nothing of it: every audible change leaves
// the model as an `AudioCommand` at the back of the runtime's queue, which the tick applies after the
// frame. Nothing here fails: channels out of range are ignored and play at gain 0. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/sound_records.hpp"

namespace quillmere::app {

// The mixer volume (0..1) of four bank values: the attenuations of the banks summed in steps of 1/128.
[[nodiscard]] double bank_gain(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3);
// 0.0 for a music channel above 15 (or negative).
[[nodiscard]] double music_channel_gain(const SoundState& sound, std::int32_t channel);
// 0.0 for a sound-effect channel that is negative or not below the count.
[[nodiscard]] double se_channel_gain(const SoundState& sound, std::int32_t channel);

// Queues SetVolume {music_channel_gain, fade 0} on the music channel.
void push_music_channel_volume(SoundState& sound, std::int32_t channel);
// Stores clamp(value, 0, 128) into bank 0 (primary) or 1 of the channel and, when the channel holds a
// record, queues its new volume. Channels out of range are ignored.
void set_music_bank(SoundState& sound, std::int32_t channel, std::int32_t value, bool primary);
void set_se_bank(SoundState& sound, std::int32_t channel, std::int32_t value, bool primary);
// Queues Stop {fade 0} on the sound-effect channel's mixer channel.
void stop_se_channel(SoundState& sound, std::int32_t channel);

// Starts `transition` at the sound clock (milliseconds); callers pass the bank's current value as `from`.
void start_transition(VolumeTransition& transition, std::uint32_t sound_clock_ms, std::int32_t from, std::int32_t to,
                      std::int32_t duration_ms);
// One step of an active transition into `bank` at the sound clock; a finished one writes its target and
// goes inactive.
void step_transition(VolumeTransition& transition, std::uint8_t& bank, std::uint32_t sound_clock_ms);

// The frame's fade step, on the sound clock the frame tick already advanced: the transitions of every
// music channel with a record, then the fades of every sound-effect channel with a record; each channel
// that had an active transition queues its new volume (fade 0), one command a frame.
void step_volume_fades(SoundState& sound, std::uint32_t sound_clock_ms);
// Every running music clock advances by its rate times `capped_ms` (the frame tick caps it at 500).
void advance_playback_clocks(SoundState& sound, std::uint64_t capped_ms);

// The music channel's mixer channel id for a channel 0..15, the sound-effect channel's for 0.. below the
// count (saturating for ids past the 32-bit range).
[[nodiscard]] std::int32_t se_mixer_channel(std::int32_t channel);

}  // namespace quillmere::app
