// What plays by itself in the graph frame update, run with the library's own services: the started
// Flash controls and their failures, the particle screens' steps, emission, wind and redraws on the graph
// clock, and the effect movies with the audio commands that keep their sounds in step.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere-app/effects/src/flash/flash_controls.hpp"
#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"
#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/runtime/src/graph_frame_update.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using vm::testing::LogCapture;

// The update over the library's services and a fresh runtime state.
struct LibraryFrame {
  // The pointers in services own the library's graph, effects, input and raster objects, and
  // update() hands out plain references to them, so the struct has to outlive the calls it makes.
  // The state starts out default-built, and tests write straight into it before the first update.
  RuntimeServices services = library_services();
  RuntimeState state;
  // The elapsed time drives the Flash ticks and the movie positions. It does not move
  // state.frame.graph_clock, which the particle screens read, so the particle tests set that clock
  // through update_at instead.
  void update(std::int64_t elapsed_ms = 16) {
    update_graph_frame(state, {*services.graph, *services.effects, *services.input, *services.raster}, elapsed_ms);
  }
  // Sets the graph clock to an absolute time and then runs a frame with the default 16 ms. The
  // update uses the clock as it finds it: at 140, a screen due at 100 with a 16 ms interval steps
  // at 100, 116 and 132 and is next due at 148.
  void update_at(std::uint64_t graph_clock) {
    state.frame.graph_clock = graph_clock;
    update();
  }
};

// --- Flash controls ---

enum class TickOutcome { Ticks, ThrowsText, ThrowsInt, Fails };

// A player that only notes its ticks (bitmap, elapsed ms) and fails as it is told.
class TickingPlayer final : public platform::swf::SwfPlayer {
public:
  // The tick list is shared with the fixture because the player itself is moved into its slot. The
  // test keeps reading the same vector that the player writes to.
  TickingPlayer(std::int32_t bitmap, TickOutcome outcome, std::shared_ptr<std::vector<std::pair<std::int32_t, double>>> ticks)
      : bitmap_(bitmap), outcome_(outcome), ticks_(std::move(ticks)) {}
  std::expected<void, std::string> preload(std::chrono::milliseconds) override { return {}; }
  void set_playing(bool) override {}
  std::expected<void, std::string> tick(double elapsed_ms) override {
    // The tick is noted before the outcome is acted on, so a player that throws or fails still
    // leaves an entry. That is how a test tells a control that failed while ticking from one whose
    // tick was not reached.
    ticks_->emplace_back(bitmap_, elapsed_ms);
    switch (outcome_) {
      case TickOutcome::Ticks:
        return {};
      case TickOutcome::ThrowsText:
        throw std::runtime_error("tick went wrong");
      case TickOutcome::ThrowsInt:
        // An int carries no text at all, which forces the handler of the update to fall back on
        // its fixed message.
        throw 7;
      case TickOutcome::Fails:
        // A failure by value leaves the function normally, unlike the two throwing outcomes, so it
        // is reported under the field "error" and not under "panic".
        return std::unexpected(std::string("bad frame"));
    }
    // The switch covers the four enumerators, but an enum class may hold other values, so the
    // function still needs a return after it.
    return {};
  }
  std::expected<platform::swf::SwfFrame, std::string> render_and_capture() override {
    return std::unexpected(std::string("not drawn in these tests"));
  }

private:
  std::int32_t bitmap_;
  TickOutcome outcome_;
  std::shared_ptr<std::vector<std::pair<std::int32_t, double>>> ticks_;
};

struct FlashFrame : LibraryFrame {
  std::shared_ptr<std::vector<std::pair<std::int32_t, double>>> ticks =
      std::make_shared<std::vector<std::pair<std::int32_t, double>>>();
  // Stores the control under its bitmap number, replacing one that is already there. Callers hold
  // on to the returned reference while they add further controls, so the container has to keep its
  // elements in place.
  FlashControl& add(std::int32_t bitmap, TickOutcome outcome = TickOutcome::Ticks, std::uint8_t started = 1) {
    auto player = std::make_unique<TickingPlayer>(bitmap, outcome, ticks);
    return state.flash_controls.controls[bitmap] =
               FlashControl{std::make_shared<SwfPlayerSlot>(std::move(player)), 4, 4, "", started, 0};
  }
  // Empties the shared vector but keeps the vector object, to which the players still point. Each
  // check therefore sees just the ticks since the previous take.
  std::vector<std::pair<std::int32_t, double>> take_ticks() { return std::exchange(*ticks, {}); }
};

