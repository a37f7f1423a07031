// Sound loads over a game folder made by our archive writer: which copy of a name is read, the records
// the loads leave, the Play commands that start them, the length query, the memory registration and
// the deferred loads' handles.

#include "quillmere-app/sound/src/sound_loading.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/sound/src/sound_channels.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using archive::fixtures::ScratchDir;
using testing::bytes_of;
namespace stdfs = std::filesystem;

// Runs the sound loaders over a folder of fixtures and checks what they leave behind: a channel
// record holding the source bytes, reset levels and commands for the mixer. A load from a file
// reads its source first, then replaces the record and queues a stop; the sound starts later,
// through start_pending_bgm or play_se_channel. Most payloads are short texts beginning with OggS,
// which is enough because the loads do not decode them. Tests clear audio_commands between steps
// to see what the next call adds.
std::vector<std::uint8_t> small_wave() {
  return audio::fixtures::write_wave({1, 22050, audio::WaveSample::S16, false},
                                     std::vector<platform::mixer::StereoFrame>(64, {0.25f, 0.25f}));
}

// A BW file whose header states `frames` frames at `rate` Hz (no data: only its header is read here).
std::vector<std::uint8_t> bw_of_length(std::uint32_t frames, std::uint32_t rate) {
  audio::fixtures::BwHeaderFields fields;
  fields.sample_count = frames;
  fields.sample_rate = rate;
  return audio::fixtures::bw_file(fields);
}

// bgm.arc and voice.arc both hold "theme.ogg"; a loose "theme.ogg" beside them overrides both.
struct SoundGame {
  ScratchDir scratch{"sound-game"};
  RuntimeState runtime;

  // The files have to be in place before open_game_archives looks in the folder, and sound-effect
  // channels need their count set before a load can use them.
  SoundGame() {
    const stdfs::path game = scratch / "game";
    stdfs::create_directories(game);
    archive::fixtures::write_fixture_file(game / "theme.ogg", bytes_of("OggS loose theme"));
    testing::write_archive(game / "bgm.arc", {{"theme.ogg", "OggS bgm theme"},
                                              {"intro.ogg", "OggS bgm intro"},
                                              {"loop.ogg", "OggS bgm loop"},
                                              {"text.txt", "not a sound at all"}});
    testing::write_archive(game / "voice.arc", {{"theme.ogg", "OggS voice theme"}, {"v001.ogg", "OggS voice line"}});
    runtime.game.archives = testing::open_game_archives(game);
    set_se_channel_count(runtime.sound, kDefaultSeChannelCount);
  }
  SoundState& sound() { return runtime.sound; }
};

// Flattens a result to archive|file|bytes, so one comparison shows which copy was read; a loose
// file has an empty archive part.
std::string text_of(const std::optional<SoundSource>& source) {
  return source ? source->archive + "|" + source->file + "|" + std::string(source->bytes.begin(), source->bytes.end())
                : "<none>";
}

