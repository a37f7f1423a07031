/*
 * Resolves a sound name to an archive entry, reads its bytes and appends a Play command to the
 * runtime's audio queue. A name that cannot be resolved is noted as missing, and one whose read
 * fails is just logged, so the queue receives nothing but commands that already own their data.
 * The name is remembered between the lookup and the read, and that order matters to the voice
 * replay.
 */
#include "quillmere-app/scenario/src/scenario_audio.hpp"

#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/scenario/src/scenario_support.hpp"

namespace quillmere::app {
// `substr` shortens itself on names under three characters, so "se" simply matches nothing and
// lands on 272 (256 + 16), while "SE_x" is lowered first and gets 288.
ScenarioAudioChannel scenario_audio_channel(std::string_view name) {
  const std::string prefix = archive::ascii_lowered(name.substr(0, 3));
  if (prefix == "bgm") return {0, true};
  if (prefix == "se_" || prefix == "se-") return {256 + 32, false};
  return {256 + 16, false};
}

void queue_scenario_audio(RuntimeState& runtime, std::string_view name) {
  const archive::ArchiveSet* archives = runtime.game.archives.get();
  const std::optional<archive::ResourceEntry> entry =
      archives != nullptr ? archives->find_resource_entry(name) : std::nullopt;
  // A runtime without an archive set takes this path too, as if the name were not found.
  if (!entry) {
    runtime.game.missing_resources.note(name);
    QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget, ({"file", std::string(name)}), "TCS scenario audio missing");
    return;
  }
  // Found is enough for the voice replay to try it again, even when the read below fails.
  runtime.scenario.last_scenario_sound = std::string(name);
  const std::string archive = scenario_archive_name(*entry);
  auto bytes = archives->read_resource(*entry);
  if (!bytes) {
    QM_LOG_FIELDS(platform::log::Level::Warn, kScenarioPlaybackTarget,
                  ({"archive", archive}, {"file", std::string(name)}, {"err", bytes.error().display()}),
                  "TCS scenario audio read failed");
    return;
  }
  const ScenarioAudioChannel channel = scenario_audio_channel(name);
  PlayAudio play;
  // `archive` is copied because the log line below still needs it; the bytes are moved to avoid
  // duplicating a whole sound.
  play.source = SoundSource{archive, std::string(name), std::move(*bytes)};
  play.channel = channel.channel;
  play.looped = channel.looped ? 1 : 0;
  play.restart = 1;
  runtime.sound.audio_commands.push_back(AudioCommand{std::move(play)});
  QM_LOG_FIELDS(platform::log::Level::Info, kScenarioPlaybackTarget, ({"archive", archive}, {"file", std::string(name)}), "TCS scenario audio queued");
}

}  // namespace quillmere::app
