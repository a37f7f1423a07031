#pragma once
// A sample of the non-ASCII text a game's compiled scenario scripts hold, kept byte for byte as stored,
// from which the game's display text encoding is worked out. Each script adds its distinct string
// literals that hold a byte at or above 0x80, each followed by a line feed; plain ASCII says nothing
// about the encoding and is left out. The sample is bounded: one call adds at most 8,192 bytes and the
// whole sample never grows past 65,536 bytes; a string that does not fit is skipped whole, so a later,
// shorter one may still go in. Pure apart from the caller's buffer.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere::app {

inline constexpr std::size_t kTextSampleMaxBytes = 0x10000;     // the whole sample
inline constexpr std::size_t kTextSampleCallBytes = 8192;       // one call, while the sample is short
inline constexpr std::size_t kTextSampleShortBelow = 0xE000;    // from here on a call fills to the maximum

// Appends the script's non-ASCII strings to `sample`. A compiled scenario script (with its header) or a
// bare code image is read; any other bytes leave the sample as it was. Never fails.
void collect_script_text_sample(std::span<const std::uint8_t> image, std::vector<std::uint8_t>& sample);

}  // namespace quillmere::app