// Filters by target and level so that warnings from other steps of the same frame do not change
// the counts below.
std::vector<vm::testing::CapturedEvent> frame_flash_warnings(const LogCapture& log) {
  std::vector<vm::testing::CapturedEvent> out;
  for (const auto& event : log.events())
    if (event.target == "quillmere_app::graph_flash" && event.level == platform::log::Level::Warn) out.push_back(event);
  return out;
}

TEST(FrameFlashStep, TicksOnlyStartedControlsInBitmapOrderAndOnlyWhenTimePassed) {
  FlashFrame f;
  // Bitmap 9 goes in before bitmap 2, so the expected order 2, 9 can come only from the bitmap
  // numbers and not from the order of insertion.
  f.add(9);
  f.add(2);
  f.add(5, TickOutcome::Ticks, 0);  // created, never started
  f.update(0);
  EXPECT_TRUE(f.take_ticks().empty()) << "a frame without time ticks nothing";
  f.update(33);
  EXPECT_EQ(f.take_ticks(), (std::vector<std::pair<std::int32_t, double>>{{2, 33.0}, {9, 33.0}}));
}

TEST(FrameFlashStep, AFailingControlIsGivenUpWithOneWarningWhileTheNextOneStillTicks) {
  struct Case {
    const char* what;
    TickOutcome outcome;
    // A poisoned case keeps the outcome Ticks: the player itself would work, and what fails is
    // taking its lock.
    bool poisoned;
    // The log field that carries the reason, and the text expected in it. Exceptions are logged
    // under "panic", while errors returned by value and a poisoned lock come under "error".
    std::string field, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"throws text", TickOutcome::ThrowsText, false, "panic", "tick went wrong"},
           {"throws an int", TickOutcome::ThrowsInt, false, "panic", "non-string panic payload"},
           {"fails", TickOutcome::Fails, false, "error", "bad frame"},
           {"poisoned lock", TickOutcome::Ticks, true, "error", "the player's lock is poisoned"},
       }) {
    FlashFrame f;
    FlashControl& first = f.add(1, c.outcome);
    f.add(2);
    if (c.poisoned) {
      try {
        // The guard is destroyed while the exception unwinds the block, and the slot takes that as
        // a critical section left halfway. A guard released before the throw would leave the lock
        // unpoisoned, and the assertion after the block would stop the test.
        auto held = first.player->lock();
        throw 1;  // leaves the player's critical section by an exception
      } catch (int) {
      }
      ASSERT_TRUE(first.player->is_poisoned());
    }
    // Capturing starts after the lock was poisoned, so the log holds what the two frames report
    // and nothing from the preparation.
    LogCapture log(platform::log::Level::Warn);
    f.update(16);
    // With a poisoned lock the tick of player 1 is not reached, so only control 2 appears. In the
    // other cases player 1 noted its tick before it failed. Control 2 comes later in bitmap order,
    // so its tick also proves that the loop went on after the failure.
    const std::vector<std::pair<std::int32_t, double>> expected_ticks =
        c.poisoned ? std::vector<std::pair<std::int32_t, double>>{{2, 16.0}}
                   : std::vector<std::pair<std::int32_t, double>>{{1, 16.0}, {2, 16.0}};
    EXPECT_EQ(f.take_ticks(), expected_ticks) << c.what;
    EXPECT_EQ(f.state.flash_controls.controls.at(1).failed, 1) << c.what;
    EXPECT_EQ(f.state.flash_controls.controls.at(2).failed, 0) << c.what;
    const auto warnings = frame_flash_warnings(log);
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_EQ(warnings[0].fields.at("bitmap"), "1") << c.what;
    EXPECT_EQ(warnings[0].fields.at(c.field), c.reason) << c.what;
    // The exception leaves tick() while the update holds the player's lock, which poisons the slot
    // just as the prepared case did.
    if (c.outcome == TickOutcome::ThrowsText) {
      EXPECT_TRUE(first.player->is_poisoned()) << "left by a panic";
    }

    // The second frame runs with failed already set to 1. The log is not reset in between, so a
    // count of 1 covers both frames together.
    f.update(16);
    EXPECT_EQ(f.take_ticks(), (std::vector<std::pair<std::int32_t, double>>{{2, 16.0}})) << c.what;
    EXPECT_EQ(frame_flash_warnings(log).size(), 1u) << c.what << ": a failed control is skipped in silence";
  }
}

