// Scenario sounds from an archive our writer makes: the Play command each name queues, and the failures
// that queue nothing.

#include "quillmere-app/scenario/src/scenario_audio.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace testing;
using vm::testing::LogCapture;

// Plays scenario sounds by name in a game whose one archive the fixture writes and mounts, then
// reads back what arrived in the runtime's audio queue and its last-sound field. Each readable
// entry's payload is its own name as bytes, so comparing the queued source also shows that the
// right entry was read. Nothing here empties the queue, so both tests compare its size with a
// count taken earlier. The second test first queues a sound that works, which gives the failures a
// last sound to keep or replace.
std::vector<std::uint8_t> sound(std::string_view name) { return {name.begin(), name.end()}; }

struct AudioGame : ImageGame {
  AudioGame() {
    // A DSC payload whose header promises what its body does not hold: found, but unreadable.
    std::vector<std::uint8_t> broken(32, 0);
    const std::string_view magic = "DSC FORMAT 1.00";
    std::copy(magic.begin(), magic.end(), broken.begin());
    // The 15 magic characters fill bytes 0 to 14, so this changes a header byte behind them; the
    // others stay zero.
    broken[20] = 0xFF;
    write("snd.arc", {{"BGM_title", sound("BGM_title")}, {"se_click", sound("se_click")},
                      {"SE-click", sound("SE-click")}, {"voice001", sound("voice001")}, {"vo", sound("vo")},
                      {"theme01", sound("theme01")}, {"bgm_broken", broken}});
    mount();
  }
  [[nodiscard]] const PlayAudio* last_play() const {
    // back() on an empty queue is undefined, so this comes first; a last command of another kind
    // also gives null, through get_if.
    if (runtime->sound.audio_commands.empty()) return nullptr;
    return std::get_if<PlayAudio>(&runtime->sound.audio_commands.back());
  }
};

TEST(ScenarioAudio, TheNamePicksTheChannelAndTheLoop) {
  struct Case {
    const char* name;
    std::uint32_t channel;
    bool looped;
  };
  // Both se names give 288 despite their different case and separator, while vo and theme01 share
  // the channel of voice001.
  const Case cases[] = {
      {"BGM_title", 0, true}, {"se_click", 288, false}, {"SE-click", 288, false},
      {"voice001", 272, false}, {"vo", 272, false},     {"theme01", 272, false},  // as a Bgm command names it
  };
  AudioGame g;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t queued = g.runtime->sound.audio_commands.size();
    queue_scenario_audio(*g.runtime, c.name);
    ASSERT_EQ(g.runtime->sound.audio_commands.size(), queued + 1);
    const PlayAudio* play = g.last_play();
    ASSERT_NE(play, nullptr);
    EXPECT_EQ(play->source, (SoundSource{"snd.arc", c.name, sound(c.name)}));
    EXPECT_FALSE(play->loop);
    EXPECT_EQ(play->channel, c.channel);
    EXPECT_EQ(play->looped, c.looped ? 1 : 0);
    EXPECT_EQ(play->restart, 1);
    EXPECT_EQ(play->volume, 1.0);
    EXPECT_EQ(play->decode_gain, 1.0);
    EXPECT_EQ(play->playback_rate, 1.0);
    EXPECT_EQ(play->panning, 0.5);
    EXPECT_EQ(play->fade_ms, 0u);
    EXPECT_EQ(g.runtime->scenario.last_scenario_sound, c.name);
  }
  EXPECT_EQ(scenario_audio_channel(""), (ScenarioAudioChannel{272, false}));
}

TEST(ScenarioAudio, FailuresQueueNothing) {
  AudioGame g;
  queue_scenario_audio(*g.runtime, "voice001");
  const std::size_t queued = g.runtime->sound.audio_commands.size();
  {
    LogCapture logs;
    queue_scenario_audio(*g.runtime, "missing_voice");
    EXPECT_EQ(logs.count("TCS scenario audio missing"), 1u);
    EXPECT_EQ(g.runtime->sound.audio_commands.size(), queued);
    EXPECT_EQ(g.runtime->scenario.last_scenario_sound, "voice001") << "the last sound found still replays";
    EXPECT_EQ(g.runtime->game.missing_resources.entries().back(), "missing_voice");
  }
  {
    LogCapture logs;
    queue_scenario_audio(*g.runtime, "bgm_broken");
    // Asserted because the loop below would check nothing if the message were absent.
    ASSERT_EQ(logs.count("TCS scenario audio read failed"), 1u);
    for (const auto& e : logs.events())
      if (e.message == "TCS scenario audio read failed") {
        EXPECT_EQ(e.fields.at("archive"), "snd.arc");
        EXPECT_FALSE(e.fields.at("err").empty());
      }
    // The count still dates from before both failures, so this covers them together.
    EXPECT_EQ(g.runtime->sound.audio_commands.size(), queued);
    EXPECT_EQ(g.runtime->scenario.last_scenario_sound, "bgm_broken") << "found is enough to become the last sound";
  }
}

}  // namespace
}  // namespace quillmere::app
