#pragma once
// An MPEG movie opened for playback: its bytes, the packet index, the decoder and the timing. Given a
// playback time it hands back the RGBA picture of the frame to show. Decoding is lazy and goes forward;
// going back, or forward past the next intra picture the movie can restart at, restarts the decoder at
// the last such picture at or before the frame due, so a seek or a movie that fell behind costs at
// most one group of pictures. Consumed pages of a mapped file are given back every 4 MiB of progress,
// so a long film costs little more memory than a short one. The packet index is built a slice at a time:
// the open walks one slice (a short film whole), and a longer film is indexed on by later slices and as
// playback or a seek reaches past what is indexed, so no call walks a gibibyte. Engine thread only.

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "quillmere-app/state/src/movie_bytes.hpp"
#include "quillmere-image/src/image_budget.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// What a movie file may make us hold: its packet index and the audio it carries are both sized by the
// file, so both are bounded; a file beyond either is not playable.
inline constexpr std::size_t kMaxMoviePackets = std::size_t{1} << 22;
inline constexpr std::size_t kMaxMovieAudioBytes = std::size_t{256} << 20;
// Video packets are fed to the decoder in pieces of at most this many bytes.
inline constexpr std::uint64_t kMoviePieceBytes = 65'536;
// Progress between two returns of consumed pages.
inline constexpr std::uint64_t kMovieReleaseStep = std::uint64_t{4} << 20;
// Milliseconds per frame when the movie names no frame rate.
inline constexpr std::uint32_t kDefaultMovieFrameMs = 40;
// The bytes of the file one slice of the index walks: what the open reads, and what each later slice
// (the frames walk as many as a pass's work holds, playback one as it reaches past the index) reads on.
inline constexpr std::uint64_t kMovieIndexSliceBytes = std::uint64_t{16} << 20;
// The index walk gives the pages behind it back this often: it reads ahead of playback, so what it
// leaves resident is on top of the player's own window.
inline constexpr std::uint64_t kMovieIndexReleaseStep = std::uint64_t{1} << 20;
// The end of a film the open reads for its last timestamp when its first slice does not reach it.
inline constexpr std::uint64_t kMovieTailBytes = std::uint64_t{1} << 20;
// What one advance of a movie (a frame's playback, a seek) may walk of an unfinished index to reach its
// frame: a pass's work. A seek farther past the index waits there, and the frames index on to it.
inline constexpr std::uint64_t kMovieAdvanceIndexBytes = std::uint64_t{64} << 20;
// How far a walk of the index can read past the bytes it was given: the rest of the video piece or the
// audio packet it stood in.
inline constexpr std::uint64_t kMovieIndexOvershootBytes = 2 * kMoviePieceBytes;

struct MoviePiece {
  std::optional<std::uint64_t> pts;  // 90 kHz; only the first piece of a packet keeps it
  std::uint64_t start = 0;           // offsets into the movie's bytes
  std::uint64_t end = 0;

  friend bool operator==(const MoviePiece&, const MoviePiece&) = default;
};

// Where decoding can restart: an intra picture led by its own sequence header (so a fresh decoder has
// everything it needs), found by the open's scan of the video.
struct MovieEntryPoint {
  std::uint64_t offset = 0;  // the sequence header's first byte, an offset into the movie's bytes
  std::uint64_t frame = 0;   // the display frame of the intra picture, counted from 0

  friend bool operator==(const MovieEntryPoint&, const MovieEntryPoint&) = default;
};

// A restart only pays once the frame due lies this many frames past the one shown: playback a frame
// or two late goes on decoding.
inline constexpr std::uint64_t kMovieRestartMargin = 4;

// The walk that builds a movie's packet index while it has not reached the end of the file.
struct MovieIndexer;
struct MovieIndexerDeleter {
  void operator()(MovieIndexer* indexer) const;
};

// One movie's decoding state: the movie record without its play state (position, volume, flags),
// which the bitmap movies keep beside it.
struct EffectMovieDecoder {
  std::optional<std::uint64_t> shown_frame;  // counted from 0 since the last restart
  std::optional<std::uint64_t> last_output;  // the frame last returned as a picture
  na_mpeg2::Mpeg2Decoder decoder;
  std::deque<MoviePiece> packets;  // grows in blocks: a long film's index is never copied whole
  // In file order, so also in frame order; empty when the movie can only be decoded from its start
  // (field pictures, no repeated sequence header).
  std::vector<MovieEntryPoint> entry_points;
  // After a restart at an entry point: the frame its intra picture shows. The pictures the decoder
  // hands back before that intra picture belong to frames already behind it and are dropped.
  std::optional<std::uint64_t> restart_frame;
  // Bytes of pictures decoded and converted since the owner last took them (take_effect_movie_work),
  // for the charge of the pass.
  std::uint64_t work_bytes = 0;
  std::uint64_t pictures_decoded = 0;  // since the open, for the reports
  // The decoder's pictures, the audio copy and an owned copy of the file, held on the image budget.
  image::ImageCharge charge;
  std::deque<na_mpeg2::FramePtr> decoded;  // returned by the decoder, not taken yet
  MovieBytes source;
  // Every audio payload in file order, once the index is whole (or stopped); none without.
  std::shared_ptr<const std::vector<std::uint8_t>> audio;
  // Present until the index reaches the end of the file; the packets, the entry points and the audio
  // grow as it walks, and the record's charge with them.
  std::unique_ptr<MovieIndexer, MovieIndexerDeleter> indexer;
  // The length the whole index gives, set when it is whole after the open, for the record to take.
  std::optional<std::int32_t> indexed_duration_ms;
  std::uint64_t index_work_bytes = 0;  // bytes the index walked since the owner last took them
  std::uint64_t next_packet = 1;
  na_mpeg2::FramePtr current;
  std::uint64_t released_up_to = 0;
  bool size_known = false;
  std::uint32_t width = 0, height = 0;  // from the first sequence header of a non-zero size
  std::uint32_t frame_duration_ms = kDefaultMovieFrameMs;  // at least 1
  bool flushed = false;
  bool input_ended = false;  // feeding stopped after a decoder error
  std::string archive, resource;
};

