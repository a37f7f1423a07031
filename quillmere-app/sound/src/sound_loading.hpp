#pragma once
// Sounds named the way the games name them (an archive name, possibly empty, and an entry name) read into
// channel records, the checks that a name is a sound at all, the Play commands that start a channel, the
// sound-effect length query and the tokens the deferred loads answer. Reads go through the game folder's
// lookups under the calling thread's file policy; a missing or unreadable sound is an answer (false or
// none), never an error, and the read's own error is dropped. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::app {

class MissingResourceRing;

inline constexpr std::size_t kMemorySoundMinBytes = 64;
inline constexpr std::string_view kMemorySoundArchive = "<vm-memory>";
// The sound-effect channel that the wave calls play on.
inline constexpr std::int32_t kWaveSeChannel = 63;

// A loose file of that name first (whatever archive is named), then the named archive's entry, or with
// no archive named the best matching entry of any archive and at last the file policy's own read.
[[nodiscard]] std::optional<SoundSource> read_sound_source(const RuntimeState& runtime, std::string_view archive,
                                                           std::string_view file);

// Each (archive, name) candidate must be readable and a sound; the failure names `display`.
[[nodiscard]] std::expected<void, std::string> check_bgm_payloads(
    const RuntimeState& runtime, std::span<const std::pair<std::string, std::string>> candidates,
    std::string_view display);
// An unreadable sound passes (its load reports it); bytes that are no sound fail.
[[nodiscard]] std::expected<void, std::string> check_se_payload(const RuntimeState& runtime, std::string_view archive,
                                                                std::string_view file);

// Music loads: the record replaced (start pending), the channel stopped, its playing flag cleared and
// its fade level reset. False, changing nothing, when a sound cannot be read.
[[nodiscard]] bool load_bgm_channel(RuntimeState& runtime, std::int32_t channel, std::string_view archive,
                                    std::string_view file, bool looped);
// An intro and its loop part; a loop name that is empty or the intro's (ASCII case aside) means no loop
// part.
[[nodiscard]] bool load_bgm_pair(RuntimeState& runtime, std::int32_t channel, std::string_view archive,
                                 std::string_view intro, std::string_view loop, double panning, bool looped);
// A sound-effect load: the record replaced, channel volume and fade level reset, the channel stopped.
[[nodiscard]] bool register_se_channel(RuntimeState& runtime, std::int32_t channel, std::string_view archive,
                                       std::string_view file, double decode_gain, double playback_rate);
// A wave file for channel 63; a path found nowhere is noted among the missing resources.
[[nodiscard]] bool play_wave_async(RuntimeState& runtime, MissingResourceRing& missing, std::string_view path);
// SoundA0_28's sound from VM memory (the memory-registration bridge): false, changing nothing, for a
// channel not below the count or fewer than 64 bytes.
[[nodiscard]] bool register_se_memory(SoundState& sound, std::uint32_t channel, std::span<const std::uint8_t> bytes,
                                      double decode_gain, double playback_rate);

// Queues the Play of a music channel whose load has not been started yet (and clears that mark); false
// without a record or when it was started already.
[[nodiscard]] bool start_pending_bgm(SoundState& sound, std::int32_t channel);
// Plays a sound-effect channel that has a record (the caller checks): channel volume `volume` (0..128),
// fade level full, panning clamp(pan, 0, 128) / 128.
void play_se_channel(SoundState& sound, std::int32_t channel, std::int32_t volume, std::int32_t pan);

// The length of a BW sound in milliseconds at the channel's rate, modulo 65536; 0 without a record or
// for sounds whose header states no length (plain Ogg and RIFF/WAVE).
[[nodiscard]] std::uint32_t se_channel_length_ms(const SoundState& sound, std::int32_t channel);

// A token for a deferred load: the runtime's next object handle, given an object node so that it never
// collides with a graph handle.
[[nodiscard]] vm::VmValue new_sound_load_handle(RuntimeState& runtime, std::int32_t channel, bool loaded);

}  // namespace quillmere::app
