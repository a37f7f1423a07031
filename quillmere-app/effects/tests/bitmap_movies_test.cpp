// Movies through the graph calls with the engine's own movie service and effect movies: a game folder
// holding a film ffmpeg made is opened into a bitmap and as the global movie, played, paused, sought,
// looped and released, and the pictures, graph events and mixer commands each step leaves are checked.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/effects/tests/movie_clips.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/draw/frame_build.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/sound/src/sound_service.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/tests/fixtures/host_pull.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kBitmap = 5;
constexpr std::int32_t kChannel = kMovieAudioChannelBase + kBitmap;

// The image game with the engine's movies in place of the recording fakes.
struct EngineMovies : ::testing::Test, testing::ImageGame {
  std::optional<testing::MovieClip> clip = testing::make_movie("bitmap_movies", "vob");
  std::unique_ptr<GraphCalls> graph_calls;
  bool unhandled = false;

  EngineMovies() {
    neighbours.effects = std::make_shared<EngineEffects>();
    neighbours.movies = std::make_shared<BitmapMovies>();
    graph_calls = std::make_unique<GraphCalls>(neighbours);
    if (clip) write("movie.arc", {{"op.mpg", clip->file}});
    image::testing::write_file(game() / "empty.mpg", {});
    mount();
  }

  std::optional<std::int32_t> call(std::uint8_t group, std::uint16_t number, std::vector<vm::VmValue> args) {
    vm::NativeCall c = testing::graph_call(group, number, std::move(args));
    const vm::NativeCallResult answer = graph_calls->dispatch_graph_call(*runtime, c, unhandled);
    if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
    return answer.value().as_int();
  }
  std::optional<std::int32_t> open_bitmap_movie(bool looping, std::int32_t volume = 100) {
    return call(0x92, 0xF2, {vm::VmValue::Int(kBitmap), vm::VmValue::Str("movie.arc"), vm::VmValue::Str("op.mpg"),
                             vm::VmValue::Int(looping ? 1 : 0), vm::VmValue::Int(volume)});
  }
  std::optional<std::int32_t> start() { return call(0x91, 0xF1, {vm::VmValue::Int(0), vm::VmValue::Int(kBitmap)}); }
  BitmapMovieRecord& record() { return runtime->sound.movie_table.at(kBitmap); }
  std::vector<AudioCommand> take_commands() {
    std::vector<AudioCommand> commands(runtime->sound.audio_commands.begin(), runtime->sound.audio_commands.end());
    runtime->sound.audio_commands.clear();
    return commands;
  }
  const image::RgbaImage& bitmap_picture() {
    return runtime->graph.images.images.at(bitmap_image_entry(runtime->graph, kBitmap)->key);
  }
};

TEST_F(EngineMovies, CallsWithoutAMovieAnswerTheirStatuses) {
  EXPECT_EQ(call(0x91, 0xF3, {vm::VmValue::Int(0x4000), vm::VmValue::Int(1)}), 4);
  register_runtime_bitmap(runtime->graph, 9, image::make_rgba_image(4, 4), 1);
  EXPECT_EQ(call(0x91, 0xF3, {vm::VmValue::Int(9), vm::VmValue::Int(1)}), 1);
  // An empty file is a bad file, not a missing one.
  EXPECT_EQ(call(0x91, 0xF0, {vm::VmValue::Int(9), vm::VmValue::Str("empty.mpg"), vm::VmValue::Int(0),
                              vm::VmValue::Int(128)}),
            4);
  EXPECT_EQ(call(0x91, 0xF0, {vm::VmValue::Int(9), vm::VmValue::Str("absent.mpg"), vm::VmValue::Int(0),
                              vm::VmValue::Int(128)}),
            2);
  EXPECT_TRUE(runtime->sound.movie_table.empty());
  // A volume above 128 changes nothing.
  runtime->sound.global_movie.volume = 64;
  EXPECT_FALSE(call(0x90, 0xF3, {vm::VmValue::Int(129)}).has_value());
  EXPECT_EQ(runtime->sound.global_movie.volume, 64);
}

