#pragma once
// The two decoders the VM's file natives apply to what they load: DSC payloads unpacked, CBG pictures
// turned into the engine's raw image buffer (a 16-byte header, then the pixels; 24-bit pictures widened
// to 32 bits). Pure functions over byte buffers; safe from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillmere::vm {

// The most a loaded file, entry or declared DSC size may hold: 64 MiB (exactly 64 MiB is accepted).
inline constexpr std::uint64_t kResourceLoadLimit = 0x4000000;

// Whether the bytes begin a DSC payload ("DSC FORMAT 1.00").
[[nodiscard]] bool is_dsc_payload(std::span<const std::uint8_t> bytes);
// The decoded size a DSC payload declares (the little-endian word at byte 20), 0 when the bytes are
// shorter than 24.
[[nodiscard]] std::uint32_t dsc_declared_size(std::span<const std::uint8_t> bytes);
// The unpacked bytes of a DSC payload, never more than kResourceLoadLimit; a payload whose symbols do not
// unpack to exactly its declared size fails. The decoder's message on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> unpack_dsc(std::span<const std::uint8_t> payload);

// Whether the bytes begin a CBG picture ("CompressedBG___", or "CompressedBG_MT" and a zero byte).
[[nodiscard]] bool is_cbg_image(std::span<const std::uint8_t> bytes);
// The picture as the engine's raw image buffer; the decoder's message on failure.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> decode_cbg_to_raw_image(
    std::span<const std::uint8_t> bytes);

}  // namespace quillmere::vm
