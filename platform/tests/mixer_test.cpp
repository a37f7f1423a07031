/*
 * Runs the mixer without an audio device: commands go in on the control side, and the test pulls
 * the processing side by hand, so the expected samples can be worked out beforehand. Output is
 * interleaved stereo, with frame j at 2 * j (left) and 2 * j + 1 (right). Commands take effect at
 * the next pull, not when they are issued. Constant sounds expose gains, while ramps expose which
 * source position was read. Streamed sounds fill their buffer in the background, so those tests
 * wait for enough buffered frames before they pull.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mixer/mixer.hpp"
#include "platform/mixer/spsc_ring.hpp"

namespace {

using namespace quillmere::platform::mixer;
using namespace std::chrono_literals;

// A mixer at `rate` with both sides in reach; pull() runs the processing side as the host's pull does.
struct Rig {
  std::pair<Mixer, std::unique_ptr<MixerProcessor>> sides;
  // Refers into this same object, so a Rig has to stay where it was built; a moved one would still
  // refer to the old pair.
  Mixer& mixer = sides.first;

  explicit Rig(MixerSettings settings = {}, std::uint32_t rate = 48000) : sides(Mixer::create(settings, rate)) {}

  std::vector<float> pull(std::size_t frames) {
    // The filler lies far outside the range of the test sounds, so a sample that process() leaves
    // unwritten shows up instead of passing for silence.
    std::vector<float> out(frames * 2, -9.0f);
    sides.second->start_processing();
    sides.second->process(out);
    return out;
  }
  SoundHandle play(SoundData data, const SoundSettings& settings = {}) {
    // A refusal fails the test but lets it run on with an empty handle. Tests that expect a
    // refusal call mixer.play() directly.
    auto handle = mixer.play(std::move(data), settings);
    EXPECT_TRUE(handle);
    return handle.value_or(SoundHandle{});
  }
};

SoundData constant(float left, float right, std::size_t frames, std::uint32_t rate = 48000) {
  return {rate, std::make_shared<const std::vector<StereoFrame>>(frames, StereoFrame{left, right})};
}

// Frame i holds (i / 65536, -i / 65536): every frame tells where it came from.
SoundData ramp(std::size_t frames, std::uint32_t rate = 48000) {
  auto data = std::make_shared<std::vector<StereoFrame>>(frames);
  // 65536 is a power of two, so for these small indices the quotient is exact in a float and the
  // tests can compare with plain equality.
  for (std::size_t i = 0; i < frames; ++i) (*data)[i] = {static_cast<float>(i) / 65536, -static_cast<float>(i) / 65536};
  return {rate, std::move(data)};
}

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds limit = 10s) {
  // A steady clock keeps the limit unaffected by changes to the system time. The predicate runs at
  // least once, and may itself do work, such as pulling.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SpscRing, KeepsOrderAndItsCapacityAcrossTheWrap) {
  SpscRing<int> ring(3);
  int value = 0;
  // Three items a round over four cells make the rounds start at cells 0, 3, 2, 1 and 0, so the
  // wrap falls at a different place in successive rounds.
  for (int round = 0; round < 5; ++round) {
    EXPECT_TRUE(ring.push(round * 10 + 1));
    EXPECT_TRUE(ring.push(round * 10 + 2));
    EXPECT_TRUE(ring.push(round * 10 + 3));
    EXPECT_FALSE(ring.push(99)) << "the capacity asked for, not the power of two behind it";
    for (int k = 1; k <= 3; ++k) {
      ASSERT_TRUE(ring.pop(value));
      EXPECT_EQ(value, round * 10 + k);
    }
    EXPECT_FALSE(ring.pop(value));
  }
  const int many[] = {1, 2, 3, 4, 5};
  // A bulk push takes what fits from the front and reports the number: 1, 2 and 3 go in, 4 and 5
  // are left out.
  EXPECT_EQ(ring.push_some(many), 3u);
  EXPECT_EQ(ring.free_space(), 0u);
  int taken[4] = {};
  EXPECT_EQ(ring.pop_some(std::span<int>(taken, 2)), 2u);
  // One item is left after the first read, and it overwrites the 1 that stood in taken[0].
  EXPECT_EQ(ring.pop_some(taken), 1u) << "no more than it holds";
  EXPECT_EQ(taken[0], 3);
  EXPECT_EQ(ring.size(), 0u);
}

TEST(SpscRing, BulkCopiesKeepOrderFromEveryStartAndAcrossTheWrap) {
  // push_some and pop_some copy in up to two pieces around the end of the storage: every start index
  // and run length of a ring of 8 (capacity 6 and 8) against the order of the items pushed one by one.
  for (const std::size_t capacity : {std::size_t{6}, std::size_t{8}}) {
    for (std::size_t start = 0; start < 8; ++start) {
      for (std::size_t length = 0; length <= capacity; ++length) {
        SpscRing<int> ring(capacity);
        int value = 0;
        for (std::size_t i = 0; i < start; ++i) {  // moves both ends to `start`
          ASSERT_TRUE(ring.push(-1));
          ASSERT_TRUE(ring.pop(value));
        }
        // Values differ by start and position, so start 3, item 2 is 302. The two spare items are
        // never pushed.
        std::vector<int> in(length + 2);
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(100 * start + i);
        // With start 6 and length 5 the items land in cells 6 and 7, then 0, 1 and 2.
        ASSERT_EQ(ring.push_some(std::span<const int>(in.data(), length)), length);
        std::vector<int> out(length + 1, -7);
        ASSERT_EQ(ring.pop_some(out), length);
        for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], in[i]) << start << " " << length << " " << i;
        EXPECT_EQ(out[length], -7) << "nothing past what the ring held";
        // What one-by-one pushes leave is read back whole by one bulk read as well.
        for (std::size_t i = 0; i < length; ++i) ASSERT_TRUE(ring.push(in[i]));
        // Both ends have moved on by `length`, so this read begins at another cell than the first
        // one did.
        ASSERT_EQ(ring.pop_some(out), length);
        for (std::size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], in[i]) << start << " " << length << " " << i;
      }
    }
  }
}

TEST(Mixer, PanningFollowsTheConstantSumLawDoubledAndCapped) {
  struct Case {
    double panning;
    float left, right;
  };
  // The gains are 2 * (1 - p) on the left and 2 * p on the right, each capped at 1, with p first
  // clamped to 0..1. Panning 0.25 gives 1.5, capped to 1, and 0.5.
  for (const Case& c : {Case{0.0, 1, 0}, Case{0.25, 1, 0.5}, Case{0.5, 1, 1}, Case{0.75, 0.5, 1}, Case{1.0, 0, 1},
                        Case{-3.0, 1, 0}, Case{7.0, 0, 1}}) {
    Rig rig;
    rig.play(constant(0.8f, 0.6f, 100), {.volume = 0.5, .panning = c.panning});
    const auto out = rig.pull(4);
    // Looks at frame 3, the last one pulled. Volume 0.5 turns 0.8 and 0.6 into 0.4 and 0.3 before
    // the panning gain.
    EXPECT_FLOAT_EQ(out[6], 0.4f * c.left) << "panning " << c.panning;
    EXPECT_FLOAT_EQ(out[7], 0.3f * c.right) << "panning " << c.panning;
  }
}

TEST(Mixer, SoundsAddUpAndAFinishedSoundLeavesSilence) {
  Rig rig;
  const SoundHandle a = rig.play(constant(0.25f, 0.25f, 3));
  rig.play(constant(0.5f, -0.5f, 5));
  const auto out = rig.pull(6);
  // Three frames of both sounds (0.25 + 0.5 and 0.25 - 0.5), two of the longer one alone, then one
  // of silence.
  EXPECT_EQ(out, (std::vector<float>{0.75f, -0.25f, 0.75f, -0.25f, 0.75f, -0.25f, 0.5f, -0.5f, 0.5f, -0.5f, 0, 0}));
  EXPECT_EQ(rig.mixer.playback_state(a), SoundPlaybackState::Stopped);
  // Its slot comes back at the next command, and the handle is stale from then on.
  ASSERT_TRUE(rig.mixer.set_volume(a, 1.0, {}));
  // The command above succeeds even though its sound has ended: a stale handle is no error.
  EXPECT_EQ(rig.mixer.playback_state(a), SoundPlaybackState::Stopped);
}

TEST(Mixer, AStopWithATenMillisecondTweenIsSilentAfter480Frames) {
  Rig rig;
  // The loop keeps the sound from ending by itself, so the silence can come only from the stop.
  const SoundHandle h = rig.play(constant(1, 1, 48000), {.loop_start = 0});
  rig.pull(100);
  ASSERT_TRUE(rig.mixer.stop(h, Tween{0.010}));
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Playing) << "nothing applied before the pull";
  const auto out = rig.pull(480);
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Stopped);
  // The first frame of the tween is already one step down, at 1 - 1/480, which is why the 480th is
  // exactly zero.
  for (std::size_t k = 1; k <= 480; k += 53) EXPECT_NEAR(out[2 * (k - 1)], 1.0 - k / 480.0, 1e-5) << "frame " << k;
  EXPECT_EQ(out[2 * 479], 0.0f);
  EXPECT_GT(out[2 * 478], 0.0f) << "linear to the last frame";
  const auto after = rig.pull(16);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float s) { return s == 0.0f; }));
}

TEST(Mixer, PauseHoldsThePlaceAndResumeGoesOnFromIt) {
  Rig rig;
  const SoundData data = ramp(20000);
  const SoundHandle h = rig.play(data);
  rig.pull(100);
  ASSERT_TRUE(rig.mixer.pause(h, Tween{0.001}));  // 48 frames
  // Ten of the 48 frames, so the tween is still under way.
  auto out = rig.pull(10);
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Pausing);
  // A hundred frames were pulled before, so this is source frame 100 at 47/48 of its level.
  EXPECT_NEAR(out[0], (*data.frames)[100].left * (1 - 1 / 48.0f), 1e-6);
  out = rig.pull(100);
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Paused);
  // Ten tween frames went out in the pull before, so index 37 here is number 10 + 38 = 48.
  EXPECT_EQ(out[2 * 37], 0.0f) << "the 48th frame of the tween";
  EXPECT_EQ(out.back(), 0.0f);
  ASSERT_TRUE(rig.mixer.resume(h, Tween{}));
  out = rig.pull(2);
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Playing);
  EXPECT_FLOAT_EQ(out[0], (*data.frames)[148].left) << "frames 100..147 went by during the tween, no more";
}

TEST(Mixer, FadeInVolumeAndPanningTweensAreLinear) {
  Rig rig;
  const SoundHandle h = rig.play(constant(1, 1, 48000), {.fade_in = Tween{0.001}});
  auto out = rig.pull(60);
  for (std::size_t k = 1; k <= 48; k += 7) EXPECT_NEAR(out[2 * (k - 1)], k / 48.0, 1e-5);
  EXPECT_EQ(out[2 * 59], 1.0f);
  ASSERT_TRUE(rig.mixer.set_volume(h, 0.5, Tween{0.0005}));  // 24 frames
  // An empty tween has no length, so the change is complete from the first frame of the next pull.
  ASSERT_TRUE(rig.mixer.set_panning(h, 1.0, Tween{}));
  out = rig.pull(30);
  // Measured on the right, since the left is silent by now. Index 11 is the 12th of 24 frames,
  // halfway from 1.0 to 0.5, which is 0.75.
  EXPECT_NEAR(out[2 * 11 + 1], 1.0 - 0.5 * 12 / 24.0, 1e-5);
  EXPECT_EQ(out[0], 0.0f) << "panned hard right at once";
  EXPECT_NEAR(out[2 * 29 + 1], 0.5, 1e-6);
}

TEST(Mixer, ALoopedSoundGoesOnAtItsLoopStartAfterItsLastFrame) {
  Rig rig;
  const SoundData data = ramp(2000);
  rig.play(data, {.loop_start = 1000});
  // The loop region is 1000 frames long, so the pull crosses the seam twice, at output frames 2000
  // and 3000.
  const auto out = rig.pull(3100);
  EXPECT_EQ(out[2 * 1999], (*data.frames)[1999].left);
  EXPECT_EQ(out[2 * 2000], (*data.frames)[1000].left) << "the sample after the seam";
  EXPECT_EQ(out[2 * 2001 + 1], (*data.frames)[1001].right);
  EXPECT_EQ(out[2 * 3000], (*data.frames)[1000].left) << "and again";
}

TEST(Mixer, APlaybackRateStepsTheSourceByRateTimesSourceOverOutputRate) {
  struct Case {
    std::uint32_t source_rate;
    double speed;
    double step;
  };
  // For instance, 44100 / 48000 * 1.0 = 0.91875 source frames for each output frame.
  for (const Case& c : {Case{24000, 1.0, 0.5}, Case{48000, 2.0, 2.0}, Case{96000, 0.75, 1.5}, Case{44100, 1.0, 0.91875}}) {
    Rig rig;
    rig.play(ramp(4000, c.source_rate), {.playback_rate = c.speed});
    const auto out = rig.pull(100);
    // The ramp is a straight line, so the interpolated value is the position itself over 65536.
    // Even at step 2 frame 99 reads position 198, far from the end.
    for (std::size_t j : {0u, 1u, 7u, 99u})  // linear between the two frames around the position
      EXPECT_NEAR(out[2 * j], c.step * j / 65536, 1e-6) << c.source_rate << " x" << c.speed << " frame " << j;
  }
}

// What a sound plays, frame by frame: linear between the frames around the position, the frame after
// the last being the loop start's; the position wraps into the loop region past the end.
std::vector<float> played_left(const std::vector<StereoFrame>& frames, double step, std::uint64_t loop_start,
                               std::size_t count) {
  std::vector<float> left;
  double position = 0;
  for (std::size_t j = 0; j < count; ++j) {
    // The whole part of the position picks the frame, and the remainder is the weight of the one
    // after it.
    const auto at = static_cast<std::size_t>(position);
    const auto f = static_cast<float>(position - static_cast<double>(at));
    const float a = frames[at].left;
    const float b = frames[at + 1 < frames.size() ? at + 1 : loop_start].left;
    left.push_back(a + (b - a) * f);
    position += step;
    // Keeps the fraction across the seam: with 1203 frames and a loop start of 700, position
    // 1204.5 becomes 701.5. The remainder also covers a step longer than the loop region.
    if (position >= static_cast<double>(frames.size()))
      position = static_cast<double>(loop_start) +
                 std::fmod(position - static_cast<double>(frames.size()), static_cast<double>(frames.size() - loop_start));
  }
  return left;
}

// Pulls of uneven sizes: the whole-block path must give every frame of each pull, the seams between pulls
// included, as the frame-by-frame rule does.
TEST(Mixer, EveryFrameFollowsTheInterpolationAcrossPullsOfUnevenSizes) {
  struct Case {
    std::uint32_t source_rate;
    double speed;
    std::optional<std::uint64_t> loop_start;
  };
  for (const Case& c : {Case{44100, 1.0, std::nullopt}, Case{22050, 1.01, std::nullopt}, Case{48000, 2.7, 700},
                        Case{32000, 1.5, 1000}, Case{96000, 0.37, std::nullopt}, Case{48000, 1.0, 1200}}) {
    Rig rig;
    const SoundData data = ramp(1203, c.source_rate);
    rig.play(data, {.playback_rate = c.speed, .panning = 0.0, .loop_start = c.loop_start});
    std::vector<float> left;
    // The pieces add up to 2000 frames, enough to take the looping cases past their seam, and the
    // tiny ones put pull boundaries close together.
    for (const std::size_t piece : {333u, 1u, 2u, 3u, 5u, 700u, 1u, 955u}) {
      const auto out = rig.pull(piece);
      for (std::size_t j = 0; j < piece; ++j) left.push_back(out[2 * j]);
    }
    const double step = c.speed * c.source_rate / 48000;
    // Output frame j plays while j * step is below 1203. At step 0.91875 that is 1310 frames,
    // since 1309 * 0.91875 is about 1202.6 and the next position lies past the end.
    const std::size_t playing = c.loop_start ? left.size() : static_cast<std::size_t>(std::ceil(1203 / step));
    // Without a loop, the last frame, index 1202, stands in as its own successor, so the tail
    // holds its value instead of sliding toward another one.
    const auto expected = played_left(*data.frames, step, c.loop_start.value_or(1202), playing);
    for (std::size_t j = 0; j < left.size(); ++j) {
      if (j < playing) ASSERT_NEAR(left[j], expected[j], 1e-6) << c.source_rate << " x" << c.speed << " frame " << j;
      else ASSERT_EQ(left[j], 0.0f) << "after the end, frame " << j;
    }
  }
}

TEST(Mixer, MixerWidePauseIsSilentAndKeepsEverySoundWhereItWas) {
  Rig rig;
  const SoundData data = ramp(1000);
  rig.play(data);
  rig.pull(10);
  ASSERT_TRUE(rig.mixer.pause_all());
  auto out = rig.pull(50);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
  ASSERT_TRUE(rig.mixer.resume_all());
  out = rig.pull(1);
  // Ten frames were played before the pause, and the 50 silent ones did not move the sound on.
  EXPECT_EQ(out[0], (*data.frames)[10].left);
}

TEST(Mixer, CapacitiesRefuseTheSoundOrTheCommandThatDoesNotFit) {
  {
    Rig rig;
    std::vector<SoundHandle> handles;
    // No pull happens in between, so a slot is taken by the play call itself and not when the
    // processing side picks the sound up.
    for (int i = 0; i < 1024; ++i) handles.push_back(rig.play(constant(0, 0, 10)));
    auto refused = rig.mixer.play(constant(0, 0, 10), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PlayRefusal::NoFreeSlot);
    EXPECT_EQ(play_refusal_text(refused.error()), "no free sound slot");
    rig.pull(20);  // every sound ends; their slots come back at the next command
    EXPECT_TRUE(rig.mixer.play(constant(0, 0, 10), {}));
  }
  {
    // Plays and mixer-wide commands share this queue: four plays fill it, and pause_all() is then
    // refused too. One pull empties it.
    Rig rig({.command_capacity = 4});
    for (int i = 0; i < 4; ++i) rig.play(constant(0, 0, 10));
    auto refused = rig.mixer.play(constant(0, 0, 10), {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), PlayRefusal::CommandQueueFull);
    EXPECT_EQ(rig.mixer.pause_all().error(), kMixerQueueFull);
    rig.pull(1);
    EXPECT_TRUE(rig.mixer.pause_all());
  }
  {
    Rig rig;
    const SoundHandle h = rig.play(constant(0, 0, 1000));
    // A sound's own commands go to a separate queue of 16, with its own error, so a busy sound
    // does not use up the room for others.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(rig.mixer.set_volume(h, 0.5, {}));
    EXPECT_EQ(rig.mixer.set_volume(h, 0.5, {}).error(), kSoundQueueFull);
    rig.pull(1);
    EXPECT_TRUE(rig.mixer.set_volume(h, 0.5, {}));
  }
}

TEST(Mixer, ADetachedProcessingSideMakesCommandsDropAndPlaysRefuse) {
  Rig rig;
  const SoundHandle h = rig.play(constant(1, 1, 1000));
  rig.pull(1);
  EXPECT_FALSE(rig.mixer.processing_detached());
  // Destroying the processor is what detaches it; the control side must go on working without it.
  rig.sides.second.reset();
  EXPECT_TRUE(rig.mixer.processing_detached());
  EXPECT_EQ(rig.mixer.playback_state(h), SoundPlaybackState::Stopped) << "nothing will play it again";
  auto refused = rig.mixer.play(constant(0, 0, 10), {});
  ASSERT_FALSE(refused);
  // Only one sound was ever played, so this refusal comes from the detachment and not from full
  // slots.
  EXPECT_EQ(refused.error(), PlayRefusal::NoFreeSlot);
  for (int i = 0; i < 5000; ++i) {  // more than every queue holds
    // Commands report success although they are dropped, and nothing piles up that could fill a
    // queue.
    ASSERT_TRUE(rig.mixer.pause_all());
    ASSERT_TRUE(rig.mixer.set_volume(h, 0.1, {}));
  }
}

// --- Streamed sounds ---

// Frames i = (i / 65536, -i / 65536) for i < `frames`, handed out in chunks of 333; optionally fails at
// its first decode or waits at a gate before each decode.
class RampDecoder final : public StreamDecoder {
public:
  // Held by shared pointer in both the test and the decoder, so it lasts as long as either needs
  // it.
  struct Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
  };
  explicit RampDecoder(std::uint64_t frames, bool fail = false, std::shared_ptr<Gate> gate = nullptr)
      : frames_(frames), fail_(fail), gate_(std::move(gate)) {}
  std::uint32_t sample_rate() const override { return 48000; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }
  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    // Blocks until the test opens the gate. The lock is let go at the end of this block, before
    // the frames are made.
    if (gate_) {
      std::unique_lock lock(gate_->mutex);
      gate_->cv.wait(lock, [&] { return gate_->open; });
    }
    if (fail_) return std::unexpected(std::string("broken"));
    chunk_.clear();
    // Goes on from where the last chunk or seek left off; at the end the chunk stays empty, which
    // marks the end of the stream. The returned span points into chunk_ and holds until the next
    // decode().
    for (; position_ < frames_ && chunk_.size() < 333; ++position_)
      chunk_.push_back({static_cast<float>(position_) / 65536, -static_cast<float>(position_) / 65536});
    return std::span<const StereoFrame>(chunk_);
  }
  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    // A seek past the end lands on the end, and the caller is told the frame actually reached.
    position_ = std::min(frame, frames_);
    return position_;
  }

private:
  std::uint64_t frames_;
  bool fail_;
  std::shared_ptr<Gate> gate_;
  std::uint64_t position_ = 0;
  std::vector<StereoFrame> chunk_;
};

TEST(MixerStream, PlaysItsFramesInOrderAndStopsAtTheEnd) {
  Rig rig;
  auto h = rig.mixer.play_stream(std::make_unique<RampDecoder>(5000), {.start_frame = 100});
  ASSERT_TRUE(h);
  // Starting at frame 100 leaves 4900 of 5000. Waiting until all are buffered keeps the pull from
  // outrunning the decoder.
  ASSERT_TRUE(wait_until([&] { return rig.mixer.buffered_stream_frames(*h) == 4900; }));
  const auto out = rig.pull(4910);
  for (std::size_t j = 0; j < 4900; j += 97) EXPECT_EQ(out[2 * j], (100 + j) / 65536.0f) << j;
  EXPECT_EQ(out[2 * 4899 + 1], -4999 / 65536.0f) << "the last frame is played";
  EXPECT_EQ(out[2 * 4900], 0.0f);
  EXPECT_EQ(rig.mixer.playback_state(*h), SoundPlaybackState::Stopped);
  // The ten frames asked for past the end are silent but do not count as an underrun.
  EXPECT_EQ(rig.mixer.stream_underruns(), 0u);
}

TEST(MixerStream, ALoopSeeksAheadSoTheSeamHasNoGap) {
  Rig rig;
  auto h = rig.mixer.play_stream(std::make_unique<RampDecoder>(3000), {.loop_start = 1000});
  ASSERT_TRUE(h);
  // The stream has just 3000 frames, so 9000 buffered ones mean the loop is already laid out in
  // the buffer, seams included.
  ASSERT_TRUE(wait_until([&] { return rig.mixer.buffered_stream_frames(*h) >= 9000; }));
  const auto out = rig.pull(9000);
  for (std::size_t j = 0; j < 9000; ++j) {
    // Output 4999 is source 2999, and output 5000 is back at 1000.
    const std::size_t expected = j < 3000 ? j : 1000 + (j - 3000) % 2000;
    ASSERT_EQ(out[2 * j], expected / 65536.0f) << "output frame " << j;
  }
  EXPECT_EQ(rig.mixer.playback_state(*h), SoundPlaybackState::Playing);
}

TEST(MixerStream, ARateOtherThanOneReadsTheRingAsTheFramesComeDue) {
  for (const double speed : {0.37, 1.01, 1.75, 3.3}) {
    Rig rig;
    auto h = rig.mixer.play_stream(std::make_unique<RampDecoder>(20000), {.playback_rate = speed});
    ASSERT_TRUE(h);
    // The pulls below ask for 1423 frames, which at the highest rate, 3.3, reach source position
    // 4693, so 5000 buffered frames are enough.
    ASSERT_TRUE(wait_until([&] { return rig.mixer.buffered_stream_frames(*h) >= 5000; }));
    std::vector<float> left;
    std::vector<float> right;
    // Uneven pulls leave the position between two source frames at a boundary, so the fraction has
    // to carry over from one pull to the next.
    for (const std::size_t piece : {1u, 513u, 2u, 300u, 7u, 600u}) {
      const auto out = rig.pull(piece);
      for (std::size_t j = 0; j < piece; ++j) {
        left.push_back(out[2 * j]);
        right.push_back(out[2 * j + 1]);
      }
    }
    for (std::size_t j = 0; j < left.size(); ++j) {
      const double source = static_cast<double>(j) * speed;  // the ramp's value at a position is the position
      ASSERT_NEAR(left[j], source / 65536, 1e-6) << "x" << speed << " frame " << j;
      ASSERT_NEAR(right[j], -source / 65536, 1e-6) << "x" << speed << " frame " << j;
    }
    EXPECT_EQ(rig.mixer.stream_underruns(), 0u);
  }
}

TEST(MixerStream, ADecoderErrorEndsTheSoundAndAnEmptyRingIsSilenceCounted) {
  Rig rig;
  auto broken = rig.mixer.play_stream(std::make_unique<RampDecoder>(100, true), {});
  ASSERT_TRUE(broken);
  // The predicate pulls as well, so the processing side gets to run while the decoder's error
  // makes its way through.
  ASSERT_TRUE(wait_until([&] {
    rig.pull(16);
    return rig.mixer.playback_state(*broken) == SoundPlaybackState::Stopped;
  }));

  // The gate starts closed, so the decoder cannot deliver and the buffer is sure to be empty at
  // the pull below.
  auto gate = std::make_shared<RampDecoder::Gate>();
  auto waiting = rig.mixer.play_stream(std::make_unique<RampDecoder>(100, false, gate), {});
  ASSERT_TRUE(waiting);
  // Taken as a baseline, because the broken stream may have counted underruns of its own.
  const std::uint64_t before = rig.mixer.stream_underruns();
  const auto out = rig.pull(64);
  EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }));
  // One pull of 64 starved frames counts once, not once for each frame.
  EXPECT_EQ(rig.mixer.stream_underruns(), before + 1);
  EXPECT_EQ(rig.mixer.playback_state(*waiting), SoundPlaybackState::Playing);
  {
    // Set under the mutex the decoder waits with, so the change cannot slip in between its check
    // and its sleep and the wake-up is not missed.
    std::lock_guard lock(gate->mutex);
    gate->open = true;
  }
  gate->cv.notify_all();
  ASSERT_TRUE(wait_until([&] { return rig.mixer.buffered_stream_frames(*waiting) == 100; }));
  const auto played = rig.pull(100);
  // The starved pull used up none of the source: play begins at frame 0, and the hundredth frame
  // is 99.
  EXPECT_EQ(played[2 * 99], 99 / 65536.0f);
  ASSERT_TRUE(rig.mixer.stop(*waiting, {}));
}

}  // namespace
