#include "na_mpeg2_decoder/src/slice.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "na_mpeg2_decoder/src/headers.hpp"
#include "na_mpeg2_decoder/src/idct.hpp"
#include "na_mpeg2_decoder/src/vlc.hpp"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace na_mpeg2 {
namespace {

constexpr std::array<std::uint8_t, 32> kNonLinearScale = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                          14, 16, 18, 20, 22, 24, 28, 32, 36, 40, 44,
                                                          48, 52, 56, 64, 72, 80, 88, 96, 104, 112};

std::unexpected<SliceError> fail(std::string_view message) { return std::unexpected(SliceError{message}); }

// Where each scan position's coefficient goes in the block, in the order of the processor's transform,
// for both scans; and that transform.
struct ScanPositions {
  std::array<std::uint8_t, 64> zigzag, alternate;
  BlockTransform transform, mismatch_transform;
};
const ScanPositions& scan_positions() {
  static const ScanPositions positions = [] {
    const BlockLayout& layout = decoder_block_layout();
    ScanPositions made{{}, {}, layout.transform, layout.mismatch_transform};
    for (std::size_t i = 0; i < 64; ++i) {
      made.zigzag[i] = layout.positions[kZigzagScan[i]];
      made.alternate[i] = layout.positions[kAlternateScan[i]];
    }
    return made;
  }();
  return positions;
}

// A matrix times the quantiser scale, in scan order: what each scan position's magnitude is multiplied
// by. Made again when the scale changes (the matrices and the scan hold for the whole slice).
struct ScanWeights {
  int scale = -1;
  std::array<std::int32_t, 64> values{};
};

// What every macroblock of one slice reads: fixed for the slice's duration.
struct SliceContext {
  BitReader& bits;
  SliceState& state;
  const SequenceState& sequence;
  const PictureState& picture;
  const QuantMatrices& matrices;
  PredictionSources sources;
  // Where the macroblocks are written: each plane of the frame, or of the picture's field.
  std::uint8_t* planes[3];
  std::ptrdiff_t strides[3];
  int rows;  // macroblock rows of the picture (of its field, in a field picture)
  MotionScratch& scratch;
  std::uint16_t* macroblock_state;
  const std::uint8_t* scan;       // raster position of each scan position, for the matrices
  const std::uint8_t* positions;  // where each scan position's coefficient goes in the block
  BlockTransform transform;       // of blocks stored in those positions
  BlockTransform mismatch_transform;  // the same after mismatch control
  int block_count;
  bool mpeg2;
  ScanWeights weights[2][2] = {};  // [intra][chroma]
};

int clamp_coefficient(int value) { return std::clamp(value, -2048, 2047); }

// MPEG-1 reconstruction makes every non-zero coefficient odd, moving even ones toward zero.
int oddify(int magnitude) { return (magnitude & 1) == 0 && magnitude != 0 ? magnitude - 1 : magnitude; }

struct RunLevel {
  int run;
  int level;
};

// A coefficient's run and signed level after an escape code.
RunLevel read_escape(SliceContext& c) {
  const int run = static_cast<int>(c.bits.read(6));
  if (c.mpeg2) return {run, c.bits.read_signed(12)};
  int level = c.bits.read_signed(8);
  if (level == 0)
    level = static_cast<int>(c.bits.read(8));
  else if (level == -128)
    level = static_cast<int>(c.bits.read(8)) - 256;
  return {run, level};
}

struct BlockPlace {
  std::uint8_t* destination;
  std::ptrdiff_t stride;
  int component;  // 0 Y, 1 Cb, 2 Cr
};