TEST(ReadSoundSource, LooseFilesFirstThenTheNamedArchiveThenAnyArchive) {
  SoundGame g;
  struct Case {
    const char* archive;
    const char* file;
    const char* expected;
  };
  // A loose file wins even when the named archive does not exist. Without a loose copy, a named
  // archive is the sole place searched, so v001.ogg is not found through bgm.arc, while an empty
  // name searches the archives in general. Archive names match without regard to case. The last
  // path would lead back to an existing file, yet it is refused.
  const Case cases[] = {
      {"", "theme.ogg", "|theme.ogg|OggS loose theme"},
      {"bgm.arc", "theme.ogg", "|theme.ogg|OggS loose theme"},
      {"voice.arc", "theme.ogg", "|theme.ogg|OggS loose theme"},
      {"nothing.arc", "theme.ogg", "|theme.ogg|OggS loose theme"},
      {"voice.arc", "v001.ogg", "voice.arc|v001.ogg|OggS voice line"},
      {"BGM.ARC", "intro.ogg", "bgm.arc|intro.ogg|OggS bgm intro"},  // the archive's own file name
      {"", "v001.ogg", "voice.arc|v001.ogg|OggS voice line"},
      {"bgm.arc", "v001.ogg", "<none>"},
      {"nothing.arc", "v001.ogg", "<none>"},
      {"", "missing.ogg", "<none>"},
      {"", "  ", "<none>"},
      {"", "../game/theme.ogg", "<none>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(read_sound_source(g.runtime, c.archive, c.file)), c.expected) << c.archive << " : " << c.file;
}

TEST(ReadSoundSource, AHostPathOutsideTheGameFolderIsNeverRead) {
  SoundGame g;
  // The file exists, so the refusals come from its place outside the folder and not from a failed
  // read.
  const stdfs::path outside = g.scratch / "outside.ogg";
  archive::fixtures::write_fixture_file(outside, bytes_of("OggS outside"));
  EXPECT_FALSE(read_sound_source(g.runtime, "", outside.string()));
  EXPECT_FALSE(read_sound_source(g.runtime, "", "../outside.ogg"));
}

TEST(PayloadChecks, NameTheMissingOrForeignFile) {
  SoundGame g;
  using Candidates = std::vector<std::pair<std::string, std::string>>;
  // One bad candidate fails the whole list, and the last argument is the label shown in the error
  // message.
  EXPECT_TRUE(check_bgm_payloads(g.runtime, Candidates{{"bgm.arc", "intro.ogg"}, {"bgm.arc", "loop.ogg"}}, "x"));
  EXPECT_EQ(check_bgm_payloads(g.runtime, Candidates{{"bgm.arc", "intro.ogg"}, {"bgm.arc", "gone.ogg"}}, "intro+gone")
                .error(),
            "指定されたBWファイル [ intro+gone ] は存在しません");
  EXPECT_EQ(check_bgm_payloads(g.runtime, Candidates{{"bgm.arc", "text.txt"}}, "text").error(),
            "指定されたファイル [ text ] はBWファイルではないようです");
  EXPECT_TRUE(check_se_payload(g.runtime, "bgm.arc", "gone.ogg")) << "the load reports a missing sound";
  EXPECT_EQ(check_se_payload(g.runtime, "bgm.arc", "text.txt").error(),
            "指定されたファイル [ bgm.arc : text.txt ] はBWファイルではないようです");
}

TEST(MusicLoads, ReplaceTheRecordStopTheChannelAndResetItsFade) {
  SoundGame g;
  g.sound().music_playing[2] = 1;
  g.sound().music_banks[3][2] = 10;
  start_transition(g.sound().music_fades[2], 0, 10, 0, 500);
  g.sound().music_clocks[2] = {1234.0, 1.0, true};

  // The source is read before the channel is touched, so a missing file neither queues a stop nor
  // clears the playing flag.
  EXPECT_FALSE(load_bgm_channel(g.runtime, 2, "bgm.arc", "gone.ogg", true));
  EXPECT_TRUE(g.sound().audio_commands.empty());
  EXPECT_EQ(g.sound().music_playing[2], 1) << "a failed load changes nothing";

  // A successful load only prepares the channel: start_pending marks the record for
  // start_pending_bgm, and the one queued command stops the old sound. The running fade has to end
  // along with the bank 3 reset, or it would go on changing the level under the new music.
  ASSERT_TRUE(load_bgm_channel(g.runtime, 2, "bgm.arc", "intro.ogg", true));
  const SoundChannelRecord& record = g.sound().music_channels.at(2);
  EXPECT_EQ(record.source.archive, "bgm.arc");
  EXPECT_FALSE(record.loop_source);
  EXPECT_TRUE(record.looped);
  EXPECT_TRUE(record.start_pending);
  EXPECT_EQ(g.sound().music_playing[2], 0);
  EXPECT_EQ(g.sound().music_banks[3][2], 128);
  EXPECT_EQ(g.sound().music_fades[2].active, 0u);
  EXPECT_EQ(g.sound().music_clocks[2].position_ms, 1234.0) << "the clock is the music calls' to change";
  ASSERT_EQ(g.sound().audio_commands.size(), 1u);
  const auto* stop = std::get_if<StopAudio>(&g.sound().audio_commands.front());
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->channel, 2);
}

TEST(MusicLoads, APairHasALoopPartOnlyForAnotherName) {
  SoundGame g;
  struct Case {
    const char* loop;
    bool loaded;
    const char* loop_file;  // empty: no loop part
  };
  // The loop name is compared with the intro's without regard to case, so INTRO.OGG is the same
  // file and gives no loop part, like an empty name. A missing loop file fails the whole pair,
  // although the intro can be read.
  const Case cases[] = {{"loop.ogg", true, "loop.ogg"}, {"INTRO.OGG", true, ""}, {"", true, ""},
                        {"intro.ogg", true, ""},       {"gone.ogg", false, ""}};
  for (const Case& c : cases) {
    // Cleared for each case, so a record from the previous one cannot be mistaken for this load's.
    g.sound().music_channels.clear();
    ASSERT_EQ(load_bgm_pair(g.runtime, 1, "bgm.arc", "intro.ogg", c.loop, 0.25, true), c.loaded) << c.loop;
    if (!c.loaded) {
      EXPECT_TRUE(g.sound().music_channels.empty()) << c.loop;
      continue;
    }
    const SoundChannelRecord& record = g.sound().music_channels.at(1);
    EXPECT_EQ(record.panning, 0.25);
    EXPECT_EQ(record.loop_source ? record.loop_source->file : "", c.loop_file) << c.loop;
  }
}

TEST(MusicStarts, APendingLoadStartsOnceAtTheChannelsGain) {
  SoundGame g;
  EXPECT_FALSE(start_pending_bgm(g.sound(), 3));
  ASSERT_TRUE(load_bgm_pair(g.runtime, 3, "bgm.arc", "intro.ogg", "loop.ogg", 0.75, true));
  g.sound().audio_commands.clear();
  // The channel has a record since the load, so this queues a volume of its own; clearing it
  // leaves just the Play command to examine.
  set_music_bank(g.sound(), 3, 64, true);
  g.sound().audio_commands.clear();
  ASSERT_TRUE(start_pending_bgm(g.sound(), 3));
  EXPECT_FALSE(start_pending_bgm(g.sound(), 3)) << "started already";
  ASSERT_EQ(g.sound().audio_commands.size(), 1u);
  const auto* play = std::get_if<PlayAudio>(&g.sound().audio_commands.front());
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->channel, 3u);
  // The gain is taken from the banks at the start, not at the load: bank 0 went to 64 in between,
  // giving 104 / 128.
  EXPECT_EQ(play->volume, 0.8125);
  EXPECT_EQ(play->panning, 0.75);
  EXPECT_EQ(play->source.file, "intro.ogg");
  ASSERT_TRUE(play->loop);
  EXPECT_EQ(play->loop->file, "loop.ogg");
  EXPECT_EQ(play->looped, 1);
  EXPECT_EQ(play->restart, 1);
  EXPECT_EQ(play->fade_ms, 0u);
}

