#pragma once
// The runtime's movies: every open movie is a record of the sound state's movie table under its key (a
// bitmap number, or the object handle of the global movie). This is the movie service the graph calls
// ask, the per-frame playback that shows each playing movie's pictures and keeps its sound in step, and
// the movie list of the reports. Engine thread only.

#include <cstdint>
#include <optional>
#include <vector>

#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The code of the graph event a new movie picture queues (the key is its handle).
inline constexpr std::int32_t kMovieFrameEventKind = 0x10000;

class BitmapMovies final : public MovieService {
 public:
  BitmapMovieRecord* bitmap_movie_record(RuntimeState& runtime, std::int32_t handle) override;
  void add_active_movie(RuntimeState& runtime, std::int32_t handle) override;
  void remove_active_movie(RuntimeState& runtime, std::int32_t handle) override;
  void stop_all_bitmap_movies(RuntimeState& runtime) override;
  std::int32_t release_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap) override;
  std::int32_t set_bitmap_movie_loop_and_volume(RuntimeState& runtime, std::int32_t bitmap, bool looping,
                                                std::int32_t volume) override;
  std::int32_t seek_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap, std::int32_t position_ms) override;
  std::optional<image::RgbaImage> bitmap_movie_first_frame(RuntimeState& runtime, std::int32_t bitmap) override;
  std::optional<BitmapSize> bitmap_movie_size(RuntimeState& runtime, std::int32_t bitmap) override;
  std::int32_t bitmap_movie_status(RuntimeState& runtime, std::int32_t bitmap, bool paused) override;
};

// Builds the key's record from the movie's bytes, replacing any record there (nothing is stored on a
// refusal). Under a file policy (every engine call has one) a movie whose length comes to 0 is refused.
// With a budget (the session's image budget) what the record holds must fit it, the record it replaces
// given back, and stays charged while the record lives. The open indexes `slice_bytes` of the file; the
// frames index a longer film on, and the record takes its exact length and its sound once it is whole.
[[nodiscard]] std::expected<void, MovieLoadRefusal> load_movie_record(
    SoundState& sound, std::int32_t key, std::string_view archive, std::string_view resource, MovieBytes bytes,
    bool policy_in_force, const image::ImageBudget* budget = nullptr,
    std::uint64_t slice_bytes = kMovieIndexSliceBytes);

// One frame of playback: every open, playing, unpaused movie advances by `elapsed_ms` in key order (a
// movie whose sound plays goes at least to where the sound is, by the frame loop's sound clock; one at
// its start whose sound waits for its index stays there) and its new picture is installed for its key
// (queuing a movie-frame graph event); then the unfinished indexes are walked on within a pass's work,
// and each movie with sound is started, paused, re-levelled or stopped on the mixer as its state asks.
void advance_bitmap_movies(RuntimeState& runtime, std::int64_t elapsed_ms);

// The open movies in key order, for the reports.
struct MovieSnapshotEntry {
  std::int32_t key = 0;
  std::int32_t position_ms = 0;
  bool playing = false;
  std::optional<std::uint64_t> shown_frame;
};
[[nodiscard]] std::vector<MovieSnapshotEntry> snapshot_bitmap_movies(const SoundState& sound);

}  // namespace quillmere::app
