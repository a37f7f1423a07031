#pragma once
// The script-visible sound model's records and the commands it leaves for the mixer. The model itself
// (banks, transitions, clocks, loads) is the sound area's (quillmere-app/sound/); its records live here
// because the runtime's state holds them. Engine thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"

namespace quillmere::app {

inline constexpr std::size_t kVolumeBankCount = 4;
inline constexpr std::size_t kMusicChannelCount = 16;
inline constexpr std::uint8_t kFullBankVolume = 128;  // banks hold 0..128: 128 full, 0 silent
inline constexpr std::uint64_t kDefaultSeChannelCount = 64;

// Mixer channel ids: music channel n is n; sound-effect channel n is 256 + n; the emulated CD drive has
// its own; a movie's audio is kMovieAudioChannelBase plus the movie's key.
inline constexpr std::int32_t kSeChannelBase = 256;
inline constexpr std::int32_t kCdAudioChannel = 510;
inline constexpr std::int32_t kMovieAudioChannelBase = 0x40000000;

// A loaded sound: where it came from and the whole file (Ogg, RIFF/WAVE or BW; probed only when played).
struct SoundSource {
  std::string archive;  // the archive's file name; empty for a loose file
  std::string file;     // the entry or file name as the script gave it
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const SoundSource&, const SoundSource&) = default;
};

// The sound loaded into a music or sound-effect channel.
struct SoundChannelRecord {
  SoundSource source;                     // the sound, or the intro of a music pair
  std::optional<SoundSource> loop_source;  // the loop part of a music pair, played after the intro
  double decode_gain = 1.0;
  double playback_rate = 1.0;
  double panning = 0.5;  // 0 left, 0.5 centre, 1 right
  bool looped = false;
  bool start_pending = false;  // a music load not yet started
  friend bool operator==(const SoundChannelRecord&, const SoundChannelRecord&) = default;
};

// A timed change of one bank value, stepped every frame on the sound clock.
struct VolumeTransition {
  std::uint32_t active = 0;
  std::uint32_t start_ms = 0;  // the sound clock when it began
  std::int32_t duration_ms = 0;
  std::int32_t from = 0;
  std::int32_t to = 0;
  friend bool operator==(const VolumeTransition&, const VolumeTransition&) = default;
};

// The playback position of a music channel.
struct PlaybackClock {
  double position_ms = 0;
  double rate = 1.0;
  bool running = false;
  friend bool operator==(const PlaybackClock&, const PlaybackClock&) = default;
};

// --- Commands for the mixer, applied by the runtime tick after the frame ---
// Starts a sound on a channel; with a loop part the source is an intro played once before it.
struct PlayAudio {
  SoundSource source;
  std::optional<SoundSource> loop;
  double volume = 1.0;  // amplitude 0..1
  double decode_gain = 1.0;
  double playback_rate = 1.0;
  double panning = 0.5;
  std::uint64_t fade_ms = 0;  // fade-in, 0 none
  std::uint32_t channel = 0;
  std::uint8_t looped = 0;
  std::uint8_t restart = 1;  // 0: a sound still playing on the channel is left alone
};
// Streams a movie's audio file from a position; the bytes are shared with the movie, never copied.
struct PlayMovieAudio {
  audio::AudioBytes bytes;
  double volume = 1.0;
  std::uint64_t start_ms = 0;
  std::uint32_t channel = 0;
  audio::SharedStreamScan scan;  // the movie record's: its sound is scanned once, not at every start
};
struct PauseAudio {
  std::uint64_t fade_ms = 0;
  std::int32_t channel = 0;
  std::uint8_t paused = 1;  // 1 pause, 0 resume
};
struct StopAudio {
  std::uint64_t fade_ms = 0;  // fade-out, 0 at once
  std::int32_t channel = 0;
};
struct SetAudioVolume {
  double volume = 1.0;
  std::uint64_t fade_ms = 0;
  std::int32_t channel = 0;
};
struct SetAudioPanning {
  double panning = 0.5;
  std::uint64_t fade_ms = 0;
  std::int32_t channel = 0;
};
struct AudioCommand : std::variant<PlayAudio, PlayMovieAudio, PauseAudio, StopAudio, SetAudioVolume, SetAudioPanning> {
  using variant::variant;
};