// Block b of the macroblock: 4 luma blocks, then Cb and Cr alternating.
[[gnu::always_inline]] inline BlockPlace place_block(SliceContext& c, int b, bool field_dct) {
  const int mb_x = c.state.mb_x, mb_y = c.state.mb_y;
  if (b < 4) {
    const std::ptrdiff_t stride = c.strides[0];
    const int x = mb_x * 16 + (b & 1) * 8;
    const int y = mb_y * 16 + (field_dct ? (b >> 1) : (b >> 1) * 8);
    return {c.planes[0] + y * stride + x, field_dct ? stride * 2 : stride, 0};
  }
  const int component = 1 + ((b - 4) & 1);
  const int k = (b - 4) >> 1;
  std::uint8_t* plane = c.planes[component];
  const std::ptrdiff_t stride = c.strides[component];
  switch (c.sources.current->chroma_format) {
    case ChromaFormat::k420:
      return {plane + (mb_y * 8) * stride + mb_x * 8, stride, component};
    case ChromaFormat::k422: {
      const int y = mb_y * 16 + (field_dct ? k : k * 8);
      return {plane + y * stride + mb_x * 8, field_dct ? stride * 2 : stride, component};
    }
    case ChromaFormat::k444: {
      const int x = mb_x * 16 + (k & 1) * 8;
      const int y = mb_y * 16 + (field_dct ? (k >> 1) : (k >> 1) * 8);
      return {plane + y * stride + x, field_dct ? stride * 2 : stride, component};
    }
  }
  return {plane, stride, component};
}

// Where a block's coefficients go and how they are scaled, held in locals for the block's loop (the
// stores into the block would otherwise make the compiler read these back from the context).
struct Dequantiser {
  const std::uint8_t* positions;  // in the block, by scan position
  const std::int32_t* weights;  // in scan order
  std::int16_t* block;
  int index;   // scan position of the last coefficient
};

// One coefficient: its dequantised value into the block `advance` scan positions on. The value is
// worked out on the magnitude and saturated to 2047 (2048 when negative) before the sign goes on
// (`negative` is 0 or all ones), the same as saturating the signed value.
template <bool Intra, bool Mpeg2>
[[gnu::always_inline]] inline bool put_coefficient(Dequantiser& d, int advance, int magnitude, int negative) {
  d.index += advance;
  if (d.index > 63) [[unlikely]]
    return false;
  const int j = d.positions[d.index];
  const int weight = d.weights[d.index];
  int value = Intra ? (magnitude * weight) >> 4 : ((2 * magnitude + 1) * weight) >> 5;
  if constexpr (!Mpeg2) value = oddify(value);
  value = std::min(value, 2047 - negative);
  d.block[j] = static_cast<std::int16_t>((value ^ negative) - negative);
  return true;
}

// The coefficients after the DC term of an intra block (index 0) or all of a non-intra block
// (index -1), up to the end of block; `index` is left at the scan position of the last one. `codes`
// is one of the two coefficient tables (kDctZeroCodes, kDctOneCodes).
template <bool Intra, bool Mpeg2, typename Codes>
SliceResult read_coefficients(SliceContext& c, const Codes& codes, const std::int32_t* weights, int& index) {
  Dequantiser d{c.positions, weights, c.state.block, index};
  // The codes are read from a local copy of the reader's window, shifted left past each code as it is
  // read (`used` bits so far): the next code then waits on one shift and one table load, not on a load
  // from the stream. The window holds 57 good bits; it is refilled before fewer than the longest code
  // with its sign (16 + 1 bits) is left.
  constexpr unsigned kGoodBits = 57;
  constexpr unsigned kLongest = 17;
  std::uint64_t window = c.bits.window();
  unsigned used = 0;
  if (!Intra && (window >> 63) != 0) {
    // The first coefficient of a non-intra block: "1s" is run 0, level 1.
    const int negative = static_cast<int>(static_cast<std::int64_t>(window << 1) >> 63);
    window <<= 2;
    used = 2;
    if (!put_coefficient<Intra, Mpeg2>(d, 1, 1, negative)) return fail("ac");
  }
  for (;;) {
    if (used > kGoodBits - kLongest) {
      c.bits.skip(used);
      window = c.bits.window();
      used = 0;
    }
    DctCode code = codes.entries[window >> (64 - kDctPrimary)];
    if (code.advance == 0) [[unlikely]] {
      if (code.bits == 0) {
        if (code.value == kInvalidSymbol) return fail("ac");
        code = codes.entries[static_cast<std::size_t>(code.value) +
                             ((window >> (64 - kDctPrimary - kDctSecondary)) & ((1u << kDctSecondary) - 1))];
      }
      if (code.advance == 0) {
        if (code.bits == 0) return fail("ac");
        c.bits.skip(used + code.bits);
        if (code.value == kDctEndOfBlock) {
          index = d.index;
          return {};
        }
        // The escape: run and signed level in fixed-length fields.
        const RunLevel escaped = read_escape(c);
        const int negative = escaped.level < 0 ? -1 : 0;
        if (!put_coefficient<Intra, Mpeg2>(d, escaped.run + 1, negative ? -escaped.level : escaped.level, negative))
          return fail("ac");
        window = c.bits.window();
        used = 0;
        continue;
      }
    }
    const unsigned bits = code.bits & kDctBitsMask;
    const int negative = (code.bits & kDctNegative) != 0 ? -1 : 0;
    window <<= bits;
    used += bits;
    if (!put_coefficient<Intra, Mpeg2>(d, code.advance, code.value, negative)) return fail("ac");
  }
}

