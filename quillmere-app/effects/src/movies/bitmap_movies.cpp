#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"

namespace quillmere::app {

namespace {

constexpr std::int32_t kMaxMovieVolume = 128;
constexpr std::int64_t kMaxI32 = std::numeric_limits<std::int32_t>::max();

BitmapMovieRecord* find_record(SoundState& sound, std::int32_t key) {
  const auto it = sound.movie_table.find(key);
  return it == sound.movie_table.end() ? nullptr : &it->second;
}

// A record counts as open while a decoder plays it.
BitmapMovieRecord* find_open(SoundState& sound, std::int32_t key) {
  BitmapMovieRecord* record = find_record(sound, key);
  return record != nullptr && record->decoder ? record : nullptr;
}

// The work a frame's indexing may add to what its playback did: a pass's worth, a byte a byte read, so
// a frame holds a host step no longer than a pass of the VM does.
constexpr std::uint64_t kFrameWorkBytes = vm::kPassStepCap * vm::kWorkBytesPerStep;

// The decoding and conversion a movie did since last asked, charged to the pass like a picture decode,
// and the file its index walked, a byte a byte read.
void charge_movie_work(RuntimeState& runtime, EffectMovieDecoder& movie) {
  const std::uint64_t bytes = take_effect_movie_work(movie);
  note_native_work(runtime, bytes > UINT64_MAX / kDecodeWorkPerByte ? UINT64_MAX : bytes * kDecodeWorkPerByte);
  note_native_work(runtime, take_effect_movie_index_work(movie));
}

// What a whole index brings the record once it has it: the exact length, and the sound, which starts
// from then on at the movie's position.
void settle_movie_index(BitmapMovieRecord& record) {
  if (!record.decoder) return;
  if (const auto duration = std::exchange(record.decoder->indexed_duration_ms, std::nullopt)) {
    record.duration_ms = *duration;
    record.position_ms = std::min(record.position_ms, std::max(record.duration_ms, 0));
  }
  if (record.decoder->audio && !record.audio_scan) record.audio_scan = std::make_shared<audio::StreamScan>();
}

std::int32_t movie_audio_channel(std::int32_t key) {
  return static_cast<std::int32_t>(std::min<std::int64_t>(std::int64_t{kMovieAudioChannelBase} + std::max(key, 0), kMaxI32));
}

double movie_gain(std::int32_t volume) {
  return static_cast<double>(std::clamp(volume, 0, kMaxMovieVolume)) / kMaxMovieVolume;
}

bool has_sound(const BitmapMovieRecord& record) { return record.decoder && record.decoder->audio; }

// The mixer's state for the key still is this record's sound at this generation: nothing restarted it.
bool same_sound(const MovieAudioState& known, const BitmapMovieRecord& record) {
  return known.generation == record.start_counter && known.opening == record.opening;
}

// Starts, pauses, re-levels or stops each movie's sound as its record asks; a new generation (a start,
// seek or loop) or a record loaded anew on the key starts it again at the movie's position. A start or a
// resume anchors the sound at the movie's position and the present sound clock.
void sync_movie_sounds(SoundState& sound, std::uint32_t sound_clock) {
  for (const auto& [key, record] : sound.movie_table) {
    if (!has_sound(record)) continue;
    const std::int32_t channel = movie_audio_channel(key);
    const auto known = sound.movie_audio.find(key);
    if (record.playing == 0) {
      if (known != sound.movie_audio.end()) {
        sound.movie_audio.erase(known);
        sound.audio_commands.push_back(StopAudio{.fade_ms = 0, .channel = channel});
      }
      continue;
    }
    MovieAudioState next{.generation = record.start_counter,
                         .volume = record.volume,
                         .paused = record.paused,
                         .opening = record.opening,
                         .anchor_position_ms = record.position_ms,
                         .anchor_sound_clock = sound_clock};
    if (known != sound.movie_audio.end() && same_sound(known->second, record)) {
      if (known->second.paused != record.paused) {
        sound.audio_commands.push_back(PauseAudio{.fade_ms = 0, .channel = channel, .paused = record.paused});
      } else {
        next.anchor_position_ms = known->second.anchor_position_ms;
        next.anchor_sound_clock = known->second.anchor_sound_clock;
      }
      if (known->second.volume != record.volume)
        sound.audio_commands.push_back(
            SetAudioVolume{.volume = movie_gain(record.volume), .fade_ms = 0, .channel = channel});
    } else {
      sound.audio_commands.push_back(PlayMovieAudio{.bytes = record.decoder->audio,
                                                    .volume = movie_gain(record.volume),
                                                    .start_ms = static_cast<std::uint64_t>(std::max(record.position_ms, 0)),
                                                    .channel = static_cast<std::uint32_t>(channel),
                                                    .scan = record.audio_scan});
      if (record.paused != 0)
        sound.audio_commands.push_back(PauseAudio{.fade_ms = 0, .channel = channel, .paused = 1});
    }
    sound.movie_audio.insert_or_assign(key, next);
  }
  // Released movies, and movies that lost their sound, fall silent.
  for (auto it = sound.movie_audio.begin(); it != sound.movie_audio.end();) {
    const auto movie = sound.movie_table.find(it->first);
    if (movie != sound.movie_table.end() && has_sound(movie->second)) {
      ++it;
      continue;
    }
    sound.audio_commands.push_back(StopAudio{.fade_ms = 0, .channel = movie_audio_channel(it->first)});
    it = sound.movie_audio.erase(it);
  }
}

// Where the movie's sound plays now, when it plays unpaused since its anchor: the mixer plays on in real
// time through frames that admit no time (a step past the clock-jump threshold, a blocking message box).
std::optional<std::int64_t> heard_position(const SoundState& sound, std::int32_t key, const BitmapMovieRecord& record,
                                           std::uint32_t sound_clock) {
  if (!has_sound(record)) return std::nullopt;
  const auto known = sound.movie_audio.find(key);
  if (known == sound.movie_audio.end() || !same_sound(known->second, record) || known->second.paused != 0)
    return std::nullopt;
  return std::int64_t{known->second.anchor_position_ms} +
         static_cast<std::uint32_t>(sound_clock - known->second.anchor_sound_clock);
}

// Indexes the unfinished films on in key order, slice after slice, while the frame's work (`spent` so
// far, playback's included) leaves room, so a long film is whole within a few frames of its open and no
// frame walks more than a pass's worth. A record whose index comes out whole takes its length and sound.
void index_movies_within_frame(RuntimeState& runtime, std::uint64_t spent) {
  for (auto& [key, record] : runtime.sound.movie_table) {
    if (!record.decoder || !record.decoder->indexer) continue;
    spent += index_effect_movie_within(*record.decoder, kFrameWorkBytes - std::min(spent, kFrameWorkBytes));
    note_native_work(runtime, take_effect_movie_index_work(*record.decoder));
    settle_movie_index(record);
  }
}

// The movie's new picture for its key: written over the picture it replaces when that has its size, so
// a playing movie converts frame after frame into the same pixels (nothing allocated or cleared first);
// into a new picture otherwise (the first frame, a new size, a bitmap that changed its key).
void show_movie_picture(GraphState& graph, EffectMovieDecoder& movie, std::int32_t key, MoviePictureSize size) {
  if (const std::span<std::uint8_t> pixels = rewrite_bitmap_image(graph, key, BitmapSize{size.width, size.height});
      !pixels.empty()) {
    (void)write_effect_movie_picture(movie, pixels);
    return;
  }
  register_bitmap_image(graph, effect_movie_picture(movie, size), key);
}

}  // namespace

std::expected<void, MovieLoadRefusal> load_movie_record(SoundState& sound, std::int32_t key, std::string_view archive,
                                                        std::string_view resource, MovieBytes bytes,
                                                        bool policy_in_force, const image::ImageBudget* budget,
                                                        std::uint64_t slice_bytes) {
  const BitmapMovieRecord* replaced = find_record(sound, key);
  const std::uint64_t released = replaced != nullptr && replaced->decoder ? replaced->decoder->charge.bytes() : 0;
  auto opened =
      open_effect_movie(key, archive, resource, std::move(bytes), policy_in_force, budget, released, slice_bytes);
  if (!opened) return std::unexpected(MovieLoadRefusal{opened.error().status, std::move(opened.error().reason)});
  BitmapMovieRecord record;
  record.decoder = std::move(opened->movie);
  record.duration_ms = opened->duration_ms;
  record.archive = std::string(archive);
  record.resource = std::string(resource);
  record.opening = ++sound.movie_openings;
  settle_movie_index(record);
  sound.movie_table.insert_or_assign(key, std::move(record));
  return {};
}

void advance_bitmap_movies(RuntimeState& runtime, std::int64_t elapsed_ms) {
  SoundState& sound = runtime.sound;
  const std::int64_t step = std::max<std::int64_t>(elapsed_ms, 0);
  const std::uint32_t sound_clock = runtime.frame.sound_clock;
  std::vector<std::int32_t> shown;
  const std::uint64_t work_before = runtime.native_work_bytes;
  for (auto& [key, record] : sound.movie_table) {
    settle_movie_index(record);
    if (!record.decoder || record.playing == 0 || record.paused != 0) continue;
    // A film whose sound waits for its index holds at its first picture, so that picture and sound start
    // together from the start once the index is whole (this frame's indexing, below, at the earliest).
    // A film that already moved plays on, and its sound starts from where it is.
    const bool held = record.position_ms == 0 && effect_movie_sound_pending(*record.decoder);
    // A movie with a sound never falls behind it: after a frame that admitted less time than passed, the
    // picture catches up with what is heard.
    const std::int64_t moved = held ? 0
                                    : std::min<std::int64_t>(std::max(std::int64_t{record.position_ms} + step,
                                                                      heard_position(sound, key, record, sound_clock).value_or(0)),
                                                             kMaxI32);
    record.position_ms = static_cast<std::int32_t>(std::min<std::int64_t>(std::max(record.duration_ms, 0), moved));
    // Shown at once: what follows may rewind the decoder, and nothing here reads the pictures.
    if (const std::optional<MoviePictureSize> due = advance_effect_movie(*record.decoder, record.position_ms)) {
      show_movie_picture(runtime.graph, *record.decoder, key, *due);
      shown.push_back(key);
    }
    charge_movie_work(runtime, *record.decoder);
    settle_movie_index(record);
    if (record.duration_ms > 0 && record.position_ms >= record.duration_ms) {
      if (record.looping != 0) {
        record.position_ms = 0;
        record.last_frame = -1;
        ++record.start_counter;
        ++record.loops;
        reset_effect_movie_decoder(*record.decoder);
      } else {
        record.playing = 0;
        record.last_frame = 0;
      }
    }
  }
  // Playback's work (the pictures decoded, any index it reached past) is the frame's too.
  index_movies_within_frame(runtime, runtime.native_work_bytes - work_before);
  for (const std::int32_t key : shown) runtime.input.graph_event_queue.push_back(GraphEvent{kMovieFrameEventKind, key, 0});
  sync_movie_sounds(sound, sound_clock);
}

std::vector<MovieSnapshotEntry> snapshot_bitmap_movies(const SoundState& sound) {
  std::vector<MovieSnapshotEntry> entries;
  for (const auto& [key, record] : sound.movie_table) {
    if (!record.decoder) continue;
    entries.push_back({key, record.position_ms, record.playing != 0, record.decoder->shown_frame});
  }
  return entries;
}

BitmapMovieRecord* BitmapMovies::bitmap_movie_record(RuntimeState& runtime, std::int32_t handle) {
  return find_record(runtime.sound, handle);
}

void BitmapMovies::add_active_movie(RuntimeState& runtime, std::int32_t handle) {
  runtime.sound.movie_bitmaps.insert(handle);
}

void BitmapMovies::remove_active_movie(RuntimeState& runtime, std::int32_t handle) {
  runtime.sound.movie_bitmaps.erase(handle);
}

void BitmapMovies::stop_all_bitmap_movies(RuntimeState& runtime) {
  for (auto& [key, record] : runtime.sound.movie_table) {
    if (!record.decoder) continue;
    record.playing = 0;
    record.last_frame = 0;
  }
}

std::int32_t BitmapMovies::release_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap) {
  if (find_open(runtime.sound, bitmap) == nullptr) return 1;
  runtime.sound.movie_table.erase(bitmap);
  return 0;
}

