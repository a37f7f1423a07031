#pragma once
// The family's BW sound files and what the starting code needs to know of any sound's bytes.
//
// A BW file is a 64-byte header tagged "bw  " at offset 4 in front of either a whole Ogg (or RIFF) file at
// the header's "header size", or data of one of three legacy codecs at offset 64: 4-bit ADPCM (mode 0),
// 16-bit PCM (mode 1) and a code-tree ADPCM (mode 2). This module classifies sound bytes, reads the
// exact length and loop data that BW headers and Ogg pages state, and turns legacy data into a RIFF/WAVE
// image the ordinary decoders read. Pure functions over a byte span; every offset taken from a header is
// checked against the byte count before it is used. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::audio {

inline constexpr std::size_t kBwHeaderBytes = 64;

// The 64-byte header, little-endian. Fields not listed are never read.
struct BwSoundHeader {
  std::uint32_t header_size = 0;   // @0: offset of a wrapped Ogg or RIFF file (legacy data is always at 64)
  std::uint32_t data_length = 0;   // @8: bytes of legacy data after the header
  std::uint32_t sample_count = 0;  // @12: frames
  std::uint32_t sample_rate = 0;   // @16: Hz
  std::uint32_t channels = 0;      // @20
  std::uint32_t loop_flag = 0;     // @24: nonzero: the sound loops
  std::uint32_t loop_start = 0;    // @28: frame a loop restarts at
  std::uint32_t codec_mode = 0;    // @48: 0 ADPCM, 1 PCM, 2 code tree, 3 and above no legacy codec
  std::uint32_t tree_shift = 0;    // @60: mode 2's step shift
};

// The header of a BW file: at least 64 bytes, not starting with "OggS" or "RIFF", "bw  " at 4.
[[nodiscard]] std::optional<BwSoundHeader> read_bw_header(std::span<const std::uint8_t> bytes);

enum class SoundPayloadKind : std::uint8_t { Ogg = 0, Riff = 1, BwOgg = 2, BwLegacy = 3, BwOther = 4, Unknown = 5 };

// What a wrapped payload is: an Ogg file, a RIFF file, something else (or nothing: the header size
// points past the end), or the bytes are not a sound file at all.
inline constexpr std::uint8_t kInnerOgg = 0;
inline constexpr std::uint8_t kInnerRiff = 1;
inline constexpr std::uint8_t kInnerOther = 5;
inline constexpr std::uint8_t kInnerNone = 255;

struct SoundPayloadProbe {
  std::optional<std::uint64_t> payload_offset;  // 0 for plain Ogg and RIFF, the header size for BW files
  // Copied from a BW header; absent for anything else.
  std::optional<std::uint32_t> header_size;
  std::optional<std::uint32_t> data_length;
  std::optional<std::uint32_t> sample_count;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::uint32_t> channels;
  SoundPayloadKind kind = SoundPayloadKind::Unknown;
  std::uint8_t inner_format = kInnerNone;
  friend bool operator==(const SoundPayloadProbe&, const SoundPayloadProbe&) = default;
};

// Never fails: bytes it does not know are Unknown.
[[nodiscard]] SoundPayloadProbe probe_sound_payload(std::span<const std::uint8_t> bytes);

// The exact length in frames when the bytes state it: the granule of an Ogg file's last page (searched
// backwards over at most the last 65307 bytes; the page must end exactly at the end of the bytes), or the
// sample count of a BW header over Ogg or legacy data. RIFF/WAVE gives none.
[[nodiscard]] std::optional<std::uint64_t> sound_frame_count(std::span<const std::uint8_t> bytes);

// The loop start frame of a BW file: over Ogg whatever the loop flag, over legacy data only when the flag is
// set; 0 otherwise.
[[nodiscard]] std::uint32_t bw_loop_start(std::span<const std::uint8_t> bytes);

// The loop start when the bytes carry a "bw  " header of a legacy mode (0..2) with its loop flag set.
[[nodiscard]] std::optional<std::uint32_t> bw_loop_point(std::span<const std::uint8_t> bytes);

struct LegacyBwLimits {
  // Samples (frames x channels) a legacy file may declare and decode to: about 25 minutes of 44.1 kHz
  // stereo, a 256 MiB image. Mode 2 can produce its declared count from no data at all.
  std::uint64_t max_samples = std::uint64_t{1} << 27;
};

// What `decode_legacy_bw` gives: a slice of its input (passed through) or a new RIFF/WAVE image.
using BwDecoded = std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>>;
[[nodiscard]] std::span<const std::uint8_t> decoded_bytes(const BwDecoded& decoded);

// A legacy BW file becomes a 16-bit PCM RIFF/WAVE image; a BW file over Ogg becomes the slice of its Ogg
// payload; anything else passes through whole. Errors read "load audio bytes failed: {reason}".
[[nodiscard]] std::expected<BwDecoded, std::string> decode_legacy_bw(std::span<const std::uint8_t> bytes,
                                                                    const LegacyBwLimits& limits = {});

}  // namespace quillmere::audio
