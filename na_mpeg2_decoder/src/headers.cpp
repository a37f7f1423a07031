/*
 * Parses the payloads of MPEG-1 and MPEG-2 video header units bit by bit into the sequence, matrix
 * and picture state its callers pass in. A sequence header sets the state up as MPEG-1, and a
 * sequence extension after it switches the same state to MPEG-2 and may widen the picture size. In
 * the same way a picture header fills in defaults that a picture coding extension then overwrites,
 * so each header must be read before its extension. Every refusal comes before the first write to
 * the caller's state, so a refused unit leaves that state as it was.
 */
#include "na_mpeg2_decoder/src/headers.hpp"

#include <algorithm>

#include "na_mpeg2_decoder/src/bitstream.hpp"

namespace na_mpeg2 {

// Walks the anti-diagonals of the 8x8 block: position 2 gives raster 8, which is row 1, column 0.
// Matrices in the stream arrive in this order too.
const std::array<std::uint8_t, 64> kZigzagScan = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Runs down the columns sooner than the zigzag does: positions 1 to 3 give raster 8, 16 and 24,
// all in column 0.
const std::array<std::uint8_t, 64> kAlternateScan = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63};

const std::array<std::uint16_t, 64> kDefaultIntraMatrix = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
    34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
    35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

namespace {

constexpr std::uint8_t kSequenceExtension = 1;
constexpr std::uint8_t kQuantMatrixExtension = 3;
constexpr std::uint8_t kPictureCodingExtension = 8;

// 64 values in zigzag order into a raster-order matrix; a zero is refused.
HeaderResult read_matrix(BitReader& bits, std::array<std::uint16_t, 64>& matrix) {
  for (std::size_t i = 0; i < 64; ++i) {
    const std::uint32_t value = bits.read(8);
    if (value == 0) return std::unexpected(std::string_view("matrix"));
    // The entries before a refused zero are already written by then, so callers pass a local copy
    // and assign it only on success.
    matrix[kZigzagScan[i]] = static_cast<std::uint16_t>(value);
  }
  return {};
}

bool size_acceptable(std::uint32_t width, std::uint32_t height, std::uint64_t max_area) {
  // The product is taken in 64 bits so that it cannot wrap, and a max_area above kMaxPictureArea
  // has no effect.
  return width != 0 && height != 0 && width <= kMaxPictureSide && height <= kMaxPictureSide &&
         std::uint64_t{width} * height <= std::min(max_area, kMaxPictureArea);
}

void recompute_macroblocks(SequenceState& sequence) {
  sequence.mb_width = mb_width_of(sequence);
  sequence.mb_height = mb_height_of(sequence);
}

}  // namespace

QuantMatrices default_matrices() {
  QuantMatrices matrices;
  matrices.intra_luma = kDefaultIntraMatrix;
  matrices.intra_chroma = kDefaultIntraMatrix;
  matrices.non_intra_luma.fill(16);
  matrices.non_intra_chroma.fill(16);
  return matrices;
}

std::uint32_t mb_width_of(const SequenceState& sequence) { return (sequence.width + 15) / 16; }

std::uint32_t mb_height_of(const SequenceState& sequence) {
  // Rounds up to 32 rows, then counts two macroblocks for each: a height of 240 gives 2 * (271 /
  // 32) = 16 here, but 255 / 16 = 15 in the progressive case.
  if (sequence.mpeg2 && !sequence.progressive_sequence) return 2 * ((sequence.height + 31) / 32);
  return (sequence.height + 15) / 16;
}

