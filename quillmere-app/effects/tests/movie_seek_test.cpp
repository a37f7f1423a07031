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
#include "quillmere-vm/src/interpreter/scheduler.hpp"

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

// A playing film whose sound waits for its index holds at its first picture, and its sound starts from 0
// in the frame its index comes out whole; a frame walks as many slices as its work holds, so a short
// film opened in small slices is whole after one. A film without a sound, and one indexed whole at its
// open, play from the first frame as they always did.
TEST(MovieIndexHold, AFilmHoldsAtItsStartOnlyWhileItsSoundWaitsForItsIndex) {
  const auto clip = testing::make_movie("movie_index_hold", "mpeg");
  const auto& silent = long_film();
  if (!clip || !silent) GTEST_SKIP() << "ffmpeg is not available";
  struct Row {
    const char* film;
    const Bytes* bytes;
    std::uint64_t slice;
    std::int32_t position_after_first_frame;
    std::optional<std::uint64_t> sound_start;
  };
  for (const Row row : {Row{"sound, in slices", &clip->file, 4096, 0, 0},
                        Row{"sound, whole at its open", &clip->file, kMovieIndexSliceBytes, 40, 40},
                        Row{"no sound, in slices", &*silent, 65'536, 40, std::nullopt}}) {
    SCOPED_TRACE(row.film);
    RuntimeState runtime;
    ASSERT_TRUE(load_movie_record(runtime.sound, 1, "", "film.mpg", in_memory(*row.bytes), true, nullptr, row.slice)
                    .has_value());
    BitmapMovieRecord& record = runtime.sound.movie_table.at(1);
    EXPECT_EQ(static_cast<bool>(record.decoder->indexer), row.slice < row.bytes->size());
    record.playing = 1;
    advance_bitmap_movies(runtime, 40);
    EXPECT_FALSE(record.decoder->indexer) << "one frame did not finish the index";
    EXPECT_EQ(record.position_ms, row.position_after_first_frame);
    std::optional<std::uint64_t> sound_start;
    for (const AudioCommand& command : runtime.sound.audio_commands)
      if (const auto* play = std::get_if<PlayMovieAudio>(&command)) sound_start = play->start_ms;
    EXPECT_EQ(sound_start, row.sound_start);
    advance_bitmap_movies(runtime, 40);
    EXPECT_EQ(record.position_ms, row.position_after_first_frame + 40);
  }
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

// The open of a gibibyte film needs no more than one pass's work (about one slice of its index), shows
// its first picture and holds there, as its sound comes only with the whole index; the frames index the
// rest within a pass's work each, and the sound and the clock then start together from the start, with
// the whole index's length. The same for bitmap movies and the full-screen movie. Walking the file held
// none of it.
TEST_F(LooseFilm, AGibibyteLooseFilmOpensWithinAPassAndPlaysWithoutBeingHeld) {
  if (!made) GTEST_SKIP() << "ffmpeg is not available";
  const auto [before, peak_before] = resident_and_peak_kib();
  (void)peak_before;
  // Under the session's sandbox, as every engine call runs, and without one, as the tools do.
  std::filesystem::create_directories(scratch / "user");
  auto policy = open_file_policy(game().string(), (scratch / "user").string());
  ASSERT_TRUE(policy.has_value());
  constexpr std::uint64_t kPassWork = vm::kPassStepCap * vm::kWorkBytesPerStep;
  std::map<std::int32_t, std::int32_t> opened_duration;
  for (const bool sandboxed : {true, false}) {
    const std::int32_t bitmap = sandboxed ? 5 : 6;
    std::optional<ScopedFilePolicy> scope;
    if (sandboxed) scope.emplace(std::move(*policy));
    runtime->native_work_bytes = 0;
    ASSERT_EQ(open_film(bitmap), 0) << (sandboxed ? "sandboxed" : "without a policy");
    // The open's walk through the file is work of the calling pass, and no more than a pass's worth.
    EXPECT_GE(runtime->native_work_bytes, kMovieIndexSliceBytes);
    EXPECT_LE(runtime->native_work_bytes, kPassWork);
    BitmapMovieRecord& record = runtime->sound.movie_table.at(bitmap);
    ASSERT_TRUE(record.decoder);
    EXPECT_TRUE(record.decoder->source->mapped());
    EXPECT_GE(record.decoder->source->bytes().size(), kFilmBytes);
    EXPECT_TRUE(record.decoder->indexer) << "the open indexed the whole film";
    opened_duration[bitmap] = record.duration_ms;
    EXPECT_GT(record.duration_ms, 0);
    // The open showed the first picture in the bitmap.
    const auto entry = bitmap_image_entry(runtime->graph, bitmap);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(runtime->graph.images.images.at(entry->key).width, 320u);
    // The film's timestamps start again with each of its copies: it lasts four seconds, and loops.
    record.playing = 1;
    record.looping = 1;
  }

  // The full-screen movie goes through a record of the same kind, opened playing from its start.
  runtime->native_work_bytes = 0;
  const std::optional<std::int32_t> global_duration = [&]() -> std::optional<std::int32_t> {
    vm::NativeCall c = testing::graph_call(0x92, 0xF0, {vm::VmValue::Str(""), vm::VmValue::Str("big.mpg"),
                                                        vm::VmValue::Int(0), vm::VmValue::Int(0),
                                                        vm::VmValue::Int(320), vm::VmValue::Int(240)});
    bool unhandled = false;
    const vm::NativeCallResult answer = graph_calls->dispatch_graph_call(*runtime, c, unhandled);
    if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
    return answer.value().as_int();
  }();
  ASSERT_TRUE(global_duration.has_value());
  EXPECT_GT(*global_duration, 0);
  EXPECT_LE(runtime->native_work_bytes, kPassWork);
  ASSERT_TRUE(runtime->sound.global_movie.current.has_value());
  const std::int32_t global = *runtime->sound.global_movie.current;
  opened_duration[global] = *global_duration;
  const std::vector<std::int32_t> films = {5, 6, global};

  // The frames index the films in turn, as much of them as a pass's work allows; meanwhile each film
  // holds at its first picture, and its sound starts from position 0 with its clock once its index is
  // whole, in the same frame.
  const std::size_t most_frames = films.size() * (kFilmBytes / (kPassWork / 2) + 4);
  std::size_t frames = 0;
  std::map<std::int32_t, std::size_t> started_at;
  std::uint64_t worst_frame_work = 0;
  std::vector<AudioCommand> commands;
  while (frames < most_frames && started_at.size() < films.size()) {
    runtime->sound.audio_commands.clear();
    runtime->native_work_bytes = 0;
    advance_bitmap_movies(*runtime, 40);
    ++frames;
    worst_frame_work = std::max(worst_frame_work, runtime->native_work_bytes);
    commands.assign(runtime->sound.audio_commands.begin(), runtime->sound.audio_commands.end());
    for (const std::int32_t film : films) {
      const BitmapMovieRecord& record = runtime->sound.movie_table.at(film);
      bool started = false;
      for (const AudioCommand& command : commands) {
        const auto* play = std::get_if<PlayMovieAudio>(&command);
        if (play == nullptr || play->channel != static_cast<std::uint32_t>(kMovieAudioChannelBase + film)) continue;
        EXPECT_FALSE(started_at.contains(film)) << film << " started its sound twice";
        EXPECT_FALSE(record.decoder->indexer) << "a sound started before its index was whole";
        EXPECT_EQ(play->bytes, record.decoder->audio);
        EXPECT_EQ(play->start_ms, 0u) << film << " skipped the start of its sound";
        started_at.emplace(film, frames);
        started = true;
      }
      // Until its sound starts (and in that frame) a film's time stays at its start.
      if (started || !started_at.contains(film)) {
        EXPECT_EQ(record.position_ms, 0) << film << " in frame " << frames;
        EXPECT_EQ(record.decoder->shown_frame.value_or(0), 0u) << film << " in frame " << frames;
      }
    }
  }
  ASSERT_EQ(started_at.size(), films.size()) << "the sounds did not start within " << frames << " frames";
  EXPECT_LE(worst_frame_work, kPassWork) << "a frame did more than a pass's work";
  // From then on picture and sound play on together.
  for (int frame = 0; frame < 5; ++frame) advance_bitmap_movies(*runtime, 40);
  for (const std::int32_t film : films) {
    const BitmapMovieRecord& record = runtime->sound.movie_table.at(film);
    EXPECT_EQ(record.duration_ms, opened_duration[film]) << "the length from the film's end was not the whole one";
    // Each frame since the one its sound started in moved it on (too few to reach the four seconds' loop).
    EXPECT_EQ(record.position_ms, 40 * static_cast<std::int32_t>(frames + 5 - started_at[film])) << film;
    EXPECT_GT(record.decoder->shown_frame.value_or(0), 0u);
    ASSERT_TRUE(record.decoder->audio);
    EXPECT_GT(record.decoder->audio->size(), kFilmBytes / 1000);
  }
  std::printf("sounds started in frames %zu, %zu, %zu; worst frame's work %llu bytes\n", started_at[5], started_at[6],
              started_at[global], static_cast<unsigned long long>(worst_frame_work));

  // Walking the whole file to index it held none of it: beyond what the records hold on the image budget
  // (their packet indexes, audio copies and decoders, and the pictures shown) and the window each playing
  // film reads its pictures through, the peak grew by a few MiB.
  const auto [after, peak] = resident_and_peak_kib();
  const long held_kib = static_cast<long>(runtime->graph.images.budget.held() / 1024);
  std::printf("resident %ld KiB before, %ld after, peak %ld; %ld KiB held on the budget; %zu frames to index\n",
              before, after, peak, held_kib, frames);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in its quarantine and pads every block, which counts as resident.
  constexpr long kSlackKib = 128 * 1024;
#else
  constexpr long kSlackKib = 16 * 1024;
#endif
  constexpr long kPlayingWindowsKib = 3 * static_cast<long>(kMovieReleaseStep / 1024);
  EXPECT_LT(peak - before, held_kib + kPlayingWindowsKib + kSlackKib) << "resident growth in KiB";
}

}  // namespace
}  // namespace quillmere::app
