// The Flash controls against a fake SWF player that draws into the real off-screen target: the movie URL,
// the statuses of creation, start and capture, the first frame of a control never started, the frames of
// a ticked one, the failures and panics that give a control up with one warning each, and the Graph91
// calls under a file policy (every host call), which find no control.

#include "quillmere-app/effects/src/flash/flash_controls.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/graph/src/calls/graph91_input_movies.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

namespace swf = platform::swf;

// What the fake does wrong, and what it saw.
struct FakeScript {
  // The flags are read when the fake's methods run, not when a player is built, so a test can set
  // or clear one on a control that already exists.
  bool parse_fails = false;
  bool preload_fails = false;
  bool preload_throws = false;
  bool tick_throws = false;
  bool tick_fails = false;
  bool capture_throws = false;
  bool wrong_frame_size = false;
  // Filled before the parse can fail, so refused movies leave their URL here too.
  std::vector<std::string> urls;
  // Counts calls that reach the factory's create, so zero means creation stopped before a player
  // was asked for.
  int players = 0;
};

// Carries nothing but the URL. The factory's create drops the movie, so no picture depends on it.
class FakeMovie final : public swf::SwfMovie {
public:
  explicit FakeMovie(std::string url) : url_(std::move(url)) {}
  const std::string& url() const override { return url_; }

private:
  std::string url_;
};

// Frame n of the movie fills the target with red n x 10 (the first frame, after preloading, is 0); one
// frame per 100 ms of play.
class FakePlayer final : public swf::SwfPlayer {
public:
  // The player owns the target it is given and draws straight into it, so a captured picture has
  // made the whole trip through the GPU and back.
  FakePlayer(std::shared_ptr<FakeScript> script, swf::SwfRenderTarget target)
      : script_(std::move(script)), target_(std::move(target)) {}
  // Either failure leaves preloaded_ false, and a later capture then has nothing to show. Throwing
  // and returning an error are kept apart because the controls word them differently, as
  // "panicked" and "failed".
  std::expected<void, std::string> preload(std::chrono::milliseconds limit) override {
    if (script_->preload_throws) throw std::runtime_error("script stack overflow");
    if (script_->preload_fails) return std::unexpected(std::string("over the script limit"));
    limit_ = limit;
    preloaded_ = true;
    return {};
  }
  void set_playing(bool playing) override { playing_ = playing; }
  std::expected<void, std::string> tick(double elapsed_ms) override {
    if (script_->tick_throws) throw std::runtime_error("tick went wrong");
    if (script_->tick_fails) return std::unexpected(std::string("bad frame"));
    // Time counts only while playing. A tick on a paused player succeeds and changes nothing.
    if (playing_) played_ms_ += elapsed_ms;
    return {};
  }
  std::expected<swf::SwfFrame, std::string> render_and_capture() override {
    // An int, not an exception object: it carries no text, which forces the fixed "non-string
    // panic payload" wording, and the lock test can catch it by its type.
    if (script_->capture_throws) throw 42;
    // Makes a capture depend on an earlier preload, so a control that was never started yields a
    // picture only if the capture path preloads it first.
    if (!preloaded_) return std::unexpected(std::string("nothing loaded"));
    // The inner cast drops the unfinished frame: 300 ms gives 3, then 30 / 255, which reads back
    // as byte 30; 290 ms would still give 20.
    const double red = static_cast<double>(static_cast<int>(played_ms_ / 100.0) * 10) / 255.0;
    const double clear[4] = {red, 0.0, 1.0, 1.0};
    target_.device().begin_render_pass(target_.framebuffer(), target_.width(), target_.height(), clear);
    target_.device().end_render_pass();
    auto frame = target_.read_back();
    // Leaves a 4 x 2 frame with 31 bytes instead of 32, so its size no longer matches its
    // dimensions although the read-back succeeded.
    if (frame && script_->wrong_frame_size) frame->rgba.pop_back();
    return frame;
  }
  std::chrono::milliseconds limit_{0};

private:
  std::shared_ptr<FakeScript> script_;
  swf::SwfRenderTarget target_;
  bool preloaded_ = false;
  bool playing_ = false;
  double played_ms_ = 0;
};