TEST(FrameFlashStep, APanicsTextIsTheThrownStringOrAFixedOne) {
  // make_exception_ptr takes its argument by value, so the literal is stored as const char* while
  // the next line stores a std::string. The two are different types to a catch clause and have to
  // be recognised separately.
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr("abc")), "abc");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::string("abc"))), "abc");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(7)), "non-string panic payload");
}

// --- Particle screens ---

constexpr auto kFirstScreen = static_cast<std::int32_t>(kParticleScreenFamily);

// The particle starts at position zero. With velocity {1, 0, 0} its x then equals the number of
// simulation steps it went through, which several tests use as a step counter.
Particle moving_snow(ParticleVector velocity, std::int32_t wind_factor = 0) {
  Particle p;
  p.alive = 1;
  p.active = 1;
  p.velocity = velocity;
  p.wind_factor = wind_factor;
  return p;
}

struct ParticleFrame : LibraryFrame {
  // Returns the screen of the handle and creates it on the first call, 16 by 16 with start time 0.
  // Looking it up first matters, because tests call screen() repeatedly and must get back the
  // screen they already set up.
  ParticleScreen& screen(std::int32_t handle = kFirstScreen) {
    auto found = state.particles.screens.find(handle);
    if (found == state.particles.screens.end())
      found = state.particles.screens.emplace(handle, new_particle_screen(handle, 16, 16, 0)).first;
    return found->second;
  }
  void add_snow(const Particle& particle) {
    screen().particles.push_back(particle);
    // The live count of kind 0, bank 0 is kept equal to the number of particles added by hand, as
    // it is for emitted ones. Emission compares this count with the limit.
    ++screen().live_counts[0][0];
  }
};

TEST(FrameParticleStep, StepsRunOnTheGraphClockFromTheNextStepTime) {
  struct Case {
    const char* what;
    // The field last_tick_ms receives next: it holds the time at which the following step is due,
    // not the time of the one before. With 200 in it and the clock at 140, nothing runs and the
    // value stays.
    std::uint32_t interval, next;
    std::uint64_t clock;
    // Catching up runs one step per interval until the due time passes the clock: from 100 to 600
    // that is 32 steps, ending at 100 + 32 * 16 = 612. At 700 the screen is 600 ms late, so it
    // takes a single step and is next due at 700 + 16 = 716.
    std::int32_t steps;
    std::uint32_t next_after;
  };
  for (const Case& c : std::vector<Case>{
           {"three due", 16, 100, 140, 3, 148},
           {"exactly 500 behind catches up", 16, 100, 600, 32, 612},
           {"more than 500 behind runs one", 16, 100, 700, 1, 716},
           {"ahead", 16, 200, 140, 0, 200},
           {"due at now", 16, 140, 140, 1, 156},
           {"the clock's low 32 bits", 16, 100, (std::uint64_t{1} << 32) + 140, 3, 148},
       }) {
    ParticleFrame f;
    f.screen().tick_interval_ms = c.interval;
    f.screen().last_tick_ms = c.next;
    f.add_snow(moving_snow({1, 0, 0}));
    f.update_at(c.clock);
    const ParticleScreen& screen = f.state.particles.screens.at(kFirstScreen);
    EXPECT_EQ(screen.particles.at(0).position[0], c.steps) << c.what;
    EXPECT_EQ(screen.last_tick_ms, c.next_after) << c.what;
  }
}

