// The output exports over a fake runtime: frames and their tokens, the swap hand-over, events cut on a
// character boundary, the current line, EngineInfo, input checks and the audio pull.

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/publish.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_runtime.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace {

using namespace quillmere::hexaplume;
using fixtures::FakeRuntimeScript;

// Owns one engine session running over a script that the test keeps a shared pointer to. A test
// changes the script, publishes it with a step, then reads the result back through the exports, so
// nothing set in the script is visible until publish runs.
struct Session {
  std::shared_ptr<FakeRuntimeScript> script = std::make_shared<FakeRuntimeScript>();
  std::unique_ptr<SessionHandle> handle;

  Session() {
    SessionConfig config;
    config.resource_root = "/game";
    config.user_root = "/user";
    auto started = start_engine_session(config, SessionOptions{.boot = fixtures::fake_boot(script)});
    // Throws because gtest's fatal assertions cannot be used in a constructor; going on would
    // dereference a failed result.
    if (!started) throw std::runtime_error(started.error().message);
    handle = std::move(*started);
  }
  ~Session() { destroy_session(std::move(handle)); }
  SessionHandle* get() const { return handle.get(); }

  // A step republishes: the frame, line, events and counters the script holds reach the slots.
  void publish_frame(std::uint64_t id, std::uint32_t width, std::uint32_t height, std::size_t bytes,
                     std::uint8_t fill) {
    // The byte count is passed apart from width and height, so a test can hold a frame whose
    // pixels do not match its size.
    script->configure([&](FakeRuntimeScript& s) {
      s.frame_pixels.assign(bytes, fill);
      s.frame_id = id;
      s.frame_width = width;
      s.frame_height = height;
    });
    publish();
  }
  void publish() {
    // The step goes first and the barrier second; slots are read only after both, when the step
    // has been worked through.
    EXPECT_EQ(hxmvk_step(handle.get(), 0), HXMVK_OK);
    hxmvk_barrier(handle.get());
  }
};

// The sizes start at -1 so that a call which leaves them alone can be told from one that writes a
// real size or zero.
struct Copy {
  std::int32_t result = 0;
  std::int32_t width = -1;
  std::int32_t height = -1;
};
// The token goes both ways: the caller passes the id it last copied, and a successful copy
// replaces it with the new id.
Copy copy_frame(SessionHandle* s, std::vector<std::uint8_t>& dst, std::uint64_t& token) {
  Copy c;
  c.result = hxmvk_copy_frame(s, dst.data(), dst.size(), &c.width, &c.height, &token);
  return c;
}

TEST(CopyFrame, TokensSizesAndTheFirstFrame) {
  Session s;
  std::vector<std::uint8_t> dst(8, 0xEE);
  std::uint64_t token = 0;
  Copy c = copy_frame(s.get(), dst, token);
  EXPECT_EQ(c.result, 0) << "before the first frame";
  EXPECT_EQ(c.width, -1);
  EXPECT_EQ(c.height, -1);

  s.publish_frame(5, 2, 1, 8, 0x11);
  // Frame 5 needs 2 x 1 x 4 = 8 bytes, so 7 is one short. The refusal still reports the size,
  // letting the caller allocate, and leaves the token at 0 so that the retry below copies.
  std::vector<std::uint8_t> small(7);
  c = copy_frame(s.get(), small, token);
  EXPECT_EQ(c.result, -1);
  EXPECT_EQ(c.width, 2);
  EXPECT_EQ(c.height, 1);
  EXPECT_EQ(token, 0u);
  EXPECT_EQ(hxmvk_copy_frame(s.get(), nullptr, 8, &c.width, &c.height, &token), -1);

  c = copy_frame(s.get(), dst, token);
  EXPECT_EQ(c.result, 1);
  EXPECT_EQ(token, 5u);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(8, 0x11));
  c = copy_frame(s.get(), dst, token);
  EXPECT_EQ(c.result, 0) << "the same token";
  EXPECT_EQ(c.width, 2);

  std::uint64_t larger = 99;  // any other token copies
  EXPECT_EQ(copy_frame(s.get(), dst, larger).result, 1);
  EXPECT_EQ(larger, 5u);
  std::int32_t w = 0;
  // The token is 5 here, equal to the published id, so a result of -1 instead of 0 shows that the
  // missing height pointer is checked before the token is compared.
  EXPECT_EQ(hxmvk_copy_frame(s.get(), dst.data(), dst.size(), &w, nullptr, &token), -1);
  EXPECT_EQ(hxmvk_copy_frame(nullptr, dst.data(), dst.size(), &w, &w, &token), -2);
}

TEST(CopyFrame, AReadBackOfTheWrongLengthIsNotPublished) {
  // Declared before the session so that it captures from the session's start and is destroyed
  // after it.
  quillmere::vm::testing::LogCapture logs;
  Session s;
  s.publish_frame(3, 2, 2, 16, 0x22);
  s.publish_frame(4, 2, 2, 15, 0x33);  // one byte short of 2 x 2 x 4
  s.publish();                         // the same refused frame again: no second warning
  std::vector<std::uint8_t> dst(16);
  std::uint64_t token = 0;
  // Frame 4 was refused whole, so the slot still holds the pixels and id of frame 3.
  EXPECT_EQ(copy_frame(s.get(), dst, token).result, 1);
  EXPECT_EQ(token, 3u);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(16, 0x22));
  EXPECT_EQ(logs.count("read-back frame does not match its size; not published"), 1u);
}