TEST_F(EngineMovies, ABitmapMoviePlaysItsPicturesAndItsSound) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  ASSERT_EQ(open_bitmap_movie(false), 0);
  EXPECT_TRUE(runtime->sound.movie_bitmaps.contains(kBitmap));
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, 0));
  EXPECT_EQ(bitmap_format_code(runtime->graph, kBitmap), 1);
  ASSERT_EQ(start(), 0);
  EXPECT_EQ(record().playing, 1);

  advance_bitmap_movies(*runtime, 80);
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, 2));
  ASSERT_FALSE(runtime->input.graph_event_queue.empty());
  EXPECT_EQ(runtime->input.graph_event_queue.back(), (GraphEvent{kMovieFrameEventKind, kBitmap, 0}));
  std::vector<AudioCommand> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  const auto* play = std::get_if<PlayMovieAudio>(&commands[0]);
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->channel, static_cast<std::uint32_t>(kChannel));
  EXPECT_EQ(play->start_ms, 80u);
  EXPECT_DOUBLE_EQ(play->volume, 100.0 / 128);
  ASSERT_TRUE(play->bytes);
  EXPECT_FALSE(play->bytes->empty());

  // Paused: no time passes and the sound pauses once.
  ASSERT_EQ(call(0x91, 0xF3, {vm::VmValue::Int(kBitmap), vm::VmValue::Int(1)}), 0);
  advance_bitmap_movies(*runtime, 40);
  advance_bitmap_movies(*runtime, 40);
  EXPECT_EQ(record().position_ms, 80);
  commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_NE(std::get_if<PauseAudio>(&commands[0]), nullptr);
  EXPECT_EQ(std::get<PauseAudio>(commands[0]).paused, 1);
  ASSERT_EQ(call(0x91, 0xF3, {vm::VmValue::Int(kBitmap), vm::VmValue::Int(0)}), 0);

  // A seek is a new generation: the sound starts again where the movie now is.
  ASSERT_EQ(call(0x92, 0xF4, {vm::VmValue::Int(kBitmap), vm::VmValue::Int(400)}), 0);
  advance_bitmap_movies(*runtime, 0);
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, 10));
  commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_NE(std::get_if<PlayMovieAudio>(&commands[0]), nullptr);
  EXPECT_EQ(std::get<PlayMovieAudio>(commands[0]).start_ms, 400u);

  // A seek past the end stops at the end and shows the last frame.
  ASSERT_EQ(call(0x92, 0xF4, {vm::VmValue::Int(kBitmap), vm::VmValue::Int(99'999)}), 0);
  EXPECT_EQ(record().position_ms, record().duration_ms);
  advance_bitmap_movies(*runtime, 40);
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, record().duration_ms / 40));
  // Reaching the end without looping stops the movie and keeps its last frame.
  EXPECT_EQ(record().playing, 0);
  EXPECT_EQ(record().last_frame, 0);
  commands = take_commands();
  ASSERT_GE(commands.size(), 1u);
  EXPECT_NE(std::get_if<StopAudio>(&commands.back()), nullptr);

  // Released: it is gone from the table and from the movie bitmaps.
  EXPECT_EQ(call(0x91, 0xF2, {vm::VmValue::Int(kBitmap)}), 0);
  EXPECT_FALSE(runtime->sound.movie_table.contains(kBitmap));
  EXPECT_FALSE(runtime->sound.movie_bitmaps.contains(kBitmap));
}

// A playing movie writes each new picture over its bitmap's own pixels: ffmpeg's frames as before, a
// fresh name revision for each (so the renderer takes it up), the image budget holding what it held
// after the first picture; released, the movie gives its record back and the bitmap keeps its picture.
TEST_F(EngineMovies, APlayingMovieWritesEachPictureOverItsBitmapsPixels) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  const image::ImageBudget& budget = runtime->graph.images.budget;
  const std::uint64_t held_before = budget.held();
  ASSERT_EQ(open_bitmap_movie(false), 0);
  ASSERT_EQ(start(), 0);
  const std::string key = bitmap_image_entry(runtime->graph, kBitmap)->key;
  const std::uint8_t* pixels = bitmap_picture().pixels.data();
  const std::uint64_t held = budget.held();
  std::uint64_t revision = runtime->graph.images.revisions.at(key);
  for (int frame = 1; frame <= 6; ++frame) {
    advance_bitmap_movies(*runtime, 40);
    ASSERT_EQ(bitmap_image_entry(runtime->graph, kBitmap)->key, key);
    EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, frame)) << frame;
    EXPECT_EQ(bitmap_picture().pixels.data(), pixels) << frame;
    EXPECT_NE(runtime->graph.images.revisions.at(key), revision) << frame;
    revision = runtime->graph.images.revisions.at(key);
    EXPECT_EQ(budget.held(), held) << frame;
  }
  // No time passed: no new picture, the revision stays.
  advance_bitmap_movies(*runtime, 0);
  EXPECT_EQ(runtime->graph.images.revisions.at(key), revision);
  EXPECT_EQ(call(0x91, 0xF2, {vm::VmValue::Int(kBitmap)}), 0);
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, 6));
  EXPECT_EQ(budget.held(), held_before + bitmap_picture().pixels.size());
}