// The weights of the intra or non-intra matrix of a component at the macroblock's scale.
const std::int32_t* scan_weights(SliceContext& c, bool intra, int component) {
  ScanWeights& weights = c.weights[intra ? 1 : 0][component == 0 ? 0 : 1];
  const int scale = c.state.quantiser_scale;
  if (weights.scale != scale) {
    const auto& matrix = intra ? (component == 0 ? c.matrices.intra_luma : c.matrices.intra_chroma)
                               : (component == 0 ? c.matrices.non_intra_luma : c.matrices.non_intra_chroma);
    for (int i = 0; i < 64; ++i) weights.values[i] = scale * matrix[c.scan[i]];
    weights.scale = scale;
  }
  return weights.values.data();
}

// Both block readers set `dc_last` when the block holds nothing beyond block[0] (mismatch control may
// then toggle block[63]), for the shorter transform.
SliceResult decode_intra_block(SliceContext& c, int component, bool& dc_last) {
  // The size code and the differential after it (at most 10 + 11 bits) from one window of the stream.
  const std::uint64_t window = c.bits.window();
  const VlcEntry size_entry = component == 0 ? kDcSizeLumaTable.lookup_top(window) : kDcSizeChromaTable.lookup_top(window);
  if (size_entry.symbol == kInvalidSymbol) return fail("dc");
  const int size = size_entry.symbol;
  int differential = 0;
  if (size > 0) {
    const int bits = static_cast<int>((window << size_entry.length) >> (64 - size));
    differential = (bits >> (size - 1)) != 0 ? bits : bits - (1 << size) + 1;
  }
  c.bits.skip(size_entry.length + static_cast<unsigned>(size));
  int& predictor = c.state.dc_predictor[component];
  predictor += differential;
  const int dc = clamp_coefficient(predictor * (8 >> c.picture.intra_dc_precision));
  c.state.block[0] = static_cast<std::int16_t>(dc);
  const std::int32_t* weights = scan_weights(c, true, component);
  int index = 0;
  SliceResult read = !c.mpeg2 ? read_coefficients<true, false>(c, kDctZeroCodes, weights, index)
                     : c.picture.intra_vlc_format ? read_coefficients<true, true>(c, kDctOneCodes, weights, index)
                                                  : read_coefficients<true, true>(c, kDctZeroCodes, weights, index);
  if (!read) return read;
  dc_last = index == 0;
  return {};
}

SliceResult decode_non_intra_block(SliceContext& c, int component, bool& dc_last) {
  const std::int32_t* weights = scan_weights(c, false, component);
  int index = -1;
  SliceResult read = c.mpeg2 ? read_coefficients<false, true>(c, kDctZeroCodes, weights, index)
                             : read_coefficients<false, false>(c, kDctZeroCodes, weights, index);
  if (!read) return read;
  dc_last = index <= 0;
  return {};
}

// The block's transform into its place: stored (intra blocks) or added to the prediction. MPEG-2's
// mismatch control goes first (an even sum of coefficients toggles the last one's lowest bit): a block
// whose only coefficient is block[0] has that term's parity; the others are summed by the transform.
void transform_block(SliceContext& c, const BlockPlace& place, bool dc_last, bool add) {
  if (dc_last) {
    if (c.mpeg2 && (c.state.block[0] & 1) == 0) c.state.block[63] ^= 1;
    idct_dc_last(c.state.block, place.destination, place.stride, add);
  } else {
    (c.mpeg2 ? c.mismatch_transform : c.transform)(c.state.block, place.destination, place.stride, add);
  }
}

void reset_dc_predictors(SliceContext& c) {
  const int reset = 128 << c.picture.intra_dc_precision;
  for (int& predictor : c.state.dc_predictor) predictor = reset;
}

