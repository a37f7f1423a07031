#pragma once
// The one place the runtime's audio commands reach the mixer: each command popped by the runtime tick is
// applied to the session's audio output (starting, pausing, stopping, fading and panning the sound of a
// channel). Plays go through the sound starts of quillmere-audio; the handle commands go straight to the
// sound's handle. Every outcome is logged with the caller's frontend label. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/sound_records.hpp"
#include "quillmere-audio/src/audio_output.hpp"

namespace quillmere::app {

inline constexpr std::string_view kAudioBackendUnavailable = "audio backend unavailable";

// NotPlayed: the sound could not be decoded, opened or queued; the tick goes on. Fatal: the tick fails.
enum class AudioCommandErrorKind : std::uint8_t { NotPlayed, Fatal };
struct AudioCommandError {
  AudioCommandErrorKind kind = AudioCommandErrorKind::NotPlayed;
  std::string text;
  friend bool operator==(const AudioCommandError&, const AudioCommandError&) = default;
};

// Applies `command` to `output` (none: Fatal "audio backend unavailable", the command dropped). Only a
// Play can fail; movie audio and the handle commands log their failures and succeed.
[[nodiscard]] std::expected<void, AudioCommandError> run_audio_command(audio::AudioOutput* output,
                                                                       AudioCommand command,
                                                                       std::string_view frontend);

}  // namespace quillmere::app
