/*
 * Turns the volume settings of music and effect channels into gains and tells the mixer about
 * them. Four byte-sized banks per channel multiply their effect by adding attenuations: the
 * setters write banks 0 and 1, music ramps move bank 2 and fades move bank 3. When the channel has
 * a record, a changed bank is followed by a volume command computed from all four. Transitions are
 * started with the sound clock's time and progress only when step_volume_fades is called again
 * with a later one.
 */
#include "quillmere-app/sound/src/sound_channels.hpp"

#include <algorithm>
#include <array>

#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {
namespace {

// The games' own divisor (not 8/3): it decides which sums land on which step.
constexpr double kAttenuationDivisor = 2.66666666;
constexpr double kSilentAttenuation = 48.0;
constexpr double kGainStep = 0.0078125;  // 1/128

bool music_channel_in_range(std::int32_t channel) {
  return channel >= 0 && static_cast<std::size_t>(channel) < kMusicChannelCount;
}

bool se_channel_in_range(const SoundState& sound, std::int32_t channel) {
  return channel >= 0 && static_cast<std::uint64_t>(channel) < sound.se_channel_count;
}

// Clamping comes before the narrowing, or 256 would wrap to 0.
std::uint8_t clamp_bank(std::int32_t value) { return static_cast<std::uint8_t>(std::clamp(value, 0, 128)); }

void queue_se_volume(SoundState& sound, std::int32_t channel) {
  sound.audio_commands.emplace_back(
      SetAudioVolume{se_channel_gain(sound, channel), 0, se_mixer_channel(channel)});
}

}  // namespace

double bank_gain(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3) {
  const std::array<std::uint8_t, kVolumeBankCount> banks{b0, b1, b2, b3};
  std::int32_t sum = 0;
  for (const std::uint8_t value : banks) {
    // A bank above the full level counts as full, so no bank can amplify.
    const std::int32_t attenuation = value > kFullBankVolume ? 0 : kFullBankVolume - value;
    // One silent bank silences the channel, whatever the others hold. An attenuation of 128 gives
    // 48.0000001 and reaches the limit; 127 gives about 47.6 and does not.
    if (attenuation / kAttenuationDivisor >= kSilentAttenuation) return 0.0;
    sum += attenuation;
  }
  // An attenuation sum of 64 gives 24 steps, so the gain is (128 - 24) / 128 = 0.8125.
  const std::int32_t steps = std::max(0, saturating_i32(sum / kAttenuationDivisor));
  // Several quiet banks can add up to more than 128 steps: a sum of 400 gives 150, which is
  // silence and not a negative gain.
  return steps <= 128 ? (128 - steps) * kGainStep : 0.0;
}

double music_channel_gain(const SoundState& sound, std::int32_t channel) {
  if (!music_channel_in_range(channel)) return 0.0;
  const auto n = static_cast<std::size_t>(channel);
  const MusicBanks& b = sound.music_banks;
  return bank_gain(b[0][n], b[1][n], b[2][n], b[3][n]);
}

double se_channel_gain(const SoundState& sound, std::int32_t channel) {
  if (!se_channel_in_range(sound, channel)) return 0.0;
  const auto n = static_cast<std::size_t>(channel);
  const auto& b = sound.se_banks;
  return bank_gain(b[0][n], b[1][n], b[2][n], b[3][n]);
}

std::int32_t se_mixer_channel(std::int32_t channel) {
  // Added as doubles, so a channel number near the 32-bit limit saturates instead of overflowing.
  return saturating_i32(static_cast<double>(kSeChannelBase) + channel);
}

// Does not look for a record itself; the callers here do so first.
void push_music_channel_volume(SoundState& sound, std::int32_t channel) {
  sound.audio_commands.emplace_back(SetAudioVolume{music_channel_gain(sound, channel), 0, channel});
}