TEST(FrameParticleStep, AScreenFarBehindCountsEveryKindsEmissionFromNow) {
  // Bank 0 was due at 650, bank 1 not before 900; both emit every 50 ms, up to 2.
  const auto run = [](std::uint64_t now, std::uint32_t last_tick) {
    // Each run builds its own frame, so the two calls below differ only in the clock and the due
    // time given to them.
    ParticleFrame f;
    f.state.particles.snow_motions[0] = SnowMotion{};
    f.state.particles.snow_motions[1] = SnowMotion{};
    ParticleScreen& screen = f.screen();
    screen.tick_interval_ms = 16;
    screen.last_tick_ms = last_tick;
    for (std::size_t bank : {0u, 1u}) {
      screen.emit_limits[0][bank] = 2;
      screen.emit_spacing_ms[0][bank] = 50;
    }
    // The due times lie on both sides of 700. That separates a bank that keeps its own schedule
    // from one whose schedule was restarted.
    screen.next_emit_ms[0][0] = 650;
    screen.next_emit_ms[0][1] = 900;
    f.update_at(now);
    const ParticleScreen& after = f.state.particles.screens.at(kFirstScreen);
    // The counts and the times have different integer types. Widening them to one signed type lets
    // a single vector comparison cover both banks.
    return std::vector<std::int64_t>{after.live_counts[0][0], after.next_emit_ms[0][0], after.live_counts[0][1],
                                     after.next_emit_ms[0][1]};
  };
  // Due at 100 and seen at 700, the screen is 600 ms late, so both banks count from 700: each
  // emits one particle and is next due at 700 + 50 = 750, even bank 1, which was waiting for 900.
  EXPECT_EQ(run(700, 100), (std::vector<std::int64_t>{1, 750, 1, 750})) << "both restart at 700";
  // Only 10 ms late, bank 0 emits for 650 and for 700, which reaches its limit of 2 and leaves 750
  // as its next time. Bank 1 is not due before 900 and emits nothing.
  EXPECT_EQ(run(700, 690), (std::vector<std::int64_t>{2, 750, 0, 900})) << "on time: each keeps its own";
}

TEST(FrameParticleStep, ALimitAtEmissionIntervalZeroFillsInOneFrame) {
  ParticleFrame f;
  f.state.particles.snow_motions[0] = SnowMotion{};
  // The spacing is left at the zero of a new screen. Adding zero does not move the next emission
  // time, so the limit of 5 is what ends the emission loop.
  f.screen().emit_limits[0][0] = 5;
  f.update_at(16);
  const ParticleScreen& screen = f.state.particles.screens.at(kFirstScreen);
  EXPECT_EQ(screen.particles.size(), 5u);
  EXPECT_EQ(screen.live_counts[0][0], 5);
  EXPECT_EQ(screen.next_emit_ms[0][0], 0u);
  f.update_at(32);
  EXPECT_EQ(f.state.particles.screens.at(kFirstScreen).particles.size(), 5u) << "full: no more";
}

TEST(FrameParticleStep, AThreeFrameTrackWrapsThePhaseAt196608) {
  ParticleFrame f;
  PatternBank bank;
  // A track of three frames has a phase range of 3 * 65536 = 196608, with the frame number in the
  // high 16 bits. The picture content plays no part, so one opaque pixel per frame is enough.
  bank.frames.assign(3, image::RgbaImage{1, 1, std::vector<std::uint8_t>(4, 255)});
  f.state.particles.primary_banks[{0, 0}] = bank;
  // One step of 1 takes 196607 to 196608, which wraps to 0, and takes 196606 to 196607, the
  // highest phase that is still valid.
  for (std::uint32_t phase : {196607u, 196606u}) {
    Particle p = moving_snow({0, 0, 0});
    p.anim_phase[0] = phase;
    p.anim_step[0] = 1;
    f.add_snow(p);
  }
  f.screen().last_tick_ms = 16;
  f.update_at(16);  // one step
  const ParticleScreen& screen = f.state.particles.screens.at(kFirstScreen);
  EXPECT_EQ(screen.particles.at(0).anim_phase[0], 0u);
  EXPECT_EQ(screen.particles.at(1).anim_phase[0], 196607u);
}