void reset_motion_predictors(SliceState& state) {
  for (auto& pair : state.predictors)
    for (auto& vector : pair) vector = {};
}

std::expected<int, SliceError> read_dual_prime_offset(BitReader& bits) {
  if (!bits.read_bit()) return 0;
  return bits.read_bit() ? -1 : 1;
}

// One vector read against predictor pmv; `halve_y` for field vectors of frame pictures, whose vertical
// predictor is kept in frame units.
std::expected<MotionVector, SliceError> read_vector(SliceContext& c, int s, const MotionVector& pmv, bool halve_y) {
  auto x = read_motion_vector(c.bits, c.picture.f_code[s][0], pmv.x);
  if (!x) return std::unexpected(x.error());
  auto y = read_motion_vector(c.bits, c.picture.f_code[s][1], halve_y ? pmv.y >> 1 : pmv.y);
  if (!y) return std::unexpected(y.error());
  return MotionVector{*x, *y};
}

// The opposite-parity vector of dual-prime: the same-parity vector scaled by the fields' distance m,
// the differential added, and the vertical offset e between the two fields' lines.
MotionVector dual_prime_vector(const MotionVector& v, int m, int dx, int dy, int e) {
  auto scaled = [](int value, int factor) { return (value * factor + (value > 0 ? 1 : 0)) >> 1; };
  return MotionVector{scaled(v.x, m) + dx, scaled(v.y, m) + dy + e};
}

// The vectors of direction s for the macroblock's motion type, updating the predictors.
SliceResult read_vectors(SliceContext& c, MacroblockMotion& motion, int s) {
  MotionVector(&pmv)[2][2] = c.state.predictors;
  const bool field_picture = c.sources.structure != 3;
  switch (motion.type) {
    case MotionType::kFrame: {
      auto v = read_vector(c, s, pmv[0][s], false);
      if (!v) return std::unexpected(v.error());
      pmv[0][s] = pmv[1][s] = *v;
      const int shift = !c.mpeg2 && c.picture.full_pel[s] ? 1 : 0;
      motion.vectors[0][s] = MotionVector{v->x * (1 << shift), v->y * (1 << shift)};
      return {};
    }
    case MotionType::kField:
      if (field_picture) {
        // One vector for the whole field macroblock, from the reference field it selects.
        motion.field_select[0][s] = static_cast<std::uint8_t>(c.bits.read(1));
        auto v = read_vector(c, s, pmv[0][s], false);
        if (!v) return std::unexpected(v.error());
        pmv[0][s] = pmv[1][s] = *v;
        motion.vectors[0][s] = *v;
        return {};
      }
      for (int r = 0; r < 2; ++r) {
        motion.field_select[r][s] = static_cast<std::uint8_t>(c.bits.read(1));
        // Field vectors of frame pictures predict from half the stored vertical predictor.
        auto v = read_vector(c, s, pmv[r][s], true);
        if (!v) return std::unexpected(v.error());
        pmv[r][s] = MotionVector{v->x, v->y * 2};
        motion.vectors[r][s] = *v;
      }
      return {};
    case MotionType::k16x8:
      for (int r = 0; r < 2; ++r) {
        motion.field_select[r][s] = static_cast<std::uint8_t>(c.bits.read(1));
        auto v = read_vector(c, s, pmv[r][s], false);
        if (!v) return std::unexpected(v.error());
        pmv[r][s] = *v;
        motion.vectors[r][s] = *v;
      }
      return {};
    case MotionType::kDualPrime: {
      auto x = read_motion_vector(c.bits, c.picture.f_code[s][0], pmv[0][s].x);
      if (!x) return std::unexpected(x.error());
      auto dx = read_dual_prime_offset(c.bits);
      auto y = read_motion_vector(c.bits, c.picture.f_code[s][1], field_picture ? pmv[0][s].y : pmv[0][s].y >> 1);
      if (!y) return std::unexpected(y.error());
      auto dy = read_dual_prime_offset(c.bits);
      const MotionVector v{*x, *y};
      pmv[0][s] = pmv[1][s] = MotionVector{v.x, field_picture ? v.y : v.y * 2};
      motion.vectors[0][s] = v;
      if (field_picture) {
        // The other field is one field period away; a top field's lines sit half a line above the
        // bottom field's.
        motion.dual_prime[0] = dual_prime_vector(v, 1, *dx, *dy, c.sources.structure == 1 ? -1 : 1);
        return {};
      }
      const int m = c.picture.top_field_first ? 1 : 3;
      motion.dual_prime[0] = dual_prime_vector(v, m, *dx, *dy, -1);
      motion.dual_prime[1] = dual_prime_vector(v, 4 - m, *dx, *dy, 1);
      return {};
    }
  }
  return {};
}