TEST(SwapFrame, HandsThePixelsOverAndNothingStaleIsCopied) {
  Session s;
  // The swap exchanges this vector with the slot's pixels, so its old 0x99 bytes end up in the
  // slot.
  std::vector<std::uint8_t> mine(4, 0x99);
  EXPECT_EQ(swap_published_frame(*s.handle->shared, mine, 0).state, FrameSwap::State::None);

  s.publish_frame(7, 1, 1, 4, 0x44);
  const FrameSwap swapped = swap_published_frame(*s.handle->shared, mine, 0);
  EXPECT_EQ(swapped.state, FrameSwap::State::Swapped);
  EXPECT_EQ(swapped.id, 7u);
  EXPECT_EQ(mine, std::vector<std::uint8_t>(4, 0x44));
  // Passing 0 again still gives Same although the slot's id is 7: a frame that was handed over is
  // marked and is not handed over twice.
  EXPECT_EQ(swap_published_frame(*s.handle->shared, mine, 0).state, FrameSwap::State::Same);
  EXPECT_EQ(swap_published_frame(*s.handle->shared, mine, 7).state, FrameSwap::State::Same);

  // The slot now holds the plugin's old bytes under id 7: a copy finds nothing newer.
  std::vector<std::uint8_t> dst(4);
  std::uint64_t token = 0;
  // Token 0 differs from id 7, which would normally copy. The mark stops it, while the size is
  // still reported and the token stays 0.
  const Copy c = copy_frame(s.get(), dst, token);
  EXPECT_EQ(c.result, 0);
  EXPECT_EQ(c.width, 1);
  EXPECT_EQ(token, 0u);

  s.publish_frame(8, 1, 1, 4, 0x55);  // the next publish clears the mark
  EXPECT_EQ(copy_frame(s.get(), dst, token).result, 1);
  EXPECT_EQ(dst, std::vector<std::uint8_t>(4, 0x55));
}

TEST(PollEvent, TextIsCutOnACharacterBoundaryAndEveryPollConsumes) {
  Session s;
  // Two ASCII bytes and one three-byte character: 5 bytes, or 6 with the NUL.
  const std::string euro = "ab\xE2\x82\xAC";
  s.script->configure([&](FakeRuntimeScript& f) {
    // Four events with ids 40 to 43, one for each successful poll below: three in the loop and one
    // with no text room.
    for (int i = 0; i < 4; ++i) f.events.push_back(HostEvent{euro, 40u + i, 5, 1});
  });
  s.publish();
  std::uint32_t kind = 0;
  std::uint64_t id = 0;
  std::int32_t value = 0;
  EXPECT_EQ(hxmvk_poll_event(s.get(), nullptr, &id, &value, nullptr, 0), -1) << "nothing consumed";
  struct Case {
    std::size_t text_len;
    std::string text;
  };
  // A length of 4 leaves 3 bytes before the NUL, which would split the three-byte character, so
  // only "ab" is kept. A length of 6 fits exactly, and 1 has room for just the NUL.
  for (const Case& c : {Case{4, "ab"}, Case{6, euro}, Case{1, ""}}) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    ASSERT_EQ(hxmvk_poll_event(s.get(), &kind, &id, &value, buffer, c.text_len), 1);
    EXPECT_EQ(std::string(buffer), c.text) << c.text_len;
    EXPECT_EQ(kind, 5u);
    EXPECT_EQ(value, 1);
  }
  char untouched = 'x';
  // With length 0 not even a NUL is written, yet the event is consumed. Its id of 43 also proves
  // that the refused poll above took nothing from the queue.
  EXPECT_EQ(hxmvk_poll_event(s.get(), &kind, &id, &value, &untouched, 0), 1);
  EXPECT_EQ(id, 43u);
  EXPECT_EQ(untouched, 'x');
  EXPECT_EQ(hxmvk_poll_event(s.get(), &kind, &id, &value, nullptr, 0), 0) << "all four consumed";
}

TEST(CurrentLine, SizesAndShortBuffers) {
  Session s;
  s.script->configure([](FakeRuntimeScript& f) { f.current_line = CurrentLine{"Mio", "Hello"}; });
  s.publish();
  // The result is the text's length plus its NUL, 5 + 1 = 6, so a call without buffers serves to
  // ask for the size.
  EXPECT_EQ(hxmvk_current_line(s.get(), nullptr, 0, nullptr, 0), 6);
  char speaker[8];
  char text[8];
  std::memset(text, 'x', sizeof text);
  EXPECT_EQ(hxmvk_current_line(s.get(), speaker, 3, text, 6), 6);
  EXPECT_STREQ(speaker, "") << "the speaker did not fit";
  EXPECT_STREQ(text, "Hello");
  std::memset(text, 'x', sizeof text);
  // The two outputs differ when short: a speaker that does not fit becomes an empty string, while
  // a text buffer is left untouched and the caller must compare the result with its length.
  EXPECT_EQ(hxmvk_current_line(s.get(), speaker, 4, text, 5), 6);
  EXPECT_STREQ(speaker, "Mio");
  EXPECT_EQ(text[0], 'x') << "a text that does not fit is not written";
  EXPECT_EQ(hxmvk_current_line(nullptr, speaker, 4, text, 8), -2);
}