TEST(FrameParticleStep, TheWindMovesEachParticleByItsWeightInTwoHundredFiftySixths) {
  ParticleFrame f;
  ParticleWind& wind = f.screen().wind;
  wind.enabled = 1;
  wind.from = {-3, 5, 7};  // holding this vector for a long time: nothing drawn
  wind.segment_length = 1000;
  // The velocity is zero, so the whole displacement comes from the wind. It is wind * weight / 256
  // rounded down: at weight 128, -3 gives -1.5 and so -2, 5 gives 2.5 and so 2, and 7 gives 3.
  // Rounding toward zero would leave -1 in the first place.
  for (std::int32_t weight : {256, 128, 0, -256}) f.add_snow(moving_snow({0, 0, 0}, weight));
  // Kept for comparison after the frame. A tick inside a running wind segment must not draw, or
  // the game's own random sequence would shift.
  const std::uint32_t word = f.state.random_state;
  f.screen().last_tick_ms = 16;
  f.update_at(16);
  std::vector<ParticleVector> moved;
  for (const Particle& p : f.state.particles.screens.at(kFirstScreen).particles) moved.push_back(p.position);
  EXPECT_EQ(moved, (std::vector<ParticleVector>{{-3, 5, 7}, {-2, 2, 3}, {0, 0, 0}, {3, -5, -7}}))
      << "half of the wind rounds toward minus infinity";
  EXPECT_EQ(f.state.random_state, word);
}

TEST(FrameParticleStep, AWindSegmentDrawnBelowOneTickLastsOne) {
  ParticleFrame f;
  ParticleWind& wind = f.screen().wind;
  wind.enabled = 1;
  wind.transitioning = 1;  // the last tick of a glide: the hold after it is drawn next
  wind.segment_length = 1;
  // The field is unsigned, so -10 is stored modulo 2^32. The draw has to read it as signed again,
  // or the hold would last about four billion ticks instead of being raised to 1.
  wind.hold_ticks = static_cast<std::uint32_t>(-10);  // a hold of -10 ticks, no spread
  wind.transition_ticks = 1000;
  f.screen().last_tick_ms = 16;
  f.update_at(16);
  EXPECT_EQ(f.state.particles.screens.at(kFirstScreen).wind.segment_length, 1u);
  EXPECT_EQ(f.state.particles.screens.at(kFirstScreen).wind.transitioning, 0u);
  // The tick at 16 ended the glide and drew a hold of length 1. This tick uses that hold up, so
  // the flag turns back to 1. A length of 0 or a huge one would not show this change.
  f.update_at(32);
  EXPECT_EQ(f.state.particles.screens.at(kFirstScreen).wind.transitioning, 1u) << "the hold lasted one tick";
}

TEST(FrameParticleStep, AScreenWithoutAStepIntervalIsNeitherSimulatedNorRedrawn) {
  for (std::uint32_t interval : {0u, 16u}) {
    ParticleFrame f;
    ParticleScreen& screen = f.screen();
    screen.tick_interval_ms = interval;
    screen.last_tick_ms = 16;
    // The redraw has its own schedule of 100 ms, and its time is due in both runs. With step
    // interval 0 it still must not happen, and its due time has to stay at 16. Otherwise it moves
    // on to 16 + 100 = 116.
    screen.auto_update_interval = 100;
    screen.auto_update_last_ms = 16;  // due now
    f.add_snow(moving_snow({1, 0, 0}));
    f.update_at(16);
    const ParticleScreen& after = f.state.particles.screens.at(kFirstScreen);
    const bool runs = interval != 0;
    EXPECT_EQ(after.particles.at(0).position[0], runs ? 1 : 0) << interval;
    EXPECT_EQ(after.commit_count, runs ? 1u : 0u) << interval;
    EXPECT_EQ(after.auto_update_last_ms, runs ? 116u : 16u) << interval;
    EXPECT_EQ(after.layer_bitmaps.size(), runs ? 1u : 0u) << interval;
  }
}

