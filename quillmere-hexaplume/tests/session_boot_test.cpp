// The session over the real boot, on a game folder made by our own writers.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/game_encoding.hpp"
#include "quillmere-hexaplume/src/session_boot.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fixture_game.hpp"

namespace {

using namespace quillmere::hexaplume;
using quillmere::archive::fixtures::ScratchDir;

// The record holds bare pointers into the two strings, so both must stay alive until hxmvk_create
// has returned. That is why the tests keep their paths in named strings instead of passing
// temporaries. The nulls and zeros leave out both fonts and ask for the default sample rate.
EngineConfig config_for(const std::string& game, const std::string& user, std::uint32_t options = 0) {
  return EngineConfig{game.c_str(), user.c_str(), nullptr, 0, 0, options, 0, nullptr, 0};
}

TEST(SessionBoot, AFixtureGameBootsIntoARunningSession) {
  ScratchDir dir("session-boot");
  const auto game = fixtures::write_fixture_game(dir.path());
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  // Both entries need one type for the braced list to deduce, hence the cast. The second pass
  // boots from the same folders, so it also shows that the first session left them usable.
  for (const std::uint32_t options : {0u, static_cast<std::uint32_t>(HXMVK_OPTION_SILENT)}) {
    const EngineConfig config = config_for(game_root, user_root, options);
    // Seeded with a nonzero value, so that the check for 0 proves hxmvk_create writes the status
    // on success too.
    std::uint32_t status = 12345;
    SessionHandle* session = hxmvk_create(&config, &status);
    ASSERT_NE(session, nullptr) << hxmvk_last_error();
    EXPECT_EQ(status, 0u);
    // The two clock readings lie 16,000,000 ns apart and together give exactly one tick, as
    // ticks_run shows below: a step is not the same thing as a tick.
    EXPECT_EQ(hxmvk_step(session, 1000000), HXMVK_OK);
    EXPECT_EQ(hxmvk_step(session, 17000000), HXMVK_OK);
    // The slots read below are filled by the engine thread. The barrier returns once the steps
    // sent before it have been handled, so the checks do not race with publishing.
    hxmvk_barrier(session);
    {
      // One tick ran and its frame, from the stand-in renderer at the logical size, was published.
      const auto info = session->shared->engine_info.lock();
      // Two things are tested: that the slot could be locked, and that something has been
      // published in it.
      ASSERT_TRUE(info && **info);
      EXPECT_EQ((**info)->ticks_run, 1u);
      EXPECT_EQ((**info)->last_frame_id, 1u);
      const auto frame = session->shared->frame.lock();
      ASSERT_TRUE(frame);
      EXPECT_EQ((*frame)->id, 1u);
      // Four bytes a pixel: 800 x 600 x 4 = 1,920,000, the size of the host's buffer below.
      EXPECT_EQ((*frame)->pixels.size(), std::size_t{(*frame)->width} * (*frame)->height * 4);
      EXPECT_EQ((*frame)->width, (**info)->logical_width);
    }
    // The host copies it once; the same token then finds nothing newer.
    std::vector<std::uint8_t> pixels(std::size_t{800} * 600 * 4);
    std::int32_t width = 0;
    std::int32_t height = 0;
    // The token is both input and output. At 0 it is behind frame 1, so the first call copies and
    // raises it to 1; the second call compares 1 with 1 and returns 0.
    std::uint64_t token = 0;
    EXPECT_EQ(hxmvk_copy_frame(session, pixels.data(), pixels.size(), &width, &height, &token), 1);
    EXPECT_EQ(token, 1u);
    EXPECT_EQ(width, 800);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(hxmvk_copy_frame(session, pixels.data(), pixels.size(), &width, &height, &token), 0);
    EXPECT_EQ(hxmvk_request_close(session), HXMVK_OK);
    hxmvk_barrier(session);
    {
      // The block gives the slot's lock back before hxmvk_destroy, since the engine thread
      // publishes into the same slot.
      const auto info = session->shared->engine_info.lock();
      ASSERT_TRUE(info && **info);
      // Close mode 0 (the default) hands the host's close to the game's script as a queued event; the
      // engine keeps running until the script ends.
      EXPECT_EQ((**info)->closing, 0);
    }
    hxmvk_destroy(session);
  }
}

// A film with sound, opened in a bitmap, sought, re-levelled, paused, resumed and closed over and over by
// the game's script while one thread steps the session and another pulls the host's audio every few
// milliseconds, with no barrier between them: under ThreadSanitizer this shows that the movie's sound
// start, pause and stop share nothing unguarded with the mixer the host thread pulls.
TEST(SessionMovieSound, TheHostPullsAudioWhileTheStepsPlayAndCloseAMovie) {
  // The film is encoded on the spot, so a machine without ffmpeg skips the test with the reason
  // instead of failing it.
  if (const auto missing = na_mpeg2::testing::ffmpeg_unavailable()) GTEST_SKIP() << *missing;
  ScratchDir dir("session-movie-sound");
  const std::filesystem::path film = dir.path() / "movie.mpg";
  // Two seconds at 25 frames a second make 50 tiny frames with a 440 Hz tone. One encoder thread
  // and the bitexact flags keep the file the same from run to run.
  ASSERT_TRUE(na_mpeg2::testing::run_command(
      "ffmpeg -v quiet -y -f lavfi -i testsrc2=size=32x32:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-t 2 -threads 1 -flags +bitexact -fflags +bitexact -c:v mpeg2video -g 12 -c:a mp2 -f mpeg '" + film.string() + "'"));
  // Bitmap 30: opened with a loop at full volume and started (its length written at 0x2000), played two
  // frames, sought, re-levelled, paused a frame, resumed two, closed; bitmap 31 the same film by name
  // alone, closed at once.
  constexpr const char* kMoviePlayer = R"(.header 16
.func main
top:
    push_word 30
    push_string "data.arc"
    push_string "movie.mpg"
    push_word 1
    push_word 100
    grp3 0xF2
    drop
    push_word 8192
    push_word 30
    grp2 0xF1
    drop
    sys1 0x5F
    sys1 0x5F
    push_word 30
    push_word 700
    grp3 0xF4
    drop
    push_word 30
    push_word 60
    grp3 0xF6
    drop
    sys1 0x5F
    push_word 30
    push_word 1
    grp2 0xF3
    drop
    sys1 0x5F
    push_word 30
    push_word 0
    grp2 0xF3
    drop
    sys1 0x5F
    sys1 0x5F
    push_word 31
    push_string "movie.mpg"
    push_word 0
    push_word 128
    grp2 0xF0
    drop
    push_word 31
    grp2 0xF2
    drop
    push_word 30
    grp2 0xF2
    drop
    sys1 0x5F
    jmp_rel top
)";
  // The entry's name has to match the "movie.mpg" that the script pushes, or the script would find
  // no film to open.
  const auto game = fixtures::write_fixture_game(dir.path(), kMoviePlayer,
                                                 {{.name = "movie.mpg", .data = na_mpeg2::testing::read_file(film)}});
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  const EngineConfig config = config_for(game_root, user_root);
  std::uint32_t status = 0;
  SessionHandle* session = hxmvk_create(&config, &status);
  ASSERT_NE(session, nullptr) << hxmvk_last_error();

