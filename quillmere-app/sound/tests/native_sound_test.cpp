// The SoundA0 calls over a game folder made by our archive writer: the checks and their messages (and
// that a refused call changes nothing), the commands each call queues, the procedure requests of the
// deferred loads and the CD calls under a file policy.

#include "quillmere-app/sound/src/native_sound.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/sound/src/sound_channels.hpp"
#include "quillmere-app/sound/src/sound_loading.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::bytes_of;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;
namespace stdfs = std::filesystem;

// Builds a complete wave file, while the music entries below are plain text that merely starts
// with OggS. The load calls accept both, so these tests reach the queued commands without decoding
// any music.
std::vector<std::uint8_t> native_sound_wave() {
  return audio::fixtures::write_wave({1, 22050, audio::WaveSample::S16, false},
                                     std::vector<platform::mixer::StereoFrame>(64, {0.25f, 0.25f}));
}

// bgm.arc holds two music files and a text; se.arc a wave and a BW sound of 2000 ms at rate 1.0.
struct SoundCalls {
  testing::PolicyFolders folders{"native-sound"};
  RuntimeState runtime;
  MissingResourceRing missing;

  SoundCalls() {
    const stdfs::path game = folders.game();
    // A loose file that exists but is no sound, needed to tell the "not a BW file" message from
    // the "does not exist" one.
    archive::fixtures::write_fixture_file(game / "notes.txt", bytes_of("plain words"));
    testing::write_archive(game / "bgm.arc", {{"theme.ogg", "OggS bgm theme"},
                                              {"intro.ogg", "OggS bgm intro"},
                                              {"loop.ogg", "OggS bgm loop"},
                                              {"text.txt", "not a sound at all"}});
    audio::fixtures::BwHeaderFields bw;
    // 44100 samples at 22050 per second last 2 seconds, the 2000 ms from which the play test
    // derives its answer.
    bw.sample_count = 44100;
    bw.sample_rate = 22050;
    const std::vector<std::uint8_t> wave = native_sound_wave();
    const std::vector<std::uint8_t> bw_bytes = audio::fixtures::bw_file(bw);
    testing::write_archive(game / "se.arc", {{"click.wav", std::string(wave.begin(), wave.end())},
                                             {"long.bw", std::string(bw_bytes.begin(), bw_bytes.end())}});
    runtime.game.archives = testing::open_game_archives(game);
    // Sets up the effect channels before any call. With this count the tests see effect number 63
    // accepted and 64 refused.
    set_se_channel_count(runtime.sound, kDefaultSeChannelCount);
  }
  SoundState& sound() { return runtime.sound; }

  // Builds a fresh call each time and dispatches the stored copy by reference, so whatever the
  // handler writes into it can be read from last afterwards. The next call overwrites it, so a
  // test must look at the request first.
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args) {
    NativeCall c;
    c.group = 0xA0;
    c.number = number;
    c.args = std::move(args);
    last = c;
    NativeCallResult answer = dispatch_sound_a0(runtime, missing, last);
    return answer;
  }
  NativeCall last;  // the call as the handler left it (its procedure request)
};

VmValue snd_int(std::int32_t value) { return VmValue::Int(value); }
VmValue snd_str(std::string_view text) { return VmValue::Str(text); }

// Rules out "not handled" and "failed" before touching value(), since an answer in one of those
// states carries no value to read. A void answer becomes "none", which keeps it apart from "int
// 0".
std::string sound_answer_text(const NativeCallResult& answer) {
  if (answer.is_not_handled()) return "not handled";
  if (answer.is_failed()) return "failed: " + answer.error();
  if (answer.value().is_none()) return "none";
  return "int " + std::to_string(answer.value().as_int());
}