TEST_F(EngineMovies, ALoopingMovieRestartsInTheTickThatReachesItsEnd) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  ASSERT_EQ(open_bitmap_movie(true), 0);
  ASSERT_EQ(start(), 0);
  advance_bitmap_movies(*runtime, 40);
  const std::uint64_t generation = record().start_counter;
  (void)take_commands();
  advance_bitmap_movies(*runtime, record().duration_ms);
  EXPECT_EQ(record().playing, 1);
  EXPECT_EQ(record().position_ms, 0);
  EXPECT_EQ(record().loops, 1u);
  EXPECT_EQ(record().start_counter, generation + 1);
  // The new generation starts the sound again from the start.
  const std::vector<AudioCommand> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_NE(std::get_if<PlayMovieAudio>(&commands[0]), nullptr);
  EXPECT_EQ(std::get<PlayMovieAudio>(commands[0]).start_ms, 0u);
  advance_bitmap_movies(*runtime, 40);
  EXPECT_EQ(bitmap_picture(), testing::reference_frame(clip->reference, 1));
  (void)take_commands();
  // Released while it plays: its sound stops at the next frame.
  ASSERT_EQ(call(0x91, 0xF2, {vm::VmValue::Int(kBitmap)}), 0);
  advance_bitmap_movies(*runtime, 40);
  const std::vector<AudioCommand> stopped = take_commands();
  ASSERT_EQ(stopped.size(), 1u);
  ASSERT_NE(std::get_if<StopAudio>(&stopped[0]), nullptr);
  EXPECT_EQ(std::get<StopAudio>(stopped[0]).channel, kChannel);
}

// A movie opened anew on a bitmap is a new sound, whether the old one played or was paused and however
// the bitmap was reopened: its first start plays the new record's bytes from where the new movie is.
TEST_F(EngineMovies, AMovieOpenedAnewOnItsBitmapStartsItsOwnSound) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  struct Case {
    const char* name;
    bool graph91;      // reopened with Graph91_F0, else Graph92_F2
    bool old_paused;   // the old movie's sound was paused
  };
  for (const Case& c : {Case{"Graph92_F2 over a playing movie", false, false},
                        Case{"Graph91_F0 over a playing movie", true, false},
                        Case{"Graph92_F2 over a paused movie", false, true}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(open_bitmap_movie(false), 0);
    ASSERT_EQ(start(), 0);
    advance_bitmap_movies(*runtime, 80);
    if (c.old_paused) {
      ASSERT_EQ(call(0x91, 0xF3, {vm::VmValue::Int(kBitmap), vm::VmValue::Int(1)}), 0);
      advance_bitmap_movies(*runtime, 40);
    }
    (void)take_commands();
    const auto reopened = c.graph91 ? call(0x91, 0xF0, {vm::VmValue::Int(kBitmap), vm::VmValue::Str("op.mpg"),
                                                         vm::VmValue::Int(0), vm::VmValue::Int(100)})
                                    : open_bitmap_movie(false);
    ASSERT_EQ(reopened, 0);
    ASSERT_EQ(start(), 0);
    advance_bitmap_movies(*runtime, 40);
    const std::vector<AudioCommand> commands = take_commands();
    ASSERT_FALSE(commands.empty());
    const auto* play = std::get_if<PlayMovieAudio>(&commands[0]);
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->bytes, record().decoder->audio);
    EXPECT_EQ(play->start_ms, 40u);
    EXPECT_EQ(play->channel, static_cast<std::uint32_t>(kChannel));
    ASSERT_EQ(call(0x91, 0xF2, {vm::VmValue::Int(kBitmap)}), 0);
    advance_bitmap_movies(*runtime, 0);
    (void)take_commands();
  }
}

