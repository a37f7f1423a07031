#pragma once
// The emulated CD drive. The engine has no drive: its tracks are sound files, loose Ogg or WAVE files in
// the conventional CD folders below the game folder (and in the folder QUILLMERE_CD_AUDIO_ROOT names) or
// archive entries named like tracks. Opening the drive collects every track at once; playing a track
// queues a Play on the drive's own mixer channel (510). Nothing here fails: unreadable folders, files and
// entries are skipped and the outcome is a boolean. Engine thread only.
//
// The folder scan reads host paths outside any sandbox, so it runs only without a file policy: under a
// policy (every hosted session) the drive never opens. Each loose track is read within the game folder's
// read cap; a larger one is skipped like an unreadable one.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The conventional track folders below the game folder, scanned in sorted path order.
inline constexpr std::string_view kCdTrackFolders[] = {"cdda", "CDDA", "cd", "CD", "audio/cdda", "Audio/CDDA"};

// The track number 1..255 a name gives: white space trimmed, ASCII lower case, one prefix ("track",
// "cdda", "audio" or "cd") and the spaces, '-' and '_' after it skipped, then decimal digits only.
[[nodiscard]] std::optional<std::uint8_t> parse_cd_track_number(std::string_view name);

// Opens the drive: true when it is open afterwards. An open drive is not scanned again; under a file
// policy, or when no track is found, the drive is left closed and empty. Loose files win over archive
// entries; within each kind the first in sorted order keeps a track number.
[[nodiscard]] bool open_cd_audio(RuntimeState& runtime);
// Queues the track of the argument's low 8 bits (once, not looped, volume 1.0, not tied to any volume
// bank) and marks the drive playing; false, changing nothing, when the drive is closed or the track
// missing.
[[nodiscard]] bool play_cd_track(SoundState& sound, std::int32_t track);
// Stops the drive's channel and marks it stopped; nothing when the drive is closed.
void stop_cd_audio(SoundState& sound);
// Stops the drive's channel and closes it, its tracks dropped; nothing when the drive is closed.
void close_cd_audio(SoundState& sound);

}  // namespace quillmere::app
