// The channel model: the four-bank gain, the bank setters, the timed transitions stepped frame by frame
// on the sound clock, and what each of them queues for the mixer.

#include "quillmere-app/sound/src/sound_channels.hpp"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <variant>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

// Checks the channel volume model on a bare SoundState, with no mixer running: tests change banks,
// records or transitions, then read the commands left in audio_commands. A channel's gain comes
// from its four banks; the setters write banks 0 and 1, while step_volume_fades moves bank 2 along
// ramps and bank 3 along fades. Volumes are queued for channels that hold a record. Sound-effect
// banks need the channel count set first, which this helper does.
SoundState fresh_sound(std::uint64_t se_channels = kDefaultSeChannelCount) {
  SoundState sound;
  set_se_channel_count(sound, se_channels);
  return sound;
}

// Empties the queue, so each call returns what was queued since the last one. A command of another
// kind fails the test without ending it.
std::vector<SetAudioVolume> take_volumes(SoundState& sound) {
  std::vector<SetAudioVolume> out;
  for (const AudioCommand& command : sound.audio_commands) {
    const auto* volume = std::get_if<SetAudioVolume>(&command);
    EXPECT_NE(volume, nullptr) << "only volume changes expected, got variant " << command.index();
    if (volume) out.push_back(*volume);
  }
  sound.audio_commands.clear();
  return out;
}

// Writes the banks directly, so nothing is clamped or queued and a case can store a value such as
// 200.
void set_music_banks(SoundState& sound, std::int32_t channel, std::array<std::uint8_t, 4> banks) {
  for (std::size_t b = 0; b < kVolumeBankCount; ++b) sound.music_banks[b][static_cast<std::size_t>(channel)] = banks[b];
}

TEST(ChannelGain, FoldsTheFourBanksInStepsOfAnEighth) {
  struct Case {
    std::array<std::uint8_t, 4> banks;
    double gain;
  };
  // Shortfalls below 128 are summed, divided by 2.66666666 and truncated to steps of 1/128: one
  // bank at 64 costs 24 steps, leaving 104 / 128 = 0.8125. A bank at 0 is a separate rule, since
  // its shortfall of 128 would cost just 48 steps.
  const Case cases[] = {
      {{128, 128, 128, 128}, 1.0},
      {{64, 128, 128, 128}, 0.8125},  // trunc(64 / 2.66666666) = 24
      {{64, 64, 64, 64}, 0.25},       // trunc(256 / 2.66666666) = 96
      {{127, 127, 127, 127}, 127.0 / 128.0},
      {{0, 128, 128, 128}, 0.0},
      {{128, 128, 128, 0}, 0.0},
      {{1, 1, 1, 1}, 0.0},            // 508 / 2.66666666 = 190 steps: past silence
      {{200, 255, 129, 128}, 1.0},    // values above 128 attenuate nothing
      {{32, 128, 128, 128}, 0.71875}, // trunc(96 / 2.66666666) = 36 (not 36.000000045 rounded)
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(bank_gain(c.banks[0], c.banks[1], c.banks[2], c.banks[3]), c.gain)
        << int(c.banks[0]) << " " << int(c.banks[1]) << " " << int(c.banks[2]) << " " << int(c.banks[3]);
    SoundState sound = fresh_sound();
    set_music_banks(sound, 5, c.banks);
    EXPECT_DOUBLE_EQ(music_channel_gain(sound, 5), c.gain);
  }
}

TEST(ChannelGain, ChannelsOutOfRangeAreSilent) {
  SoundState sound = fresh_sound(8);
  EXPECT_EQ(music_channel_gain(sound, 15), 1.0);
  EXPECT_EQ(se_channel_gain(sound, 7), 1.0);
  for (const std::int32_t channel : {16, -1, std::numeric_limits<std::int32_t>::min()})
    EXPECT_EQ(music_channel_gain(sound, channel), 0.0) << channel;
  for (const std::int32_t channel : {8, 63, -1}) EXPECT_EQ(se_channel_gain(sound, channel), 0.0) << channel;
}