// Turns a command into one line that tests can compare. Describe has one overload per command
// type, so a new type without its own overload stops the build at std::visit. The cast passes the
// variant that AudioCommand derives from.
std::string sound_command_text(const AudioCommand& command) {
  struct Describe {
    std::string operator()(const PlayAudio& c) const {
      // The archive, the loop source and the restart flag are left out of this text, so a test
      // that depends on them has to check the state or the command itself.
      return fmt::format("Play {} {} vol={} pan={} rate={} looped={}", c.channel, c.source.file, c.volume, c.panning,
                         c.playback_rate, c.looped);
    }
    std::string operator()(const PlayMovieAudio& c) const { return fmt::format("PlayMovie {}", c.channel); }
    std::string operator()(const PauseAudio& c) const { return fmt::format("Pause {} paused={}", c.channel, c.paused); }
    std::string operator()(const StopAudio& c) const { return fmt::format("Stop {}", c.channel); }
    std::string operator()(const SetAudioVolume& c) const { return fmt::format("Volume {} {}", c.channel, c.volume); }
    std::string operator()(const SetAudioPanning& c) const {
      return fmt::format("Panning {} {}", c.channel, c.panning);
    }
  };
  return std::visit(Describe{}, static_cast<const AudioCommand::variant&>(command));
}

// Takes every queued command as text.
std::vector<std::string> drain_sound_commands(SoundState& sound) {
  std::vector<std::string> texts;
  for (const AudioCommand& command : sound.audio_commands) texts.push_back(sound_command_text(command));
  // Emptying the queue here lets the next step see its own commands and nothing older.
  sound.audio_commands.clear();
  return texts;
}

using SoundTexts = std::vector<std::string>;

// One call of a sequence: its answer and the commands it queued.
struct SoundStep {
  std::uint16_t number;
  std::vector<VmValue> args;
  const char* answer;
  SoundTexts commands;
};
// Steps share one fixture and run in order, so a step may rely on the loads, pauses and volumes of
// those before it. The queue is drained after each call, which also catches a command that a step
// should not have queued. The checks do not stop the run, so one failure may cause others further
// down.
void run_sound_steps(SoundCalls& t, std::span<const SoundStep> steps) {
  for (const SoundStep& step : steps) {
    EXPECT_EQ(sound_answer_text(t.call(step.number, step.args)), step.answer) << std::hex << step.number;
    EXPECT_EQ(drain_sound_commands(t.sound()), step.commands) << std::hex << step.number;
  }
}

