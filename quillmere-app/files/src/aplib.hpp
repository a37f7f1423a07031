#pragma once
// aPLib streams, as Enigma Virtual Box packs the blocks of a packed file. A stream starts with one
// literal byte, then control bits taken most significant first from tag bytes interleaved with the data:
//   0        a literal byte
//   1 0      a match: gamma g, then either a repeat of the previous offset (g = 2 right after a literal)
//            with a gamma length, or an offset (high part from g, low byte from the input) and a gamma
//            length lengthened by the offset's range
//   1 1 0    a short match: one byte, offset = byte >> 1 (0 ends the stream), length 2 + (byte & 1)
//   1 1 1    one byte: a four-bit offset back, or a zero byte for offset 0
// A gamma number is 1 followed by (bit, more) pairs until a pair's "more" bit is 0.
//
// Pure functions over byte spans; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillmere::app {

struct AplibBlockResult {
  std::size_t consumed = 0;  // input bytes up to and including the end marker
  std::size_t produced = 0;  // output bytes written
};

// Decodes one stream from `in` into the start of `out`. Nothing (a damaged stream) when a read would
// pass the end of `in`, a copy would pass the end of `out` or reach before its start, a gamma number
// needs more than 63 bits, or a repeat comes before any offset. The stream may end before `in` does;
// `consumed` says where. Output past `produced` is unspecified.
[[nodiscard]] std::optional<AplibBlockResult> decode_aplib_block(std::span<const std::uint8_t> in,
                                                                 std::span<std::uint8_t> out);

}  // namespace quillmere::app