// The mixer plays on in real time through frames that admit no time to the graph update: a host step
// past the clock-jump threshold (the frame admits 0 ms) and a blocking message box (no graph update at
// all, while the frame loop's sound clock runs on). The next update brings the picture to the sound
// without restarting the sound, and ordinary frames go on from there.
TEST_F(EngineMovies, PictureAndSoundStayTogetherThroughFramesThatAdmitNoTime) {
  const std::optional<testing::MovieClip> longer = testing::make_movie("bitmap_movies_long", "vob", 3);
  if (!longer) GTEST_SKIP() << "ffmpeg is not available";
  write("long.arc", {{"long.mpg", longer->file}});
  mount();
  struct Case {
    const char* name;
    std::uint32_t unadmitted_ms;  // what the sound clock runs on by while the movie is given no time
    std::int64_t next_admitted_ms;  // what the update after it admits
  };
  for (const Case& c : {Case{"a host step of 2 s past the clock-jump threshold", 2000, 0},
                        Case{"a message box held for 1 s", 1000, 40}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(call(0x92, 0xF2, {vm::VmValue::Int(kBitmap), vm::VmValue::Str("long.arc"), vm::VmValue::Str("long.mpg"),
                                vm::VmValue::Int(0), vm::VmValue::Int(128)}),
              0);
    ASSERT_EQ(start(), 0);
    std::uint32_t& sound_clock = runtime->frame.sound_clock;
    sound_clock += 40;
    advance_bitmap_movies(*runtime, 40);
    ASSERT_EQ(take_commands().size(), 1u);  // the sound starts at 40 ms

    sound_clock += c.unadmitted_ms + static_cast<std::uint32_t>(c.next_admitted_ms);
    advance_bitmap_movies(*runtime, c.next_admitted_ms);
    const std::int32_t heard = 40 + static_cast<std::int32_t>(c.unadmitted_ms + c.next_admitted_ms);
    EXPECT_EQ(record().position_ms, heard);
    EXPECT_EQ(bitmap_picture(), testing::reference_frame(longer->reference, heard / 40));
    EXPECT_TRUE(take_commands().empty());

    sound_clock += 40;
    advance_bitmap_movies(*runtime, 40);
    EXPECT_EQ(record().position_ms, heard + 40);
    EXPECT_EQ(bitmap_picture(), testing::reference_frame(longer->reference, heard / 40 + 1));
    ASSERT_EQ(call(0x91, 0xF2, {vm::VmValue::Int(kBitmap)}), 0);
    advance_bitmap_movies(*runtime, 0);
    (void)take_commands();
  }
}

TEST_F(EngineMovies, TheGlobalMoviePacesThePresentsAndCoversTheScene) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  const auto duration = call(0x92, 0xF0,
                             {vm::VmValue::Str("movie.arc"), vm::VmValue::Str("op.mpg"), vm::VmValue::Int(0),
                              vm::VmValue::Int(0), vm::VmValue::Int(320), vm::VmValue::Int(240)});
  ASSERT_TRUE(duration.has_value());
  EXPECT_GT(*duration, 0);
  const std::optional<std::int32_t> key = runtime->sound.global_movie.current;
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(call(0x90, 0xF2, {}), 1);

  advance_bitmap_movies(*runtime, 40);
  const std::optional<DrawItem> item = active_movie_bitmap(*runtime, neighbours);
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(item->source_name, "runtime:movie:" + std::to_string(*key));
  EXPECT_EQ(item->dest_rect.width, 320.0f);

  // The present gate is shut: the playing movie alone makes frames due.
  runtime->graph.screen.presentation_gate = false;
  runtime->graph.screen.frame_interval_ms = 40;
  SoundChannelService sound;
  EXPECT_TRUE(sound.advance_frame_deadline(*runtime));
  (void)call(0x90, 0xF1, {});
  EXPECT_EQ(call(0x90, 0xF2, {}), 0);
  runtime->frame.engine_clock += 1000;
  EXPECT_FALSE(sound.advance_frame_deadline(*runtime));
}