TEST(EngineInfoExport, ZerosBeforeThePublishAndTheCountersAfter) {
  // A handle whose shared state nothing published yet.
  auto [sender, receiver] = quillmere::platform::sync::make_channel<EngineCommand>();
  SessionHandle unpublished{std::move(sender), std::make_shared<SessionShared>(), std::nullopt};
  unsigned char raw[40];
  // The fill makes every byte that the export skips show up in the count of zeros.
  std::memset(raw, 0xAB, sizeof raw);
  hxmvk_info(&unpublished, reinterpret_cast<EngineInfo*>(raw));
  EXPECT_EQ(std::count(std::begin(raw), std::end(raw), 0), 40);

  Session s;
  s.script->configure([](FakeRuntimeScript& f) {
    f.frame_counter = 12;
    // 2^40 has 32 zero low bits, so plain truncation would report 0 pending requests; the export
    // caps the value instead.
    f.pending_requests = std::uint64_t{1} << 40;
  });
  s.publish_frame(9, 1, 1, 4, 0);
  EngineInfo info;
  std::memset(&info, 0xAB, sizeof info);
  hxmvk_info(s.get(), &info);
  // The published frame is 1 x 1, so the logical size does not come from the frame.
  EXPECT_EQ(info.logical_width, 640u);
  EXPECT_EQ(info.logical_height, 480u);
  EXPECT_EQ(info.ticks_run, 12u);
  EXPECT_EQ(info.last_frame_id, 9u);
  EXPECT_EQ(info.steps_received, 1u);
  EXPECT_EQ(info.pending_host_requests, 0xFFFFFFFFu) << "saturated";
  EXPECT_EQ(info.closing, 0);
  EXPECT_EQ(info.faulted, 0);
  EXPECT_EQ(info.reserved[0], 0);
  EXPECT_EQ(info.reserved[1], 0);
  hxmvk_info(s.get(), nullptr);  // nothing to write, nothing happens
}

TEST(InputExport, RefusesUnknownKindsAndNonFiniteCoordinates) {
  Session s;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::int32_t kind;
    float x, y, z;
  };
  // Kinds 0 and 9 lie just outside the accepted range, and the last three rows put a non-finite
  // number in x, y and z in turn.
  for (const Case& c : {Case{0, 1, 1, 0}, Case{9, 1, 1, 0}, Case{-1, 1, 1, 0}, Case{1, nan, 1, 0},
                        Case{1, 1, inf, 0}, Case{6, 1, 1, -inf}}) {
    EXPECT_EQ(hxmvk_input(s.get(), c.kind, 0, c.x, c.y, c.z), HXMVK_BAD_ARGUMENT) << c.kind;
    EXPECT_STREQ(hxmvk_last_error(), "invalid input");
  }
  // Coordinates far outside the surface are accepted as long as they are finite.
  EXPECT_EQ(hxmvk_input(s.get(), 7, 0, -5, 1e30f, 0), HXMVK_OK);
  EXPECT_EQ(hxmvk_input(s.get(), 8, 1, 0, 0, 0), HXMVK_OK);
  hxmvk_barrier(s.get());
  // Only the two accepted inputs arrived; the six refused ones stopped at the export.
  EXPECT_EQ(s.script->count("input"), 2u);
  EXPECT_EQ(hxmvk_input(nullptr, 1, 0, 0, 0, 0), -2);
}

TEST(MixAudio, SilenceWithoutAnOutputAndTheMixerWithOne) {
  std::vector<float> buffer(8, 7.0f);
  hxmvk_mix_audio(buffer.data(), 0);
  EXPECT_EQ(buffer, std::vector<float>(8, 7.0f)) << "no frames, nothing written";
  hxmvk_mix_audio(nullptr, 4);
  // This must run before an output is created below, because the export takes no handle and finds
  // the output by itself. Three frames are six samples, so the last two keep their 7.
  hxmvk_mix_audio(buffer.data(), 3);  // no output installed: six samples of silence
  EXPECT_EQ(buffer, (std::vector<float>{0, 0, 0, 0, 0, 0, 7, 7}));

  auto output = quillmere::audio::create_audio_output();
  using quillmere::platform::mixer::StereoFrame;
  auto ramp = std::make_shared<const std::vector<StereoFrame>>(std::vector<StereoFrame>{{0, 1}, {2, 3}, {4, 5}, {6, 7}});
  // Playing at the mixer's own rate keeps one source frame per output frame, so the samples come
  // back unchanged as interleaved left and right.
  ASSERT_TRUE(output->mixer().play({output->mixer().output_rate(), ramp}, {}));
  hxmvk_mix_audio(buffer.data(), 4);
  EXPECT_EQ(buffer, (std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
