// Seeks and late playback of effect movies: a ten-minute film ffmpeg makes is sought anywhere, forward
// and back, and each picture equals the one a decode from the start reaches, while the decoding a seek
// costs stays within a group of pictures and is charged to the pass; movie records are held on the
// image budget, which refuses the movie that no longer fits.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/effects/tests/movie_clips.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"

namespace quillmere::app {
namespace {

using na_mpeg2::testing::Bytes;

constexpr std::uint64_t kLongFilmFrames = 15'000;  // ten minutes at 25 frames a second
constexpr std::uint64_t kGroupOfPictures = 12;
// What a seek may decode: the group it lands in, the leading B pictures of the next one and the
// pictures the decoder holds back.
constexpr std::uint64_t kSeekPictureBound = 2 * kGroupOfPictures + 4;

MovieBytes in_memory(Bytes bytes) {
  return std::make_shared<const MovieByteSource>(MovieByteSource{std::move(bytes)});
}

// Ten minutes of 32 x 32 pictures, groups of 12 with two B pictures (open groups, as ffmpeg writes
// them), one encoder thread and bit-exact flags so the bytes do not depend on the machine.
const std::optional<Bytes>& long_film() {
  static const std::optional<Bytes> film = []() -> std::optional<Bytes> {
    if (na_mpeg2::testing::ffmpeg_unavailable()) return std::nullopt;
    // A folder of the running test's own: the tests of one program run side by side in their own processes.
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto folder = na_mpeg2::testing::scratch_folder(std::string("movie_seek_") + (test ? test->name() : "film"));
    const auto file = folder / "long.mpg";
    if (!na_mpeg2::testing::run_command(
            "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=32x32:rate=25 -t 600 -threads 1 -c:v mpeg2video -bf 2 "
            "-g 12 -flags +bitexact -fflags +bitexact -f mpeg '" + file.string() + "'"))
      return std::nullopt;
    return na_mpeg2::testing::read_file(file);
  }();
  return film;
}

std::int32_t time_of(std::uint64_t frame) { return static_cast<std::int32_t>(frame * 40); }

TEST(MovieSeek, ASeekAnywhereInALongFilmIsTheFullDecodesPicture) {
  const auto& film = long_film();
  if (!film) GTEST_SKIP() << "ffmpeg is not available";
  auto opened = open_effect_movie(1, "", "long.mpg", in_memory(*film), true);
  ASSERT_TRUE(opened.has_value()) << opened.error().reason;
  EffectMovieDecoder& seeker = *opened->movie;
  // ffmpeg leads every group with a sequence header, so every intra picture is a place to restart.
  EXPECT_GE(seeker.entry_points.size(), kLongFilmFrames / kGroupOfPictures);

  // Seeks forward far and near, onto intra pictures and onto the B pictures shown just before them,
  // back to the start and back into the middle, to the last frame and past the end.
  const std::uint64_t seeks[] = {7'000, 7'001, 7'003, 7'010, 11, 12, 0, 14'999, 9'996, 9'995, 30, 12'345, 5, 20'000};
  std::map<std::uint64_t, std::optional<image::RgbaImage>> wanted;
  for (const std::uint64_t frame : seeks) wanted[std::min(frame, kLongFilmFrames - 1)];

  // The oracle: every picture in turn from the start, as playback decodes them.
  auto reference = open_effect_movie(2, "", "long.mpg", in_memory(*film), true);
  ASSERT_TRUE(reference.has_value());
  EffectMovieDecoder& full = *reference->movie;
  for (std::uint64_t frame = 0; frame < kLongFilmFrames; ++frame) {
    auto picture = effect_movie_frame(full, time_of(frame));
    ASSERT_TRUE(picture.has_value()) << frame;
    if (const auto it = wanted.find(frame); it != wanted.end()) it->second = std::move(*picture);
  }
  // Playback a frame at a time never restarts: each picture is decoded once.
  EXPECT_EQ(full.pictures_decoded, kLongFilmFrames);

  std::optional<std::uint64_t> last;
  for (const std::uint64_t frame : seeks) {
    const std::uint64_t shown = std::min(frame, kLongFilmFrames - 1);
    const std::uint64_t decoded_before = seeker.pictures_decoded;
    (void)take_effect_movie_work(seeker);
    const auto picture = effect_movie_frame(seeker, time_of(frame));
    const std::uint64_t decoded = seeker.pictures_decoded - decoded_before;
    if (last == shown) {
      EXPECT_FALSE(picture.has_value()) << frame;
    } else {
      ASSERT_TRUE(picture.has_value()) << frame;
      EXPECT_EQ(*picture, *wanted.at(shown)) << "seek to frame " << frame;
    }
    EXPECT_EQ(seeker.shown_frame, shown) << frame;
    EXPECT_LE(decoded, kSeekPictureBound) << "seek to frame " << frame;
    // What was decoded and converted is there for the pass to be charged.
    const std::uint64_t picture_bytes = 32 * 32 * 3 / 2;
    EXPECT_GE(take_effect_movie_work(seeker), decoded * picture_bytes) << frame;
    last = shown;
  }
}

TEST(MovieSeek, AMovieThatFellBehindSkipsToThePictureDueAndChargesThePass) {
  const auto& film = long_film();
  if (!film) GTEST_SKIP() << "ffmpeg is not available";
  RuntimeState runtime;
  ASSERT_TRUE(load_movie_record(runtime.sound, 3, "", "long.mpg", in_memory(*film), true).has_value());
  BitmapMovieRecord& record = runtime.sound.movie_table.at(3);
  record.playing = 1;
  advance_bitmap_movies(runtime, 40);
  const std::uint64_t decoded_before = record.decoder->pictures_decoded;
  runtime.native_work_bytes = 0;
  // A host step of a minute: the frame due is 1,501 frames on.
  advance_bitmap_movies(runtime, 60'000);
  EXPECT_EQ(record.position_ms, 60'040);
  EXPECT_EQ(record.decoder->shown_frame, 1'501u);
  EXPECT_LE(record.decoder->pictures_decoded - decoded_before, kSeekPictureBound);
  EXPECT_GE(runtime.native_work_bytes, (record.decoder->pictures_decoded - decoded_before) * 32 * 32 * 3 / 2 *
                                           kDecodeWorkPerByte);
}

TEST(MovieBudget, MovieRecordsAreHeldOnTheImageBudget) {
  const auto clip = testing::make_movie("movie_budget", "mpeg");
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  SoundState sound;
  const MovieBytes bytes = in_memory(clip->file);
  const std::uint64_t one = movie_decoder_bytes(testing::kMovieWidth, testing::kMovieHeight);
  // Room for a few records: the decoder's pictures, the audio copy and the owned file of each.
  const image::ImageBudget budget(8 * (one + clip->file.size()));
  std::int32_t opened = 0;
  std::optional<MovieLoadRefusal> refusal;
  for (std::int32_t key = 0; key < 100 && !refusal; ++key) {
    auto loaded = load_movie_record(sound, key, "", "movie.mpg", bytes, true, &budget);
    if (loaded) ++opened;
    else refusal = loaded.error();
  }
  ASSERT_TRUE(refusal.has_value()) << "every movie fitted";
  EXPECT_EQ(refusal->status, 2);
  EXPECT_NE(refusal->reason.find("budget"), std::string::npos) << refusal->reason;
  EXPECT_GE(opened, 4);
  EXPECT_LT(opened, 8);
  EXPECT_LE(budget.held(), budget.limit());
  EXPECT_EQ(sound.movie_table.size(), static_cast<std::size_t>(opened));

  // Replacing a record gives its charge back first; releasing one makes room for another.
  const std::uint64_t held = budget.held();
  ASSERT_TRUE(load_movie_record(sound, 0, "", "movie.mpg", bytes, true, &budget).has_value());
  EXPECT_EQ(budget.held(), held);
  EXPECT_FALSE(load_movie_record(sound, opened, "", "movie.mpg", bytes, true, &budget).has_value());
  sound.movie_table.erase(1);
  EXPECT_LT(budget.held(), held);
  EXPECT_TRUE(load_movie_record(sound, opened, "", "movie.mpg", bytes, true, &budget).has_value());
  sound.movie_table.clear();
  EXPECT_EQ(budget.held(), 0u);
}

// The process's resident kilobytes now and at their peak, from its own status file.
std::pair<long, long> resident_and_peak_kib() {
  std::ifstream status("/proc/self/status");
  long now = 0, peak = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {now, peak};
}

// A game folder whose loose film is a gibibyte: a short noisy film ffmpeg makes, written over and over.
struct LooseFilm : ::testing::Test, testing::ImageGame {
  static constexpr std::uint64_t kFilmBytes = std::uint64_t{1} << 30;
  std::unique_ptr<GraphCalls> graph_calls;
  bool made = false;

  LooseFilm() {
    neighbours.effects = std::make_shared<EngineEffects>();
    neighbours.movies = std::make_shared<BitmapMovies>();
    graph_calls = std::make_unique<GraphCalls>(neighbours);
    if (na_mpeg2::testing::ffmpeg_unavailable()) return;
    const auto piece = game() / "piece.mpg";
    if (!na_mpeg2::testing::run_command(
            "ffmpeg -v quiet -y -f lavfi -i 'testsrc2=size=320x240:rate=25,noise=alls=100:allf=t' -f lavfi -i "
            "sine=frequency=440 -t 4 -threads 1 -c:v mpeg2video -q:v 1 -g 12 -bf 2 -c:a mp2 -flags +bitexact "
            "-fflags +bitexact -f mpeg '" + piece.string() + "'"))
      return;
    const Bytes bytes = na_mpeg2::testing::read_file(piece);
    std::filesystem::remove(piece);
    std::ofstream out(game() / "big.mpg", std::ios::binary);
    for (std::uint64_t written = 0; written < kFilmBytes; written += bytes.size())
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    made = out.good();
    out.close();
    mount();
  }
  ~LooseFilm() override { std::filesystem::remove(game() / "big.mpg"); }

  std::optional<std::int32_t> open_film(std::int32_t bitmap) {
    vm::NativeCall c = testing::graph_call(0x92, 0xF2, {vm::VmValue::Int(bitmap), vm::VmValue::Str(""),
                                                        vm::VmValue::Str("big.mpg"), vm::VmValue::Int(0),
                                                        vm::VmValue::Int(128)});
    bool unhandled = false;
    const vm::NativeCallResult answer = graph_calls->dispatch_graph_call(*runtime, c, unhandled);
    if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
    return answer.value().as_int();
  }
};

TEST_F(LooseFilm, AGibibyteLooseFilmIsMappedAndPlaysWithoutBeingHeld) {
  if (!made) GTEST_SKIP() << "ffmpeg is not available";
  const auto [before, peak_before] = resident_and_peak_kib();
  (void)peak_before;
  // Under the session's sandbox, as every engine call runs, and without one, as the tools do.
  std::filesystem::create_directories(scratch / "user");
  auto policy = open_file_policy(game().string(), (scratch / "user").string());
  ASSERT_TRUE(policy.has_value());
  for (const bool sandboxed : {true, false}) {
    const std::int32_t bitmap = sandboxed ? 5 : 6;
    std::optional<ScopedFilePolicy> scope;
    if (sandboxed) scope.emplace(std::move(*policy));
    runtime->native_work_bytes = 0;
    ASSERT_EQ(open_film(bitmap), 0) << (sandboxed ? "sandboxed" : "without a policy");
    // The open's walk through the file is work of the calling pass.
    EXPECT_GE(runtime->native_work_bytes, kFilmBytes);
    const BitmapMovieRecord& record = runtime->sound.movie_table.at(bitmap);
    ASSERT_TRUE(record.decoder);
    EXPECT_TRUE(record.decoder->source->mapped());
    EXPECT_GE(record.decoder->source->bytes().size(), kFilmBytes);
    // The open showed the first picture in the bitmap.
    const auto entry = bitmap_image_entry(runtime->graph, bitmap);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(runtime->graph.images.images.at(entry->key).width, 320u);
  }
  // Walking the whole file to index it held none of it: beyond what the records hold on the image budget
  // (their packet indexes, audio copies and decoders, and the pictures shown) the peak grew by a few MiB.
  const auto [after, peak] = resident_and_peak_kib();
  const long held_kib = static_cast<long>(runtime->graph.images.budget.held() / 1024);
  std::printf("resident %ld KiB before, %ld after, peak %ld; %ld KiB held on the budget\n", before, after, peak,
              held_kib);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine and pads every block, which counts as resident.
  constexpr long kSlackKib = 128 * 1024;
#else
  constexpr long kSlackKib = 16 * 1024;
#endif
  EXPECT_LT(peak - before, held_kib + kSlackKib) << "resident growth in KiB";
}

}  // namespace
}  // namespace quillmere::app