// A movie that cannot be played: the status the movie calls answer (2 not playable, 4 bad arguments)
// and why, for the log.
struct EffectMovieRefusal {
  std::int32_t status = 2;
  std::string reason;
};
struct LoadedEffectMovie {
  std::shared_ptr<EffectMovieDecoder> movie;
  std::int32_t duration_ms = 0;  // the estimate, 0..2^31-1
};

// The estimated length of a movie from its video packets: from the first to the last timestamp plus
// one frame, else the picture count at the frame rate (25 per second when none is named); 0 for a
// movie without pictures.
[[nodiscard]] std::int32_t estimate_movie_duration(std::span<const std::uint8_t> bytes,
                                                   std::span<const MoviePiece> video_packets);

// Builds the record of movie `bytes` with its first packet decoded, its index walked for `slice_bytes`
// of the file (on until the first video packet). A film the slice does not cover takes its length from
// its first timestamp and the last one of its final kMovieTailBytes (or from its pictures counted so far,
// scaled to the file), until the whole index gives the exact length (indexed_duration_ms); its audio
// comes with the whole index. `policy_in_force` (a file policy on the calling thread, which every
// engine call has) makes a movie whose duration comes to 0 unplayable. With a budget, what the record
// holds (the decoder's pictures at the movie's size, the packet index, the audio copy and an owned copy
// of the file) must fit it once `released` bytes (the record it replaces) are given back, and stays
// charged to it for the record's life; each later slice asks it for what it adds.
[[nodiscard]] std::expected<LoadedEffectMovie, EffectMovieRefusal> open_effect_movie(
    std::int32_t key, std::string_view archive, std::string_view resource, MovieBytes bytes, bool policy_in_force,
    const image::ImageBudget* budget = nullptr, std::uint64_t released = 0,
    std::uint64_t slice_bytes = kMovieIndexSliceBytes);

// Walks one more slice of the file (the open's slice bytes, or `most_bytes` when fewer, give or take
// kMovieIndexOvershootBytes) into the movie's index; nothing once it is whole. Playback and seeks that
// reach past the index call it too. A packet cap, the audio cap or a budget refusal past the open stops
// the index where it stands: the movie plays what was indexed, with the audio found so far.
void index_effect_movie(EffectMovieDecoder& movie, std::uint64_t most_bytes = UINT64_MAX);

// Indexes the movie on, slice after slice, for no more than `most_bytes` of work (a byte a byte read)
// in all; the bytes walked, which the movie's index work holds too for its owner to charge.
std::uint64_t index_effect_movie_within(EffectMovieDecoder& movie, std::uint64_t most_bytes);

// Whether the movie has a sound that its index has not finished yet: audio was found, and the joined
// audio comes only with the whole index.
[[nodiscard]] bool effect_movie_sound_pending(const EffectMovieDecoder& movie);

// The bytes the index walked since the last call, and none left.
[[nodiscard]] std::uint64_t take_effect_movie_index_work(EffectMovieDecoder& movie);

// What a record of a movie of that size holds besides its bytes: the decoder's pooled pictures.
[[nodiscard]] std::uint64_t movie_decoder_bytes(std::uint32_t width, std::uint32_t height);

// The size of the picture of a frame due to be shown.
struct MoviePictureSize {
  std::uint32_t width = 0, height = 0;
  friend bool operator==(const MoviePictureSize&, const MoviePictureSize&) = default;
};

// Advances to the frame for `time_ms` (negative counts as 0) and, when that frame is not the one
// returned last, counts it as returned and answers its picture's size; nothing otherwise. A time past
// the end keeps the last frame shown. Nothing is converted: a caller that shows the frame writes its
// picture with write_effect_movie_picture, one that only moves the movie (a seek) pays no conversion.
// A frame past the index is indexed to, for about `most_index_bytes` at most; a frame still past it
// then is not reached (the movie stays where it stands, nothing answered) until the index gets there.
[[nodiscard]] std::optional<MoviePictureSize> advance_effect_movie(EffectMovieDecoder& movie, std::int32_t time_ms,
                                                                   std::uint64_t most_index_bytes = kMovieAdvanceIndexBytes);

// Writes the RGBA picture of the frame reached last into `destination`, every byte of its width x
// height x 4 (so it may be a reused picture of that size, not cleared first); false, nothing written,
// when no frame was reached or `destination` is smaller.
bool write_effect_movie_picture(EffectMovieDecoder& movie, std::span<std::uint8_t> destination);

// The picture of the frame reached last (of the size advance_effect_movie answered) in a new image.
[[nodiscard]] image::RgbaImage effect_movie_picture(EffectMovieDecoder& movie, MoviePictureSize size);

// advance_effect_movie, with the picture of a frame due in a new image.
[[nodiscard]] std::optional<image::RgbaImage> effect_movie_frame(EffectMovieDecoder& movie, std::int32_t time_ms);

// A fresh decoder, rewound to the first packet: nothing shown or returned, nothing released.
void reset_effect_movie_decoder(EffectMovieDecoder& movie);

// The work done since the last call (bytes of pictures decoded and converted), and none left.
[[nodiscard]] std::uint64_t take_effect_movie_work(EffectMovieDecoder& movie);

}  // namespace quillmere::app