// Records the lines macroblock (mb_x, mb_y) of the picture covered: a field macroblock covers its
// field's lines of two frame macroblocks.
void mark_macroblock(SliceContext& c) {
  const std::size_t width = c.sequence.mb_width, x = static_cast<std::size_t>(c.state.mb_x);
  const auto y = static_cast<std::size_t>(c.state.mb_y);
  if (c.sources.structure == 3) {
    c.macroblock_state[y * width + x] = 3;
    return;
  }
  const auto bit = static_cast<std::uint16_t>(c.sources.structure);
  c.macroblock_state[2 * y * width + x] |= bit;
  c.macroblock_state[(2 * y + 1) * width + x] |= bit;
}

SliceResult decode_macroblock(SliceContext& c) {
  VlcEntry type;
  switch (c.picture.coding_type) {
    case 1:
      type = kMacroblockTypeITable.read(c.bits);
      if (type.symbol == kInvalidSymbol) return fail("I mb_type");
      break;
    case 2:
      type = kMacroblockTypePTable.read(c.bits);
      if (type.symbol == kInvalidSymbol) return fail("P mb_type");
      break;
    case 3:
      type = kMacroblockTypeBTable.read(c.bits);
      if (type.symbol == kInvalidSymbol) return fail("B mb_type");
      break;
    default:
      return fail("pict_type");
  }
  const int flags = type.symbol;
  const bool intra = (flags & kMbIntra) != 0;
  const bool pattern = (flags & kMbPattern) != 0;
  MacroblockMotion motion;
  motion.forward = (flags & kMbMotionForward) != 0;
  motion.backward = (flags & kMbMotionBackward) != 0;
  const bool field_picture = c.sources.structure != 3;
  if (c.mpeg2 && (motion.forward || motion.backward) && (field_picture || !c.picture.frame_pred_frame_dct)) {
    const std::uint32_t code = c.bits.read(2);
    if (code == 0) return fail("motion_type");
    if (code == 3 && c.sequence.progressive_sequence) return fail("MT_DMV in progressive");
    // Code 2 is frame motion in a frame picture and 16 x 8 motion in a field picture.
    motion.type = code == 2 && field_picture ? MotionType::k16x8 : static_cast<MotionType>(code);
  } else if (field_picture) {
    motion.type = MotionType::kField;
  }
  const bool field_dct =
      c.mpeg2 && !field_picture && !c.picture.frame_pred_frame_dct && (intra || pattern) && c.bits.read_bit();
  if ((flags & kMbQuant) != 0) {
    c.state.quantiser_scale = read_quantiser_scale(c.bits, c.picture.q_scale_type);
    if (c.state.quantiser_scale == 0) return fail("qscale==0");
  }

  if (intra) {
    if (c.mpeg2 && c.picture.concealment_motion_vectors) {
      MacroblockMotion concealment;
      concealment.forward = true;
      if (field_picture) concealment.type = MotionType::kField;
      if (auto read = read_vectors(c, concealment, 0); !read) return read;
      if (!c.bits.read_bit()) return fail("cmv marker");
    } else {
      reset_motion_predictors(c.state);
    }
    for (int b = 0; b < c.block_count; ++b) {
      const BlockPlace place = place_block(c, b, field_dct);
      bool dc_last = false;
      if (auto read = decode_intra_block(c, place.component, dc_last); !read) return read;
      transform_block(c, place, dc_last, false);
    }
    c.state.previous_intra = true;
    mark_macroblock(c);
    return {};
  }

  reset_dc_predictors(c);
  if (motion.forward || motion.backward) {
    for (int s = 0; s < 2; ++s) {
      if (!(s == 0 ? motion.forward : motion.backward)) continue;
      if (auto read = read_vectors(c, motion, s); !read) return read;
    }
  } else {
    // A P macroblock without motion predicts from the same place of the reference (of the field of
    // its own parity, in a field picture).
    motion.forward = true;
    if (field_picture) motion.field_select[0][0] = static_cast<std::uint8_t>(c.sources.structure - 1);
    reset_motion_predictors(c.state);
  }

  int coded = 0;
  if (pattern) {
    const VlcEntry cbp = kCodedBlockPatternTable.read(c.bits);
    if (cbp.symbol == kInvalidSymbol || (!c.mpeg2 && cbp.symbol == 0)) return fail("cbp");
    coded = cbp.symbol;
    if (c.sequence.chroma_format == ChromaFormat::k422) coded = (coded << 2) | static_cast<int>(c.bits.read(2));
    if (c.sequence.chroma_format == ChromaFormat::k444) coded = (coded << 6) | static_cast<int>(c.bits.read(6));
  }
  if (c.picture.coding_type == 2 && (flags & kMbMotionForward) == 0 && coded == 0)
    return fail("zero_mv without cbp");

  form_macroblock_prediction(motion, c.sources, c.state.mb_x, c.state.mb_y, c.scratch);
  for (int b = 0; b < c.block_count; ++b) {
    if ((coded & (1 << (c.block_count - 1 - b))) == 0) continue;
    const BlockPlace place = place_block(c, b, field_dct);
    bool dc_last = false;
    if (auto read = decode_non_intra_block(c, place.component, dc_last); !read) return read;
    transform_block(c, place, dc_last, true);
  }
  c.state.previous_forward = motion.forward;
  c.state.previous_backward = motion.backward;
  c.state.previous_intra = false;
  mark_macroblock(c);
  return {};
}