void set_music_bank(SoundState& sound, std::int32_t channel, std::int32_t value, bool primary) {
  if (!music_channel_in_range(channel)) return;
  sound.music_banks[primary ? 0 : 1][static_cast<std::size_t>(channel)] = clamp_bank(value);
  // The bank is kept even without a record; only the command is left out, as there is nothing to
  // adjust.
  if (sound.music_channels.contains(channel)) push_music_channel_volume(sound, channel);
}

void set_se_bank(SoundState& sound, std::int32_t channel, std::int32_t value, bool primary) {
  if (!se_channel_in_range(sound, channel)) return;
  sound.se_banks[primary ? 0 : 1][static_cast<std::size_t>(channel)] = clamp_bank(value);
  if (sound.se_channels.contains(channel)) queue_se_volume(sound, channel);
}

void stop_se_channel(SoundState& sound, std::int32_t channel) {
  sound.audio_commands.emplace_back(StopAudio{0, se_mixer_channel(channel)});
}

void start_transition(VolumeTransition& transition, std::uint32_t sound_clock_ms, std::int32_t from, std::int32_t to,
                      std::int32_t duration_ms) {
  // Replaces a running transition as a whole. The bank itself does not move until the next step.
  transition = VolumeTransition{1, sound_clock_ms, duration_ms, from, to};
}

void step_transition(VolumeTransition& transition, std::uint8_t& bank, std::uint32_t sound_clock_ms) {
  if (transition.duration_ms > 0) {
    // The clock wraps; the time since the start is the signed difference.
    const auto since = static_cast<std::int32_t>(sound_clock_ms - transition.start_ms);
    const double x = static_cast<double>(since) / transition.duration_ms;
    if (x < 1.0) {
      // From 100 to 0 over 500 ms, a step 250 ms in has x = 0.5 and sets the bank to 50.
      const double value = transition.from + x * (static_cast<double>(transition.to) - transition.from);
      bank = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
      return;
    }
  }
  // A target outside 0..255 keeps its low byte, as the bank is a byte.
  bank = static_cast<std::uint8_t>(transition.to);
  // Cleared only in the step that writes the target, so that step still counts and its final
  // volume is queued.
  transition.active = 0;
}

void step_volume_fades(SoundState& sound, std::uint32_t sound_clock_ms) {
  if (!sound.music_channels.empty()) {
    for (std::size_t n = 0; n < kMusicChannelCount; ++n) {
      const auto channel = static_cast<std::int32_t>(n);
      if (!sound.music_channels.contains(channel)) continue;
      // A ramp and a fade may run together; both banks move first, and one command then carries
      // the combined gain.
      bool stepped = false;
      if (sound.music_ramps[n].active != 0) {
        step_transition(sound.music_ramps[n], sound.music_banks[2][n], sound_clock_ms);
        stepped = true;
      }
      if (sound.music_fades[n].active != 0) {
        step_transition(sound.music_fades[n], sound.music_banks[3][n], sound_clock_ms);
        stepped = true;
      }
      if (stepped) push_music_channel_volume(sound, channel);
    }
  }
  if (sound.se_channel_count == 0 || sound.se_channels.empty()) return;
  // Only channels with a record can have anything to step: walk the records, in ascending order.
  for (const auto& [channel, record] : sound.se_channels) {
    // Keeps a record whose number is past the channel count from indexing the fades and banks.
    if (!se_channel_in_range(sound, channel)) continue;
    const auto n = static_cast<std::size_t>(channel);
    if (sound.se_fades[n].active == 0) continue;
    step_transition(sound.se_fades[n], sound.se_banks[3][n], sound_clock_ms);
    queue_se_volume(sound, channel);
  }
}

void advance_playback_clocks(SoundState& sound, std::uint64_t capped_ms) {
  const auto dt = static_cast<double>(capped_ms);
  // Paused clocks keep their position. At rate 1.0 a step of 16 ms adds 16, and nothing here wraps
  // the position at a sound's end.
  for (PlaybackClock& clock : sound.music_clocks)
    if (clock.running) clock.position_ms += clock.rate * dt;
}

}  // namespace quillmere::app