TEST(SoundEffects, ALoadResetsTheLevelsAndAPlaySetsVolumeAndPanning) {
  SoundGame g;
  g.sound().se_banks[2][9] = 5;
  g.sound().se_banks[3][9] = 5;
  EXPECT_FALSE(register_se_channel(g.runtime, 9, "bgm.arc", "gone.ogg", 1.0, 1.0));
  ASSERT_TRUE(register_se_channel(g.runtime, 9, "", "v001.ogg", 0.5, 2.0));
  const SoundChannelRecord& record = g.sound().se_channels.at(9);
  // The bytes came from voice.arc, but the record keeps the empty name; play_wave_async, by
  // contrast, stores the archive where it found the sound.
  EXPECT_EQ(record.source.archive, "") << "the archive name as the script gave it";
  EXPECT_EQ(record.decode_gain, 0.5);
  EXPECT_EQ(record.playback_rate, 2.0);
  EXPECT_FALSE(record.looped);
  EXPECT_EQ(g.sound().se_banks[2][9], 128);
  EXPECT_EQ(g.sound().se_banks[3][9], 128);
  ASSERT_EQ(g.sound().audio_commands.size(), 1u);
  EXPECT_EQ(std::get<StopAudio>(g.sound().audio_commands.front()).channel, 265);
  g.sound().audio_commands.clear();

  // Level 64 gives 0.8125 because the other banks stand at 128, and 200 ends up as a panning of
  // 1.0. Decode gain and rate come from the record, so a play does not pass them again.
  play_se_channel(g.sound(), 9, 64, 200);
  EXPECT_EQ(g.sound().se_channels.at(9).panning, 1.0);
  ASSERT_EQ(g.sound().audio_commands.size(), 1u);
  const PlayAudio& play = std::get<PlayAudio>(g.sound().audio_commands.front());
  EXPECT_EQ(play.channel, 265u);
  EXPECT_EQ(play.volume, 0.8125);
  EXPECT_EQ(play.decode_gain, 0.5);
  EXPECT_EQ(play.playback_rate, 2.0);
  EXPECT_EQ(play.looped, 0);
}

TEST(SoundEffects, AWaveTakesChannel63EvenWhenTheGameHasFewerChannels) {
  SoundGame g;
  set_se_channel_count(g.sound(), 32);
  MissingResourceRing missing;
  // A name that is not found goes into the ring with its backslash turned into a slash.
  EXPECT_FALSE(play_wave_async(g.runtime, missing, "sound\\gone.wav"));
  EXPECT_EQ(missing.entries(), (std::deque<std::string>{"sound/gone.wav"}));

  // Channel 63 is past the count of 32. The record and the stop (256 + 63 = 319) are made all the
  // same, but the play below is silent even at level 128, as a channel beyond the count has a gain
  // of 0.
  ASSERT_TRUE(play_wave_async(g.runtime, missing, "v001.ogg"));
  EXPECT_EQ(g.sound().se_channels.at(63).source.archive, "voice.arc");
  ASSERT_EQ(g.sound().audio_commands.size(), 1u);
  EXPECT_EQ(std::get<StopAudio>(g.sound().audio_commands.front()).channel, 319);
  g.sound().audio_commands.clear();
  play_se_channel(g.sound(), 63, 128, 64);
  EXPECT_EQ(std::get<PlayAudio>(g.sound().audio_commands.front()).volume, 0.0);
}