std::int32_t BitmapMovies::set_bitmap_movie_loop_and_volume(RuntimeState& runtime, std::int32_t bitmap, bool looping,
                                                            std::int32_t volume) {
  if (static_cast<std::uint32_t>(volume) > kMaxMovieVolume) return 3;
  BitmapMovieRecord* record = find_record(runtime.sound, bitmap);
  if (record == nullptr) return 4;
  if (!record->decoder) return 1;
  record->looping = looping ? 1 : 0;
  record->volume = volume;
  return 0;
}

std::int32_t BitmapMovies::seek_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap, std::int32_t position_ms) {
  BitmapMovieRecord* record = find_record(runtime.sound, bitmap);
  if (record == nullptr) return 4;
  if (!record->decoder) return 1;
  record->position_ms = std::min(std::max(record->duration_ms, 0), std::max(position_ms, 0));
  ++record->start_counter;
  (void)advance_effect_movie(*record->decoder, record->position_ms);
  charge_movie_work(runtime, *record->decoder);
  settle_movie_index(*record);
  // The frame there is converted and shown by the next frame's playback.
  record->decoder->last_output.reset();
  return 0;
}

std::optional<image::RgbaImage> BitmapMovies::bitmap_movie_first_frame(RuntimeState& runtime, std::int32_t bitmap) {
  BitmapMovieRecord* record = find_open(runtime.sound, bitmap);
  if (record == nullptr) return std::nullopt;
  std::optional<image::RgbaImage> picture = effect_movie_frame(*record->decoder, 0);
  charge_movie_work(runtime, *record->decoder);
  settle_movie_index(*record);
  return picture;
}