TEST(FrameParticleStep, ScreensDrawFromTheOneWordInHandleOrderAndTheStoreComesBack) {
  // A lone screen's particle from `seed`, and the word it leaves.
  const auto lone = [](std::uint32_t seed) {
    ParticleFrame f;
    f.state.random_state = seed;
    f.state.particles.snow_motions[0] = SnowMotion{1, 4000, 100, 3000, 50, 40, 300, 20, 0, 10, 256};
    // One particle per screen, so the word left behind reflects the draws of exactly one emission.
    f.screen().emit_limits[0][0] = 1;
    f.update_at(16);
    return std::pair{f.state.particles.screens.at(kFirstScreen).particles.at(0), f.state.random_state};
  };
  const auto [first, after_first] = lone(77);
  // The second run starts from the word the first one left. The pair thus predicts what two
  // screens drawing one after the other from a single word must produce.
  const auto [second, after_second] = lone(after_first);

  ParticleFrame f;
  f.state.random_state = 77;
  f.state.particles.snow_motions[0] = SnowMotion{1, 4000, 100, 3000, 50, 40, 300, 20, 0, 10, 256};
  // The higher handle is created first, so creation order and handle order disagree and the checks
  // below can tell which of them decides.
  for (std::int32_t handle : {kFirstScreen + 1, kFirstScreen}) {
    ParticleScreen& screen = f.screen(handle);
    screen.emit_limits[0][0] = 1;
    screen.auto_update_interval = 100;
    screen.auto_update_last_ms = 16;
  }
  f.update_at(16);
  const ParticleSystem& store = f.state.particles;
  ASSERT_EQ(store.screens.size(), 2u) << "the store is back in the runtime";
  EXPECT_EQ(store.snow_motions.size(), 1u);
  EXPECT_EQ(store.screens.at(kFirstScreen).particles.at(0), first) << "the lower handle draws first";
  EXPECT_EQ(store.screens.at(kFirstScreen + 1).particles.at(0), second);
  EXPECT_EQ(f.state.random_state, after_second);
  for (std::int32_t handle : {kFirstScreen, kFirstScreen + 1}) {
    ASSERT_EQ(store.screens.at(handle).layer_bitmaps.size(), 1u) << handle;
    EXPECT_TRUE(f.state.graph.image_cache.contains(store.screens.at(handle).layer_bitmaps[0])) << "redrawn " << handle;
  }
}

// --- Effect movies ---

constexpr std::int32_t kMovieFrameMs = 40;

// A decoder whose pictures are already decoded: `frames` 16 x 16 pictures of 40 ms, then nothing.
std::shared_ptr<EffectMovieDecoder> predecoded_movie(int frames, bool with_sound) {
  // Builds the decoder in the state it would have after decoding everything: the pictures wait in
  // the queue, the source is empty and the input is marked as ended. The movie step then needs no
  // real stream.
  auto movie = std::make_shared<EffectMovieDecoder>();
  for (int i = 0; i < frames; ++i) {
    auto picture = std::make_shared<na_mpeg2::Mpeg2Frame>(na_mpeg2::allocate_picture(16, 16, na_mpeg2::ChromaFormat::k420));
    picture->width = 16;
    picture->height = 16;
    movie->decoded.push_back(std::move(picture));
  }
  movie->source = std::make_shared<const MovieByteSource>();  // no packets behind the pictures
  movie->input_ended = true;
  movie->frame_duration_ms = kMovieFrameMs;
  // Without sound the audio pointer stays null, and such a movie must queue no audio command. The
  // content of the eight bytes is not looked at by these tests.
  if (with_sound) movie->audio = std::make_shared<const std::vector<std::uint8_t>>(8, 1);
  return movie;
}

struct MovieFrame : LibraryFrame {
  BitmapMovieRecord& add(std::int32_t bitmap, std::int32_t duration_ms = 1000, bool with_sound = true) {
    BitmapMovieRecord record;
    // 25 pictures of 40 ms make 1000 ms, which matches the default duration. The duration is set
    // separately, so tests can end the movie earlier or give it none at all.
    record.decoder = predecoded_movie(25, with_sound);
    record.duration_ms = duration_ms;
    record.playing = 1;
    return state.sound.movie_table[bitmap] = std::move(record);
  }
  // Uses at(), so asking for a released movie throws instead of quietly creating an empty record
  // that the next update would treat as a movie.
  BitmapMovieRecord& movie(std::int32_t bitmap) { return state.sound.movie_table.at(bitmap); }
  // Copies the queue and clears it, so each check sees the commands queued since the last take.
  // Tests call it after the first frame to get the starting command out of the way.
  std::vector<AudioCommand> take_commands() {
    std::vector<AudioCommand> out(state.sound.audio_commands.begin(), state.sound.audio_commands.end());
    state.sound.audio_commands.clear();
    return out;
  }
  std::vector<GraphEvent> take_events() {
    std::vector<GraphEvent> out(state.input.graph_event_queue.begin(), state.input.graph_event_queue.end());
    state.input.graph_event_queue.clear();
    return out;
  }
};