HeaderResult read_sequence_header(SequenceState& sequence, QuantMatrices& matrices,
                                  std::span<const std::uint8_t> payload, std::uint64_t max_area) {
  BitReader bits(payload);
  const std::uint32_t width = bits.read(12);
  const std::uint32_t height = bits.read(12);
  if (payload.size() < 2 || !size_acceptable(width, height, max_area)) return std::unexpected(std::string_view("sequence size"));
  bits.skip(4 + 4 + 18);  // aspect ratio, frame rate, bit rate
  // The marker is bit 51 of the payload (12 + 12 + 26 bits come before it), hence the seven bytes.
  if (payload.size() < 7 || !bits.read_bit()) return std::unexpected(std::string_view("sequence marker"));
  bits.skip(10 + 1);  // vbv buffer size, constrained parameters
  QuantMatrices loaded = default_matrices();
  if (bits.read_bit()) {
    if (auto read = read_matrix(bits, loaded.intra_luma); !read) return read;
    // The intra DC term is scaled by intra_dc_precision, never by the matrix.
    loaded.intra_luma[0] = 8;
    // The header carries no chroma matrices of its own, so chroma follows the loaded luma matrix.
    loaded.intra_chroma = loaded.intra_luma;
  }
  if (bits.read_bit()) {
    if (auto read = read_matrix(bits, loaded.non_intra_luma); !read) return read;
    loaded.non_intra_chroma = loaded.non_intra_luma;
  }
  matrices = loaded;
  sequence.seen = true;
  sequence.width = width;
  sequence.height = height;
  // Back to MPEG-1 values at each sequence header, including a repeated one; an MPEG-2 stream
  // needs its sequence extension read again to restore the rest.
  sequence.mpeg2 = false;
  sequence.progressive_sequence = true;
  sequence.chroma_format = ChromaFormat::k420;
  sequence.low_delay = false;
  recompute_macroblocks(sequence);
  return {};
}

HeaderResult read_extension(SequenceState& sequence, QuantMatrices& matrices, PictureState& picture,
                            std::span<const std::uint8_t> payload, std::uint64_t max_area) {
  if (payload.empty()) return std::unexpected(std::string_view("extension id"));
  BitReader bits(payload);
  const auto id = static_cast<std::uint8_t>(bits.read(4));
  switch (id) {
    case kSequenceExtension: {
      bits.skip(8);  // profile and level
      const bool progressive = bits.read_bit();
      const std::uint32_t chroma = bits.read(2);
      const std::uint32_t width_extension = bits.read(2);
      const std::uint32_t height_extension = bits.read(2);
      bits.skip(12);  // bit rate extension
      if (payload.size() < 4 || !bits.read_bit()) return std::unexpected(std::string_view("seqext marker"));
      bits.skip(8);  // vbv buffer size extension
      // This flag is bit 41, in the sixth byte; a shorter payload is accepted and counts as no low
      // delay.
      const bool low_delay = payload.size() > 5 && bits.read_bit();
      // Only the low 12 bits are kept, so reading the extension twice doesn't add up: a stored
      // width of 256 with extension 1 gives 4352 both times.
      const std::uint32_t width = (sequence.width & 0xFFF) | (width_extension << 12);
      const std::uint32_t height = (sequence.height & 0xFFF) | (height_extension << 12);
      // A zero side, as before any sequence header, is not refused here: the flags below are still
      // stored, but the size and macroblock counts stay unchanged.
      if (width != 0 && height != 0 && !size_acceptable(width, height, max_area))
        return std::unexpected(std::string_view("sequence size"));
      sequence.progressive_sequence = progressive;
      sequence.chroma_format = chroma == 2 ? ChromaFormat::k422 : chroma == 3 ? ChromaFormat::k444 : ChromaFormat::k420;
      sequence.low_delay = low_delay;
      sequence.mpeg2 = true;
      if (width != 0 && height != 0) {
        sequence.width = width;
        sequence.height = height;
        // Must follow the progressive_sequence and mpeg2 assignments, since mb_height_of reads
        // both.
        recompute_macroblocks(sequence);
      }
      return {};
    }
    case kQuantMatrixExtension: {
      // Starts from the current matrices, so those the extension doesn't carry keep their values.
      QuantMatrices loaded = matrices;
      if (bits.read_bit()) {
        if (auto read = read_matrix(bits, loaded.intra_luma); !read) return read;
        loaded.intra_chroma = loaded.intra_luma;
      }
      if (bits.read_bit()) {
        if (auto read = read_matrix(bits, loaded.non_intra_luma); !read) return read;
        loaded.non_intra_chroma = loaded.non_intra_luma;
      }
      // The chroma matrices come after both luma ones, so a chroma matrix sent here replaces the
      // copy just made from luma.
      if (bits.read_bit())
        if (auto read = read_matrix(bits, loaded.intra_chroma); !read) return read;
      if (bits.read_bit())
        if (auto read = read_matrix(bits, loaded.non_intra_chroma); !read) return read;
      matrices = loaded;
      return {};
    }
    case kPictureCodingExtension: {
      for (auto& direction : picture.f_code)
        for (auto& code : direction) {
          code = static_cast<std::uint8_t>(bits.read(4));
          // A zero is raised to 1, the smallest f_code, as in read_picture_header.
          if (code == 0) code = 1;
        }
      picture.intra_dc_precision = static_cast<std::uint8_t>(bits.read(2));
      picture.picture_structure = static_cast<std::uint8_t>(bits.read(2));
      picture.top_field_first = bits.read_bit();
      picture.frame_pred_frame_dct = bits.read_bit();
      picture.concealment_motion_vectors = bits.read_bit();
      picture.q_scale_type = bits.read_bit();
      picture.intra_vlc_format = bits.read_bit();
      picture.alternate_scan = bits.read_bit();
      picture.repeat_first_field = bits.read_bit();
      picture.chroma_420_type = bits.read_bit();
      picture.progressive_frame = bits.read_bit();
      picture.full_pel[0] = picture.full_pel[1] = false;
      return {};
    }
    default:
      // Other extensions are skipped as a success, so they don't end decoding.
      return {};
  }
}

