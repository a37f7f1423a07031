#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"

namespace {

using namespace quillmere::audio;
using quillmere::platform::mixer::PlayRefusal;
using quillmere::platform::mixer::SoundData;
using quillmere::platform::mixer::StereoFrame;

// A constant signal of `value` on both channels, looped for ever.
SoundHandle play_constant(AudioOutput& output, float value) {
  SoundData data{48000, std::make_shared<const std::vector<StereoFrame>>(64, StereoFrame{value, value})};
  auto handle = output.mixer().play(std::move(data), {.loop_start = 0});
  EXPECT_TRUE(handle);
  return handle.value_or(SoundHandle{});
}

std::vector<float> pull(std::size_t count, float fill = -1.0f) {
  std::vector<float> buffer(count, fill);
  mix_audio_into_host_buffer(buffer.data(), buffer.size());
  return buffer;
}

bool all_are(const std::vector<float>& samples, float value) {
  for (float s : samples)
    if (s != value) return false;
  return true;
}

// What the slot plays, while another thread pulls too: a pull that finds the slot busy is silent, so
// silence is taken only when it lasts.
float heard() {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const auto buffer = pull(64);
    if (!all_are(buffer, 0.0f)) return all_are(buffer, buffer[0]) ? buffer[0] : -1.0f;
  }
  return 0.0f;
}

TEST(OutputSampleRate, IsClampedTo8000Through192000) {
  struct Case {
    std::uint32_t given, stored;
  };
  for (const Case& c : {Case{0, 8000}, Case{8000, 8000}, Case{8001, 8001}, Case{44100, 44100}, Case{192000, 192000},
                        Case{200000, 192000}}) {
    set_output_sample_rate(c.given);
    EXPECT_EQ(output_sample_rate(), c.stored) << c.given;
  }
  set_output_sample_rate(22050);
  EXPECT_EQ(create_audio_output()->mixer().output_rate(), 22050u) << "read when the output is made";
  set_output_sample_rate(kDefaultOutputSampleRate);
}

TEST(HostPull, WritesSilenceWithoutAnOutputAndTheMixWithOne) {
  EXPECT_TRUE(all_are(pull(960), 0.0f)) << "no output yet";
  mix_audio_into_host_buffer(nullptr, 8);
  auto output = create_audio_output();
  play_constant(*output, 0.25f);
  const auto mixed = pull(7);
  EXPECT_EQ(mixed, (std::vector<float>{0.25f, 0.25f, 0.25f, 0.25f, 0.25f, 0.25f, -1.0f})) << "an odd last float stays";
  output.reset();
  EXPECT_TRUE(all_are(pull(16), 0.0f)) << "the output took its renderer with it";
}

TEST(HostPull, NeverWaitsForTheSlotsLock) {
  auto output = create_audio_output();
  play_constant(*output, 0.5f);
  {
    auto held = audio_backend_slot().lock();  // as the engine thread does while it installs or removes
    ASSERT_TRUE(held);
    std::vector<float> buffer(960, -1.0f);
    std::thread puller([&] { mix_audio_into_host_buffer(buffer.data(), buffer.size()); });
    puller.join();  // with the lock still held: a pull that waited would never return
    EXPECT_TRUE(all_are(buffer, 0.0f));
  }
  EXPECT_TRUE(all_are(pull(960), 0.5f));
}

TEST(HostPull, TheNewestOutputIsHeardAndAnOlderOneLeavingKeepsIt) {
  // A host thread pulls all along, as a real one would.
  std::atomic<bool> pulling{true};
  std::thread host([&] {
    std::vector<float> buffer(256);
    while (pulling.load()) {
      mix_audio_into_host_buffer(buffer.data(), buffer.size());
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  auto older = create_audio_output();
  play_constant(*older, 0.25f);
  auto newer = create_audio_output();
  EXPECT_GT(newer->backend_id(), older->backend_id());
  play_constant(*newer, 0.5f);
  EXPECT_EQ(heard(), 0.5f);

  // The older session's mixer is no longer pulled: its commands are dropped, not queued, and a sound
  // is refused as if no slot were free, so the session goes on without a fault.
  EXPECT_TRUE(older->mixer().processing_detached());
  auto refused = older->mixer().play(SoundData{48000, std::make_shared<const std::vector<StereoFrame>>(4)}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), PlayRefusal::NoFreeSlot);
  for (int i = 0; i < 5000; ++i) ASSERT_TRUE(older->pause());

  older.reset();
  EXPECT_EQ(heard(), 0.5f) << "ending the older session leaves the newer one heard";
  newer.reset();
  EXPECT_EQ(heard(), 0.0f) << "ending the newer one empties the slot";
  pulling = false;
  host.join();
}

TEST(HostPull, TheSessionsSuspendPausesTheWholeMixer) {
  auto output = create_audio_output();
  play_constant(*output, 0.5f);
  ASSERT_TRUE(output->pause());
  EXPECT_EQ(output->suspended, 1);
  EXPECT_TRUE(all_are(pull(32), 0.0f));
  ASSERT_TRUE(output->resume());
  EXPECT_EQ(output->suspended, 0);
  EXPECT_TRUE(all_are(pull(32), 0.5f));
  // A full command queue refuses with the mixer's reason and leaves the flag as it was.
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(output->resume());
  EXPECT_EQ(output->pause().error(), "the mixer's command queue is full");
  EXPECT_EQ(output->suspended, 0);
}

}  // namespace