SliceResult skip_macroblock(SliceContext& c) {
  switch (c.picture.coding_type) {
    case 2: {
      MacroblockMotion still;
      still.forward = true;
      if (c.sources.structure != 3) {
        still.type = MotionType::kField;
        still.field_select[0][0] = static_cast<std::uint8_t>(c.sources.structure - 1);
      }
      reset_motion_predictors(c.state);
      form_macroblock_prediction(still, c.sources, c.state.mb_x, c.state.mb_y, c.scratch);
      break;
    }
    case 3: {
      if (c.state.previous_intra) return fail("skip with prev intra");
      // The previous macroblock's directions, predicting the whole frame with the vector predictors
      // (the previous vectors in frame units, whatever motion type it had); in a field picture the
      // whole field macroblock, from the reference fields of its own parity whatever the previous
      // macroblock selected.
      MacroblockMotion repeated;
      repeated.forward = c.state.previous_forward;
      repeated.backward = c.state.previous_backward;
      if (c.sources.structure != 3) {
        repeated.type = MotionType::kField;
        for (int s = 0; s < 2; ++s) repeated.field_select[0][s] = static_cast<std::uint8_t>(c.sources.structure - 1);
      }
      for (int s = 0; s < 2; ++s) {
        const int shift = !c.mpeg2 && c.picture.full_pel[s] ? 1 : 0;
        const MotionVector& predictor = c.state.predictors[0][s];
        repeated.vectors[0][s] = MotionVector{predictor.x * (1 << shift), predictor.y * (1 << shift)};
      }
      form_macroblock_prediction(repeated, c.sources, c.state.mb_x, c.state.mb_y, c.scratch);
      break;
    }
    default:
      return fail("skipped MB in I-picture");
  }
  reset_dc_predictors(c);
  mark_macroblock(c);
  return {};
}

// True when every bit from the reader's position to the end of `payload` is zero.
bool rest_is_zero(const BitReader& bits, std::span<const std::uint8_t> payload) {
  const std::size_t position = bits.bit_position();
  if (position >= payload.size() * 8) return true;
  std::size_t byte = position >> 3;
  if ((payload[byte] & (0xFFu >> (position & 7))) != 0) return false;
  return std::all_of(payload.begin() + static_cast<std::ptrdiff_t>(byte) + 1, payload.end(),
                     [](std::uint8_t b) { return b == 0; });
}

