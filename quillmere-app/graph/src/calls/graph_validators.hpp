#pragma once
// The range checks of script values that every graph, sound and effect call arm runs before it changes
// anything. Each compares the value read as unsigned 32-bit, so negative values fail every upper bound
// (only the addition level accepts -1), and refuses with the engine family's message showing the value
// as a signed decimal.

#include <cstdint>
#include <expected>
#include <string>

namespace quillmere::app {

using GraphCheck = std::expected<void, std::string>;

// 0..9, 32..39, 64, 65, 128, 192, 193, 240 and 255.
[[nodiscard]] GraphCheck validate_effect_mode(std::int32_t value);
// 0..256.
[[nodiscard]] GraphCheck validate_effect_level(std::int32_t value);
// -1..256.
[[nodiscard]] GraphCheck validate_addition_level(std::int32_t value);
// 1..256.
[[nodiscard]] GraphCheck validate_division_count(std::int32_t value);
// 0..128.
[[nodiscard]] GraphCheck validate_pan(std::int32_t value);
// 0..0x3FFF.
[[nodiscard]] GraphCheck validate_bitmap_number(std::int32_t value);
// 0..128.
[[nodiscard]] GraphCheck validate_volume(std::int32_t value);
// 0..0xFFFF.
[[nodiscard]] GraphCheck validate_priority(std::int32_t value);
// 0..256: the transition value of the dual-bitmap calls.
[[nodiscard]] GraphCheck validate_mixing_ratio(std::int32_t value);
// 0..256: the transparency of the dual-bitmap and VM-effect sprites.
[[nodiscard]] GraphCheck validate_transparency(std::int32_t value);

}  // namespace quillmere::app
