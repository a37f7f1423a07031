#pragma once
// Starting one sound on a channel of the session's audio output: whole into memory, or streamed when it
// is long; the loop of a legacy BW file honoured; the decode gain applied; one sound per channel, the one
// it replaces faded out over 10 ms whichever of the output's two maps held it. Engine thread only.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/mixer/mixer.hpp"
#include "quillmere-audio/src/audio_output.hpp"

namespace quillmere::audio {

// NotPlayed: this sound is not played (bad bytes, or the mixer's command queue full because nobody pulls
// it); the session goes on. Fatal: the playback itself is broken (non-finite parameters).
enum class SoundStartErrorKind : std::uint8_t { NotPlayed, Fatal };
struct SoundStartError {
  SoundStartErrorKind kind = SoundStartErrorKind::NotPlayed;
  std::string text;
  friend bool operator==(const SoundStartError&, const SoundStartError&) = default;
};
// Success tells whether the sound started (false: the channel's sound still plays and no restart was
// asked, or the mixer has no free sound slot).
using SoundStartResult = std::expected<bool, SoundStartError>;

inline constexpr std::string_view kNonFiniteParameter = "non-finite audio playback parameter";
// Frames up to which a sound is decoded whole into memory (8 bytes a frame there); longer ones stream.
inline constexpr std::uint64_t kMaxInMemoryFrames = 1'048'576;
// The fade-out of a sound its channel's new sound replaces.
inline constexpr platform::mixer::Tween kReplacedSoundFade{0.010};

// What a start decodes on the engine thread before the mixer takes the sound: a sound of at most
// kMaxInMemoryFrames is decoded whole, by the decoder of its kind; a longer one streams, its frames decoded
// as the mixer plays them. A sound whose bytes state no length is decoded whole whatever it holds, so it
// counts as the longest in-memory sound.
enum class StartDecoding : std::uint8_t {
  Streamed,  // nothing decoded at the start
  Wave,      // RIFF/WAVE samples converted (plain or inside a BW header)
  Legacy,    // a BW file's legacy codec into a RIFF/WAVE image, then converted
  Coded,     // Ogg Vorbis and every other coded format
};
struct StartDecodeSize {
  StartDecoding decoding = StartDecoding::Streamed;
  std::uint64_t frames = 0;  // decoded at the start
  friend bool operator==(const StartDecodeSize&, const StartDecodeSize&) = default;
};
[[nodiscard]] StartDecodeSize start_decode_size(std::span<const std::uint8_t> bytes);

// Success when all four are finite; else Fatal kNonFiniteParameter.
[[nodiscard]] std::expected<void, SoundStartError> validate_playback_params(double volume, double decode_gain,
                                                                           double playback_rate, double panning);

// The settings of a new sound: volume clamped to 0..1, rate to 0.01..16, panning to 0..1, a linear
// fade-in of `fade_ms` milliseconds (none for 0), no loop (the caller sets it), from frame 0.
[[nodiscard]] platform::mixer::SoundSettings in_memory_sound_settings(std::uint64_t fade_ms, double volume,
                                                                      double playback_rate, double panning);
[[nodiscard]] platform::mixer::SoundSettings streamed_sound_settings(std::uint64_t fade_ms, double volume,
                                                                     double playback_rate, double panning);

// The whole sound decoded: a legacy BW file through its RIFF/WAVE image, a BW file over Ogg through its
// Ogg payload; cut to the length the bytes state when the decoders give more. NotPlayed
// "load audio bytes failed: {reason}" when the bytes cannot be read.
[[nodiscard]] std::expected<platform::mixer::SoundData, SoundStartError> load_in_memory_sound(
    std::span<const std::uint8_t> bytes);

// A decode gain as the samples take it: a 32-bit float, negative values and NaN taken as 0.
[[nodiscard]] float effective_decode_gain(double decode_gain);
// True when `gain` changes samples: it differs from 1 by more than the 32-bit float epsilon.
[[nodiscard]] bool gain_changes_samples(float gain);
// Every sample times `gain`, clamped to -1..1, in place.
void scale_samples(std::span<platform::mixer::StereoFrame> frames, float gain);

// Scales every sample by `decode_gain` (as a 32-bit float; negative and NaN taken as 0) and clamps it to
// -1..1, into a new frame vector. A gain within the 32-bit epsilon of 1 changes nothing.
void apply_decode_gain(platform::mixer::SoundData& data, double decode_gain);

struct SoundStartRequest {
  std::int32_t channel = 0;
  std::span<const std::uint8_t> bytes;
  bool looped = false;
  double volume = 1.0;
  double decode_gain = 1.0;
  double playback_rate = 1.0;
  double panning = 0.5;
  std::uint64_t fade_ms = 0;
  bool restart = true;  // false: a channel whose sound has not stopped keeps it
};

// Starts one sound without an intro part on `request.channel`.
[[nodiscard]] SoundStartResult start_sound_on_mixer(AudioOutput& output, const SoundStartRequest& request);

// Puts `handle` in the channel's place in the map of its kind; the channel's earlier sound, in either map,
// is told to stop with the 10 ms fade.
void place_channel_sound(AudioOutput& output, std::int32_t channel, platform::mixer::SoundHandle handle,
                         bool streamed);

}  // namespace quillmere::audio