TEST(SoundEffects, LengthOfABwSoundAtTheChannelsRate) {
  SoundState sound;
  set_se_channel_count(sound, 8);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    double rate;
    std::uint32_t length;
  };
  // Length is frames x 1000 / sample rate / playback rate, kept to 16 bits: 44100 frames at 22050
  // Hz are 2000 ms, halved at rate 2.0, and 70000 ms becomes 70000 - 65536 = 4464. A zero sample
  // rate, a NaN playback rate or a payload that is not BW gives 0.
  const Case cases[] = {
      {"2 s at 1.0", bw_of_length(44100, 22050), 1.0, 2000},
      {"2 s at 2.0", bw_of_length(44100, 22050), 2.0, 1000},
      {"70 s wraps at 16 bits", bw_of_length(70 * 22050, 22050), 1.0, 4464},
      {"no sample rate", bw_of_length(44100, 0), 1.0, 0},
      {"rate NaN", bw_of_length(44100, 22050), std::numeric_limits<double>::quiet_NaN(), 0},
      {"plain Ogg", bytes_of("OggS and the rest of an Ogg file"), 1.0, 0},
      {"WAV", small_wave(), 1.0, 0},
  };
  for (const Case& c : cases) {
    SoundChannelRecord record;
    record.source.bytes = c.bytes;
    record.playback_rate = c.rate;
    sound.se_channels[2] = record;
    EXPECT_EQ(se_channel_length_ms(sound, 2), c.length) << c.name;
  }
  EXPECT_EQ(se_channel_length_ms(sound, 3), 0u) << "no record";
}

TEST(MemorySoundEffect, KeepsACopyAndStopsTheChannel) {
  SoundState sound;
  set_se_channel_count(sound, 8);
  const std::vector<std::uint8_t> wave = small_wave();
  ASSERT_GE(wave.size(), 64u);
  // 63 bytes are too few, and channel 8 is past the last one, 7; both calls are refused without
  // leaving a record or a command.
  EXPECT_FALSE(register_se_memory(sound, 5, std::span(wave).first(63), 1.0, 1.0));
  EXPECT_FALSE(register_se_memory(sound, 8, wave, 1.0, 1.0));
  EXPECT_TRUE(sound.se_channels.empty());
  EXPECT_TRUE(sound.audio_commands.empty());

  sound.se_banks[2][5] = 1;
  sound.se_banks[3][5] = 1;
  // A fade left running would overwrite bank 3 on later frames, so registration has to end it as
  // well as restore both banks.
  start_transition(sound.se_fades[5], 0, 1, 0, 100);
  ASSERT_TRUE(register_se_memory(sound, 5, wave, 0.5, 1.5));
  // Only the source, gain and rate are set, so the comparison also requires the record's other
  // fields to keep their defaults.
  SoundChannelRecord expected;
  expected.source = SoundSource{"<vm-memory>", "SoundA0_28_5", wave};
  expected.decode_gain = 0.5;
  expected.playback_rate = 1.5;
  EXPECT_EQ(sound.se_channels.at(5), expected);
  EXPECT_EQ(sound.se_banks[2][5], 128);
  EXPECT_EQ(sound.se_banks[3][5], 128);
  EXPECT_EQ(sound.se_fades[5].active, 0u);
  ASSERT_EQ(sound.audio_commands.size(), 1u);
  EXPECT_EQ(std::get<StopAudio>(sound.audio_commands.front()).channel, 261);
}

TEST(SoundLoadHandles, ComeFromTheRuntimesObjectCounterAndGetANode) {
  vm::testing::LogCapture log;
  RuntimeState runtime;
  // Numbering begins at 10000 in a new runtime and goes up by one. Each handle is also listed as a
  // created generic object, and graph objects draw on the same counter, so a sound load and a
  // graph object do not get the same number.
  EXPECT_EQ(new_sound_load_handle(runtime, 4, true).as_int(), 10000);
  EXPECT_EQ(new_sound_load_handle(runtime, 5, false).as_int(), 10001);
  EXPECT_EQ(runtime.generic_objects.created, (std::set<ObjectHandle>{10000, 10001}));
  ASSERT_TRUE(runtime.graph.objects.nodes.contains(10001));
  EXPECT_EQ(runtime.graph.objects.nodes.at(10001).kind, GraphObjectKind::Generic);
  EXPECT_EQ(next_generic_object_handle(runtime), 10002) << "a graph object after them takes the next handle";
  EXPECT_EQ(log.count("SoundLoadProcess"), 2u);
}

}  // namespace
}  // namespace quillmere::app