// Hands the same script to each player it builds, which is how one test-side object steers them
// all.
class FakeFactory final : public swf::SwfPlayerFactory {
public:
  explicit FakeFactory(std::shared_ptr<FakeScript> script) : script_(std::move(script)) {}
  std::expected<std::unique_ptr<swf::SwfMovie>, std::string> parse(std::span<const std::uint8_t> bytes,
                                                                   std::string_view url) override {
    script_->urls.emplace_back(url);
    // Only the length is looked at, so a one-byte movie is refused and kSwf passes whatever its
    // bytes say.
    if (script_->parse_fails || bytes.size() < 3) return std::unexpected(std::string("not an SWF"));
    return std::make_unique<FakeMovie>(std::string(url));
  }
  std::expected<std::unique_ptr<swf::SwfPlayer>, std::string> create(std::unique_ptr<swf::SwfMovie>,
                                                                     swf::SwfRenderTarget target,
                                                                     const swf::SwfViewport& viewport) override {
    // Checked here because the viewport is visible nowhere else. EXPECT is needed, as gtest's
    // ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(viewport.scale_factor, 1.0);
    EXPECT_EQ(viewport.width, target.width());
    ++script_->players;
    return std::make_unique<FakePlayer>(script_, std::move(target));
  }

private:
  std::shared_ptr<FakeScript> script_;
};

// Long enough for the fake parser, which never interprets the contents.
const std::vector<std::uint8_t> kSwf{'F', 'W', 'S', 9, 0, 0, 0, 0};

class FlashControls : public ::testing::Test {
protected:
  // Runs after the member initialisers, so script already exists when the factory takes its share
  // of it.
  FlashControls() { registry.factory = std::make_shared<FakeFactory>(script); }
  // The default 4 x 2 picture takes 32 bytes, small enough to reason about by hand.
  std::int32_t create(std::int32_t bitmap, std::int32_t width = 4, std::int32_t height = 2,
                      std::string_view path = "movies\\intro.swf") {
    return create_flash_control(registry, bitmap, width, height, path, "p", kSwf);
  }
  // The red of the captured frame's first pixel.
  static int red_of(const FlashCapture& capture) { return capture.image ? capture.image->pixels.at(0) : -1; }

  // Shared with the factory and its players. Reset it by assigning to the object; replacing the
  // pointer would leave them reading the old script.
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  FlashControlRegistry registry;
};

TEST(FlashMovieUrl, TheLastPathComponentUnderMvkWithBlanksEscaped) {
  struct Case {
    std::string path, url;
  };
  // Both slashes separate, and the later one wins: in the last row the backslash ends the path, so
  // the name keeps its leading blank and each blank becomes its own %20. An empty last component
  // falls back to movie.swf.
  for (const Case& c : std::vector<Case>{{"a\\b\\intro file.swf", "file:///mvk/intro%20file.swf"},
                                         {"a/b/", "file:///mvk/movie.swf"},
                                         {"a\\", "file:///mvk/movie.swf"},
                                         {"plain.swf", "file:///mvk/plain.swf"},
                                         {"x/y\\ two  blanks", "file:///mvk/%20two%20%20blanks"}})
    EXPECT_EQ(flash_movie_url(c.path), c.url) << c.path;
}

TEST(PanicPayloadMessage, StringsAndExceptionsGiveTheirTextOthersAFixedOne) {
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(std::string("owned"))), "owned");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr("static")), "static");
  EXPECT_EQ(panic_payload_message(std::make_exception_ptr(7)), "non-string panic payload");
  // Rethrowing a null exception_ptr is undefined behaviour, so null has to be answered without
  // trying to unpack it.
  EXPECT_EQ(panic_payload_message(nullptr), "non-string panic payload");
}