TEST(SoundA0Checks, RefusedCallsAnswerTheMessageAndChangeNothing) {
  SoundCalls t;
  // Music, an effect and a running fade are put in place first, so that a refused call which
  // cleared or restarted something would show as a difference from the default state.
  ASSERT_EQ(sound_answer_text(
                t.call(0x11, {snd_int(0), snd_str("bgm.arc"), snd_str("theme.ogg"), snd_int(100), snd_int(64)})),
            "none");
  ASSERT_EQ(sound_answer_text(t.call(0x20, {snd_int(0), snd_str("se.arc"), snd_str("click.wav")})), "int 10000");
  start_transition(t.sound().music_fades[0], 0, 128, 0, 300);

  // Many rows carry two bad arguments to fix the order of the checks. In 0x24, panning 200 is
  // reported before volume 300; in 0x17, panning 200 before channel 16; in 0x1C, the volume before
  // the channel. For 0x10, both channel and volume are checked before the file is looked at.
  // Reordering the checks in a handler changes the message that is answered.
  const struct {
    std::uint16_t number;
    std::vector<VmValue> args;
    const char* message;
  } cases[] = {
      {0x08, {snd_int(0), snd_int(129)}, "無効なボリューム（音量） [ 129 ] が指定されました"},
      {0x08, {snd_int(0), snd_int(-1)}, "無効なボリューム（音量） [ -1 ] が指定されました"},
      {0x1C,
       {snd_int(16), snd_int(200)},
       "無効なボリューム（音量） [ 200 ] が指定されました"},  // volume before channel
      {0x24, {snd_int(0), snd_int(300), snd_int(200)}, "無効なパンポット（定位） [ 200 ] が指定されました"},
      {0x24, {snd_int(0), snd_int(300), snd_int(64)}, "無効なボリューム（音量） [ 300 ] が指定されました"},
      {0x17, {snd_int(16), snd_int(64)}, "無効な音楽チャンネル番号 [ 16 ] が指定されました"},
      {0x17, {snd_int(16), snd_int(200)}, "無効なパンポット（定位） [ 200 ] が指定されました"},
      {0x14, {snd_int(-3), snd_int(1)}, "無効な音楽チャンネル番号 [ -3 ] が指定されました"},
      {0x09, {snd_int(64), snd_int(10)}, "無効な効果音番号 [ 64 ] が指定されました"},
      {0x2F, {snd_int(-1)}, "無効な効果音番号 [ -1 ] が指定されました"},
      {0x10, {snd_int(0), snd_str("x.ogg"), snd_int(128)}, "指定されたBWファイル [ x.ogg ] は存在しません"},
      {0x10,
       {snd_int(0), snd_str("notes.txt"), snd_int(128)},
       "指定されたファイル [ notes.txt ] はBWファイルではないようです"},
      {0x10,
       {snd_int(0), snd_str(" "), snd_int(128)},
       "指定されたBWファイル [   ] は存在しません"},  // not the first entry of all
      {0x10, {snd_int(16), snd_str("x.ogg"), snd_int(128)}, "無効な音楽チャンネル番号 [ 16 ] が指定されました"},
      {0x10, {snd_int(0), snd_str("bgm.arc"), snd_int(129)}, "無効なボリューム（音量） [ 129 ] が指定されました"},
      {0x11,
       {snd_int(0), snd_str("bgm.arc"), snd_str("theme.ogg"), snd_int(129), snd_int(-5)},
       "無効なパンポット（定位） [ -5 ] が指定されました"},
      {0x11,
       {snd_int(0), snd_str("bgm.arc"), snd_str("gone.ogg"), snd_int(128), snd_int(64)},
       "指定されたBWファイル [ bgm.arc : gone.ogg ] は存在しません"},
      {0x12,
       {snd_int(1), snd_str("bgm.arc"), snd_str("intro.ogg"), snd_str("gone.ogg"), snd_int(1), snd_int(128),
        snd_int(64)},
       "指定されたBWファイル [ bgm.arc : intro.ogg / gone.ogg ] は存在しません"},
      {0x12,
       {snd_int(1), snd_str("bgm.arc"), snd_str("text.txt"), snd_str(""), snd_int(1), snd_int(128), snd_int(64)},
       "指定されたファイル [ bgm.arc : text.txt /  ] はBWファイルではないようです"},
      {0x20, {snd_int(64), snd_str("se.arc"), snd_str("click.wav")}, "無効な効果音番号 [ 64 ] が指定されました"},
      {0x21,
       {snd_int(0), snd_str("bgm.arc"), snd_str("text.txt"), snd_int(0), snd_int(65536)},
       "指定されたファイル [ bgm.arc : text.txt ] はBWファイルではないようです"},
      {0x28,
       {snd_int(64), VmValue::Ptr(0x100), snd_int(0), snd_int(65536), snd_int(65536)},
       "無効な効果音番号 [ 64 ] が指定されました"},
  };
  // A copy, while sound() gives a reference to the live state. It is taken once, so a change made
  // by one refused call would also fail the rows after it; the first reported row is the one to
  // look at.
  const SoundState before = t.sound();
  for (const auto& c : cases) {
    EXPECT_EQ(sound_answer_text(t.call(c.number, c.args)), std::string("failed: ") + c.message) << std::hex << c.number;
    // 0xFF means that no procedure is requested. It cannot be 0, because 0 is the job index that
    // the deferred loads really ask for.
    EXPECT_EQ(t.last.job_request.job_index, 0xFF) << "no procedure for a refused call";
    const SoundState& now = t.sound();
    EXPECT_TRUE(now.music_banks == before.music_banks && now.music_ramps == before.music_ramps &&
                now.music_fades == before.music_fades && now.music_playing == before.music_playing &&
                now.music_clocks == before.music_clocks && now.music_channels == before.music_channels &&
                now.se_banks == before.se_banks && now.se_fades == before.se_fades &&
                now.se_channels == before.se_channels && now.cd_audio == before.cd_audio &&
                now.audio_commands.size() == before.audio_commands.size())
        << "call " << std::hex << c.number << " changed the sound state";
  }
  // The one handle used up belongs to the click.wav load of the setup. The refused 0x20 and 0x21
  // rows must not consume another, or later handles would shift.
  EXPECT_EQ(t.runtime.generic_objects.next, kFirstGenericObjectHandle + 1) << "no handle for a refused load";
}

