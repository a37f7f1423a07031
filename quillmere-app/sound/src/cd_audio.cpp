/*
 * Emulates a CD drive by mapping track numbers 1 to 255 to sound data found in loose files and in
 * the game's archives. Opening scans both sources into a map and marks the drive open only if at
 * least one track was found; play, stop and close do nothing on a drive that is not open. Playback
 * is not started here: these calls append commands to the sound state's queue and set the drive's
 * mode at once, before the commands have run. Loose files are collected ahead of archive entries,
 * and the first usable source of a number keeps it.
 */
#include "quillmere-app/sound/src/cd_audio.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/file_reader.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;

using CdTrackMap = std::map<std::uint8_t, SoundSource>;

// The prefixes a track name may carry, tried in this order ("cdda" before "cd").
constexpr std::array<std::string_view, 4> kCdTrackPrefixes = {"track", "cdda", "audio", "cd"};
// Bounds the running value while digits are read: at most 65535 * 10 + 9 is ever computed, which
// fits 32 bits however long the digit string is.
constexpr std::uint32_t kCdTrackDigitsLimit = 0xFFFF;

// Judges the content by probing the bytes, so a file with a fitting name but an unrecognised
// payload is not taken as a track.
bool cd_track_payload_accepted(std::span<const std::uint8_t> bytes) {
  using audio::SoundPayloadKind;
  const SoundPayloadKind kind = audio::probe_sound_payload(bytes).kind;
  return kind != SoundPayloadKind::BwOther && kind != SoundPayloadKind::Unknown;
}

// The size test counts the dot, so ".OGG" passes on to the comparison and ".flac" does not. It
// also guarantees there is a first character for substr(1) to skip.
bool cd_extension_accepted(const stdfs::path& file) {
  const std::string extension = file.extension().string();  // with its dot
  if (extension.size() != 4) return false;
  const std::string lower = platform::text::ascii_lower(std::string_view(extension).substr(1));
  return lower == "ogg" || lower == "wav";
}

// Brings all three fields back to the closed state together; used both by a failed open and by a
// close.
void reset_cd_drive(CdAudioState& drive) {
  drive.tracks.clear();
  drive.mode = kCdModeClosed;
  drive.open = false;
}

// The folders to scan: the configured root, then the conventional folders below the game folder; in
// path order (component by component), each once.
std::vector<stdfs::path> cd_track_folders(const RuntimeState& runtime) {
  std::vector<stdfs::path> folders;
  if (runtime.switches.cd_audio_root && !runtime.switches.cd_audio_root->empty())
    folders.emplace_back(*runtime.switches.cd_audio_root);
  if (runtime.game.archives) {
    const stdfs::path base = game_root_absolute(*runtime.game.archives);
    for (const std::string_view folder : kCdTrackFolders) folders.push_back(base / folder);
  }
  // The order matters beyond removing duplicates: earlier folders win a track number, so the
  // configured root gets no precedence over the conventional ones. std::unique drops only
  // neighbours and needs the sort.
  std::sort(folders.begin(), folders.end());
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  return folders;
}

void collect_loose_cd_tracks(const stdfs::path& folder, CdTrackMap& tracks) {
  auto listed = platform::fs::list_directory(folder);
  // A folder that cannot be listed, such as one that does not exist, simply adds no tracks.
  if (!listed) return;
  std::vector<stdfs::path> files;
  for (const platform::fs::DirectoryEntry& entry : *listed)
    if (entry.type == platform::fs::EntryType::Regular) files.push_back(entry.path);
  // Sorting makes the winner independent of the listing order. With "01.ogg" and "track1.ogg" in
  // one folder, both are track 1 and "01.ogg" gets it.
  std::sort(files.begin(), files.end());
  const std::string folder_text = platform::text::utf8_lossy(folder.string());
  for (const stdfs::path& file : files) {
    if (!cd_extension_accepted(file)) continue;
    const std::string stem = file.stem().string();
    if (!platform::text::is_valid_utf8(stem)) continue;
    const std::optional<std::uint8_t> track = parse_cd_track_number(stem);
    // The first file of a number keeps it; a later one is not even read.
    if (!track || tracks.contains(*track)) continue;
    std::optional<Bytes> bytes = read_host_file_capped(file.string(), kGameFileReadCap);
    // A file that cannot be read or is rejected does not claim its number, so a later file or an
    // archive entry can still supply it.
    if (!bytes || !cd_track_payload_accepted(*bytes)) continue;
    const std::string name = file.filename().string();
    tracks.emplace(*track, SoundSource{folder_text, platform::text::is_valid_utf8(name) ? name : std::string(),
                                       std::move(*bytes)});
  }
}

// An archive entry's name as a track name: the last path component without its extension.
std::string_view cd_entry_stem(std::string_view name) {
  // Both separators are accepted: "bgm\Track02.ogg" gives "Track02". Only the last extension goes,
  // so "a.b.ogg" gives "a.b".
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return name;
}