TEST_F(FlashControls, CreationChecksBeforeItBuildsAPlayer) {
  struct Case {
    std::int32_t bitmap, width, height;
    std::string path;
    std::vector<std::uint8_t> bytes;
    std::int32_t status;
  };
  // The status tells the stages apart: 4 for a handle or size out of range, 1 for a blank path, 2
  // when no player can be made from otherwise acceptable arguments.
  for (const Case& c : std::vector<Case>{{0x4000, 4, 4, "a.swf", kSwf, 4},
                                         {-1, 4, 4, "a.swf", kSwf, 4},
                                         {1, 0, 4, "a.swf", kSwf, 4},
                                         {1, 4, -2, "a.swf", kSwf, 4},
                                         {1, 4, 4, " \t\u3000", kSwf, 1},  // Unicode white space only
                                         {1, 4, 4, "a.swf", {}, 2},
                                         {1, 4, 4, "a.swf", {1}, 2},  // does not parse
                                         {1, 4, 100000, "a.swf", kSwf, 2}})  // past the largest texture
    EXPECT_EQ(create_flash_control(registry, c.bitmap, c.width, c.height, c.path, "", c.bytes), c.status)
        << c.bitmap << " " << c.width << "x" << c.height << " '" << c.path << "'";
  EXPECT_TRUE(registry.controls.empty());
  // Holds for the oversized row as well: its bytes parse, yet the factory is never asked for a
  // player.
  EXPECT_EQ(script->players, 0);
  // 0x3FFF is the last handle accepted, one below the 0x4000 refused above.
  EXPECT_EQ(create(0x3FFF, 4, 2, "a\\b\\intro file.swf"), 0);
  EXPECT_EQ(script->urls.back(), "file:///mvk/intro%20file.swf");
  ASSERT_TRUE(registry.controls.contains(0x3FFF));
  EXPECT_EQ(registry.controls.at(0x3FFF).started, 0);
  EXPECT_EQ(registry.controls.at(0x3FFF).parameter, "p");
  ASSERT_TRUE(registry.gpu) << "the first creation made the GPU context";
  // Kept so the second creation can be compared with the very same context, not merely with some
  // context.
  const auto gpu = registry.gpu;
  EXPECT_EQ(create(5), 0);
  EXPECT_EQ(registry.gpu, gpu) << "and the next one shares it";
}

TEST_F(FlashControls, WithoutAPlayerEveryCreationFailsWithAWarning) {
  // Undoes what the fixture's constructor set up.
  registry.factory.reset();
  vm::testing::LogCapture log;
  EXPECT_EQ(create(1), 2);
  EXPECT_EQ(log.count_containing("no SWF player is available"), 1u);
  EXPECT_TRUE(registry.controls.empty());
  EXPECT_FALSE(registry.gpu) << "no GPU is opened for nothing";
}

TEST_F(FlashControls, ANeverStartedControlCapturesItsFirstFrameAndIsGone) {
  ASSERT_EQ(create(3), 0);
  // Had these 500 ms counted, the capture below would show red 50 instead of 0.
  tick_flash_controls(registry, 500);  // not started: not advanced
  const FlashCapture captured = capture_flash_control(registry, 3);
  ASSERT_EQ(captured.status, 0);
  ASSERT_TRUE(captured.image);
  EXPECT_EQ(captured.image->width, 4u);
  EXPECT_EQ(captured.image->height, 2u);
  EXPECT_EQ(red_of(captured), 0);
  EXPECT_EQ(captured.image->pixels.at(2), 255) << "the fake's blue: a real frame came back";
  EXPECT_FALSE(registry.controls.contains(3));
  EXPECT_EQ(capture_flash_control(registry, 3).status, 1) << "capturing is the end of a control";
  // An out-of-range handle answers 4, not the 1 of a handle in range that has no control.
  EXPECT_EQ(capture_flash_control(registry, 0x4000).status, 4);
}