TEST(SoundA0Checks, OnlyTheThirtyNumbersOfGroupA0AreServed) {
  SoundCalls t;
  EXPECT_EQ(sound_answer_text(t.call(0x01, {snd_int(1), snd_int(2)})), "not handled");
  EXPECT_EQ(t.last.args.size(), 2u) << "the arguments stay for the stub path";
  EXPECT_EQ(sound_answer_text(t.call(0x87, {})), "not handled");
  // Number 0x00 is served in group 0xA0, as shown below, so this refusal can only come from the
  // group.
  NativeCall other;
  other.group = 0xB0;
  other.number = 0x00;
  EXPECT_TRUE(dispatch_sound_a0(t.runtime, t.missing, other).is_not_handled());
  EXPECT_EQ(sound_answer_text(t.call(0x00, {})), "int 20");
  // Channel 20 is refused by other music calls, but this query just reports it as not playing: 1
  // is also its answer for a paused channel and 0 for a playing one.
  EXPECT_EQ(sound_answer_text(t.call(0x15, {snd_int(20), VmValue::Ptr(0x40)})), "int 1") << "no channel check";
}

TEST(SoundA0Music, LoadsControlAndVolumesQueueTheirCommands) {
  SoundCalls t;
  t.runtime.frame.sound_clock = 1000;
  // Panning is the argument divided by 128, so 32 gives 0.25 and 96 gives 0.75. A level of 64
  // takes 0.1875 off the volume, giving 0.8125 after the load. When 0x08 sets a second level of
  // 64, the two losses add up to 0.375 and leave 0.625; multiplying the factors would give about
  // 0.66. Action 1 starts a pending load, and once that is used up it resumes instead.
  const SoundStep steps[] = {
      {0x11, {snd_int(2), snd_str("bgm.arc"), snd_str("theme.ogg"), snd_int(64), snd_int(32)}, "none", {"Stop 2"}},
      {0x14, {snd_int(2), snd_int(1)}, "none", {"Play 2 theme.ogg vol=0.8125 pan=0.25 rate=1 looped=1"}},
      {0x15, {snd_int(2), VmValue::Ptr(0x40)}, "int 0", {}},
      {0x14, {snd_int(2), snd_int(1)}, "none", {"Pause 2 paused=0"}},  // nothing pending: a resume
      {0x14, {snd_int(2), snd_int(0)}, "none", {"Pause 2 paused=1"}},
      {0x15, {snd_int(2), VmValue::Ptr(0x40)}, "int 1", {}},
      {0x14, {snd_int(2), snd_int(1)}, "none", {"Pause 2 paused=0"}},
      {0x08, {snd_int(2), snd_int(64)}, "none", {"Volume 2 0.625"}},
      {0x1C, {snd_int(3), snd_int(64)}, "none", {}},  // no record on channel 3: the bank changes silently
      {0x17, {snd_int(2), snd_int(96)}, "none", {"Panning 2 0.75"}},
      {0x17, {snd_int(3), snd_int(96)}, "none", {}},
      {0x10, {snd_int(0), snd_str("intro.ogg"), snd_int(128)}, "none", {"Stop 0"}},
      {0x12,
       {snd_int(1), snd_str("bgm.arc"), snd_str("intro.ogg"), snd_str("loop.ogg"), snd_int(7), snd_int(128),
        snd_int(64)},
       "none",
       {"Stop 1"}},
      {0x14, {snd_int(1), snd_int(1)}, "none", {"Play 1 intro.ogg vol=1 pan=0.5 rate=1 looped=1"}},
      // One argument is the action, so the channel is 0, whose load is pending.
      {0x14, {snd_int(4)}, "none", {"Play 0 intro.ogg vol=1 pan=0.5 rate=1 looped=0"}},
  };
  run_sound_steps(t, steps);
  const SoundState& sound = t.sound();
  // The first index is the bank and the second the channel. The load's own volume goes to bank 2,
  // and 0x1C writes bank 1 even for a channel with nothing loaded.
  EXPECT_EQ(sound.music_banks[2][2], 64);
  EXPECT_EQ(sound.music_banks[1][3], 64);
  EXPECT_EQ(sound.music_channels.at(2).panning, 0.75);
  EXPECT_EQ(sound.music_playing[2], 1);
  EXPECT_EQ(sound.music_clocks[2], (PlaybackClock{0.0, 1.0, true}));
  // The play used up the pending start, so a further action 1 on this channel would resume it
  // rather than queue another play.
  EXPECT_FALSE(sound.music_channels.at(0).start_pending);
  EXPECT_EQ(sound.music_playing[0], 1);
  // Action 4 started this channel without looping, where action 1 started channels 1 and 2 with
  // it.
  EXPECT_FALSE(sound.music_channels.at(0).looped);
  // The command text does not show the loop file, so it is checked here, and its presence is
  // asserted before it is dereferenced.
  ASSERT_TRUE(sound.music_channels.at(1).loop_source);
  EXPECT_EQ(sound.music_channels.at(1).loop_source->file, "loop.ogg");
}