std::optional<BitmapSize> BitmapMovies::bitmap_movie_size(RuntimeState& runtime, std::int32_t bitmap) {
  const BitmapMovieRecord* record = find_open(runtime.sound, bitmap);
  if (record == nullptr || !record->decoder->size_known) return std::nullopt;
  return BitmapSize{record->decoder->width, record->decoder->height};
}

std::int32_t BitmapMovies::bitmap_movie_status(RuntimeState& runtime, std::int32_t bitmap, bool paused) {
  BitmapMovieRecord* record = find_open(runtime.sound, bitmap);
  if (record == nullptr) return 1;
  record->paused = paused ? 1 : 0;
  return 0;
}

// --- The effects service's movie questions ---
std::expected<void, MovieLoadRefusal> EngineEffects::load_effect_movie(RuntimeState& runtime, std::int32_t handle,
                                                                       std::string_view archive,
                                                                       std::string_view entry, MovieBytes bytes) {
  // The open's walk through the file (one slice of the index, the end for its last timestamp) is work of
  // the calling pass, a byte a byte read.
  const std::uint64_t size = bytes ? bytes->bytes().size() : 0;
  auto loaded = load_movie_record(runtime.sound, handle, archive, entry, std::move(bytes), file_policy_installed(),
                                  &runtime.graph.images.budget);
  if (BitmapMovieRecord* record = find_open(runtime.sound, handle); loaded && record != nullptr)
    charge_movie_work(runtime, *record->decoder);
  else note_native_work(runtime, std::min(size, kMovieIndexSliceBytes + kMovieTailBytes));  // a refused open's walk
  return loaded;
}

void EngineEffects::reset_effect_movie_decoder(BitmapMovieRecord& record) {
  if (record.decoder) app::reset_effect_movie_decoder(*record.decoder);
}

void EngineEffects::advance_effect_movies(RuntimeState& runtime, std::int64_t elapsed_ms) {
  advance_bitmap_movies(runtime, elapsed_ms);
}

}  // namespace quillmere::app
