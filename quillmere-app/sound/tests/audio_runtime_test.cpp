// The audio command executor on a real audio output: what each command does to the channel's sound,
// which failures reach the tick and as what, and the log events each outcome leaves.

#include "quillmere-app/sound/src/audio_runtime.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "quillmere-app/sound/src/sound_service.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using audio::AudioOutput;
using platform::mixer::SoundPlaybackState;
using platform::mixer::StereoFrame;
using vm::testing::LogCapture;

// Passed as the platform name; it comes back in the "frontend" field of the log event.
constexpr std::string_view kFrontend = "android";
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Stereo at 48000 Hz, so the default 4800 frames last 0.1 seconds. Tests that need a longer sound
// pass 48000 or 96000 frames.
std::vector<std::uint8_t> wave(std::size_t frames = 4800) {
  return audio::fixtures::write_wave({2, 48000, audio::WaveSample::S16, false},
                                     std::vector<StereoFrame>(frames, {0.25f, -0.25f}));
}

// Bytes that the decoders must reject; the failure cases rest on that.
std::vector<std::uint8_t> garbage() { return std::vector<std::uint8_t>(200, 0x37); }

// Sets only the source, channel and restart; volume, gains and the rest keep PlayAudio's defaults,
// which the log test below relies on.
PlayAudio play_of(std::uint32_t channel, std::vector<std::uint8_t> bytes, std::uint8_t restart = 1) {
  PlayAudio play;
  play.source = SoundSource{"a.arc", "x.ogg", std::move(bytes)};
  play.channel = channel;
  play.restart = restart;
  return play;
}

// Takes the command by value because the executor consumes it, so a test can run the same one
// again.
std::expected<void, AudioCommandError> run(AudioOutput& output, AudioCommand command) {
  return run_audio_command(&output, std::move(command), kFrontend);
}

// The returned pointer points into the caller's events vector, so it is valid only while that
// vector lives and is not filled again. Null means no event has that message.
const vm::testing::CapturedEvent* find_event(const LogCapture& log, std::string_view message,
                                             std::vector<vm::testing::CapturedEvent>& events) {
  events = log.events();
  for (const auto& e : events)
    if (e.message == message) return &e;
  return nullptr;
}

TEST(AudioCommands, WithoutAnOutputEveryCommandIsFatal) {
  // A Stop needs no sound data, so the missing output is the only thing that can fail here.
  const auto done = run_audio_command(nullptr, StopAudio{0, 3}, kFrontend);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), (AudioCommandError{AudioCommandErrorKind::Fatal, "audio backend unavailable"}));
}

TEST(AudioCommands, APlayStartsTheChannelsSoundAndLogsWhatItAsked) {
  LogCapture log;
  auto output = testing::unpulled_audio_output();
  // Volume and panning are moved off their defaults so the log shows that the values of the
  // command arrive.
  PlayAudio play = play_of(3, wave());
  play.volume = 0.5;
  play.panning = 0.25;
  ASSERT_TRUE(run(*output, play));
  ASSERT_TRUE(output->in_memory_sounds.contains(3));
  std::vector<vm::testing::CapturedEvent> events;
  const auto* requested = find_event(log, "script audio playback requested", events);
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->level, platform::log::Level::Info);
  // The whole map is compared, so a field added to or dropped from the event fails the test too.
  // The loop fields are present but empty because the play has no loop part.
  const std::map<std::string, std::string> fields = {
      {"frontend", "android"}, {"channel", "3"},       {"looped", "0"},       {"volume", "0.5"},
      {"decode_gain", "1"},    {"playback_rate", "1"}, {"panning", "0.25"},   {"fade_ms", "0"},
      {"started", "true"},     {"archive", "a.arc"},   {"file", "x.ogg"},     {"loop_archive", ""},
      {"loop_file", ""}};
  EXPECT_EQ(requested->fields, fields);
}