TEST(SoundA0Music, RampsAndFadesStartAtTheSoundClock) {
  SoundCalls t;
  ASSERT_EQ(sound_answer_text(t.call(0x10, {snd_int(0), snd_str("intro.ogg"), snd_int(100)})), "none");
  // Set after the load, so the 5000 in the transitions below must have been read at the time of
  // the ramp or fade call.
  t.runtime.frame.sound_clock = 5000;
  // One argument is the duration: the volume is missing and the ramp goes to 0 (on channel 0).
  EXPECT_EQ(sound_answer_text(t.call(0x16, {snd_int(10)})), "none");
  // The fields are active, start clock, duration, from and to. The ramp starts from 100, the
  // volume given to the load.
  EXPECT_EQ(t.sound().music_ramps[0], (VolumeTransition{1, 5000, 10, 100, 0}));
  // 0x1FF is reported as 511, so the volume is checked whole and not cut to its low byte first.
  EXPECT_EQ(sound_answer_text(t.call(0x16, {snd_int(0), snd_int(0x1FF), snd_int(200)})),
            "failed: 無効なボリューム（音量） [ 511 ] が指定されました");
  EXPECT_EQ(sound_answer_text(t.call(0x19, {snd_int(0), snd_int(250)})), "none");
  EXPECT_EQ(t.sound().music_fades[0], (VolumeTransition{1, 5000, 250, 128, 0}));
  EXPECT_EQ(sound_answer_text(t.call(0x18, {snd_int(0), snd_int(100)})), "none");
  // The clock has not moved since the fade-out was set, so that fade still stands at its starting
  // level of 128. The fade-in that replaces it therefore runs from 128 to 128.
  EXPECT_EQ(t.sound().music_fades[0], (VolumeTransition{1, 5000, 100, 128, 128}));
  EXPECT_EQ(sound_answer_text(t.call(0x18, {snd_int(5), snd_int(100)})), "none");
  EXPECT_EQ(t.sound().music_fades[5].active, 0u) << "no record, no fade";
  // A reload stops the ramp and takes the call's volume.
  EXPECT_EQ(sound_answer_text(t.call(0x10, {snd_int(0), snd_str("intro.ogg"), snd_int(90)})), "none");
  EXPECT_EQ(t.sound().music_ramps[0].active, 0u);
  EXPECT_EQ(t.sound().music_banks[2][0], 90);
  // These are the stops queued by the two loads. Starting a ramp or fade changes state but queues
  // nothing.
  EXPECT_EQ(t.sound().audio_commands.size(), 2u);
}

