#pragma once
// The header units of the video syntax: sequence header, the extensions read (sequence, quant matrix,
// picture coding), and the picture header. Each reads one unit's payload (the bytes after its start
// code) into the decoder's state, or answers the message that ends the call.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "na_mpeg2_decoder/src/decoder.hpp"

namespace na_mpeg2 {

using HeaderResult = std::expected<void, std::string_view>;

// The zigzag and alternate scans: scan position -> raster index.
extern const std::array<std::uint8_t, 64> kZigzagScan;
extern const std::array<std::uint8_t, 64> kAlternateScan;
// The default intra matrix, raster order.
extern const std::array<std::uint16_t, 64> kDefaultIntraMatrix;

// The decoder's matrices as a new decoder and a sequence header without loaded matrices have them.
QuantMatrices default_matrices();

// `max_area` bounds width x height (kMaxPictureArea at most).
HeaderResult read_sequence_header(SequenceState& sequence, QuantMatrices& matrices,
                                  std::span<const std::uint8_t> payload, std::uint64_t max_area = kMaxPictureArea);
HeaderResult read_extension(SequenceState& sequence, QuantMatrices& matrices, PictureState& picture,
                            std::span<const std::uint8_t> payload, std::uint64_t max_area = kMaxPictureArea);
// Whether an extension unit's payload is a picture coding extension.
bool is_picture_coding_extension(std::span<const std::uint8_t> payload);
// The picture header's fields; the picture defaults of MPEG-2 (before its coding extension) are set.
HeaderResult read_picture_header(const SequenceState& sequence, PictureState& picture,
                                 std::span<const std::uint8_t> payload);

// Macroblock counts of a picture of `sequence`: interlaced MPEG-2 sequences round the height to
// whole macroblock pairs (32 rows), as their field pictures need.
std::uint32_t mb_width_of(const SequenceState& sequence);
std::uint32_t mb_height_of(const SequenceState& sequence);

}  // namespace na_mpeg2