using MusicBanks = std::array<std::array<std::uint8_t, kMusicChannelCount>, kVolumeBankCount>;
constexpr MusicBanks full_music_banks() {
  MusicBanks banks{};
  for (auto& bank : banks) bank.fill(kFullBankVolume);
  return banks;
}

// --- Movies ---
// One movie's decoding state (packet index, MPEG-2 decoder, pictures, timing); the effects area defines it.
struct EffectMovieDecoder;
// An open movie under its key: a bitmap number, or the object handle of the global movie. An entry
// without a decoder is a closed movie.
struct BitmapMovieRecord {
  std::shared_ptr<EffectMovieDecoder> decoder;
  std::uint8_t playing = 0;
  std::uint8_t paused = 0;
  std::uint8_t looping = 0;         // restart at the end instead of stopping
  std::uint64_t loops = 0;          // restarts at the end so far
  std::int32_t position_ms = 0;     // 0..duration
  std::int32_t duration_ms = 0;     // the estimate made when it was opened
  std::int32_t last_frame = -1;     // the end marker: -1 after an open, start or loop; 0 once stopped or run out
  std::uint64_t start_counter = 0;  // the generation: raised by every start, seek and loop restart
  std::int32_t volume = 128;        // 0..128
  std::string archive, resource;    // where the movie was opened from (diagnostics)
  std::uint64_t opening = 0;        // which load made the record: a record loaded anew is a new sound
  audio::SharedStreamScan audio_scan;  // what the first open of its sound learned, for the later ones
};
using MovieTable = std::map<std::int32_t, BitmapMovieRecord>;  // by key
// What the movie audio last asked of the mixer for one key; a new generation or a new record restarts it.
// The anchor is where the sound was last started or resumed: the movie position then and the sound clock
// then, so the position the mixer plays at now is known without asking it.
struct MovieAudioState {
  std::uint64_t generation = 0;
  std::int32_t volume = 128;
  std::uint8_t paused = 0;
  std::uint64_t opening = 0;               // the record's opening
  std::int32_t anchor_position_ms = 0;     // the movie's position when the sound started or resumed
  std::uint32_t anchor_sound_clock = 0;    // the frame loop's sound clock then, milliseconds (wraps)
  friend bool operator==(const MovieAudioState&, const MovieAudioState&) = default;
};
// The runtime's one global (full-screen) movie, played under a generic object handle.
struct GlobalMovieState {
  std::optional<std::int32_t> current;  // its object handle; none: no global movie
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t volume = 128;  // 0..128; each new global movie starts at it
};

// The emulated CD drive: tracks are sound files collected when it opens, keyed by track number 1..255.
inline constexpr std::int32_t kCdModeClosed = 0;
inline constexpr std::int32_t kCdModePlaying = 2;
inline constexpr std::int32_t kCdModeStopped = 3;  // open, nothing playing
struct CdAudioState {
  std::int32_t mode = kCdModeClosed;  // the interpreter writes it through SoundA0_86's out pointer
  bool open = false;
  std::map<std::uint8_t, SoundSource> tracks;
  friend bool operator==(const CdAudioState&, const CdAudioState&) = default;
};

// The sound-effect bank arrays and fades hold one entry per channel; `se_channel_count` is their length.
struct SoundState {
  MusicBanks music_banks = full_music_banks();
  std::array<VolumeTransition, kMusicChannelCount> music_ramps{};  // bank 2 (channel volume)
  std::array<VolumeTransition, kMusicChannelCount> music_fades{};  // bank 3 (fade level)
  std::array<std::uint8_t, kMusicChannelCount> music_playing{};
  std::array<PlaybackClock, kMusicChannelCount> music_clocks{};
  std::map<std::int32_t, SoundChannelRecord> music_channels;  // keys 0..15

  std::uint64_t se_channel_count = 0;
  std::array<std::vector<std::uint8_t>, kVolumeBankCount> se_banks;
  std::vector<VolumeTransition> se_fades;  // bank 3
  std::map<std::int32_t, SoundChannelRecord> se_channels;

  CdAudioState cd_audio;

  std::deque<AudioCommand> audio_commands;  // filled at the back, drained from the front by the tick
  MovieTable movie_table;
  std::set<std::int32_t> movie_bitmaps;  // the keys that have a movie bound
  std::map<std::int32_t, MovieAudioState> movie_audio;  // by key
  std::uint64_t movie_openings = 0;  // movie records loaded so far; each record's `opening` is its number
  GlobalMovieState global_movie;
};

}  // namespace quillmere::app