TEST(SoundA0Effects, DeferredLoadsAnswerAHandleAndRequestTheirProcedure) {
  SoundCalls t;
  // Gain and rate are fixed-point numbers with 65536 as 1.0, so 32768 gives a gain of 0.5 and 3 *
  // 65536 a rate of 3.0. The last argument is the gain for 0x21 and the rate for 0x23, while 0x27
  // takes the gain and then the rate.
  const struct {
    std::uint16_t number;
    std::vector<VmValue> args;
    std::uint32_t status;
    std::uint8_t job;
    double gain, rate;
  } cases[] = {
      {0x20, {snd_int(1), snd_str("se.arc"), snd_str("missing.wav")}, 1, 0, 1.0, 1.0},
      {0x20, {snd_int(1), snd_str("se.arc"), snd_str("click.wav")}, 0, 0, 1.0, 1.0},
      {0x21, {snd_int(2), snd_str("se.arc"), snd_str("click.wav"), snd_int(9), snd_int(32768)}, 0, 0, 0.5, 1.0},
      {0x23, {snd_int(3), snd_str(""), snd_str("click.wav"), snd_int(9), snd_int(65536)}, 0, 0, 1.0, 2.0},
      {0x27,
       {snd_int(4), snd_str("se.arc"), snd_str("long.bw"), snd_int(0), snd_int(65536), snd_int(3 * 65536)},
       0,
       0,
       1.0,
       3.0},
  };
  // Counts up for every row, the failed one too: a missing file still gets a handle and a
  // procedure request, and the failure is told by status 1 in the request.
  std::int32_t handle = kFirstGenericObjectHandle;
  for (const auto& c : cases) {
    const NativeCallResult answer = t.call(c.number, c.args);
    EXPECT_EQ(sound_answer_text(answer), "int " + std::to_string(handle++)) << std::hex << c.number;
    EXPECT_EQ(t.last.job_request.extra, c.status);
    EXPECT_EQ(t.last.job_request.job_index, c.job);
    EXPECT_EQ(t.last.job_request.output_count, 0);
    // The failed load left no record on its channel, so at() would throw here.
    if (c.status != 0) continue;
    const SoundChannelRecord& record = t.sound().se_channels.at(c.args[0].as_int());
    EXPECT_EQ(record.decode_gain, c.gain);
    EXPECT_EQ(record.playback_rate, c.rate);
  }
  EXPECT_FALSE(t.sound().se_channels.contains(0));

  // The memory registration only answers and asks for its own job; the interpreter registers the bytes.
  EXPECT_EQ(
      sound_answer_text(t.call(0x28, {snd_int(5), VmValue::Ptr(0x100), snd_int(0), snd_int(65536), snd_int(65536)})),
      "none");
  EXPECT_EQ(t.last.job_request.extra, 0u);
  // Unlike the loads above, which ask for job 0, this call has a job of its own and answers no
  // handle.
  EXPECT_EQ(t.last.job_request.job_index, kRegisterSoundJobIndex);
  EXPECT_EQ(sound_answer_text(t.call(0x28, {})), "none");
  EXPECT_EQ(t.last.job_request.extra, 1u) << "no source given";
  EXPECT_FALSE(t.sound().se_channels.contains(5));
}