// The next macroblock_address_increment; 0 at the end of the slice.
std::expected<int, SliceError> read_address_increment(SliceContext& c, std::span<const std::uint8_t> payload,
                                                      std::string_view invalid) {
  int increment = 0;
  for (;;) {
    const std::uint64_t window = c.bits.window();
    if ((window >> (64 - 11)) == 0) {
      // The zeros before the next start code end the slice; nothing may follow them.
      if (increment != 0 || !rest_is_zero(c.bits, payload)) return fail("slice mismatch");
      return 0;
    }
    const VlcEntry entry = kAddressIncrementTable.lookup_top(window);
    if (entry.symbol == kInvalidSymbol) return fail(invalid);
    c.bits.skip(entry.length);
    if (entry.symbol == kAddressEscape) {
      increment += 33;
      continue;
    }
    if (entry.symbol == kAddressStuffing) continue;
    return increment + entry.symbol;
  }
}

// The picture being written was last touched pictures ago and is far from the cache: at the
// macroblock that starts a cache line of its rows, the next line of each row (the macroblocks four on
// in luma, eight on in chroma) is asked for, so that writing them does not wait for memory.
void prefetch_destination(const SliceContext& c) {
#if defined(__SSE2__)
  const int mb_x = c.state.mb_x, mb_y = c.state.mb_y;
  if ((mb_x & 3) != 0 || mb_x + 4 >= static_cast<int>(c.sequence.mb_width)) return;
  const std::uint8_t* luma = c.planes[0] + static_cast<std::ptrdiff_t>(mb_y) * 16 * c.strides[0] + mb_x * 16 + 64;
  for (int row = 0; row < 16; ++row) _mm_prefetch(reinterpret_cast<const char*>(luma + row * c.strides[0]), _MM_HINT_T0);
  if (c.sequence.chroma_format != ChromaFormat::k420 || (mb_x & 7) != 0 || mb_x + 8 >= static_cast<int>(c.sequence.mb_width))
    return;
  for (int plane = 1; plane < 3; ++plane) {
    const std::uint8_t* chroma = c.planes[plane] + static_cast<std::ptrdiff_t>(mb_y) * 8 * c.strides[plane] + mb_x * 8 + 64;
    for (int row = 0; row < 8; ++row)
      _mm_prefetch(reinterpret_cast<const char*>(chroma + row * c.strides[plane]), _MM_HINT_T0);
  }
#else
  (void)c;
#endif
}

// Moves to the next macroblock; false once past the last row of the picture.
bool advance(SliceContext& c) {
  if (++c.state.mb_x < static_cast<int>(c.sequence.mb_width)) return true;
  c.state.mb_x = 0;
  ++c.state.mb_y;
  return c.state.mb_y < c.rows;
}

}  // namespace

int read_quantiser_scale(BitReader& bits, bool q_scale_type) {
  const std::uint32_t code = bits.read(5);
  return q_scale_type ? kNonLinearScale[code] : static_cast<int>(code) * 2;
}

std::expected<int, SliceError> read_motion_vector(BitReader& bits, int f_code, int predictor) {
  // The code, its sign and the residual (at most 11 + 1 + 14 bits) from one window of the stream.
  const std::uint64_t window = bits.window();
  const VlcEntry entry = kMotionCodeTable.lookup_top(window);
  if (entry.symbol == kInvalidSymbol) return fail("mv");
  bits.skip(entry.length);
  if (entry.symbol == 0) return predictor;
  const std::uint64_t after = window << entry.length;
  const bool negative = (after >> 63) != 0;
  const int r_size = f_code - 1;
  const int residual = r_size > 0 ? static_cast<int>((after << 1) >> (64 - r_size)) : 0;
  bits.skip(1 + static_cast<unsigned>(std::max(r_size, 0)));
  int delta = ((entry.symbol - 1) << r_size) + residual + 1;
  if (negative) delta = -delta;
  const int f = 1 << r_size;
  int vector = predictor + delta;
  if (vector > 16 * f - 1)
    vector -= 32 * f;
  else if (vector < -16 * f)
    vector += 32 * f;
  return vector;
}

