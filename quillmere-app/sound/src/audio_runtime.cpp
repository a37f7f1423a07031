/*
 * Applies one queued audio command at a time to the session's mixer output. The command's type
 * picks a handler; play commands start a new sound on a channel, while pause, stop, volume and
 * panning look up the handle that the channel already holds and act on it. A script play passes
 * its failure back to the caller, whereas the other handlers end in a log line and report success.
 * Numbers taken from movie, volume and panning commands are forced into 0..1 before they reach the
 * mixer, and script play parameters are left to the sound start code to check.
 */
#include "quillmere-app/sound/src/audio_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/sound_start.hpp"
#include "quillmere-audio/src/streamed.hpp"

namespace quillmere::app {
namespace {

using audio::AudioOutput;
using audio::SoundStartErrorKind;
using audio::SoundStartResult;
using platform::log::Level;
using platform::mixer::PlayRefusal;
using platform::mixer::SoundHandle;
using platform::mixer::SoundPlaybackState;
using platform::mixer::Tween;

constexpr std::string_view kLogTarget = "quillmere_app::audio_runtime";

// Log fields take strings. An argument of a narrower integer type would be ambiguous between these
// three overloads, which is why callers widen explicitly, as in std::uint64_t{play.channel}.
std::string text_of(double value) { return fmt::format("{}", value); }
std::string text_of(std::uint64_t value) { return fmt::format("{}", value); }
std::string text_of(std::int64_t value) { return fmt::format("{}", value); }

// Commands carry fades in milliseconds and the tween takes seconds: 250 becomes 0.25, and 0 gives
// a tween of no length.
Tween fade_of(std::uint64_t fade_ms) { return Tween{static_cast<double>(fade_ms) / 1000.0}; }

// The sound a channel plays: the streamed one first, then the in-memory one.
std::optional<SoundHandle> channel_sound(const AudioOutput& output, std::int32_t channel) {
  if (const auto it = output.streamed_sounds.find(channel); it != output.streamed_sounds.end()) return it->second;
  if (const auto it = output.in_memory_sounds.find(channel); it != output.in_memory_sounds.end()) return it->second;
  return std::nullopt;
}

// 0..1; a value that is not a number takes `fallback` rather than reaching the mixer.
double unit_clamped(double value, double fallback) { return std::isnan(value) ? fallback : std::clamp(value, 0.0, 1.0); }

// Yields true when a sound was started, false when the channel was left as it was, or the start
// error. A play without a loop part is handed over whole to start_sound_on_mixer; one with a loop
// part is streamed, so the parameter check and the restart rule are applied here first.
SoundStartResult start_play(AudioOutput& output, const PlayAudio& play) {
  const auto channel = static_cast<std::int32_t>(play.channel);
  if (!play.loop) {
    return audio::start_sound_on_mixer(output, {.channel = channel,
                                                .bytes = play.source.bytes,
                                                .looped = play.looped != 0,
                                                .volume = play.volume,
                                                .decode_gain = play.decode_gain,
                                                .playback_rate = play.playback_rate,
                                                .panning = play.panning,
                                                .fade_ms = play.fade_ms,
                                                .restart = play.restart != 0});
  }
  // Checked before the channel is looked at, so bad parameters are an error even when the play
  // would have been skipped because the channel is busy.
  if (auto valid = audio::validate_playback_params(play.volume, play.decode_gain, play.playback_rate, play.panning);
      !valid)
    return std::unexpected(std::move(valid).error());
  // Without restart, a sound in any state other than Stopped keeps its channel, and the play
  // counts as a success that started nothing. With restart set, the lookup is skipped and the new
  // sound is started regardless.
  if (play.restart == 0) {
    const std::optional<SoundHandle> current = channel_sound(output, channel);
    if (current && output.playback_state(*current) != SoundPlaybackState::Stopped) return false;
  }
  const auto settings = audio::streamed_sound_settings(play.fade_ms, play.volume, play.playback_rate, play.panning);
  return audio::start_streamed_sound(output, channel, std::span<const std::uint8_t>(play.source.bytes),
                                     play.loop->bytes, play.decode_gain, play.looped != 0, 0, settings);
}

// Turns the start result into the caller's terms. A skipped play is not an error: it returns
// normally and shows up only as "started" false in the log.
std::expected<void, AudioCommandError> run_play(AudioOutput& output, const PlayAudio& play, std::string_view frontend) {
  const SoundStartResult started = start_play(output, play);
  if (!started) {
    // Only NotPlayed stays recoverable; every other kind of start error becomes Fatal, including
    // any kind added later.
    const auto kind = started.error().kind == SoundStartErrorKind::NotPlayed ? AudioCommandErrorKind::NotPlayed
                                                                             : AudioCommandErrorKind::Fatal;
    return std::unexpected(AudioCommandError{
        kind, fmt::format("audio playback failed on channel {} ({} : {}): {}", play.channel, play.source.archive,
                          play.source.file, started.error().text)});
  }
  QM_LOG_FIELDS(Level::Info, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::uint64_t{play.channel})},
                 {"looped", text_of(std::uint64_t{play.looped})}, {"volume", text_of(play.volume)},
                 {"decode_gain", text_of(play.decode_gain)}, {"playback_rate", text_of(play.playback_rate)},
                 {"panning", text_of(play.panning)}, {"fade_ms", text_of(play.fade_ms)},
                 {"started", *started ? "true" : "false"}, {"archive", play.source.archive},
                 {"file", play.source.file}, {"loop_archive", play.loop ? play.loop->archive : std::string()},
                 {"loop_file", play.loop ? play.loop->file : std::string()}),
                "script audio playback requested");
  return {};
}

