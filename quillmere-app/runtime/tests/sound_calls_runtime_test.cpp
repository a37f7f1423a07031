// The SoundA0 calls as the engine runtime serves them to the interpreter: an assembled script loads and
// starts music, plays a sound effect and a CD track, and the runtime's audio queue holds the commands;
// the interpreter answers the CD mode query from the drive the runtime keeps in step.

#include <gtest/gtest.h>

#include <variant>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/sound/src/sound_service.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::ScratchDir;
namespace stdfs = std::filesystem;

struct SoundRuntime {
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;
  ScratchDir scratch{"sound-runtime"};

  explicit SoundRuntime(std::string_view source) {
    rec.services.sound = std::make_shared<SoundChannelService>();
    runtime = testing::runtime_running(source, rec.services);
  }
  RuntimeState& state() { return runtime->state(); }
};

// Channel and kind of each queued command, in order.
std::vector<std::string> queued_sound_commands(const SoundState& sound) {
  std::vector<std::string> texts;
  for (const AudioCommand& command : sound.audio_commands) {
    if (const auto* play = std::get_if<PlayAudio>(&command))
      texts.push_back(fmt::format("Play {} {}", play->channel, play->source.file));
    else if (const auto* stop = std::get_if<StopAudio>(&command))
      texts.push_back(fmt::format("Stop {}", stop->channel));
    else
      texts.push_back("other");
  }
  return texts;
}

TEST(SoundCallsRuntime, AScriptsSoundCallsBecomeAudioCommands) {
  SoundRuntime s(R"(.func main
    push_word 0
    push_string "bgm.arc"
    push_string "theme.ogg"
    push_word 128
    push_word 64
    snd1 0x11
    push_word 0
    push_word 1
    snd1 0x14
    push_word 5
    push_word 128
    push_word 64
    snd1 0x24
    snd1 0x80
    push_word 258
    push_word 0
    snd1 0x84
    push_word 0
    snd1 0x86
top:
    sys1 0x5F
    jmp_rel top
)");
  const stdfs::path game = s.scratch / "game";
  stdfs::create_directories(game / "cdda");
  archive::fixtures::write_fixture_file(game / "cdda" / "track02.ogg", testing::bytes_of("OggS track two"));
  testing::write_archive(game / "bgm.arc", {{"theme.ogg", "OggS theme"}});
  s.state().game.archives = testing::open_game_archives(game);

  vm::testing::LogCapture log;
  testing::run_root_pass(*s.runtime);
  EXPECT_EQ(queued_sound_commands(s.state().sound),
            (std::vector<std::string>{"Stop 0", "Play 0 theme.ogg", "Play 510 track02.ogg"}));
  EXPECT_EQ(s.state().sound.music_playing[0], 1);
  EXPECT_TRUE(s.runtime->cd_audio_open);
  EXPECT_EQ(s.runtime->cd_mode, kCdModePlaying);
  EXPECT_EQ(log.count("runtime sndcall stub"), 0u);
  EXPECT_FALSE(s.runtime->unhandled_call);
}

}  // namespace
}  // namespace quillmere::app