// Holds for bitmap numbers from zero up. A negative number maps to the base channel itself, as the
// case of bitmap -4 further down expects, so this helper must not be used for one.
std::uint32_t channel_of(std::int32_t bitmap) { return static_cast<std::uint32_t>(kMovieAudioChannelBase + bitmap); }

TEST(FrameMovieStep, APausedMovieKeepsItsTimeAndItsResumeIsQueued) {
  MovieFrame f;
  f.add(7);
  f.update(16);
  ASSERT_EQ(f.take_commands().size(), 1u);  // its sound starts
  f.take_events();
  f.movie(7).paused = 1;
  // 100 ms pass while the movie is paused. The position stays at the 16 ms reached before, no
  // picture event is raised, and the audio side is told once to pause.
  f.update(100);
  EXPECT_EQ(f.movie(7).position_ms, 16);
  EXPECT_TRUE(f.take_events().empty());
  const std::vector<AudioCommand> paused = f.take_commands();
  ASSERT_EQ(paused.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PauseAudio>(paused[0]));
  EXPECT_EQ(std::get<PauseAudio>(paused[0]).paused, 1);

  f.movie(7).paused = 0;
  f.update(50);
  // 16 + 50 = 66: the paused time is not made up for. 66 / 40 gives picture 1, so the resume also
  // raises one picture event.
  EXPECT_EQ(f.movie(7).position_ms, 66);
  const std::vector<AudioCommand> resumed = f.take_commands();
  ASSERT_EQ(resumed.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<PauseAudio>(resumed[0]));
  EXPECT_EQ(std::get<PauseAudio>(resumed[0]).paused, 0);
  EXPECT_EQ(std::get<PauseAudio>(resumed[0]).channel, static_cast<std::int32_t>(channel_of(7)));
  EXPECT_EQ(f.take_events(), std::vector<GraphEvent>{(GraphEvent{kMovieFrameEventKind, 7, 0})}) << "frame 1 at 66 ms";
}

TEST(FrameMovieStep, AMovieOfDurationZeroNeverEndsAndStaysAtZero) {
  MovieFrame f;
  f.add(4, 0);
  // Three frames of 400 ms add up to 1200 ms, more than the 1000 ms of pictures, so the movie
  // would have run out if its position moved at all.
  for (int i = 0; i < 3; ++i) f.update(400);
  EXPECT_EQ(f.movie(4).position_ms, 0);
  EXPECT_EQ(f.movie(4).playing, 1);
  EXPECT_EQ(f.movie(4).loops, 0u);
}

TEST(FrameMovieStep, AtItsEndALoopingMovieRestartsWithItsSoundAndAnotherStops) {
  for (std::uint8_t looping : {1, 0}) {
    MovieFrame f;
    f.add(7, 100).looping = looping;
    f.update(16);
    (void)f.take_commands();
    // 16 + 100 = 116 lies past the duration of 100. A loop goes back to 0 and drops the 16 ms
    // beyond the end, while a movie that stops is held at exactly 100.
    f.update(100);
    const BitmapMovieRecord& movie = f.movie(7);
    const std::vector<AudioCommand> commands = f.take_commands();
    ASSERT_EQ(commands.size(), 1u) << int{looping};
    if (looping != 0) {
      EXPECT_EQ(movie.position_ms, 0);
      EXPECT_EQ(movie.loops, 1u);
      // -1 means that no picture has been shown in this round, so picture 0 counts as new again
      // after the restart.
      EXPECT_EQ(movie.last_frame, -1);
      EXPECT_EQ(movie.playing, 1);
      ASSERT_TRUE(std::holds_alternative<PlayMovieAudio>(commands[0]));
      EXPECT_EQ(std::get<PlayMovieAudio>(commands[0]).start_ms, 0u);
      EXPECT_EQ(std::get<PlayMovieAudio>(commands[0]).channel, channel_of(7));
      f.update(16);
      EXPECT_TRUE(f.take_commands().empty()) << "one restart per loop";
      EXPECT_EQ(f.movie(7).loops, 1u);
    } else {
      EXPECT_EQ(movie.position_ms, 100);
      EXPECT_EQ(movie.playing, 0);
      // Position 100 would belong to picture 2, but the frame that ends the movie presents no
      // further picture, so the number from the first frame remains.
      EXPECT_EQ(movie.last_frame, 0);
      ASSERT_TRUE(std::holds_alternative<StopAudio>(commands[0]));
      EXPECT_EQ(std::get<StopAudio>(commands[0]).channel, static_cast<std::int32_t>(channel_of(7)));
    }
  }
}