// The frame `start_ms` milliseconds into a stream of `rate` Hz, saturating.
std::uint64_t start_frame_of(std::uint64_t start_ms, std::uint32_t rate) {
  // Whole seconds and the remaining milliseconds are converted separately, so start_ms is never
  // multiplied by the rate directly. For 1500 ms at 44100 Hz this gives 1 * 44100 + 500 * 44100 /
  // 1000 = 66150 frames.
  const std::uint64_t seconds = start_ms / 1000;
  const std::uint64_t rest = start_ms % 1000;
  // Dividing by rate + 1 rather than rate leaves room for the partial second added below, and also
  // avoids a division by zero when the rate is 0.
  if (seconds > std::numeric_limits<std::uint64_t>::max() / (std::uint64_t{rate} + 1))
    return std::numeric_limits<std::uint64_t>::max();
  return seconds * rate + rest * rate / 1000;
}

// Opens the decoder, starts it at the requested position and files the handle under the channel.
// Errors come back as text for run_movie_play to log.
std::expected<void, std::string> start_movie_audio(AudioOutput& output, const PlayMovieAudio& movie, bool& started) {
  if (!movie.bytes) return std::unexpected(std::string("load audio stream failed: no audio bytes"));
  auto decoder = audio::open_audio_stream(movie.bytes, movie.scan);
  if (!decoder) return std::unexpected("load audio stream failed: " + std::move(decoder).error());
  // A volume that is not a number becomes 0.0, so the movie is silent rather than loud. Rate 1.0
  // and panning 0.5, the middle of the range, are fixed because the command supplies neither here.
  platform::mixer::SoundSettings settings = audio::streamed_sound_settings(0, unit_clamped(movie.volume, 0.0), 1.0, 0.5);
  // The sample rate has to be read before the next statement, which moves the decoder away.
  settings.start_frame = start_frame_of(movie.start_ms, (*decoder)->sample_rate());
  auto handle = output.mixer().play_stream(std::move(*decoder), settings);
  if (!handle) {
    if (handle.error() == PlayRefusal::NoFreeSlot) return {};  // no room: the movie plays silent
    return std::unexpected("play audio stream failed: " + std::string(platform::mixer::play_refusal_text(handle.error())));
  }
  // The later handle commands reach a sound only through its channel, so a handle that is not
  // placed there could no longer be paused, faded or stopped by them.
  audio::place_channel_sound(output, static_cast<std::int32_t>(movie.channel), *handle, true);
  started = true;
  return {};
}

// Has no result to return: a movie whose audio fails goes on without it, and the failure is
// visible only as a warning.
void run_movie_play(AudioOutput& output, const PlayMovieAudio& movie, std::string_view frontend) {
  bool started = false;
  const auto done = start_movie_audio(output, movie, started);
  if (!done) {
    QM_LOG_FIELDS(Level::Warn, kLogTarget,
                  ({"frontend", std::string(frontend)}, {"channel", text_of(std::uint64_t{movie.channel})},
                   {"err", done.error()}),
                  "movie audio playback failed");
    return;
  }
  QM_LOG_FIELDS(Level::Info, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::uint64_t{movie.channel})},
                 {"volume", text_of(movie.volume)}, {"start_ms", text_of(movie.start_ms)},
                 {"bytes", text_of(std::uint64_t{movie.bytes ? movie.bytes->size() : 0})}),
                "movie audio playback requested");
}