TEST(SoundA0Effects, PlayStopFadeAndRelease) {
  SoundCalls t;
  ASSERT_EQ(sound_answer_text(t.call(0x27, {snd_int(4), snd_str("se.arc"), snd_str("long.bw"), snd_int(0),
                                            snd_int(65536), snd_int(2 * 65536)})),
            "int 10000");
  ASSERT_EQ(sound_answer_text(t.call(0x20, {snd_int(0), snd_str("se.arc"), snd_str("click.wav")})), "int 10001");
  // Drops whatever the two loads queued, so the first step is compared with its own command alone.
  drain_sound_commands(t.sound());
  t.runtime.frame.sound_clock = 77;
  // Effect channels are queued at 256 plus their number, so channel 4 becomes 260. The play
  // answers the length in ms: 2000 at the loaded rate of 2 gives 1000, and 0x2F then answers the
  // same number. Calls on channel 9, which has no record, queue nothing. The release stops the
  // sound as well as removing its record.
  const SoundStep steps[] = {
      {0x24,
       {snd_int(4), snd_int(64), snd_int(128)},
       "int 1000",
       {"Play 260 long.bw vol=0.8125 pan=1 rate=2 looped=0"}},
      {0x2F, {snd_int(4)}, "int 1000", {}},
      {0x24, {snd_int(9), snd_int(64), snd_int(128)}, "int 0", {}},  // no record
      {0x09, {snd_int(4), snd_int(0)}, "none", {"Volume 260 0"}},
      {0x2C, {snd_int(9), snd_int(0)}, "none", {}},
      {0x26, {snd_int(4), snd_int(300)}, "none", {}},
      {0x25, {}, "none", {"Stop 256"}},  // no arguments: channel 0
      {0x25, {snd_int(9)}, "none", {}},
      {0x22, {snd_int(4)}, "none", {"Stop 260"}},
  };
  run_sound_steps(t, steps);
  // The fade took its start from the sound clock, 77, and runs from 128 to 0 over 300. The release
  // in the last step removed the record but left this entry.
  EXPECT_EQ(t.sound().se_fades[4], (VolumeTransition{1, 77, 300, 128, 0}));
  // The 0x2C step wrote its volume although channel 9 has no record, so a later load there would
  // find the level already set.
  EXPECT_EQ(t.sound().se_banks[1][9], 0);
  EXPECT_FALSE(t.sound().se_channels.contains(4));
  EXPECT_TRUE(t.sound().se_channels.contains(0));
}

TEST(SoundA0Effects, WaveCallPlaysOnChannel63OrNotesTheMissingPath) {
  SoundCalls t;
  EXPECT_EQ(sound_answer_text(t.call(0xC0, {snd_str("sound\\gone.wav")})), "int 0");
  EXPECT_TRUE(t.sound().audio_commands.empty());
  ASSERT_FALSE(t.missing.entries().empty());
  // The path is noted with forward slashes, though the call gave a backslash.
  EXPECT_EQ(t.missing.entries().back(), "sound/gone.wav");
  EXPECT_FALSE(t.sound().se_channels.contains(kWaveSeChannel));

  EXPECT_EQ(sound_answer_text(t.call(0xC0, {})), "int 0") << "a blank path names no sound";
  EXPECT_TRUE(t.sound().audio_commands.empty());

  EXPECT_EQ(sound_answer_text(t.call(0xC0, {snd_str("click.wav")})), "int 1");
  // Effect number 63 is queued as 256 + 63 = 319. The stop comes before the play, so the new sound
  // replaces one still running on that channel.
  EXPECT_EQ(drain_sound_commands(t.sound()),
            (SoundTexts{"Stop 319", "Play 319 click.wav vol=1 pan=0.5 rate=1 looped=0"}));
}

