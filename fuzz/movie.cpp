// The input is a movie file as a game folder holds it: the demultiplexer's index is checked against
// the buffer, then the movie is opened for playback and pictures are asked for, forward and back.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "na_mpeg2_decoder/src/demux.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"

namespace {

// A packet outside the buffer would be read by the decoder: that is a fault of ours, whatever the input;
// and a walk a slice at a time must hand over the packets of the whole walk.
void check_index(std::span<const std::uint8_t> bytes) {
  const auto index = na_mpeg2::demux_program_stream(bytes, quillmere::app::kMaxMoviePackets);
  if (!index) return;
  for (const na_mpeg2::DemuxedPacket& packet : *index)
    if (packet.start >= packet.end || packet.end > bytes.size()) std::abort();
  na_mpeg2::DemuxCursor cursor;
  std::size_t next = 0;
  const std::uint64_t slice = 1 + bytes.size() / 5;
  while (!cursor.ended) {
    const std::uint64_t before = cursor.offset;
    if (!na_mpeg2::demux_program_stream_until(bytes, cursor, cursor.offset + slice, quillmere::app::kMaxMoviePackets,
                                              [&](const na_mpeg2::DemuxedPacket& packet) {
                                                if (next >= index->size() || (*index)[next++] != packet) std::abort();
                                              }))
      std::abort();
    if (!cursor.ended && cursor.offset <= before) std::abort();
  }
  if (next != index->size()) std::abort();
  // A walk may start anywhere (the open reads a long film's end for its last timestamp, from inside a
  // packet): what it hands over lies in the buffer too.
  na_mpeg2::DemuxCursor inside;
  inside.offset = bytes.size() / 3;
  (void)na_mpeg2::demux_program_stream_until(bytes, inside, bytes.size(), quillmere::app::kMaxMoviePackets,
                                             [&](const na_mpeg2::DemuxedPacket& packet) {
                                               if (packet.start >= packet.end || packet.end > bytes.size() ||
                                                   packet.start < bytes.size() / 3)
                                                 std::abort();
                                             });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto input = quillmere::fuzz::input(data, size);
  check_index(input);
  auto bytes = std::make_shared<const quillmere::app::MovieByteSource>(
      quillmere::app::MovieByteSource{std::vector<std::uint8_t>(input.begin(), input.end())});
  // Every other input is indexed in slices of a few hundred bytes: from the open, by playback and seeks.
  const std::uint64_t slice = size % 2 == 0 ? quillmere::app::kMovieIndexSliceBytes : 300;
  auto loaded = quillmere::app::open_effect_movie(0, "", "movie.mpg", bytes, false, nullptr, 0, slice);
  if (!loaded) return 0;
  // Pictures larger than a test picture only make the search slower: a 4095 x 3966 picture from a few
  // hundred bytes costs seconds a frame under the sanitizers, and every rewind below decodes it again
  // (with a fresh decoder, so its area limit cannot be lowered here). The decoder's own target covers
  // the pictures; this one the playback around them.
  const quillmere::app::EffectMovieDecoder& movie = *loaded->movie;
  if (std::uint64_t{movie.width} * movie.height > 256 * 256) return 0;
  // A seek past an unfinished index walks a bounded part of it, and the frames walk on until it lands.
  if (loaded->movie->indexer) {
    constexpr std::uint64_t kBound = quillmere::app::kMovieIndexOvershootBytes + 1;
    for (int frame = 0; frame < 64; ++frame) {
      if (quillmere::app::advance_effect_movie(*loaded->movie, 2'000, kBound) || !loaded->movie->indexer) break;
      (void)quillmere::app::index_effect_movie_within(*loaded->movie, kBound);
    }
  }
  for (const std::int32_t time : {0, 40, 400, 120, -5, 100'000, 0})
    (void)quillmere::app::effect_movie_frame(*loaded->movie, time);
  return 0;
}