// A channel without a sound is not a failure; the command then does nothing but write the debug
// line.
void run_pause(AudioOutput& output, const PauseAudio& pause, std::string_view frontend) {
  if (const auto sound = channel_sound(output, pause.channel)) {
    // Any nonzero paused value pauses and zero resumes, both over the same fade.
    auto sent = pause.paused != 0 ? output.mixer().pause(*sound, fade_of(pause.fade_ms))
                                  : output.mixer().resume(*sound, fade_of(pause.fade_ms));
    // Unlike stop, volume and panning, a refused pause or resume is reported, and the early return
    // keeps the "changed" line from being logged for it.
    if (!sent) {
      QM_LOG_FIELDS(Level::Warn, kLogTarget,
                    ({"frontend", std::string(frontend)}, {"channel", text_of(std::int64_t{pause.channel})},
                     {"paused", text_of(std::uint64_t{pause.paused})},
                     {"err", fmt::format("audio channel pause failed: {}", sent.error())}),
                    "script audio pause failed");
      return;
    }
  }
  QM_LOG_FIELDS(Level::Debug, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::int64_t{pause.channel})},
                 {"paused", text_of(std::uint64_t{pause.paused})}, {"fade_ms", text_of(pause.fade_ms)}),
                "script audio pause changed");
}

// A full queue of the sound drops these three: the next change of the channel supersedes them.
void run_stop(AudioOutput& output, const StopAudio& stop, std::string_view frontend) {
  // The line below is logged whether or not the channel held a sound to stop.
  if (const auto sound = channel_sound(output, stop.channel)) (void)output.mixer().stop(*sound, fade_of(stop.fade_ms));
  QM_LOG_FIELDS(Level::Debug, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::int64_t{stop.channel})},
                 {"fade_ms", text_of(stop.fade_ms)}),
                "script audio channel stopped");
}

void run_set_volume(AudioOutput& output, const SetAudioVolume& change, std::string_view frontend) {
  // A request of 1.7 becomes 1.0, -0.2 becomes 0.0 and a NaN becomes silence. The log shows this
  // clamped value, not the one requested.
  const double volume = unit_clamped(change.volume, 0.0);
  if (const auto sound = channel_sound(output, change.channel))
    (void)output.mixer().set_volume(*sound, volume, fade_of(change.fade_ms));
  QM_LOG_FIELDS(Level::Debug, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::int64_t{change.channel})},
                 {"volume", text_of(volume)}, {"fade_ms", text_of(change.fade_ms)}),
                "script audio volume changed");
}

void run_set_panning(AudioOutput& output, const SetAudioPanning& change, std::string_view frontend) {
  // A NaN falls back to the middle, 0.5, because 0.0 would push the sound fully to one side.
  const double panning = unit_clamped(change.panning, 0.5);
  if (const auto sound = channel_sound(output, change.channel))
    (void)output.mixer().set_panning(*sound, panning, fade_of(change.fade_ms));
  QM_LOG_FIELDS(Level::Debug, kLogTarget,
                ({"frontend", std::string(frontend)}, {"channel", text_of(std::int64_t{change.channel})},
                 {"panning", text_of(panning)}, {"fade_ms", text_of(change.fade_ms)}),
                "script audio panning changed");
}

}  // namespace

// The output is checked before the command is looked at, so even a command that otherwise cannot
// fail is Fatal without an output.
std::expected<void, AudioCommandError> run_audio_command(AudioOutput* output, AudioCommand command,
                                                         std::string_view frontend) {
  if (!output)
    return std::unexpected(AudioCommandError{AudioCommandErrorKind::Fatal, std::string(kAudioBackendUnavailable)});
  AudioOutput& out = *output;
  return std::visit(
      [&](const auto& c) -> std::expected<void, AudioCommandError> {
        using T = std::decay_t<decltype(c)>;
        // The branch is chosen at compile time for each alternative, and this is the only one
        // whose result reaches the caller.
        if constexpr (std::is_same_v<T, PlayAudio>) {
          return run_play(out, c, frontend);
        } else {
          // A command type added to the variant without a line here still compiles, and then
          // succeeds without doing anything.
          if constexpr (std::is_same_v<T, PlayMovieAudio>) run_movie_play(out, c, frontend);
          if constexpr (std::is_same_v<T, PauseAudio>) run_pause(out, c, frontend);
          if constexpr (std::is_same_v<T, StopAudio>) run_stop(out, c, frontend);
          if constexpr (std::is_same_v<T, SetAudioVolume>) run_set_volume(out, c, frontend);
          if constexpr (std::is_same_v<T, SetAudioPanning>) run_set_panning(out, c, frontend);
          return {};
        }
      },
      static_cast<const AudioCommand::variant&>(command));
}

}  // namespace quillmere::app
