#include "quillmere-audio/src/sound_start.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-audio/src/decoders/wave.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/streamed.hpp"

namespace quillmere::audio {
namespace {

using platform::mixer::PlayRefusal;
using platform::mixer::SoundData;
using platform::mixer::SoundHandle;
using platform::mixer::SoundSettings;

constexpr std::string_view kTarget = "quillmere_audio::sound_start";

SoundSettings sound_settings(std::uint64_t fade_ms, double volume, double playback_rate, double panning) {
  SoundSettings settings;
  settings.volume = std::clamp(volume, 0.0, 1.0);
  settings.playback_rate = std::clamp(playback_rate, 0.01, 16.0);
  settings.panning = std::clamp(panning, 0.0, 1.0);
  if (fade_ms > 0) settings.fade_in = platform::mixer::Tween{static_cast<double>(fade_ms) / 1000.0};
  return settings;
}

// The length the start decides by: what the bytes state, or for a RIFF/WAVE file (plain or inside a BW
// header) the frames its data chunk holds, which is exact too. Without it a 30-minute RIFF/WAVE file would
// be decoded whole on the engine thread into 600 MB of frames.
std::optional<std::uint64_t> playback_length(std::span<const std::uint8_t> bytes) {
  if (auto frames = sound_frame_count(bytes)) return frames;
  const SoundPayloadProbe probe = probe_sound_payload(bytes);
  if (probe.inner_format != kInnerRiff || !probe.payload_offset) return std::nullopt;
  const auto layout = read_wave_layout(bytes.subspan(static_cast<std::size_t>(*probe.payload_offset)));
  if (!layout) return std::nullopt;
  return layout->frames;
}

void stop_replaced(AudioOutput& output, SoundHandle handle) {
  if (auto stopped = output.mixer().stop(handle, kReplacedSoundFade); !stopped)
    QM_WARN(kTarget, "the replaced sound was not told to stop: {}", stopped.error());
}

// A channel whose sound has not stopped keeps it: the streamed map is asked first, and the first map that
// holds the channel decides.
bool channel_still_plays(const AudioOutput& output, std::int32_t channel) {
  for (const auto* sounds : {&output.streamed_sounds, &output.in_memory_sounds}) {
    if (const auto it = sounds->find(channel); it != sounds->end())
      return output.playback_state(it->second) != SoundPlaybackState::Stopped;
  }
  return false;
}

}  // namespace

StartDecodeSize start_decode_size(std::span<const std::uint8_t> bytes) {
  const std::optional<std::uint64_t> length = playback_length(bytes);
  if (length && *length > kMaxInMemoryFrames) return {};
  const SoundPayloadProbe probe = probe_sound_payload(bytes);
  const StartDecoding decoding = probe.kind == SoundPayloadKind::BwLegacy ? StartDecoding::Legacy
                                 : probe.inner_format == kInnerRiff       ? StartDecoding::Wave
                                                                          : StartDecoding::Coded;
  return {decoding, length.value_or(kMaxInMemoryFrames)};
}

std::expected<void, SoundStartError> validate_playback_params(double volume, double decode_gain, double playback_rate,
                                                              double panning) {
  for (double value : {volume, decode_gain, playback_rate, panning}) {
    if (!std::isfinite(value))
      return std::unexpected(SoundStartError{SoundStartErrorKind::Fatal, std::string(kNonFiniteParameter)});
  }
  return {};
}

SoundSettings in_memory_sound_settings(std::uint64_t fade_ms, double volume, double playback_rate, double panning) {
  return sound_settings(fade_ms, volume, playback_rate, panning);
}

SoundSettings streamed_sound_settings(std::uint64_t fade_ms, double volume, double playback_rate, double panning) {
  return sound_settings(fade_ms, volume, playback_rate, panning);
}

std::expected<SoundData, SoundStartError> load_in_memory_sound(std::span<const std::uint8_t> bytes) {
  auto source = decode_bw_for_stream(bytes);
  if (!source) return std::unexpected(SoundStartError{SoundStartErrorKind::NotPlayed, std::move(source).error()});
  // The decoders may have more than the file states (a BW header's sample count below its Ogg's length):
  // the stated length is kept, and what lies beyond it is never decoded.
  DecodeLimits limits;
  if (source->frame_count) limits.keep_frames = *source->frame_count;
  auto sound = decode_audio(source->bytes, limits);
  if (!sound)
    return std::unexpected(
        SoundStartError{SoundStartErrorKind::NotPlayed, "load audio bytes failed: " + std::move(sound).error()});
  return SoundData{sound->sample_rate, std::move(sound->frames)};
}

float effective_decode_gain(double decode_gain) {
  const auto gain = static_cast<float>(decode_gain);
  return std::isnan(gain) || gain < 0 ? 0.0f : gain;
}

bool gain_changes_samples(float gain) {
  return std::abs(gain - 1.0f) > std::numeric_limits<float>::epsilon();
}

void scale_samples(std::span<platform::mixer::StereoFrame> frames, float gain) {
  for (platform::mixer::StereoFrame& frame : frames) {
    frame.left = std::clamp(frame.left * gain, -1.0f, 1.0f);
    frame.right = std::clamp(frame.right * gain, -1.0f, 1.0f);
  }
}

void apply_decode_gain(SoundData& data, double decode_gain) {
  const float gain = effective_decode_gain(decode_gain);
  if (!gain_changes_samples(gain) || !data.frames) return;
  auto scaled = std::make_shared<std::vector<platform::mixer::StereoFrame>>(*data.frames);
  scale_samples(*scaled, gain);
  data.frames = std::move(scaled);
}

void place_channel_sound(AudioOutput& output, std::int32_t channel, SoundHandle handle, bool streamed) {
  auto& own = streamed ? output.streamed_sounds : output.in_memory_sounds;
  auto& other = streamed ? output.in_memory_sounds : output.streamed_sounds;
  if (const auto it = other.find(channel); it != other.end()) {
    stop_replaced(output, it->second);
    other.erase(it);
  }
  if (const auto it = own.find(channel); it != own.end()) {
    stop_replaced(output, std::exchange(it->second, handle));
    return;
  }
  own.emplace(channel, handle);
}

SoundStartResult start_sound_on_mixer(AudioOutput& output, const SoundStartRequest& request) {
  if (auto valid = validate_playback_params(request.volume, request.decode_gain, request.playback_rate, request.panning);
      !valid)
    return std::unexpected(std::move(valid).error());
  if (!request.restart && channel_still_plays(output, request.channel)) return false;

  const std::uint32_t loop_start = bw_loop_start(request.bytes);
  // A legacy BW file's own loop flag decides whether it loops, whatever the command said.
  const bool looped = probe_sound_payload(request.bytes).kind == SoundPayloadKind::BwLegacy
                          ? bw_loop_point(request.bytes).has_value()
                          : request.looped;
  if (const auto length = playback_length(request.bytes); length && *length > kMaxInMemoryFrames) {
    return start_streamed_sound(output, request.channel, std::nullopt, request.bytes, request.decode_gain, looped,
                                loop_start,
                                streamed_sound_settings(request.fade_ms, request.volume, request.playback_rate,
                                                        request.panning));
  }

  SoundSettings settings =
      in_memory_sound_settings(request.fade_ms, request.volume, request.playback_rate, request.panning);
  if (looped) settings.loop_start = loop_start;
  auto data = load_in_memory_sound(request.bytes);
  if (!data) return std::unexpected(std::move(data).error());
  apply_decode_gain(*data, request.decode_gain);

  // Every in-memory start sweeps out the sounds that ended, so the map does not grow with every channel
  // ever used.
  std::erase_if(output.in_memory_sounds,
                [&](const auto& entry) { return output.playback_state(entry.second) == SoundPlaybackState::Stopped; });
  auto handle = output.mixer().play(std::move(*data), settings);
  if (!handle) {
    if (handle.error() == PlayRefusal::NoFreeSlot) return false;
    // A full command queue means nobody pulls the mixer now; this sound is lost, the session is not.
    return std::unexpected(SoundStartError{SoundStartErrorKind::NotPlayed,
                                           "play audio bytes failed: " + std::string(play_refusal_text(handle.error()))});
  }
  place_channel_sound(output, request.channel, *handle, false);
  return true;
}

}  // namespace quillmere::audio