  // The test thread and the audio thread share just these two variables directly, so both are
  // atomic.
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> heard{0};
  std::thread audio([&] {
    // Room for 256 frames of two floats each, 512 in all; the size must keep pace with the frame
    // count given to hxmvk_mix_audio.
    std::vector<float> buffer(2 * 256);
    while (!done.load()) {
      // The call takes no session handle: the mixer belongs to the process, which is why this
      // thread can pull while the session is being stepped.
      hxmvk_mix_audio(buffer.data(), 256);
      // One sample above the small threshold is enough to count a pull as heard, so silence or
      // rounding noise does not pass for the film's sound.
      if (std::ranges::any_of(buffer, [](float v) { return std::fabs(v) > 1e-4f; })) heard.fetch_add(1);
      // 256 frames last about 5.3 ms at 48000 Hz, so a 3 ms pause pulls somewhat faster than real
      // playback and gives more chances to meet a start or stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // Step results are gathered here and judged after the join. Leaving the test early from the loop
  // would destroy a joinable std::thread, which ends the whole process.
  std::vector<std::int32_t> results;
  // The clock starts at one frame and rises by 16,666,667 ns a step, so 240 steps cover about four
  // seconds of engine time while the 2 ms sleeps keep the real run much shorter.
  for (std::uint64_t frame = 1; frame <= 240; ++frame) {
    results.push_back(hxmvk_step(session, frame * 16'666'667));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  hxmvk_barrier(session);
  // Set after the barrier, so audio is pulled until the last step has been handled, and joined
  // before hxmvk_destroy, so no pull of this thread overlaps the teardown.
  done = true;
  audio.join();
  EXPECT_TRUE(std::ranges::all_of(results, [](std::int32_t r) { return r == HXMVK_OK; }));
  EngineInfo info{};
  hxmvk_info(session, &info);
  EXPECT_EQ(info.faulted, 0u) << hxmvk_last_error();
  EXPECT_GT(heard.load(), 0u) << "the film's sound reached the host's pulls";
  hxmvk_destroy(session);
}

// Boots the runtime directly, with no session, engine thread or step. The documents therefore show
// the state straight after boot: phase "booting", program counter 0 and no steps.
TEST(SessionBoot, DocumentsReadTheBootedRuntime) {
  ScratchDir dir("session-boot-documents");
  const auto game = fixtures::write_fixture_game(dir.path());
  BootConfig config;
  config.resource_root = game.game.string();
  config.user_root = game.user.string();
  config.silent_audio = true;
  auto runtime = boot_engine_from_create(config);
  ASSERT_TRUE(runtime) << runtime.error();

  const Json document = (*runtime)->engine_state_json(false);
  EXPECT_EQ(document["schema"], "hexaplume.engine_state.v1");
  EXPECT_EQ(document["execution"]["phase"], "booting");
  EXPECT_EQ(document["execution"]["activeScript"], "system.arc:ipl._tp");
  EXPECT_EQ(document["io"]["mountedArchives"], Json::array({"system.arc"}));
  EXPECT_EQ(document["media"]["logicalWidth"], 800);
  EXPECT_EQ(document["engineSpecific"]["vmProgramsCount"], 1);

  const std::string line = (*runtime)->diagnostics_text();
  // The space that ends the prefix closes the screen field, so a longer number such as 800x6000
  // would not match. The spaces around program=None below do the same.
  EXPECT_TRUE(line.starts_with("stop=None pc=0 steps=0 time_ms=0 screen=800x600 ")) << line;
  EXPECT_NE(line.find(" program=None "), std::string::npos) << line;

  // No text has been drawn yet, but the canvas must already have the logical size.
  const quillmere::app::TextLayout layout = (*runtime)->collect_text_layout();
  EXPECT_TRUE(layout.blocks.empty());
  EXPECT_EQ(layout.canvas_width, 800u);
  EXPECT_EQ(layout.canvas_height, 600u);
}

TEST(SessionBoot, FailuresNameWhatIsWrong) {
  ScratchDir dir("session-boot-failures");
  const auto game = fixtures::write_fixture_game(dir.path());
  // These two get past the earlier checks one at a time: the file exists but is not a folder, and
  // the empty folder is a folder but has no system.arc to load from.
  quillmere::archive::fixtures::write_fixture_file(dir / "plain-file", std::vector<std::uint8_t>{1});
  std::filesystem::create_directories(dir / "empty-game");
  // The paths are owned strings because config_for borrows their characters for the length of the
  // call.
  struct Case {
    std::string game;
    std::string user;
    std::int32_t code;
    std::string message;
  };
  const Case cases[] = {
      {(dir / "missing").string(), game.user.string(), -5, "io error: host_policy:101:2"},
      {(dir / "plain-file").string(), game.user.string(), -5, "io error: host_policy:104:20"},
      {game.game.string(), (dir / "missing").string(), -5, "io error: host_policy:111:2"},
      {(dir / "empty-game").string(), game.user.string(), -4,
       "parse error: resource not found in archive system.arc: ipl._tp"},
  };
  for (const Case& c : cases) {
    const EngineConfig config = config_for(c.game, c.user);
    std::uint32_t status = 0;
    EXPECT_EQ(hxmvk_create(&config, &status), nullptr) << c.message;
    // The status travels in an unsigned field, so -5 arrives as 4294967291 and is cast back before
    // comparing.
    EXPECT_EQ(static_cast<std::int32_t>(status), c.code) << c.message;
    EXPECT_EQ(std::string(hxmvk_last_error()), c.message);
  }
}

TEST(SessionBoot, AMalformedOverlaysErrorReachesTheHostAsValidUtf8) {
  ScratchDir dir("session-boot-overlay");
  const auto game = fixtures::write_fixture_game(dir.path());
  const auto overlay = dir / "overlay.json";
  // None of these bytes can begin a valid UTF-8 character, so an error text that quoted them raw
  // would fail the validity check below.
  quillmere::archive::fixtures::write_fixture_file(overlay, std::vector<std::uint8_t>{0xFF, 0xC0, 0x80});
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  const EngineConfig config = config_for(game_root, user_root, HXMVK_OPTION_SILENT);
  std::uint32_t status = 0;
  SessionHandle* session = hxmvk_create(&config, &status);
  ASSERT_NE(session, nullptr) << hxmvk_last_error();
  EXPECT_LT(hxmvk_load_translation_overlay(session, overlay.string().c_str()), 0);
  const std::string error = hxmvk_last_error();
  EXPECT_TRUE(error.starts_with("invalid quillmere overlay JSON: ")) << error;
  EXPECT_TRUE(quillmere::platform::text::is_valid_utf8(error)) << error;
  // The first byte, 0xFF, is already bad, so the reported position is 0.
  EXPECT_NE(error.find("at byte offset 0"), std::string::npos) << error;
  hxmvk_destroy(session);
}

// The plugin's automatic text encoding comes from mounting the folder without a session.
TEST(SessionBoot, ThePluginAsksTheMountedFolderForItsTextEncoding) {
  ScratchDir dir("session-boot-encoding");
  const auto game = fixtures::write_fixture_game(dir.path());
  EXPECT_EQ(plugin::game_folder_text_encoding(game.game.string()), "cp932");
  const std::string missing = (dir.path() / "missing").string();
  // The plugin answers with its own text and the full path, not with the "io error: host_policy"
  // form that hxmvk_create gives for a missing game folder.
  EXPECT_EQ(plugin::game_folder_text_encoding(missing), std::unexpected("invalid game root: " + missing));
}

}  // namespace