// Bytes of this process's mappings of `file`.
std::uint64_t mapped_bytes_of(const std::filesystem::path& file) {
  std::ifstream maps("/proc/self/maps");
  std::uint64_t total = 0;
  for (std::string line; std::getline(maps, line);) {
    if (!line.ends_with(file.string())) continue;
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    total += std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16) - std::stoull(line.substr(0, dash), nullptr, 16);
  }
  return total;
}

// Global movies one after the other, each closed with Graph90_F1 or replaced by the next open: only the
// last one's record, picture, bitmap entry, node and mapping are held, however many were played, while
// Graph90_F2 answers as before.
TEST_F(EngineMovies, GlobalMoviesOneAfterTheOtherHoldOnlyTheLastOne) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  struct Levels {
    std::size_t images, movies, movie_bitmaps, slots, nodes;
    std::uint64_t mapped;
    bool operator==(const Levels&) const = default;
  };
  const auto levels = [&] {
    const GraphState& graph = runtime->graph;
    return Levels{graph.images.images.size(), runtime->sound.movie_table.size(), runtime->sound.movie_bitmaps.size(),
                  graph.bitmap_slots.size(),  graph.objects.nodes.size(),      mapped_bytes_of(game() / "movie.arc")};
  };
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "closed with Graph90_F1" : "replaced by the next open");
    const auto cycle = [&] {
      const auto duration = call(0x92, 0xF0,
                                 {vm::VmValue::Str("movie.arc"), vm::VmValue::Str("op.mpg"), vm::VmValue::Int(0),
                                  vm::VmValue::Int(0), vm::VmValue::Int(320), vm::VmValue::Int(240)});
      ASSERT_GT(duration.value_or(0), 0);
      EXPECT_EQ(call(0x90, 0xF2, {}), 1);
      advance_bitmap_movies(*runtime, 40);
      ASSERT_TRUE(active_movie_bitmap(*runtime, neighbours).has_value());
      if (close) {
        (void)call(0x90, 0xF1, {});
        EXPECT_EQ(call(0x90, 0xF2, {}), 0);
      }
      advance_bitmap_movies(*runtime, 40);
      (void)take_commands();
    };
    cycle();
    const Levels after_one = levels();
    EXPECT_EQ(after_one.mapped > 0, !close);
    for (int more = 1; more < 50; ++more) cycle();
    EXPECT_EQ(levels(), after_one);
    (void)call(0x90, 0xF1, {});
  }
  // The last global movie's sound stopped with its record.
  advance_bitmap_movies(*runtime, 40);
  EXPECT_TRUE(runtime->sound.movie_audio.empty());
}

TEST_F(EngineMovies, TheReportsListEachOpenMovie) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  ASSERT_EQ(open_bitmap_movie(false), 0);
  ASSERT_EQ(start(), 0);
  advance_bitmap_movies(*runtime, 120);
  runtime->sound.movie_table[7];  // a closed entry is no open movie
  const std::vector<MovieSnapshotEntry> movies = snapshot_bitmap_movies(runtime->sound);
  ASSERT_EQ(movies.size(), 1u);
  EXPECT_EQ(movies[0].key, kBitmap);
  EXPECT_EQ(movies[0].position_ms, 120);
  EXPECT_TRUE(movies[0].playing);
  EXPECT_EQ(movies[0].shown_frame, 3u);
}