SliceResult decode_slice(Mpeg2Decoder& decoder, unsigned row, std::span<const std::uint8_t> payload) {
  if (!decoder.current) return fail("no current frame");
  BitReader bits(payload);
  const SequenceState& sequence = decoder.sequence;
  const PictureState& picture = decoder.picture;
  Mpeg2Frame& current = *decoder.current;
  PredictionSources sources;
  sources.current = &current;
  sources.structure = sequence.mpeg2 && (picture.picture_structure == 1 || picture.picture_structure == 2)
                          ? picture.picture_structure
                          : 3;
  const Mpeg2Frame* forward = nullptr;
  const Mpeg2Frame* backward = nullptr;
  if (picture.coding_type == 2) forward = decoder.newest_reference.get();
  if (picture.coding_type == 3) {
    forward = decoder.older_reference.get();
    backward = decoder.newest_reference.get();
  }
  for (int parity = 0; parity < 2; ++parity) {
    sources.references[0][parity] = forward;
    sources.references[1][parity] = backward;
  }
  // The second field of a P frame predicts from its own first field as the more recent field of
  // that parity.
  if (picture.coding_type == 2 && decoder.second_field && decoder.first_field != 0)
    sources.references[0][decoder.first_field - 1] = &current;
  prepare_views(sources);
  static constexpr int kBlockCounts[] = {6, 8, 12};
  SliceContext c{.bits = bits,
                 .state = decoder.slice,
                 .sequence = sequence,
                 .picture = picture,
                 .matrices = decoder.matrices,
                 .sources = sources,
                 .planes = {current.luma.data(), current.cb.data(), current.cr.data()},
                 .strides = {static_cast<std::ptrdiff_t>(current.luma_stride), static_cast<std::ptrdiff_t>(current.cb_stride),
                             static_cast<std::ptrdiff_t>(current.cr_stride)},
                 .rows = static_cast<int>(sequence.mb_height),
                 .scratch = decoder.scratch,
                 .macroblock_state = decoder.macroblock_state.data(),
                 .scan = picture.alternate_scan ? kAlternateScan.data() : kZigzagScan.data(),
                 .positions = picture.alternate_scan ? scan_positions().alternate.data() : scan_positions().zigzag.data(),
                 .transform = scan_positions().transform,
                 .mismatch_transform = scan_positions().mismatch_transform,
                 .block_count = kBlockCounts[static_cast<int>(sequence.chroma_format)],
                 .mpeg2 = sequence.mpeg2};
  if (sources.structure != 3) {
    // A field picture writes every other line, starting on the first or second.
    const int parity = sources.structure - 1;
    for (int plane = 0; plane < 3; ++plane) {
      c.planes[plane] += parity * c.strides[plane];
      c.strides[plane] *= 2;
    }
    c.rows = static_cast<int>(sequence.mb_height / 2);
  }
  SliceState& state = decoder.slice;
  // A slice abandoned in the middle of a block leaves coefficients behind.
  std::fill(std::begin(state.block), std::end(state.block), std::int16_t{0});

  if (sequence.mpeg2 && sequence.height > 2800) bits.skip(3);  // slice_vertical_position_extension
  state.quantiser_scale = read_quantiser_scale(bits, picture.q_scale_type);
  if (state.quantiser_scale == 0) return fail("qscale==0");
  while (bits.read_bit()) {
    bits.skip(8);
    if (bits.overran()) return fail("slice extra bits");
  }
  auto first = read_address_increment(c, payload, "first mb_incr");
  if (!first) return fail("first mb_incr");
  if (*first == 0) return fail("first mb_incr");
  state.mb_x = *first - 1;
  state.mb_y = static_cast<int>(row);
  if (state.mb_y >= c.rows) return fail("slice mb_y overflow");
  if (state.mb_x >= static_cast<int>(sequence.mb_width)) return fail("initial mb_x overflow");
  reset_dc_predictors(c);
  reset_motion_predictors(state);
  state.previous_forward = false;
  state.previous_backward = false;
  state.previous_intra = false;

  for (;;) {
    prefetch_destination(c);
    if (auto decoded = decode_macroblock(c); !decoded) return decoded;
    if (bits.overran()) return fail("slice overrun");
    if (!advance(c)) return {};
    auto increment = read_address_increment(c, payload, "mb_incr");
    if (!increment) return std::unexpected(increment.error());
    if (*increment == 0) return {};
    for (int skipped = 1; skipped < *increment; ++skipped) {
      prefetch_destination(c);
      if (auto skip = skip_macroblock(c); !skip) return skip;
      if (!advance(c)) return fail("mb_incr");
    }
  }
}

}  // namespace na_mpeg2