TEST(SoundA0Traces, LoadsSayWhatTheyLoaded) {
  SoundCalls t;
  // Has to exist before the calls, since it collects the events logged from here on.
  vm::testing::LogCapture log;
  (void)t.call(0x11, {snd_int(2), snd_str("bgm.arc"), snd_str("theme.ogg"), snd_int(64), snd_int(32)});
  (void)t.call(0x21, {snd_int(1), snd_str("se.arc"), snd_str("gone.wav"), snd_int(7), snd_int(32768)});
  (void)t.call(0x28, {snd_int(3), VmValue::Ptr(0x100), snd_int(5), snd_int(65536), snd_int(131072)});
  (void)t.call(0x80, {});
  // Returns the field from the first event with that message which has it, so two calls logging
  // the same message would hide the second. A miss gives a marker text, and the comparison then
  // fails readably instead of throwing.
  const auto field_of = [&](const std::string& message, const std::string& field) -> std::string {
    for (const auto& event : log.events())
      if (event.message == message && event.fields.contains(field)) return event.fields.at(field);
    return "<no field>";
  };
  // The traces show converted values: 32768 appears as gain 0.5 and 131072 as rate 2. Failures are
  // logged as well: gone.wav is not in se.arc, and the game folder has no CD tracks to open.
  const struct {
    const char* message;
    const char* field;
    const char* value;
  } expected[] = {
      {"SoundLoadBgm", "archive", "bgm.arc"},
      {"SoundLoadBgm", "pan", "32"},
      {"SoundLoadBgm", "loaded", "true"},
      {"SoundLoadSlotEx", "native_start_parameter", "7"},
      {"SoundLoadSlotEx", "decode_gain", "0.5"},
      {"SoundLoadSlotEx", "loaded", "false"},
      {"SoundRegisterDynamicBuffer", "descriptor", "5"},
      {"SoundRegisterDynamicBuffer", "playback_rate", "2"},
      {"SoundRegisterDynamicBuffer", "valid", "true"},
      {"SoundOpenCdAudio", "opened", "false"},
      {"SoundOpenCdAudio", "tracks", "0"},
  };
  for (const auto& e : expected) EXPECT_EQ(field_of(e.message, e.field), e.value) << e.message << " " << e.field;
}

TEST(SoundA0Cd, UnderAFilePolicyTheDriveStaysClosed) {
  SoundCalls t;
  stdfs::create_directories(t.folders.game() / "cdda");
  archive::fixtures::write_fixture_file(t.folders.game() / "cdda" / "track01.ogg", bytes_of("OggS track one"));
  {
    ScopedFilePolicy scope(t.folders.policy());
    // The open call answers "none" whether or not it worked, so the refusal has to be read from
    // the state and from the 0x86 query.
    EXPECT_EQ(sound_answer_text(t.call(0x80, {})), "none");
    EXPECT_FALSE(t.sound().cd_audio.open);
    EXPECT_EQ(sound_answer_text(t.call(0x84, {snd_int(1), snd_int(0)})), "int 0");
    EXPECT_EQ(sound_answer_text(t.call(0x86, {VmValue::Ptr(0x40)})), "int 0");
    EXPECT_TRUE(t.sound().audio_commands.empty());
  }
  // The same folder without a policy opens.
  EXPECT_EQ(sound_answer_text(t.call(0x80, {})), "none");
  EXPECT_TRUE(t.sound().cd_audio.open);
  EXPECT_EQ(sound_answer_text(t.call(0x86, {VmValue::Ptr(0x40)})), "int 1");
  EXPECT_EQ(sound_answer_text(t.call(0x84, {snd_int(1), snd_int(0)})), "int 1");
  EXPECT_EQ(sound_answer_text(t.call(0x85, {})), "none");
  EXPECT_EQ(sound_answer_text(t.call(0x81, {})), "none");
  // The stop and the close each queue a stop on channel 510, and the CD track plays at full
  // volume, centred and without looping.
  EXPECT_EQ(drain_sound_commands(t.sound()),
            (SoundTexts{"Play 510 track01.ogg vol=1 pan=0.5 rate=1 looped=0", "Stop 510", "Stop 510"}));
  EXPECT_EQ(t.sound().cd_audio, CdAudioState{});
}

}  // namespace
}  // namespace quillmere::app