TEST(AudioCommands, PlayFailuresNameTheChannelAndTheSource) {
  struct Case {
    const char* name;
    PlayAudio play;
    AudioCommandErrorKind kind;
    std::string text;  // the whole text, or its start when it ends in "..."
  };
  // The NaN cases carry playable bytes, so the parameter check is what fails them. They are Fatal,
  // while bytes that cannot be decoded are merely NotPlayed.
  PlayAudio nan_panning = play_of(3, wave());
  nan_panning.panning = kNan;
  PlayAudio nan_pair = play_of(4, wave());
  nan_pair.loop = SoundSource{"a.arc", "loop.ogg", wave()};
  nan_pair.volume = kNan;
  // Only the loop part is undecodable, which shows that a good intro alone is not played.
  PlayAudio bad_pair = play_of(5, wave());
  bad_pair.loop = SoundSource{"a.arc", "loop.ogg", garbage()};
  const Case cases[] = {
      {"NaN panning", nan_panning, AudioCommandErrorKind::Fatal,
       "audio playback failed on channel 3 (a.arc : x.ogg): non-finite audio playback parameter"},
      {"NaN volume of a pair", nan_pair, AudioCommandErrorKind::Fatal,
       "audio playback failed on channel 4 (a.arc : x.ogg): non-finite audio playback parameter"},
      {"undecodable", play_of(6, garbage()), AudioCommandErrorKind::NotPlayed,
       "audio playback failed on channel 6 (a.arc : x.ogg): load audio bytes failed: ..."},
      {"undecodable loop part", bad_pair, AudioCommandErrorKind::NotPlayed,
       "audio playback failed on channel 5 (a.arc : x.ogg): ..."},
  };
  auto output = testing::unpulled_audio_output();
  for (const Case& c : cases) {
    const auto done = run(*output, c.play);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().kind, c.kind) << c.name;
    // The decoder's own wording is left open: the text is compared up to the three dots, which are
    // cut off first.
    if (c.text.ends_with("...")) {
      EXPECT_TRUE(done.error().text.starts_with(c.text.substr(0, c.text.size() - 3))) << c.name << ": " << done.error().text;
    } else {
      EXPECT_EQ(done.error().text, c.text) << c.name;
    }
  }
  // One output serves all the cases, so this proves that no failed play left a sound behind on its
  // channel.
  EXPECT_TRUE(output->in_memory_sounds.empty());
  EXPECT_TRUE(output->streamed_sounds.empty());
}

TEST(AudioCommands, AFullMixerQueueLosesTheSoundNotTheSession) {
  auto output = testing::unpulled_audio_output();
  // With the mixer's queue full, a sound that decodes well still cannot be started.
  testing::jam_mixer(*output);
  const auto done = run(*output, play_of(7, wave()));
  ASSERT_FALSE(done);
  // The kind matters as much as the text: NotPlayed reaches the tick as Refused, where Fatal would
  // arrive as Failed.
  EXPECT_EQ(done.error(), (AudioCommandError{AudioCommandErrorKind::NotPlayed,
                                             "audio playback failed on channel 7 (a.arc : x.ogg): play audio bytes "
                                             "failed: the mixer's command queue is full"}));
  // A pair takes the streaming path, which has its own failure text, so it is checked separately.
  PlayAudio pair = play_of(8, wave());
  pair.loop = SoundSource{"a.arc", "loop.ogg", wave()};
  const auto streamed = run(*output, pair);
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().kind, AudioCommandErrorKind::NotPlayed);
  EXPECT_TRUE(streamed.error().text.ends_with("play audio stream failed: the mixer's command queue is full"));
}

TEST(AudioCommands, AnIntroAndLoopPairStreams) {
  auto output = testing::unpulled_audio_output();
  PlayAudio pair = play_of(2, wave());
  pair.loop = SoundSource{"a.arc", "loop.ogg", wave()};
  pair.looped = 1;
  ASSERT_TRUE(run(*output, pair));
  // The loop part is what selects streaming; the same bytes without one land in in_memory_sounds,
  // as the first play test shows.
  EXPECT_TRUE(output->streamed_sounds.contains(2));
  EXPECT_FALSE(output->in_memory_sounds.contains(2));
}