// Archive entries must carry a prefix, while loose files may be bare numbers: "05.ogg" is track 5
// in a folder but is passed over in an archive. Trimming and lowercasing match
// parse_cd_track_number, so both see the same name.
bool cd_entry_has_track_prefix(std::string_view stem) {
  const std::string lower = platform::text::ascii_lower(platform::text::trim_white_space(stem));
  return std::any_of(kCdTrackPrefixes.begin(), kCdTrackPrefixes.end(),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

// Adds only numbers that the map does not have yet. There is no extension check here; the prefix,
// the number and the payload decide.
void collect_archived_cd_tracks(const archive::ArchiveSet& archives, CdTrackMap& tracks) {
  std::vector<archive::ResourceEntry> entries = archives.list_resource_entries();
  // Ordering by archive path and then entry name settles which entry wins a number, whatever order
  // the archives list them in.
  std::sort(entries.begin(), entries.end(), [](const archive::ResourceEntry& a, const archive::ResourceEntry& b) {
    if (a.archive_path != b.archive_path) return a.archive_path < b.archive_path;
    return a.entry_name < b.entry_name;
  });
  for (const archive::ResourceEntry& entry : entries) {
    const std::string_view stem = cd_entry_stem(entry.entry_name);
    if (!cd_entry_has_track_prefix(stem)) continue;
    const std::optional<std::uint8_t> track = parse_cd_track_number(stem);
    if (!track || tracks.contains(*track)) continue;
    // Read only after the name has qualified and its number is known to be free, which avoids
    // loading unrelated resources.
    auto bytes = archives.read_resource(entry);
    if (!bytes || !cd_track_payload_accepted(*bytes)) continue;
    std::string archive_name = entry.archive_path.filename().string();
    if (!platform::text::is_valid_utf8(archive_name)) archive_name.clear();
    tracks.emplace(*track, SoundSource{std::move(archive_name), entry.entry_name, std::move(*bytes)});
  }
}

}  // namespace

// Strips at most one prefix and its separators, then requires the rest to be digits only. "
// Track_07 " gives 7, while "track 2b" and "trackcd1" give nothing.
std::optional<std::uint8_t> parse_cd_track_number(std::string_view name) {
  const std::string lower = platform::text::ascii_lower(platform::text::trim_white_space(name));
  // A view into lower, which therefore has to stay alive and unchanged until the digits are read.
  std::string_view rest = lower;
  // A prefix longer than the name cannot match, so trying them all in order is the same as choosing the
  // candidates by the name's length.
  for (const std::string_view prefix : kCdTrackPrefixes) {
    if (!rest.starts_with(prefix)) continue;
    // If "cd" were tried before "cdda", "cdda3" would leave "da3" here and be rejected.
    rest.remove_prefix(prefix.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '_')) rest.remove_prefix(1);
    break;
  }
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : rest) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > kCdTrackDigitsLimit) return std::nullopt;
  }
  // Track 0 is refused, and 255 is the largest number that the map's 8-bit key can hold.
  if (value < 1 || value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Opening an open drive succeeds without scanning again, so files added since then are noticed
// only after a close.
bool open_cd_audio(RuntimeState& runtime) {
  CdAudioState& drive = runtime.sound.cd_audio;
  if (drive.open) return true;
  // With a file policy installed, no folder or archive is scanned and the drive stays closed.
  if (file_policy_installed()) {
    reset_cd_drive(drive);
    return false;
  }
  CdTrackMap tracks;
  for (const stdfs::path& folder : cd_track_folders(runtime)) collect_loose_cd_tracks(folder, tracks);
  if (runtime.game.archives) collect_archived_cd_tracks(*runtime.game.archives, tracks);
  if (tracks.empty()) {
    reset_cd_drive(drive);
    return false;
  }
  drive.tracks = std::move(tracks);
  drive.mode = kCdModeStopped;
  drive.open = true;
  return true;
}

// False means the drive is closed or has no such track; nothing is queued then and the mode is
// unchanged.
bool play_cd_track(SoundState& sound, std::int32_t track) {
  CdAudioState& drive = sound.cd_audio;
  if (!drive.open || drive.tracks.empty()) return false;
  // Only the low byte counts: 258 selects track 2 and -1 selects 255. A multiple of 256 becomes 0,
  // which is never a key.
  const auto it = drive.tracks.find(static_cast<std::uint8_t>(track & 0xFF));
  if (it == drive.tracks.end()) return false;
  sound.audio_commands.emplace_back(PlayAudio{it->second, std::nullopt, 1.0, 1.0, 1.0, 0.5, 0,
                                              static_cast<std::uint32_t>(kCdAudioChannel), 0, 1});
  drive.mode = kCdModePlaying;
  return true;
}

// The tracks stay loaded and the drive stays open, so another play can follow without a new scan.
void stop_cd_audio(SoundState& sound) {
  if (!sound.cd_audio.open) return;
  sound.audio_commands.emplace_back(StopAudio{0, kCdAudioChannel});
  sound.cd_audio.mode = kCdModeStopped;
}

// Queues the stop and also forgets the tracks, so the next open scans from the beginning.
void close_cd_audio(SoundState& sound) {
  if (!sound.cd_audio.open) return;
  sound.audio_commands.emplace_back(StopAudio{0, kCdAudioChannel});
  reset_cd_drive(sound.cd_audio);
}

}  // namespace quillmere::app