TEST_F(FlashControls, AStartedControlAdvancesWithTheFrames) {
  ASSERT_EQ(create(3), 0);
  EXPECT_EQ(start_flash_control(registry, 3), 0);
  EXPECT_EQ(registry.controls.at(3).started, 1);
  EXPECT_EQ(start_flash_control(registry, 4), 1) << "no control";
  EXPECT_EQ(start_flash_control(registry, 0x4000), 4);
  tick_flash_controls(registry, 0);  // a frame without time advances nothing
  tick_flash_controls(registry, 150);
  // Two ticks of 150 ms add up to 300 ms, frame 3 and red 30. Rounding each tick down to whole
  // frames would lose 100 ms and give 20.
  tick_flash_controls(registry, 150);
  EXPECT_EQ(red_of(capture_flash_control(registry, 3)), 30);
}

TEST_F(FlashControls, FailuresAndPanicsGiveTheControlUpWithOneWarning) {
  struct Case {
    const char* what;
    void (*arm)(FakeScript&);
    // A failing start shows in its return value. A tick returns no status here, so its failure is
    // seen only through the failed flag and the log.
    bool at_start;  // else at the tick
    std::string warning;
  };
  const std::vector<Case> cases{
      {"preload fails", [](FakeScript& s) { s.preload_fails = true; }, true, "start failed: over the script limit"},
      {"preload throws", [](FakeScript& s) { s.preload_throws = true; }, true, "start panicked: script stack overflow"},
      {"tick throws", [](FakeScript& s) { s.tick_throws = true; }, false, "tick panicked: tick went wrong"},
      {"tick fails", [](FakeScript& s) { s.tick_fails = true; }, false, "tick failed: bad frame"},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty registry and a script with no flag set, so a failure in one
    // case cannot leak into the next.
    registry.controls.clear();
    *script = FakeScript{};
    ASSERT_EQ(create(3), 0) << c.what;
    c.arm(*script);
    // Opened after creation, so the counts below cover only the start and the ticks.
    vm::testing::LogCapture log;
    if (c.at_start) {
      EXPECT_EQ(start_flash_control(registry, 3), 2) << c.what;
    } else {
      ASSERT_EQ(start_flash_control(registry, 3), 0) << c.what;
      tick_flash_controls(registry, 16);
      tick_flash_controls(registry, 16);  // a failed control is not advanced again
    }
    EXPECT_EQ(registry.controls.at(3).failed, 1) << c.what;
    EXPECT_EQ(log.count_containing(c.warning), 1u) << c.what;
    // The broader text catches a second warning in different words, which the exact count above
    // would miss.
    EXPECT_EQ(log.count_containing("SWF player"), 1u) << c.what;
    // In the tick cases the fake would preload without trouble, so the 2 comes from the remembered
    // failure and not from a new one.
    EXPECT_EQ(start_flash_control(registry, 3), 2) << c.what << ": a failed control stays failed";
    // After a failed tick the fake could still draw a frame. The control's failed state is what
    // withholds it, and the capture removes the control all the same.
    EXPECT_EQ(capture_flash_control(registry, 3).status, 1) << c.what;
    EXPECT_FALSE(registry.controls.contains(3));
  }
}