TEST(AudioCommands, WithoutRestartAPausedChannelKeepsItsSound) {
  LogCapture log;
  auto output = testing::unpulled_audio_output();
  // One second of sound, so that it has not run out by the time the pause takes effect.
  ASSERT_TRUE(run(*output, play_of(3, wave(48000))));
  const auto first = output->in_memory_sounds.at(3);
  ASSERT_TRUE(run(*output, PauseAudio{0, 3, 1}));
  // The pause is only queued until the mixer produces audio, so one pull is needed before the
  // state reads Paused.
  testing::pull_audio_once();
  ASSERT_EQ(output->playback_state(first), SoundPlaybackState::Paused);

  PlayAudio pair = play_of(3, wave());
  pair.loop = SoundSource{"a.arc", "loop.ogg", wave()};
  // Tries both paths with restart 0, a single sound and an intro and loop pair; neither may
  // replace the paused sound or add a stream.
  for (const PlayAudio& play : {play_of(3, wave(), 0), [&] {
                                  PlayAudio p = pair;
                                  p.restart = 0;
                                  return p;
                                }()}) {
    ASSERT_TRUE(run(*output, play));
    EXPECT_EQ(output->in_memory_sounds.at(3), first);
    EXPECT_FALSE(output->streamed_sounds.contains(3));
  }
  // Both plays returned success, so the log's "started" field is the only sign that they did
  // nothing.
  std::size_t not_started = 0;
  for (const auto& e : log.events())
    if (e.message == "script audio playback requested" && e.fields.at("started") == "false") ++not_started;
  EXPECT_EQ(not_started, 2u);

  // The same play with restart 1 shows that the flag, not the pause, protected the sound.
  ASSERT_TRUE(run(*output, play_of(3, wave(), 1)));
  EXPECT_NE(output->in_memory_sounds.at(3), first) << "a restart replaces it";
}

TEST(AudioCommands, HandleCommandsOnAnEmptyChannelSucceedAndSayWhatTheyDid) {
  LogCapture log;
  auto output = testing::unpulled_audio_output();
  // Channel 300 has never played, so each command finds no sound to act on.
  const std::pair<AudioCommand, const char*> cases[] = {
      {StopAudio{0, 300}, "script audio channel stopped"},
      {PauseAudio{10, 300, 1}, "script audio pause changed"},
      {SetAudioVolume{0.5, 0, 300}, "script audio volume changed"},
      {SetAudioPanning{0.5, 0, 300}, "script audio panning changed"},
  };
  for (const auto& [command, message] : cases) {
    ASSERT_TRUE(run(*output, command)) << message;
    // Each message is expected exactly once, so the event must be logged even when there is
    // nothing to change.
    EXPECT_EQ(log.count(message), 1u) << message;
  }
  // Nothing may be sent to the mixer for a channel without a sound.
  EXPECT_EQ(testing::queued_mixer_commands(*output), 0u);
}

TEST(AudioCommands, VolumeAndPanningReachTheSoundClamped) {
  LogCapture log;
  auto output = testing::unpulled_audio_output();
  ASSERT_TRUE(run(*output, play_of(1, wave())));
  // A NaN has no nearest bound, so it needs a fixed result of its own: silence for volume, the
  // centre for panning.
  const AudioCommand cases[] = {SetAudioVolume{3.0, 0, 1}, SetAudioVolume{kNan, 0, 1}, SetAudioPanning{-2.0, 5, 1},
                                SetAudioPanning{kNan, 5, 1}};
  for (const AudioCommand& command : cases) ASSERT_TRUE(run(*output, command));
  std::vector<std::string> sent;
  for (const auto& e : log.events()) {
    if (e.message == "script audio volume changed") sent.push_back(e.fields.at("volume"));
    if (e.message == "script audio panning changed") sent.push_back(e.fields.at("panning"));
  }
  // In command order: volume 3.0 becomes 1, NaN volume 0, panning -2.0 becomes 0 and NaN panning
  // 0.5.
  EXPECT_EQ(sent, (std::vector<std::string>{"1", "0", "0", "0.5"}));
}

TEST(AudioCommands, MovieAudioFailuresAreLoggedAndNeverReachTheTick) {
  LogCapture log;
  auto output = testing::unpulled_audio_output();
  const auto garbage_bytes = std::make_shared<const std::vector<std::uint8_t>>(garbage());
  // Undecodable bytes and a null pointer both return success; the log count of two below is the
  // only trace of the failures.
  ASSERT_TRUE(run(*output, PlayMovieAudio{garbage_bytes, 1.0, 0, 0x40000005, nullptr}));
  ASSERT_TRUE(run(*output, PlayMovieAudio{nullptr, 1.0, 0, 0x40000005, nullptr}));
  EXPECT_EQ(log.count("movie audio playback failed"), 2u);
  EXPECT_FALSE(output->streamed_sounds.contains(0x40000005));

  // Puts an in-memory sound on the movie's channel first, so the checks below show that the stream
  // takes its place.
  ASSERT_TRUE(run(*output, play_of(0x40000005, wave())));  // an in-memory sound the movie replaces
  // 96000 frames last two seconds, so the start at 1500 ms lies inside the sound.
  const auto movie = std::make_shared<const std::vector<std::uint8_t>>(wave(96000));
  ASSERT_TRUE(run(*output, PlayMovieAudio{movie, 2.0, 1500, 0x40000005, nullptr}));
  EXPECT_TRUE(output->streamed_sounds.contains(0x40000005));
  EXPECT_FALSE(output->in_memory_sounds.contains(0x40000005));
  std::vector<vm::testing::CapturedEvent> events;
  const auto* requested = find_event(log, "movie audio playback requested", events);
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(requested->fields.at("start_ms"), "1500");
  EXPECT_EQ(requested->fields.at("bytes"), std::to_string(movie->size()));
}