TEST(BankSetters, ClampAndQueueTheNewVolumeOnlyForLoadedChannels) {
  SoundState sound = fresh_sound(8);
  set_music_bank(sound, 2, 64, true);  // no record: stored, nothing queued
  EXPECT_EQ(sound.music_banks[0][2], 64);
  EXPECT_TRUE(sound.audio_commands.empty());

  // Both channels now hold a record, so accepted changes queue a volume. The last setter argument
  // picks the bank: true is bank 0, false is bank 1.
  sound.music_channels[2] = SoundChannelRecord{};
  sound.se_channels[3] = SoundChannelRecord{};
  set_music_bank(sound, 2, 500, false);
  set_music_bank(sound, 2, -9, true);
  set_se_bank(sound, 3, 64, false);
  set_music_bank(sound, 16, 0, true);  // out of range: ignored
  set_se_bank(sound, 8, 0, true);
  EXPECT_EQ(sound.music_banks[1][2], 128);
  EXPECT_EQ(sound.music_banks[0][2], 0);
  EXPECT_EQ(sound.se_banks[1][3], 64);
  const std::vector<SetAudioVolume> volumes = take_volumes(sound);
  ASSERT_EQ(volumes.size(), 3u);
  EXPECT_EQ(volumes[0].channel, 2);
  EXPECT_EQ(volumes[0].volume, 0.8125);  // bank 0 still at 64
  EXPECT_EQ(volumes[1].volume, 0.0);
  // Sound-effect channels follow music in the mixer's numbering from 256, so channel 3 becomes
  // 259.
  EXPECT_EQ(volumes[2].channel, 259);
  EXPECT_EQ(volumes[2].volume, 0.8125);
  for (const auto& v : volumes) EXPECT_EQ(v.fade_ms, 0u);

  // A stop needs no record: channel 5 has none, yet the command is queued.
  stop_se_channel(sound, 5);
  ASSERT_EQ(sound.audio_commands.size(), 1u);
  const auto* stop = std::get_if<StopAudio>(&sound.audio_commands.front());
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->channel, 261);
  EXPECT_EQ(stop->fade_ms, 0u);
}

// Frames of `frame_ms` on the sound clock, as the frame tick runs them.
void run_frame(SoundState& sound, std::uint32_t& clock, std::uint32_t frame_ms) {
  clock += frame_ms;
  step_volume_fades(sound, clock);
}

TEST(VolumeTransitions, AMusicFadeQueuesOneVolumePerFrameUntilItsTarget) {
  SoundState sound = fresh_sound();
  sound.music_channels[4] = SoundChannelRecord{};
  std::uint32_t clock = 5000;
  start_transition(sound.music_fades[4], clock, 128, 0, 1000);
  std::size_t frames = 0;
  SetAudioVolume last;
  while (sound.music_fades[4].active != 0) {
    run_frame(sound, clock, 16);
    ++frames;
    const std::vector<SetAudioVolume> volumes = take_volumes(sound);
    ASSERT_EQ(volumes.size(), 1u) << "frame " << frames;
    EXPECT_EQ(volumes[0].channel, 4);
    EXPECT_EQ(volumes[0].fade_ms, 0u);
    // The bank is written before the volume is queued, so the command carries this frame's gain.
    EXPECT_EQ(volumes[0].volume, music_channel_gain(sound, 4)) << "frame " << frames;
    last = volumes[0];
    ASSERT_LT(frames, 100u);
  }
  EXPECT_EQ(frames, 63u);  // 63 x 16 = 1008 >= 1000
  EXPECT_EQ(sound.music_banks[3][4], 0);
  EXPECT_EQ(last.volume, 0.0);
  run_frame(sound, clock, 16);
  EXPECT_TRUE(sound.audio_commands.empty()) << "a finished fade sends nothing";
}

TEST(VolumeTransitions, RampAndFadeOfOneChannelShareOneCommand) {
  SoundState sound = fresh_sound();
  sound.music_channels[0] = SoundChannelRecord{};
  std::uint32_t clock = 0;
  start_transition(sound.music_ramps[0], clock, 128, 64, 0);  // duration 0: the target next frame
  start_transition(sound.music_fades[0], clock, 128, 64, 100);
  // Both transitions are stepped before the single volume is queued. Halfway through its 100 ms
  // the fade stands at 96, so shortfalls of 64 + 32 cost 36 steps and the gain is 0.71875.
  run_frame(sound, clock, 50);
  EXPECT_EQ(sound.music_banks[2][0], 64);
  EXPECT_EQ(sound.music_ramps[0].active, 0u);
  EXPECT_EQ(sound.music_banks[3][0], 96);
  const auto volumes = take_volumes(sound);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].volume, bank_gain(128, 128, 64, 96));
}