TEST_F(FlashControls, APoisonedLockFailsItsControl) {
  ASSERT_EQ(create(3), 0);
  ASSERT_EQ(create(4), 0);
  // A panic while the lock is held poisons it.
  script->capture_throws = true;
  // Takes the slot itself, so the test can lock it directly, behind the back of the control
  // functions.
  const std::shared_ptr<SwfPlayerSlot> slot = registry.controls.at(3).player;
  // The exception unwinds through the held lock, and that is what poisons it. The type is int
  // because the fake throws 42.
  EXPECT_THROW(
      {
        auto locked = slot->lock();
        ASSERT_TRUE(locked);
        (void)(**locked)->render_and_capture();
      },
      int);
  // With the fake behaving again, the failures that follow can come only from the poisoned lock.
  script->capture_throws = false;
  ASSERT_TRUE(slot->is_poisoned());
  vm::testing::LogCapture log;
  EXPECT_EQ(start_flash_control(registry, 3), 2);
  EXPECT_EQ(log.count_containing("start failed: the player's lock is poisoned"), 1u);
  EXPECT_EQ(registry.controls.at(3).failed, 1);
  // Poisoned after its start, the tick gives it up; a capture finds no frame.
  ASSERT_EQ(start_flash_control(registry, 4), 0);
  // Control 4 is poisoned after a good start, so the tick is the first to meet the bad lock.
  const std::shared_ptr<SwfPlayerSlot> other = registry.controls.at(4).player;
  script->capture_throws = true;
  EXPECT_THROW(
      {
        auto locked = other->lock();
        (void)(**locked)->render_and_capture();
      },
      int);
  script->capture_throws = false;
  tick_flash_controls(registry, 16);
  EXPECT_EQ(registry.controls.at(4).failed, 1);
  // Control 3 has a poisoned lock too. A count of one shows the tick skipped it because it had
  // already failed.
  EXPECT_EQ(log.count_containing("tick failed: the player's lock is poisoned"), 1u);
}

TEST_F(FlashControls, ACaptureWithoutAUsableFrameAnswersOne) {
  ASSERT_EQ(create(3), 0);
  script->wrong_frame_size = true;
  vm::testing::LogCapture log;
  EXPECT_EQ(capture_flash_control(registry, 3).status, 1);
  EXPECT_EQ(log.count_containing("no capture frame for Flash control 3"), 1u);
  script->wrong_frame_size = false;
  // The failed capture above removed control 3, so the handle has to be created again.
  ASSERT_EQ(create(3), 0);
  script->capture_throws = true;
  EXPECT_EQ(capture_flash_control(registry, 3).status, 1);
  EXPECT_EQ(log.count_containing("capture panicked: non-string panic payload"), 1u);
  // The control goes even when its capture throws, the same as after a successful one.
  EXPECT_FALSE(registry.controls.contains(3));
}

// The Graph91 calls as games reach them: every host call runs under a file policy, where creation is
// refused with its text and the start and the capture find no control.
class FlashCalls : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  // The calls reach the Flash controls through a real effects service rather than a recording one.
  FlashCalls() { neighbours.effects = std::make_shared<EngineEffects>(); }
  vm::NativeCallResult call(std::uint16_t number, std::vector<vm::VmValue> args) {
    return handle(dispatch_graph91_input_movies, 0x91, number, std::move(args));
  }
};

TEST_F(FlashCalls, UnderAFilePolicyCreationIsRefusedAndNothingIsFound) {
  // Must be set before the first call, since the refusal of creation depends on it.
  game_folder->policy_installed = true;
  const vm::NativeCallResult refused =
      call(0xF4, {vm::VmValue::Int(3), vm::VmValue::Int(4), vm::VmValue::Int(2), vm::VmValue::Str("a.swf"),
                  vm::VmValue::Str("p")});
  ASSERT_TRUE(refused.is_failed());
  EXPECT_EQ(refused.error(),
            "unsupported Android SWF control: upstream is capture-only without host audio; excluded from v1");
  EXPECT_TRUE(runtime->flash_controls.controls.empty());
  EXPECT_EQ(int_answer(call(0xF5, testing::ints({3}))), 1);
  EXPECT_EQ(int_answer(call(0xF6, testing::ints({3}))), 1);
  // The handle's range is still judged under the policy: 0x4000 answers 4, while 3, in range but
  // without a control, answers 1.
  EXPECT_EQ(int_answer(call(0xF5, testing::ints({0x4000}))), 4);
  EXPECT_EQ(int_answer(call(0xF6, testing::ints({0x4000}))), 4);
}

}  // namespace
}  // namespace quillmere::app
