/*
 * Turns a sound's name or raw bytes into a channel record and starts that record later. The
 * loaders read every part before they touch the channel, so a failed load leaves the old sound in
 * place. A music load marks its record pending and queues a Stop, and start_pending_bgm queues the
 * Play; a sound-effect load also queues a Stop, and play_se_channel queues a Play on each call
 * that finds a record. Records, banks and fades live in SoundState, and the mixer is reached
 * through audio_commands, so the Stop of a load must be queued before the Play that follows it.
 */
#include "quillmere-app/sound/src/sound_loading.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/sound/src/sound_channels.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;

constexpr std::string_view kSoundLoadingTarget = "quillmere_app::native_sound";

// The archive's own file name when it is valid UTF-8.
std::optional<std::string> archive_file_name(const archive::ResourceEntry& entry) {
  std::string name = entry.archive_path.filename().string();
  // Without a usable name the caller chooses a substitute: read_sound_source takes the archive
  // name it was asked for, play_wave_async an empty one.
  if (name.empty() || !platform::text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Built afresh from the archive set on each call, with only the first root filled in.
HostRoots game_roots(const archive::ArchiveSet& archives) { return HostRoots{game_root_absolute(archives), std::nullopt}; }

// Drops the read's error, so callers see an entry that cannot be read as no sound.
std::optional<Bytes> read_entry(const archive::ArchiveSet& archives, const archive::ResourceEntry& entry) {
  auto bytes = archives.read_resource(entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The any-archive lookup takes the smallest key that contains the name, which every key does for a blank
// one: a blank name would pick whatever entry sorts first. It names no sound.
bool blank_sound_name(std::string_view name) { return platform::text::trim_white_space(name).empty(); }

// The last road for a name no archive holds: the policy's own read, or (without a policy) the resolver
// that stays inside the game folder and its search paths.
std::optional<Bytes> read_unarchived(const archive::ArchiveSet& archives, std::string_view file) {
  if (blank_sound_name(file)) return std::nullopt;
  // When the thread has a policy its answer is final: a failed policy read does not go on to the
  // resolver below.
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    auto bytes = policy_read_file(*policy, file);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  const auto host = resolve_game_path_unsandboxed(archives, game_roots(archives), "", file);
  if (!host) return std::nullopt;
  return read_host_file_capped(*host, kGameFileReadCap);
}

// Sizes are compared first, so names of different length are never lowered. Bytes outside ASCII
// must match exactly.
bool same_name_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && platform::text::ascii_lower(a) == platform::text::ascii_lower(b);
}

// A music load's record, waiting to be started; the sound it replaces stopped, the channel not playing,
// its fade level full.
void store_loaded_music(SoundState& sound, std::int32_t channel, SoundChannelRecord record) {
  // start_pending_bgm queues a Play only for a record with this mark, and clears it, so each load
  // is started at most once.
  record.start_pending = true;
  sound.music_channels.insert_or_assign(channel, std::move(record));
  sound.audio_commands.emplace_back(StopAudio{0, channel});
  // The record and the Stop go through for whatever channel number was given, but the arrays below
  // have kMusicChannelCount slots, so other numbers must leave here. Bank 2, the channel volume,
  // is not touched, unlike in a sound-effect load.
  if (channel < 0 || static_cast<std::size_t>(channel) >= kMusicChannelCount) return;
  const auto n = static_cast<std::size_t>(channel);
  sound.music_playing[n] = 0;
  sound.music_banks[3][n] = kFullBankVolume;
  sound.music_fades[n].active = 0;
}

// Channel volume and fade level full, the fade stopped, for a channel below the count.
void reset_se_levels(SoundState& sound, std::int32_t channel) {
  // The sign is tested before the cast, since a negative number would turn into a huge unsigned
  // one. Banks 0 and 1 keep their values, so the volumes set for the channel outlive a load.
  if (channel < 0 || static_cast<std::uint64_t>(channel) >= sound.se_channel_count) return;
  const auto n = static_cast<std::size_t>(channel);
  sound.se_banks[2][n] = kFullBankVolume;
  sound.se_banks[3][n] = kFullBankVolume;
  sound.se_fades[n].active = 0;
}

// The values are positional and must follow PlayAudio's field order. The record is only read, so
// it stays in its channel and can be played again.
PlayAudio play_of(const SoundChannelRecord& record, double volume, std::uint32_t channel) {
  return PlayAudio{record.source,        record.loop_source, volume, record.decode_gain, record.playback_rate,
                   record.panning,       0,                  channel, static_cast<std::uint8_t>(record.looped ? 1 : 0),
                   1};
}

}  // namespace

// The order of the lookups decides which sound wins: a loose file beats an archive entry even when
// an archive is named. A loose or unarchived sound is recorded with an empty archive name.
std::optional<SoundSource> read_sound_source(const RuntimeState& runtime, std::string_view archive,
                                             std::string_view file) {
  if (!runtime.game.archives) return std::nullopt;
  const archive::ArchiveSet& archives = *runtime.game.archives;
  if (auto loose = read_loose_game_file(archives, game_roots(archives), file))
    return SoundSource{"", std::string(file), std::move(*loose)};
  // Guards only the any-archive lookup; with an archive named, a blank file name still goes to
  // that archive's own lookup.
  if (archive.empty() && blank_sound_name(file)) return std::nullopt;
  std::optional<archive::ResourceEntry> entry = archive.empty() ? archives.find_resource_entry(file)
                                                                : lookup_resource_by_archive(archives, archive, file);
  if (entry) {
    // An entry that was found but cannot be read ends the search; no other source is tried in its
    // place.
    auto bytes = read_entry(archives, *entry);
    if (!bytes) return std::nullopt;
    return SoundSource{archive_file_name(*entry).value_or(std::string(archive)), std::string(file), std::move(*bytes)};
  }
  // A named archive is binding: if it lacks the entry, the file policy's read is not tried.
  if (!archive.empty()) return std::nullopt;
  auto bytes = read_unarchived(archives, file);
  if (!bytes) return std::nullopt;
  return SoundSource{"", std::string(file), std::move(*bytes)};
}

// Stops at the first candidate that fails, and an empty list passes. The bytes are dropped after
// the probe, so a later load reads the file again.
std::expected<void, std::string> check_bgm_payloads(const RuntimeState& runtime,
                                                    std::span<const std::pair<std::string, std::string>> candidates,
                                                    std::string_view display) {
  for (const auto& [archive, name] : candidates) {
    const std::optional<SoundSource> source = read_sound_source(runtime, archive, name);
    if (!source) return std::unexpected(fmt::format("指定されたBWファイル [ {} ] は存在しません", display));
    if (audio::probe_sound_payload(source->bytes).kind == audio::SoundPayloadKind::Unknown)
      return std::unexpected(fmt::format("指定されたファイル [ {} ] はBWファイルではないようです", display));
  }
  return {};
}

// Only bytes that were read and probe as Unknown fail; without a source the condition is false and
// the check passes.
std::expected<void, std::string> check_se_payload(const RuntimeState& runtime, std::string_view archive,
                                                  std::string_view file) {
  const std::optional<SoundSource> source = read_sound_source(runtime, archive, file);
  if (source && audio::probe_sound_payload(source->bytes).kind == audio::SoundPayloadKind::Unknown)
    return std::unexpected(fmt::format("指定されたファイル [ {} : {} ] はBWファイルではないようです", archive, file));
  return {};
}

bool load_bgm_channel(RuntimeState& runtime, std::int32_t channel, std::string_view archive, std::string_view file,
                      bool looped) {
  std::optional<SoundSource> source = read_sound_source(runtime, archive, file);
  if (!source) return false;
  store_loaded_music(runtime.sound, channel, SoundChannelRecord{.source = std::move(*source), .loop_source = std::nullopt, .looped = looped});
  return true;
}

// Both parts are read before store_loaded_music runs, so a missing loop part leaves the channel
// with its old record and no Stop queued.
bool load_bgm_pair(RuntimeState& runtime, std::int32_t channel, std::string_view archive, std::string_view intro,
                   std::string_view loop, double panning, bool looped) {
  std::optional<SoundSource> intro_source = read_sound_source(runtime, archive, intro);
  if (!intro_source) return false;
  const std::string_view loop_name = loop.empty() ? intro : loop;
  std::optional<SoundSource> loop_source;
  // For intro "bgm01" and loop "BGM01" the names count as equal and loop_source stays empty, which
  // saves a second read of the same sound. The looped flag is stored either way.
  if (!same_name_ignoring_ascii_case(loop_name, intro)) {
    loop_source = read_sound_source(runtime, archive, loop_name);
    if (!loop_source) return false;
  }
  store_loaded_music(runtime.sound, channel,
                     SoundChannelRecord{.source = std::move(*intro_source),
                                        .loop_source = std::move(loop_source),
                                        .panning = panning,
                                        .looped = looped});
  return true;
}

// Unlike read_sound_source, this tries only a loose file and the named archive; neither the
// any-archive search nor the file policy's read follows.
bool register_se_channel(RuntimeState& runtime, std::int32_t channel, std::string_view archive, std::string_view file,
                         double decode_gain, double playback_rate) {
  if (!runtime.game.archives) return false;
  const archive::ArchiveSet& archives = *runtime.game.archives;
  std::optional<Bytes> bytes = read_loose_game_file(archives, game_roots(archives), file);
  if (!bytes) {
    const auto entry = lookup_resource_by_archive(archives, archive, file);
    if (!entry) return false;
    bytes = read_entry(archives, *entry);
    if (!bytes) return false;
  }
  SoundChannelRecord record;
  // The record carries the archive name as requested, even when the bytes came from a loose file.
  record.source = SoundSource{std::string(archive), std::string(file), std::move(*bytes)};
  record.decode_gain = decode_gain;
  record.playback_rate = playback_rate;
  runtime.sound.se_channels.insert_or_assign(channel, std::move(record));
  reset_se_levels(runtime.sound, channel);
  stop_se_channel(runtime.sound, channel);
  return true;
}

// Loads the sound into kWaveSeChannel and queues a Stop; the Play is queued by play_se_channel. A
// blank path skips the archive search and, without a loose file, is noted as missing.
bool play_wave_async(RuntimeState& runtime, MissingResourceRing& missing, std::string_view path) {
  if (!runtime.game.archives) {
    missing.note(path);
    return false;
  }
  const archive::ArchiveSet& archives = *runtime.game.archives;
  std::optional<SoundSource> source;
  if (auto loose = read_loose_game_file(archives, game_roots(archives), path)) {
    source = SoundSource{"", std::string(path), std::move(*loose)};
  } else if (const auto entry = blank_sound_name(path) ? std::nullopt : archives.find_resource_entry(path)) {
    auto bytes = read_entry(archives, *entry);
    // The entry exists, so an unreadable one returns false without being noted as missing.
    if (!bytes) return false;
    source = SoundSource{archive_file_name(*entry).value_or(""), std::string(path), std::move(*bytes)};
  } else {
    missing.note(path);
    return false;
  }
  SoundChannelRecord record;
  record.source = std::move(*source);
  runtime.sound.se_channels.insert_or_assign(kWaveSeChannel, std::move(record));
  reset_se_levels(runtime.sound, kWaveSeChannel);
  stop_se_channel(runtime.sound, kWaveSeChannel);
  return true;
}

// The bytes are copied into the record, so the caller's memory may change or go away afterwards.
// Exactly 64 bytes are accepted, 63 are not. Channel 5 gets the file name "SoundA0_28_5".
bool register_se_memory(SoundState& sound, std::uint32_t channel, std::span<const std::uint8_t> bytes,
                        double decode_gain, double playback_rate) {
  if (channel >= sound.se_channel_count || bytes.size() < kMemorySoundMinBytes) return false;
  const auto n = static_cast<std::int32_t>(channel);  // below the count, which fits
  SoundChannelRecord record;
  record.source = SoundSource{std::string(kMemorySoundArchive), fmt::format("SoundA0_28_{}", channel),
                              std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
  record.decode_gain = decode_gain;
  record.playback_rate = playback_rate;
  sound.se_channels.insert_or_assign(n, std::move(record));
  reset_se_levels(sound, n);
  stop_se_channel(sound, n);
  return true;
}

bool start_pending_bgm(SoundState& sound, std::int32_t channel) {
  const auto it = sound.music_channels.find(channel);
  if (it == sound.music_channels.end()) return false;
  // The exchange clears the mark as it reads it, so a second call for the same load returns false
  // and the music is not restarted.
  if (!std::exchange(it->second.start_pending, false)) return false;
  // A music channel's number is used as its mixer channel directly; sound-effect channels go
  // through se_mixer_channel instead.
  sound.audio_commands.emplace_back(
      play_of(it->second, music_channel_gain(sound, channel), static_cast<std::uint32_t>(channel)));
  return true;
}

// The levels are written before se_channel_gain reads them, so the Play already carries the new
// volume. For a channel outside the count no bank is written and the Play is queued at gain 0.
void play_se_channel(SoundState& sound, std::int32_t channel, std::int32_t volume, std::int32_t pan) {
  const auto it = sound.se_channels.find(channel);
  if (it == sound.se_channels.end()) return;
  if (channel >= 0 && static_cast<std::uint64_t>(channel) < sound.se_channel_count) {
    const auto n = static_cast<std::size_t>(channel);
    sound.se_banks[2][n] = static_cast<std::uint8_t>(std::clamp(volume, 0, 128));
    sound.se_banks[3][n] = kFullBankVolume;
    sound.se_fades[n].active = 0;
  }
  // Pan 64 gives 0.5, 128 gives 1.0, and -10 is clamped to 0. The value is stored in the record
  // before play_of reads it.
  it->second.panning = std::clamp(pan, 0, 128) / 128.0;
  sound.audio_commands.emplace_back(play_of(it->second, se_channel_gain(sound, channel),
                                            static_cast<std::uint32_t>(se_mixer_channel(channel))));
}

// Probes the stored bytes on each call; nothing is cached.
std::uint32_t se_channel_length_ms(const SoundState& sound, std::int32_t channel) {
  const auto it = sound.se_channels.find(channel);
  if (it == sound.se_channels.end()) return 0;
  const audio::SoundPayloadProbe probe = audio::probe_sound_payload(it->second.source.bytes);
  // The zero test keeps the division by the sample rate below defined.
  if (!probe.sample_count || !probe.sample_rate || *probe.sample_rate == 0) return 0;
  // The length in 16.16 fixed point at the channel's rate, of which the games keep 16 bits.
  const auto r = static_cast<std::uint32_t>(saturating_i64(65536.0 / it->second.playback_rate));
  // For 48000 samples at 48000 Hz, d is 1000; at rate 1, r is 65536, x is 65536000, and the shift
  // gives 1000 ms. At rate 2, r is 32768 and the answer is 500.
  const double d = static_cast<double>(*probe.sample_count) * 1000.0 / *probe.sample_rate;
  const std::int64_t x = saturating_i64(r * d);
  // The cast keeps the low 32 bits before the shift, so lengths wrap at 65536 ms: a 70000 ms sound
  // answers 4464.
  return static_cast<std::uint32_t>(x) >> 16;
}

// Whether the load succeeded goes only into the log; the returned token looks the same either way.
vm::VmValue new_sound_load_handle(RuntimeState& runtime, std::int32_t channel, bool loaded) {
  const ObjectHandle handle = next_generic_object_handle(runtime);
  // The node is made right after the handle is taken, and the handle is also entered in the
  // created set of generic objects.
  ensure_object_node(runtime.graph, handle, GraphObjectKind::Generic);
  runtime.generic_objects.created.insert(handle);
  QM_LOG_FIELDS(Level::Debug, kSoundLoadingTarget,
                ({"channel", fmt::format("{}", channel)}, {"handle", fmt::format("{}", handle)},
                 {"loaded", loaded ? "true" : "false"}),
                "SoundLoadProcess");
  return vm::VmValue::Int(handle);
}

}  // namespace quillmere::app