TEST(VolumeTransitions, OnlyChannelsWithARecordAreStepped) {
  SoundState sound = fresh_sound(8);
  std::uint32_t clock = 0;
  start_transition(sound.music_fades[1], clock, 128, 0, 100);
  start_transition(sound.se_fades[2], clock, 128, 0, 100);
  // Without a record the transition is neither stepped nor cancelled; it stays active with its
  // start time.
  run_frame(sound, clock, 16);
  EXPECT_TRUE(sound.audio_commands.empty());
  EXPECT_EQ(sound.music_banks[3][1], 128);
  EXPECT_EQ(sound.music_fades[1].active, 1u);

  sound.se_channels[2] = SoundChannelRecord{};
  sound.se_channels[40] = SoundChannelRecord{};  // a record past the count has no fade to step
  // Progress is measured from the start time, so the skipped frame still counts: at 32 of 100 ms
  // the bank drops by 40.96 to 87, not by one frame's 20.48.
  run_frame(sound, clock, 16);
  const auto volumes = take_volumes(sound);
  ASSERT_EQ(volumes.size(), 1u);
  EXPECT_EQ(volumes[0].channel, 258);
  EXPECT_EQ(sound.se_banks[3][2], static_cast<std::uint8_t>(128 - 128 * 0.32));
}

TEST(VolumeTransitions, StepOnTheWrappingClockAndClampToAByte) {
  struct Case {
    const char* name;
    VolumeTransition transition;
    std::uint32_t clock;
    std::uint8_t bank;
    bool active;
  };
  // Each transition lists active, start time, duration, start level and target. Elapsed time is an
  // unsigned difference, so 0x10 - 0xFFFFFFF0 gives 32 ms, half of 64. Before the end a level of
  // 300 is clamped to 255; at the end a target of 300 is cut to its low byte, 44.
  const Case cases[] = {
      {"the clock wrapped since the start", {1, 0xFFFFFFF0u, 64, 0, 128}, 0x10, 64, true},
      {"far past the end", {1, 0, 100, 0, 128}, 100'000, 128, false},
      {"negative duration", {1, 0, -5, 10, 20}, 0, 20, false},
      {"overshoot clamps to 255", {1, 0, 1000, 0, 600}, 500, 255, true},
      {"a target past a byte keeps its low byte", {1, 0, 1000, 0, 300}, 1000, 44, false},
  };
  for (const Case& c : cases) {
    VolumeTransition t = c.transition;
    // No case expects 7, so a step that failed to write the bank would show.
    std::uint8_t bank = 7;
    step_transition(t, bank, c.clock);
    EXPECT_EQ(bank, c.bank) << c.name;
    EXPECT_EQ(t.active != 0, c.active) << c.name;
  }
}

TEST(SeChannelCount, ResizingKeepsTheBanksAndDropsThoseOfRemovedChannels) {
  SoundState sound = fresh_sound(8);
  sound.se_banks[0][3] = 64;
  sound.se_channels[6] = SoundChannelRecord{};
  // Shrinking cuts the banks and fades to the new count but leaves the records, so channel 6 keeps
  // one without a bank behind it.
  set_se_channel_count(sound, 4);
  EXPECT_EQ(sound.se_banks[0].size(), 4u);
  EXPECT_EQ(sound.se_fades.size(), 4u);
  EXPECT_EQ(sound.se_banks[0][3], 64) << "a kept channel keeps its banks";
  EXPECT_TRUE(sound.se_channels.contains(6));
  EXPECT_EQ(se_channel_gain(sound, 6), 0.0) << "a kept record past the count plays silent";
  set_se_channel_count(sound, 6);
  EXPECT_EQ(sound.se_banks[0][5], 128);
  EXPECT_EQ(se_channel_gain(sound, 5), 1.0);
}

TEST(PlaybackClocks, RunningClocksAdvanceByTheirRate) {
  SoundState sound;
  sound.music_clocks[0] = {100.0, 2.0, true};
  sound.music_clocks[1] = {100.0, 2.0, false};
  advance_playback_clocks(sound, 500);
  // 100 + 500 x 2.0 = 1100; the second clock is not running and keeps its position.
  EXPECT_EQ(sound.music_clocks[0].position_ms, 1100.0);
  EXPECT_EQ(sound.music_clocks[1].position_ms, 100.0);
}

}  // namespace
}  // namespace quillmere::app
