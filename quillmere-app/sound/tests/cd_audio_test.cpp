// The emulated CD drive over track folders and an archive made by our own writers: which names are
// tracks, which copy of a track wins, and the commands the drive queues on its channel.

#include "quillmere-app/sound/src/cd_audio.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace quillmere::app {
namespace {

using testing::bytes_of;
namespace stdfs = std::filesystem;

// Copies byte for byte, zero bytes included, so a binary BW file can go into an archive entry
// given as text, and loaded track bytes can be compared with a literal.
std::string cd_bytes_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The rows accept outer blanks, an optional word (track, cdda, cd or audio) in either case,
// separators, then digits up to the end. Leading zeros do no harm: track0000000255 gives 255. The
// range 1 to 255 has to be checked before the value is narrowed, since 70000 cut to 8 bits would
// pass as track 112.
TEST(CdTrackNumber, NamesWithAPrefixOrBareDigits) {
  const struct {
    const char* name;
    std::optional<std::uint8_t> track;
  } cases[] = {
      {"Track01", 1},  {"track 7", 7},     {"cdda_12", 12},      {"audio-3", 3},   {"cd5", 5},
      {"07", 7},       {"  TRACK_-9 ", 9}, {"track0000000255", 255}, {"CD 200", 200},
      {"track0", {}},  {"track256", {}},   {"cd", {}},           {"01 - Title", {}}, {"", {}},
      {"track+1", {}}, {"track70000", {}}, {"cdda", {}},         {"x1", {}},       {"1a", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cd_track_number(c.name), c.track) << '"' << c.name << '"';
}

// A game folder with loose track folders and music.arc, plus an extra root that sorts after the game's
// cdda folder.
struct CdGame {
  // Declared before the runtime, so it is destroyed after it: the archives opened from these
  // folders go first.
  testing::PolicyFolders folders{"cd-audio"};
  RuntimeState runtime;

  CdGame() {
    const stdfs::path game = folders.game();
    stdfs::create_directories(game / "cdda");
    stdfs::create_directories(game / "CD");
    stdfs::create_directories(extra_root());
    // Track 1 is a good loose copy. Track 3 has sound bytes under an extension that is not taken,
    // and track 5 has a good name but bytes that are no sound, so a later source may still supply
    // it.
    write(game / "cdda" / "track01.ogg", "OggS loose one");
    write(game / "cdda" / "track03.mp3", "OggS wrong extension");
    write(game / "cdda" / "track05.ogg", "no sound in here");
    write(game / "cdda" / "notes.txt", "OggS not a track name");
    const auto wave = audio::fixtures::write_wave({1, 22050, audio::WaveSample::S16, false},
                                                  std::vector<platform::mixer::StereoFrame>(16, {0.5f, 0.5f}));
    archive::fixtures::write_fixture_file(game / "CD" / "Track04.WAV", wave);
    // Track 1 is here a second time to show that the earlier folder wins; track 8 exists nowhere
    // else.
    write(extra_root() / "track01.ogg", "OggS extra one");
    write(extra_root() / "track08.ogg", "OggS extra eight");

    audio::fixtures::BwHeaderFields pcm;
    pcm.codec_mode = 1;
    const std::vector<std::int16_t> samples(32, 1000);
    const auto bw_pcm = audio::fixtures::write_bw_pcm(samples, pcm);
    audio::fixtures::BwHeaderFields unknown_codec;
    unknown_codec.codec_mode = 9;
    const auto bw_other = audio::fixtures::wrap_in_bw(bytes_of("neither ogg nor riff inside"), unknown_codec);
    // These two checks guard the fixture itself. If the probe sorted the payloads differently,
    // tracks 2 and 6 would be kept or dropped for another reason than the tests mean. They are
    // EXPECT checks because gtest's ASSERT macros cannot be used in a constructor.
    EXPECT_EQ(audio::probe_sound_payload(bw_pcm).kind, audio::SoundPayloadKind::BwLegacy);
    EXPECT_EQ(audio::probe_sound_payload(bw_other).kind, audio::SoundPayloadKind::BwOther);
    // Entry 1 loses to the loose file and entry 5 fills the gap left by the unusable one. Entry 6
    // is dropped for its codec, and 07.ogg is dropped because bare digits do not count inside an
    // archive. The cd folder part and the .dat extension do not keep tracks 2 and 9 out.
    testing::write_archive(game / "music.arc", {{"track01.ogg", "OggS archived one"},
                                                {"cd\\track02.bw", cd_bytes_text(bw_pcm)},
                                                {"track05.ogg", "OggS archived five"},
                                                {"track06.ogg", cd_bytes_text(bw_other)},
                                                {"07.ogg", "OggS no prefix"},
                                                {"AUDIO 09 .dat", "OggS spaced nine"}});
    runtime.game.archives = testing::open_game_archives(game);
    runtime.switches.cd_audio_root = extra_root().string();
  }
  stdfs::path extra_root() const { return folders.scratch() / "zz-extra"; }
  static void write(const stdfs::path& path, std::string_view text) {
    archive::fixtures::write_fixture_file(path, bytes_of(text));
  }
  CdAudioState& drive() { return runtime.sound.cd_audio; }
  // Shortens the source to the last part of its folder or archive path, so the expected texts do
  // not depend on the scratch location. A missing track makes at() throw, which fails the test.
  std::string track_text(std::uint8_t track) {
    const SoundSource& source = drive().tracks.at(track);
    return stdfs::path(source.archive).filename().string() + "|" + source.file;
  }
};

TEST(CdAudio, OpenCollectsLooseFilesBeforeArchiveEntries) {
  CdGame g;
  ASSERT_TRUE(open_cd_audio(g.runtime));
  EXPECT_TRUE(g.drive().open);
  EXPECT_EQ(g.drive().mode, kCdModeStopped);
  std::vector<std::uint8_t> numbers;
  for (const auto& [track, source] : g.drive().tracks) numbers.push_back(track);
  // 3, 6 and 7 are absent: wrong extension, unknown codec, and an archive name without a prefix.
  EXPECT_EQ(numbers, (std::vector<std::uint8_t>{1, 2, 4, 5, 8, 9}));
  EXPECT_EQ(g.track_text(1), "cdda|track01.ogg");  // the game's cdda folder sorts before the extra root
  EXPECT_EQ(cd_bytes_text(g.drive().tracks.at(1).bytes), "OggS loose one");
  EXPECT_EQ(g.drive().tracks.at(1).archive, (g.folders.game() / "cdda").string());
  EXPECT_EQ(g.track_text(2), "music.arc|cd\\track02.bw");
  EXPECT_EQ(g.track_text(4), "CD|Track04.WAV");
  EXPECT_EQ(g.track_text(5), "music.arc|track05.ogg") << "a loose file that is no sound leaves the number free";
  EXPECT_EQ(g.track_text(8), "zz-extra|track08.ogg");
  EXPECT_EQ(g.track_text(9), "music.arc|AUDIO 09 .dat");
  EXPECT_TRUE(g.runtime.sound.audio_commands.empty());

  // A second open keeps what the first one found.
  CdGame::write(g.folders.game() / "cdda" / "track10.ogg", "OggS arrived later");
  EXPECT_TRUE(open_cd_audio(g.runtime));
  EXPECT_FALSE(g.drive().tracks.contains(10));
}

TEST(CdAudio, PlayStopAndCloseQueueOnTheDrivesChannel) {
  CdGame g;
  SoundState& sound = g.runtime.sound;
  EXPECT_FALSE(play_cd_track(sound, 1)) << "closed";
  stop_cd_audio(sound);
  close_cd_audio(sound);
  EXPECT_TRUE(sound.audio_commands.empty());

  ASSERT_TRUE(open_cd_audio(g.runtime));
  // Track 3 was never collected, so the call fails without touching the mode; the queue size
  // checked below shows that it added no command either.
  EXPECT_FALSE(play_cd_track(sound, 3));
  EXPECT_EQ(g.drive().mode, kCdModeStopped);
  // 258 is 0x102, so its low byte selects track 2.
  ASSERT_TRUE(play_cd_track(sound, 258)) << "the low 8 bits name the track";
  EXPECT_EQ(g.drive().mode, kCdModePlaying);
  ASSERT_EQ(sound.audio_commands.size(), 1u);
  // Points into the queue, so its fields are read before the stop and close calls append more
  // commands.
  const auto* play = std::get_if<PlayAudio>(&sound.audio_commands.front());
  ASSERT_NE(play, nullptr);
  EXPECT_EQ(play->channel, 510u);
  EXPECT_EQ(play->source.file, "cd\\track02.bw");
  EXPECT_FALSE(play->loop);
  EXPECT_EQ(play->volume, 1.0);
  EXPECT_EQ(play->panning, 0.5);
  EXPECT_EQ(play->looped, 0);
  EXPECT_EQ(play->restart, 1);

  stop_cd_audio(sound);
  EXPECT_EQ(g.drive().mode, kCdModeStopped);
  EXPECT_TRUE(g.drive().open);
  close_cd_audio(sound);
  // Closing resets the whole state, track table included, and queues its own stop although the
  // drive was already stopped. The queue therefore holds one play and two stops.
  EXPECT_EQ(g.drive(), CdAudioState{});
  ASSERT_EQ(sound.audio_commands.size(), 3u);
  for (std::size_t i = 1; i < 3; ++i) {
    const auto* stop = std::get_if<StopAudio>(&sound.audio_commands[i]);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->channel, kCdAudioChannel);
  }
}

TEST(CdAudio, NoTrackOrAFilePolicyLeavesTheDriveClosed) {
  CdGame g;
  {
    // The same folders open without a policy in the other tests, so the refusal comes from the
    // scope alone.
    ScopedFilePolicy scope(g.folders.policy());
    EXPECT_FALSE(open_cd_audio(g.runtime));
    EXPECT_EQ(g.drive(), CdAudioState{});
  }
  RuntimeState empty;
  empty.switches.cd_audio_root = (g.folders.scratch() / "nothing-here").string();
  EXPECT_FALSE(open_cd_audio(empty));
  EXPECT_EQ(empty.sound.cd_audio, CdAudioState{});
}

TEST(CdAudio, ALooseTrackAboveTheReadCapIsSkipped) {
  CdGame g;
  // A sparse file one byte over the cap: the size is checked before anything is read.
  const stdfs::path big = g.folders.game() / "cdda" / "track11.ogg";
  // The OggS start makes the file acceptable by name and content, which leaves its size as the
  // reason for the skip.
  CdGame::write(big, "OggS");
  stdfs::resize_file(big, kGameFileReadCap + 1);
  ASSERT_TRUE(open_cd_audio(g.runtime));
  EXPECT_FALSE(g.drive().tracks.contains(11));
}

}  // namespace
}  // namespace quillmere::app