// RMS of interleaved float samples.
double rms(std::span<const float> samples) {
  double sum = 0;
  for (const float v : samples) sum += double{v} * v;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

// The movie's MP2 sound, joined from its packets, is heard through the mixer at the movie's level: its
// loudness is that of ffmpeg's own decoding of the file's (mono) sound scaled by the volume, on both
// channels (ffmpeg's own stereo upmix would take 3 dB off each).
TEST_F(EngineMovies, TheMovieSoundIsHeardThroughTheMixer) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  const auto folder = na_mpeg2::testing::scratch_folder("bitmap_movies_sound");
  ASSERT_TRUE(na_mpeg2::testing::write_file(folder / "movie.vob", clip->file));
  const std::uint32_t rate = audio::output_sample_rate();
  ASSERT_TRUE(na_mpeg2::testing::run_command(
      "ffmpeg -v quiet -y -i '" + (folder / "movie.vob").string() + "' -map 0:a -ss 0.2 -t 0.5 -ac 1 -ar " +
      std::to_string(rate) + " -f f32le '" + (folder / "reference.f32").string() + "'"));
  const na_mpeg2::testing::Bytes raw = na_mpeg2::testing::read_file(folder / "reference.f32");
  std::vector<float> reference(raw.size() / sizeof(float));
  std::memcpy(reference.data(), raw.data(), reference.size() * sizeof(float));
  ASSERT_GE(reference.size(), rate / 2);

  ASSERT_EQ(open_bitmap_movie(false, 64), 0);
  ASSERT_EQ(start(), 0);
  advance_bitmap_movies(*runtime, 40);
  std::vector<AudioCommand> commands = take_commands();
  ASSERT_EQ(commands.size(), 1u);
  auto output = audio::create_audio_output();
  SoundChannelService sound;
  ASSERT_EQ(sound.run_audio_command(*output, commands[0], "test").kind, AudioCommandResult::Kind::Done);
  ASSERT_TRUE(output->streamed_sounds.contains(kChannel));
  const audio::SoundHandle handle = output->streamed_sounds.at(kChannel);
  // Past the decoder's start-up, the same half second as the reference.
  std::vector<float> pulled(static_cast<std::size_t>(rate) * 2 * 7 / 10);
  // As a host pulls: the mixer's decoder thread fills the stream ahead of each pull.
  for (std::size_t at = 0; at < pulled.size(); at += 960) {
    ASSERT_TRUE(audio::fixtures::wait_for_stream(*output, handle, 480));
    audio::mix_audio_into_host_buffer(pulled.data() + at, std::min<std::size_t>(960, pulled.size() - at));
  }
  const std::span<const float> heard = std::span<const float>(pulled).subspan(static_cast<std::size_t>(rate) * 2 * 16 / 100,
                                                                               static_cast<std::size_t>(rate));
  const double expected = rms(reference) * 64.0 / 128.0;
  EXPECT_NEAR(rms(heard), expected, expected * 0.03);
}

// An AAC track cannot be played: that is said once, and the pictures go on.
TEST_F(EngineMovies, AnAacTrackIsRefusedWhileThePicturesPlay) {
  if (na_mpeg2::testing::ffmpeg_unavailable()) GTEST_SKIP() << "ffmpeg is not available";
  const auto folder = na_mpeg2::testing::scratch_folder("bitmap_movies_aac");
  ASSERT_TRUE(na_mpeg2::testing::run_command(
      "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i sine=frequency=440 -t 1 "
      "-c:v mpeg2video -c:a aac " + std::string(na_mpeg2::testing::kExactEncoding) + " -f mpegts '" +
      (folder / "aac.ts").string() + "'"));
  write("aac.arc", {{"aac.ts", na_mpeg2::testing::read_file(folder / "aac.ts")}});
  mount();
  vm::testing::LogCapture log;
  ASSERT_EQ(call(0x92, 0xF2, {vm::VmValue::Int(kBitmap), vm::VmValue::Str("aac.arc"), vm::VmValue::Str("aac.ts"),
                              vm::VmValue::Int(0), vm::VmValue::Int(128)}),
            0);
  ASSERT_EQ(start(), 0);
  auto output = audio::create_audio_output();
  SoundChannelService sound;
  for (int frame = 0; frame < 5; ++frame) {
    advance_bitmap_movies(*runtime, 40);
    for (AudioCommand& command : take_commands()) (void)sound.run_audio_command(*output, command, "test");
  }
  EXPECT_EQ(log.count("movie audio playback failed"), 1u);
  EXPECT_EQ(record().position_ms, 200);
  EXPECT_EQ(record().decoder->shown_frame, 5u);
}

// A bitmap number made anew forgets its movie.
TEST_F(EngineMovies, ForgettingTheBitmapDropsItsMovie) {
  if (!clip) GTEST_SKIP() << "ffmpeg is not available";
  ASSERT_EQ(open_bitmap_movie(false), 0);
  SoundChannelService sound;
  sound.forget_bitmap(*runtime, kBitmap);
  EXPECT_FALSE(runtime->sound.movie_table.contains(kBitmap));
  EXPECT_FALSE(runtime->sound.movie_bitmaps.contains(kBitmap));
}

}  // namespace
}  // namespace quillmere::app
