// Effect movies: the duration estimate from hand-made packets, the pictures chosen by time from movies
// ffmpeg makes (against ffmpeg's own decoding of them), rewinds, refusals, the pages of a mapped
// movie given back behind the reader, and the packet index built a slice at a time.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/picture.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/effects/tests/movie_clips.hpp"
#include "quillmere-app/graph/src/images/movie_resources.hpp"
#include "quillmere-image/src/image_budget.hpp"

namespace quillmere::app {
namespace {

using na_mpeg2::testing::Bytes;
using testing::make_movie;
using testing::reference_frame;

MovieBytes in_memory(Bytes bytes) {
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(bytes)});
}

// A sequence header of 64 x 48 with `rate_code`, then `pictures` picture start codes.
Bytes video_bytes(unsigned rate_code, int pictures) {
  Bytes out = {0x00, 0x00, 0x01, 0xB3, 0x04, 0x00, 0x30, static_cast<std::uint8_t>(0x10 | rate_code)};
  for (int i = 0; i < pictures; ++i) out.insert(out.end(), {0x00, 0x00, 0x01, 0x00, 0x00, 0x0F});
  return out;
}

TEST(EffectMovie, DurationEstimates) {
  struct Row {
    const char* name;
    unsigned rate_code;
    int pictures;
    std::optional<std::uint64_t> first_pts, last_pts;
    std::int32_t duration;
  };
  const Row rows[] = {
      {"250 pictures at 25 fps without timestamps", 3, 250, {}, {}, 10'000},
      {"timestamps 90000 to 990000 at 25 fps", 3, 251, 90'000, 990'000, 10'040},
      {"timestamps at 23.976 fps add a 42 ms frame", 1, 25, 0, 90'000, 1'042},
      {"no frame rate: pictures at 25 fps", 0, 10, {}, {}, 400},
      {"no frame rate: a 40 ms frame after the timestamps", 9, 13, 0, 45'000, 540},
      // The timestamps claim more frames than there are pictures: the pictures tell the length.
      {"a last timestamp of 2^33 - 1 after 50 pictures", 3, 50, 0, (1ull << 33) - 1, 2'000},
      {"a span one frame past the pictures is still the span", 3, 50, 0, 50 * 3'600, 2'040},
      {"a span of more than a frame past the pictures", 3, 50, 0, 50 * 3'600 + 1, 2'000},
      {"field pictures (two a frame) keep the timestamps", 3, 100, 0, 49 * 3'600, 2'000},
      {"one timestamp only: the picture count", 5, 30, 3'000, {}, 1'000},
      {"timestamps going back: the picture count", 3, 50, 90'000, 9'000, 2'000},
      {"no pictures", 3, 0, {}, {}, 0},
  };
  for (const Row& row : rows) {
    const Bytes bytes = video_bytes(row.rate_code, row.pictures);
    std::vector<MoviePiece> packets = {{row.first_pts, 0, 8}, {std::nullopt, 8, bytes.size() - 6}};
    packets.push_back({row.last_pts, bytes.size() - 6, bytes.size()});
    if (row.pictures == 0) packets.resize(1);
    EXPECT_EQ(estimate_movie_duration(bytes, packets), row.duration) << row.name;
  }
}

TEST(EffectMovie, RefusalsCarryTheStatusOfTheMovieCalls) {
  struct Row {
    const char* name;
    std::int32_t key;
    const char* resource;
    Bytes bytes;
    bool policy;
    std::int32_t status;
  };
  const Row rows[] = {
      {"negative key", -1, "a.mpg", video_bytes(3, 2), true, 4},
      {"no name", 1, "", video_bytes(3, 2), true, 4},
      {"empty file", 1, "a.mpg", {}, true, 4},
      {"no pictures under a policy", 1, "a.mpg", {0x11, 0x22, 0x33}, true, 2},
      {"a first packet that does not decode", 1, "a.mpg", {0x00, 0x00, 0x01, 0xB3, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x00, 0x01, 0xB8, 0, 0, 0, 0}, false, 2},
  };
  for (const Row& row : rows) {
    const auto loaded = open_effect_movie(row.key, "", row.resource, in_memory(row.bytes), row.policy);
    ASSERT_FALSE(loaded.has_value()) << row.name;
    EXPECT_EQ(loaded.error().status, row.status) << row.name;
    EXPECT_FALSE(loaded.error().reason.empty()) << row.name;
  }
}

TEST(EffectMovie, PicturesByTimeAreFfmpegsFrames) {
  const auto movie = make_movie("effect_movie_frames", "mpeg");
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  auto loaded = open_effect_movie(7, "", "movie.mpg", in_memory(movie->file), true);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
  EffectMovieDecoder& decoder = *loaded->movie;
  // The timestamps run in decoding order: the last packet carries picture 23 (its B pictures come
  // after the P picture 24), so the estimate is 23 frames plus one.
  EXPECT_EQ(loaded->duration_ms, 960);
  EXPECT_EQ(decoder.frame_duration_ms, 40u);
  EXPECT_TRUE(decoder.size_known);
  EXPECT_EQ(decoder.width, 96u);
  EXPECT_EQ(decoder.height, 64u);
  ASSERT_TRUE(decoder.audio);
  EXPECT_FALSE(decoder.audio->empty());

  const auto first = effect_movie_frame(decoder, -100);  // before the start counts as the start
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, reference_frame(movie->reference, 0));
  EXPECT_FALSE(effect_movie_frame(decoder, 0).has_value());  // the same frame again: nothing new

  for (const int time : {39, 40, 200, 519, 960}) {
    const auto picture = effect_movie_frame(decoder, time);
    if (time == 39) {
      EXPECT_FALSE(picture.has_value());
      continue;
    }
    ASSERT_TRUE(picture.has_value()) << time;
    EXPECT_EQ(*picture, reference_frame(movie->reference, time / 40)) << time;
  }
  // Past the end the last frame stays shown.
  EXPECT_FALSE(effect_movie_frame(decoder, 5'000).has_value());
  EXPECT_EQ(decoder.shown_frame, 24u);
  // Going back restarts from the first packet.
  const auto rewound = effect_movie_frame(decoder, 0);
  ASSERT_TRUE(rewound.has_value());
  EXPECT_EQ(*rewound, *first);
  EXPECT_EQ(decoder.shown_frame, 0u);
}

TEST(EffectMovie, AResetRewindsToTheFirstFrame) {
  const auto movie = make_movie("effect_movie_reset", "mpeg");
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  auto loaded = open_effect_movie(0, "", "movie.mpg", in_memory(movie->file), true);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
  EffectMovieDecoder& decoder = *loaded->movie;
  ASSERT_TRUE(effect_movie_frame(decoder, 400).has_value());
  reset_effect_movie_decoder(decoder);
  EXPECT_FALSE(decoder.shown_frame.has_value());
  EXPECT_EQ(decoder.next_packet, 0u);
  const auto again = effect_movie_frame(decoder, 400);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, reference_frame(movie->reference, 10));
}

// The picture of a frame due is written whole over a picture the caller reuses (one holding junk),
// equal to ffmpeg's frame; nothing is written before a frame is reached or into a destination too
// small, and a frame already returned is not due again.
TEST(EffectMovie, AFrameDueIsWrittenWholeOverAReusedPicture) {
  const auto movie = make_movie("effect_movie_reused", "mpeg");
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  auto loaded = open_effect_movie(0, "", "movie.mpg", in_memory(movie->file), true);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
  EffectMovieDecoder& decoder = *loaded->movie;
  std::vector<std::uint8_t> reused(std::size_t{testing::kMovieWidth} * testing::kMovieHeight * 4, 0xAB);
  EXPECT_FALSE(write_effect_movie_picture(decoder, reused));
  EXPECT_EQ(reused[0], 0xAB);
  // Forward, a jump, and back (a restart).
  for (const int time : {0, 40, 400, 80}) {
    ASSERT_EQ(advance_effect_movie(decoder, time), (MoviePictureSize{testing::kMovieWidth, testing::kMovieHeight}))
        << time;
    ASSERT_TRUE(write_effect_movie_picture(decoder, reused)) << time;
    EXPECT_EQ(reused, reference_frame(movie->reference, time / 40).pixels) << time;
  }
  EXPECT_FALSE(advance_effect_movie(decoder, 80).has_value());
  std::vector<std::uint8_t> small(reused.size() - 1, 7);
  EXPECT_FALSE(write_effect_movie_picture(decoder, small));
  EXPECT_EQ(small[0], 7);
}

// The resident kilobytes of the mapping that starts at `address`, from the process's own map listing.
std::optional<long> resident_kib(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.rfind(start, 0) == 0) inside = true;
    else if (inside && line.rfind("Rss:", 0) == 0) return std::stol(line.substr(4));
  }
  return std::nullopt;
}

TEST(EffectMovie, AMappedMoviePlayedForwardGivesItsPagesBack) {
  if (na_mpeg2::testing::ffmpeg_unavailable()) GTEST_SKIP() << "ffmpeg is not available";
  const auto folder = na_mpeg2::testing::scratch_folder("effect_movie_mapped");
  const auto file = folder / "large.mpg";
  // Noise coded intra at the finest quantiser: about 50 MB in four seconds.
  ASSERT_TRUE(na_mpeg2::testing::run_command(
      "ffmpeg -v quiet -y -f lavfi -i 'testsrc2=size=720x480:rate=25,noise=alls=100:allf=t' -t 4 -c:v mpeg2video "
      "-q:v 1 -g 1 " + std::string(na_mpeg2::testing::kExactEncoding) + " -f mpeg '" + file.string() + "'"));
  const int fd = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat info {};
  ASSERT_EQ(::fstat(fd, &info), 0);
  const auto length = static_cast<std::uint64_t>(info.st_size);
  ASSERT_GT(length, std::uint64_t{40} << 20);
  void* address = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(address, MAP_FAILED);
  auto source = std::make_shared<const MovieByteSource>(MovieByteSource{MappedRegion(address, length, 0, length)});

  auto loaded = open_effect_movie(1, "", "large.mpg", source, true);
  std::filesystem::remove(file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
  const long total_kib = static_cast<long>(length / 1024);
  // The two scans read the whole file, and gave it back.
  EXPECT_LT(resident_kib(address).value_or(total_kib), total_kib / 8);
  long most = 0;
  for (int time = 0; time < 4'000; time += 40) {
    ASSERT_TRUE(effect_movie_frame(*loaded->movie, time).has_value()) << time;
    most = std::max(most, resident_kib(address).value_or(total_kib));
  }
  // What is held stays near one release step ahead of what was given back, far below the file.
  EXPECT_LT(most, 3 * static_cast<long>(kMovieReleaseStep / 1024));
  EXPECT_GT(loaded->movie->released_up_to, length - kMovieReleaseStep - (std::uint64_t{1} << 20));
}

// A film indexed a slice at a time plays as the film indexed whole at its open: the open walks about one
// slice (and the file's end for its length), every picture at its time is ffmpeg's, a seek far past the
// index lands on its picture at the cost of a group of pictures, and once whole the index has the whole
// one's entry points, audio and length. The slices are shorter than a packet, a few packets, and many.
TEST(EffectMovie, AFilmIndexedASliceAtATimePlaysAsTheWholeIndex) {
  struct Row {
    const char* format;
    std::uint64_t slice;
  };
  for (const Row row : {Row{"mpeg", 512}, Row{"mpeg", 8'192}, Row{"mpegts", 700}, Row{"mpegts", 20'000}}) {
    SCOPED_TRACE(std::string(row.format) + " in slices of " + std::to_string(row.slice));
    const auto movie = make_movie(std::string("effect_movie_sliced_") + row.format, row.format, 4);
    if (!movie) GTEST_SKIP() << "ffmpeg is not available";
    auto whole = open_effect_movie(1, "", "movie.mpg", in_memory(movie->file), true);
    ASSERT_TRUE(whole.has_value()) << whole.error().reason;
    ASSERT_FALSE(whole->movie->indexer) << "the open indexes a short film whole";
    const std::uint64_t most_at_open = row.slice + 2 * kMoviePieceBytes + kMovieTailBytes;

    for (const bool seek_first : {false, true}) {
      auto sliced = open_effect_movie(2, "", "movie.mpg", in_memory(movie->file), true, nullptr, 0, row.slice);
      ASSERT_TRUE(sliced.has_value()) << sliced.error().reason;
      EffectMovieDecoder& decoder = *sliced->movie;
      ASSERT_TRUE(decoder.indexer) << "the slice covered the film";
      EXPECT_LE(take_effect_movie_index_work(decoder), most_at_open);
      EXPECT_EQ(sliced->duration_ms, whole->duration_ms);
      EXPECT_FALSE(decoder.audio) << "the sound comes with the whole index";
      if (seek_first) {
        // Three seconds in, far past what the open indexed: the index goes on to it, the decoder does not.
        const auto picture = effect_movie_frame(decoder, 75 * 40);
        ASSERT_TRUE(picture.has_value());
        EXPECT_EQ(*picture, reference_frame(movie->reference, 75));
        EXPECT_LE(decoder.pictures_decoded, 2u * 12 + 4);
        EXPECT_LT(take_effect_movie_index_work(decoder), movie->file.size());
      } else {
        for (int frame = 0; frame < 100; ++frame) {
          const auto picture = effect_movie_frame(decoder, frame * 40);
          ASSERT_TRUE(picture.has_value()) << frame;
          ASSERT_EQ(*picture, reference_frame(movie->reference, frame)) << frame;
        }
      }
      while (decoder.indexer) index_effect_movie(decoder);
      EXPECT_EQ(decoder.indexed_duration_ms, whole->duration_ms);
      EXPECT_EQ(decoder.packets, whole->movie->packets);
      EXPECT_EQ(decoder.entry_points, whole->movie->entry_points);
      EXPECT_FALSE(decoder.entry_points.empty());
      ASSERT_TRUE(decoder.audio);
      EXPECT_EQ(*decoder.audio, *whole->movie->audio);
    }
  }
}

// Past the open, each slice asks the budget for what it adds; a refusal stops the index where it stands:
// nothing past the budget is held, the movie keeps the open's length and plays what was indexed.
TEST(EffectMovie, AnIndexThatNoLongerFitsTheBudgetStopsWhereItStands) {
  const auto movie = make_movie("effect_movie_index_budget", "mpeg", 4);
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  constexpr std::uint64_t kSlice = 4096;
  const image::ImageBudget roomy(std::uint64_t{1} << 30);
  auto measured = open_effect_movie(1, "", "movie.mpg", in_memory(movie->file), true, &roomy, 0, kSlice);
  ASSERT_TRUE(measured.has_value()) << measured.error().reason;
  const std::uint64_t at_open = measured->movie->charge.bytes();
  const std::size_t whole_pieces = [&] {
    while (measured->movie->indexer) index_effect_movie(*measured->movie);
    return measured->movie->packets.size();
  }();

  const image::ImageBudget tight(at_open + 4 * kSlice);
  auto loaded = open_effect_movie(1, "", "movie.mpg", in_memory(movie->file), true, &tight, 0, kSlice);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().reason;
  EffectMovieDecoder& decoder = *loaded->movie;
  for (int slices = 0; decoder.indexer && slices < 10'000; ++slices) index_effect_movie(decoder);
  EXPECT_FALSE(decoder.indexer);
  EXPECT_FALSE(decoder.indexed_duration_ms.has_value());
  EXPECT_LT(decoder.packets.size(), whole_pieces);
  EXPECT_LE(tight.held(), tight.limit());
  EXPECT_EQ(decoder.charge.bytes(), tight.held());
  // Playback runs to the end of what was indexed and keeps showing its last picture.
  std::optional<std::uint64_t> last;
  for (int time = 0; time <= loaded->duration_ms; time += 40) {
    (void)effect_movie_frame(decoder, time);
    last = decoder.shown_frame;
  }
  ASSERT_TRUE(last.has_value());
  EXPECT_GT(*last, 0u);
  EXPECT_LT(*last, 99u);
}

// A seek far past an unfinished index walks no more of it in the call than its bound (a frame's work in
// the game, where a seek to the end of a gibibyte film just opened walked the whole film in one step);
// the movie stays where it stood, the frames index on, and the seek's picture comes once the index
// reaches it, from the intra picture before it and equal to ffmpeg's.
TEST(EffectMovie, ASeekFarPastAnUnfinishedIndexWaitsForTheIndexInsteadOfWalkingItWhole) {
  const auto movie = make_movie("effect_movie_seek_bound", "mpeg", 4);
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  // About 16 KiB a call past what a walk may read beyond its share.
  constexpr std::uint64_t kBound = kMovieIndexOvershootBytes + 16 * 1024;
  auto sliced = open_effect_movie(1, "", "movie.mpg", in_memory(movie->file), true, nullptr, 0, 4096);
  ASSERT_TRUE(sliced.has_value()) << sliced.error().reason;
  EffectMovieDecoder& decoder = *sliced->movie;
  (void)take_effect_movie_index_work(decoder);
  constexpr int kTarget = 90;
  std::optional<MoviePictureSize> due = advance_effect_movie(decoder, kTarget * 40, kBound);
  EXPECT_FALSE(due.has_value()) << "the index did not reach the frame yet";
  EXPECT_LE(take_effect_movie_index_work(decoder), kBound);
  ASSERT_TRUE(decoder.indexer);
  int frames = 0;
  for (; !due && frames < 1000; ++frames) {
    (void)index_effect_movie_within(decoder, kBound);
    due = advance_effect_movie(decoder, kTarget * 40, kBound);
    EXPECT_LE(take_effect_movie_index_work(decoder), 2 * kBound) << frames;
  }
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(frames, 1);
  EXPECT_EQ(effect_movie_picture(decoder, *due), reference_frame(movie->reference, kTarget));
  EXPECT_LE(decoder.pictures_decoded, 2u * 12 + 4);
}

// A film whose packets sit behind a long stretch of padding (or of streams it does not play): a slice
// ends at its share of the file, not only of the payload, and every byte walked is charged, so no open
// or index step goes over the padding whole for nothing.
TEST(EffectMovie, ASliceEndsAtItsShareOfTheFileThroughPadding) {
  const auto movie = make_movie("effect_movie_padded", "mpeg", 4);
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  Bytes padded = movie->file;
  const std::array<std::uint8_t, 4> pack{0, 0, 1, 0xBA};
  const auto second = std::search(padded.begin() + 4, padded.end(), pack.begin(), pack.end());
  ASSERT_NE(second, padded.end());
  Bytes padding;
  constexpr std::size_t kPaddingPackets = 64;  // 4 MiB
  for (std::size_t i = 0; i < kPaddingPackets; ++i) {
    padding.insert(padding.end(), {0, 0, 1, 0xBE, 0xFF, 0xFF});
    padding.insert(padding.end(), 0xFFFF, 0xFF);
  }
  padded.insert(second, padding.begin(), padding.end());

  auto whole = open_effect_movie(1, "", "movie.mpg", in_memory(movie->file), true);
  ASSERT_TRUE(whole.has_value()) << whole.error().reason;
  constexpr std::uint64_t kSlice = 8192;
  auto sliced = open_effect_movie(2, "", "movie.mpg", in_memory(padded), true, nullptr, 0, kSlice);
  ASSERT_TRUE(sliced.has_value()) << sliced.error().reason;
  EffectMovieDecoder& decoder = *sliced->movie;
  // A slice may end one packet past its share: a padding packet is 64 KiB.
  const std::uint64_t most_a_call = kSlice + 0x10005 + 2 * kMoviePieceBytes + kMovieTailBytes;
  std::uint64_t charged = take_effect_movie_index_work(decoder);
  EXPECT_LE(charged, most_a_call);
  ASSERT_TRUE(decoder.indexer) << "the open stopped inside the padding";
  int steps = 0;
  for (; decoder.indexer && steps < 10'000; ++steps) {
    index_effect_movie(decoder, kSlice);
    const std::uint64_t work = take_effect_movie_index_work(decoder);
    EXPECT_LE(work, most_a_call) << steps;
    charged += work;
  }
  EXPECT_FALSE(decoder.indexer);
  EXPECT_GE(charged, padding.size()) << "the padding walked is charged";
  EXPECT_GT(steps, static_cast<int>(padding.size() / most_a_call) - 1);
  ASSERT_TRUE(decoder.audio);
  EXPECT_EQ(*decoder.audio, *whole->movie->audio);
  EXPECT_EQ(decoder.entry_points.size(), whole->movie->entry_points.size());
  const auto picture = effect_movie_frame(decoder, 50 * 40);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(*picture, reference_frame(movie->reference, 50));
}

// A mapped film whose file is cut short under it (another program rewriting the game folder) cannot
// be read past its new end: a read there is SIGBUS, the end of the host. The open refuses such a film,
// and a film cut short later stops its index and its playback where they stand, whether its index was
// whole at the open or still growing, and whether the cut falls before the open or after it.
TEST(EffectMovie, AMappedFilmCutShortUnderItsMappingStopsInsteadOfReadingPastTheEnd) {
  const auto movie = make_movie("effect_movie_cut_short", "mpeg", 4);
  if (!movie) GTEST_SKIP() << "ffmpeg is not available";
  struct Row {
    const char* name;
    std::uint64_t slice;
    bool cut_before_open;
  };
  const Row rows[] = {
      {"indexed whole at the open", kMovieIndexSliceBytes, false},
      {"indexed a slice at a time", 4096, false},
      {"cut before the open", kMovieIndexSliceBytes, true},
  };
  constexpr std::uint64_t kKept = 8192;
  for (const Row& row : rows) {
    const auto folder = na_mpeg2::testing::scratch_folder(std::string("effect_movie_cut_short_") + row.name);
    const auto file = folder / "movie.mpg";
    {
      std::ofstream out(file, std::ios::binary);
      out.write(reinterpret_cast<const char*>(movie->file.data()), static_cast<std::streamsize>(movie->file.size()));
    }
    ASSERT_GT(movie->file.size(), 16 * kKept) << row.name;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << row.name;
    std::optional<MappedRegion> region = map_file_region(fd, 0, movie->file.size());
    ::close(fd);
    ASSERT_TRUE(region.has_value()) << row.name;
    auto source = std::make_shared<const MovieByteSource>(MovieByteSource{std::move(*region)});
    ASSERT_TRUE(source->readable()) << row.name;
    if (row.cut_before_open) std::filesystem::resize_file(file, kKept);
    auto loaded = open_effect_movie(1, "", "movie.mpg", source, true, nullptr, 0, row.slice);
    if (row.cut_before_open) {
      ASSERT_FALSE(loaded.has_value()) << row.name;
      EXPECT_EQ(loaded.error().status, 2) << row.name;
      EXPECT_EQ(loaded.error().reason, "the movie file is shorter than when it was opened") << row.name;
      continue;
    }
    ASSERT_TRUE(loaded.has_value()) << row.name << ": " << loaded.error().reason;
    EffectMovieDecoder& decoder = *loaded->movie;
    EXPECT_EQ(decoder.indexer != nullptr, row.slice < movie->file.size()) << row.name;
    std::filesystem::resize_file(file, kKept);
    EXPECT_FALSE(source->readable()) << row.name;
    for (int slices = 0; decoder.indexer && slices < 10'000; ++slices) index_effect_movie(decoder);
    EXPECT_FALSE(decoder.indexer) << row.name << ": the index stops";
    std::optional<std::uint64_t> last;
    for (int time = 0; time <= loaded->duration_ms; time += 40) {
      (void)effect_movie_frame(decoder, time);
      last = decoder.shown_frame;
    }
    // The pictures decoded before the cut may still come out; nothing past it is read: the input ends
    // at the first packet the index holds past the cut, or the index holds none.
    EXPECT_LT(last.value_or(0), 99u) << row.name;
    const bool all_kept =
        std::ranges::all_of(decoder.packets, [&](const MoviePiece& piece) { return piece.end <= kKept; });
    EXPECT_TRUE(decoder.input_ended || all_kept) << row.name;
  }
}

}  // namespace
}  // namespace quillmere::app