TEST(FrameMovieStep, AMovieReleasedBetweenFramesFallsSilentOnItsChannel) {
  MovieFrame f;
  f.add(3);
  f.add(5);
  f.update(16);
  (void)f.take_commands();
  // Erasing the record leaves the separate entry in movie_audio behind. The next update finds a
  // sound without a movie, stops its channel and drops the entry, while the sound of bitmap 5
  // plays on without a command.
  f.state.sound.movie_table.erase(3);
  f.update(16);
  const std::vector<AudioCommand> commands = f.take_commands();
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<StopAudio>(commands[0]));
  EXPECT_EQ(std::get<StopAudio>(commands[0]).channel, static_cast<std::int32_t>(channel_of(3)));
  EXPECT_FALSE(f.state.sound.movie_audio.contains(3));
}

TEST(FrameMovieStep, TheSoundsGainFollowsTheVolumeAndItsChannelTheBitmap) {
  struct Case {
    std::int32_t bitmap, volume;
    double gain;
    std::uint32_t channel;
  };
  // The volume is clamped to 0..128 and divided by 128: 200 gives 1.0, -5 gives 0.0 and 64 gives
  // 0.5. The channel is 0x40000000 plus the bitmap number, with a negative number counted as 0.
  for (const Case& c : std::vector<Case>{{0x3FFF, 200, 1.0, 0x40003FFFu},
                                         {3, -5, 0.0, 0x40000003u},
                                         {9, 64, 0.5, 0x40000009u},
                                         {-4, 128, 1.0, 0x40000000u}}) {
    MovieFrame f;
    f.add(c.bitmap).volume = c.volume;
    f.update(16);
    const std::vector<AudioCommand> commands = f.take_commands();
    ASSERT_EQ(commands.size(), 1u) << c.bitmap;
    ASSERT_TRUE(std::holds_alternative<PlayMovieAudio>(commands[0])) << c.bitmap;
    const PlayMovieAudio& play = std::get<PlayMovieAudio>(commands[0]);
    EXPECT_EQ(play.volume, c.gain) << c.bitmap;
    EXPECT_EQ(play.channel, c.channel) << c.bitmap;
    // The sound starts at the position the movie has after this frame, 16 ms, so picture and sound
    // agree from the first command on.
    EXPECT_EQ(play.start_ms, 16u) << c.bitmap;

    f.movie(c.bitmap).volume = 32;  // a change of volume only re-levels the playing sound
    f.update(16);
    const std::vector<AudioCommand> relevel = f.take_commands();
    ASSERT_EQ(relevel.size(), 1u) << c.bitmap;
    ASSERT_TRUE(std::holds_alternative<SetAudioVolume>(relevel[0])) << c.bitmap;
    // 32 / 128 is exactly 0.25 in binary, so comparing doubles for equality is sound here.
    EXPECT_EQ(std::get<SetAudioVolume>(relevel[0]).volume, 0.25) << c.bitmap;
  }
}

TEST(FrameMovieStep, EachNewFrameRaisesItsGraphEventAndBecomesTheBitmapsImage) {
  MovieFrame f;
  // Bitmap 8 is added before 3, yet the events are expected as 3, then 8: the movies advance in
  // the order of their bitmap numbers.
  f.add(8, 1000, false);
  f.add(3, 1000, false);
  f.update(16);  // frame 0 of both
  EXPECT_EQ(f.take_events(), (std::vector<GraphEvent>{{kMovieFrameEventKind, 3, 0}, {kMovieFrameEventKind, 8, 0}}));
  EXPECT_TRUE(f.state.graph.bitmap_slots.contains(3));
  EXPECT_TRUE(f.state.graph.bitmap_slots.contains(8));
  EXPECT_TRUE(f.take_commands().empty()) << "movies without sound queue nothing";
  f.update(16);  // 32 ms: still frame 0
  EXPECT_TRUE(f.take_events().empty());
  f.update(16);  // 48 ms: frame 1
  EXPECT_EQ(f.take_events().size(), 2u);
}

}  // namespace
}  // namespace quillmere::app