bool is_picture_coding_extension(std::span<const std::uint8_t> payload) {
  // The id is the top four bits of the first byte, the same four that read_extension reads: 0x8F
  // gives 8.
  return !payload.empty() && (payload[0] >> 4) == kPictureCodingExtension;
}

HeaderResult read_picture_header(const SequenceState& sequence, PictureState& picture,
                                 std::span<const std::uint8_t> payload) {
  BitReader bits(payload);
  const auto temporal_reference = static_cast<std::uint16_t>(bits.read(10));
  const auto coding_type = static_cast<std::uint8_t>(bits.read(3));
  if (payload.size() < 2 || coding_type < 1 || coding_type > 3) return std::unexpected(std::string_view("picture type"));
  bits.skip(16);  // vbv_delay
  bool full_pel[2] = {false, false};
  std::uint8_t f_code[2] = {1, 1};
  // Type 1 (intra) reads neither pair, type 2 (predicted) only the forward one, type 3
  // (bidirectional) both.
  for (int s = 0; s < 2 && coding_type >= 2 + s; ++s) {
    full_pel[s] = bits.read_bit();
    f_code[s] = static_cast<std::uint8_t>(bits.read(3));
    if (f_code[s] == 0) f_code[s] = 1;
  }
  // Each set bit announces one more byte of extra information, and a clear bit ends the list. The
  // check inside the loop stops it on a truncated payload.
  while (bits.read_bit()) {
    bits.skip(8);
    if (bits.overran()) return std::unexpected(std::string_view("slice extra bits"));
  }
  if (bits.overran()) return std::unexpected(std::string_view("slice extra bits"));
  picture.coding_type = coding_type;
  picture.temporal_reference = temporal_reference;
  // For MPEG-2 the motion codes come from the picture coding extension, so those of the header are
  // read only to move past them. MPEG-1 has one code per direction, used for both vector
  // components.
  if (!sequence.mpeg2) {
    for (int s = 0; s < 2; ++s) {
      picture.full_pel[s] = full_pel[s];
      picture.f_code[s][0] = picture.f_code[s][1] = f_code[s];
    }
  }
  picture.intra_dc_precision = 0;
  // 3 means a frame picture, the only kind MPEG-1 has; 1 and 2 are the top and bottom field.
  picture.picture_structure = 3;
  picture.top_field_first = false;
  picture.frame_pred_frame_dct = true;
  picture.concealment_motion_vectors = false;
  picture.q_scale_type = false;
  picture.intra_vlc_format = false;
  picture.alternate_scan = false;
  picture.repeat_first_field = false;
  // Always true for MPEG-1, because read_sequence_header sets progressive_sequence.
  picture.progressive_frame = sequence.progressive_sequence;
  return {};
}

}  // namespace na_mpeg2