TEST(SoundChannelService, MapsTheExecutorsKindsForTheTick) {
  SoundChannelService service;
  auto output = testing::unpulled_audio_output();
  struct Case {
    AudioCommand command;
    AudioCommandResult::Kind kind;
  };
  PlayAudio nan = play_of(3, wave());
  // A NaN decode gain, which the executor must report as Fatal for the service to answer Failed.
  // The playback tests above cover panning and volume.
  nan.decode_gain = kNan;
  const Case cases[] = {{StopAudio{0, 3}, AudioCommandResult::Kind::Done},
                        {play_of(3, garbage()), AudioCommandResult::Kind::Refused},
                        {nan, AudioCommandResult::Kind::Failed}};
  for (const Case& c : cases) {
    // The service moves from its command, so each const case is copied first. The moved-from
    // command still holds the same alternative, so its index can name the case that failed.
    AudioCommand command = c.command;
    EXPECT_EQ(service.run_audio_command(*output, command, kFrontend).kind, c.kind) << command.index();
  }
}

TEST(SoundChannelService, MusicStateComesFromThePlayingFlagsAndClocks) {
  SoundChannelService service;
  RuntimeState runtime;
  // The flag and the clock are separate fields, and the service has to combine both into one
  // answer.
  runtime.sound.music_playing[2] = 1;
  runtime.sound.music_clocks[2] = {1500.5, 1.0, true};
  const MusicChannelState state = service.music_channel_state(runtime, 2);
  EXPECT_EQ(state.playing, 1);
  EXPECT_TRUE(state.clock_running);
  EXPECT_EQ(state.position_ms, 1500.5);
  // 16 is the first number past the last music channel and must answer as not playing.
  EXPECT_EQ(service.music_channel_state(runtime, 16).playing, 0);
}

// While the presentation gate is on, a frame is due each time the present clock reaches the deadline,
// which then moves past the clock by whole intervals.
TEST(SoundChannelService, TheFrameCadenceFollowsThePresentationGate) {
  SoundChannelService service;
  RuntimeState runtime;
  // The present clock is the sum of the two numbers, here 100. With neither a movie nor the gate,
  // no frame is due however late the clock is.
  runtime.frame.time_base_ms = 40;
  runtime.frame.engine_clock = 60;
  EXPECT_FALSE(service.advance_frame_deadline(runtime)) << "no forced present";
  runtime.graph.screen.presentation_gate = true;
  EXPECT_TRUE(service.advance_frame_deadline(runtime));
  // The interval is 16, so the deadline moves to 7 * 16 = 112, the first step past 100.
  EXPECT_EQ(runtime.graph.screen.next_frame_deadline_ms, 112);
  EXPECT_FALSE(service.advance_frame_deadline(runtime)) << "the deadline lies ahead";
  // The clock is now 40 + 72 = 112, equal to the deadline, which already counts as due.
  runtime.frame.engine_clock = 72;
  EXPECT_TRUE(service.advance_frame_deadline(runtime));
  // Nothing was missed, so the deadline moves by a single interval: 112 + 16 = 128.
  EXPECT_EQ(runtime.graph.screen.next_frame_deadline_ms, 128);
  runtime.graph.screen.frame_interval_ms = 0;  // counts as 1
  runtime.frame.engine_clock = 100;
  EXPECT_TRUE(service.advance_frame_deadline(runtime));
  // The clock is 140, 12 past the deadline, so with an interval of 1 it moves by 13, from 128 to
  // 141.
  EXPECT_EQ(runtime.graph.screen.next_frame_deadline_ms, 141);
}

}  // namespace
}  // namespace quillmere::app
