#include "na_mpeg2_decoder/src/motion.hpp"

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <xmmintrin.h>
#endif

namespace na_mpeg2 {
namespace {

// The interpolation kernels: one per width, half-sample case and averaging. On x86 each row is a few
// SSE2 operations: a rounded average of two bytes is pavgb, (a + b + 1) >> 1 exactly; the four-sample
// case is summed in 16 bits. Elsewhere a plain loop the compiler vectorises.
#if defined(__SSE2__)
template <int W>
inline __m128i load_row(const std::uint8_t* p) {
  if constexpr (W == 16) return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}
template <int W>
inline void store_row(std::uint8_t* p, __m128i v) {
  if constexpr (W == 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
  else _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v);
}
// (a + b + c + d + 2) >> 2 of each byte from the rounded pair averages x = avg(a, b), y = avg(c, d) and
// the pairs' odd bits (a ^ b, c ^ d): avg(x, y) is one too high exactly when x + y is odd and either
// pair was rounded up, which one subtraction takes back: the summed result for any four bytes.
inline __m128i average4(__m128i x, __m128i y, __m128i odd_ab, __m128i odd_cd) {
  const __m128i high = _mm_and_si128(_mm_and_si128(_mm_xor_si128(x, y), _mm_or_si128(odd_ab, odd_cd)), _mm_set1_epi8(1));
  return _mm_sub_epi8(_mm_avg_epu8(x, y), high);
}
#endif

template <int W, int HalfX, int HalfY, bool Average>
void predict_rows(const std::uint8_t* __restrict src, std::ptrdiff_t src_stride, std::uint8_t* __restrict dst,
                  std::ptrdiff_t dst_stride, int height) {
#if defined(__SSE2__)
  if constexpr (HalfX && HalfY) {
    // Each source row's horizontal average and odd bits serve the output rows above and below it.
    __m128i left = load_row<W>(src), right = load_row<W>(src + 1);
    __m128i pair = _mm_avg_epu8(left, right), odd = _mm_xor_si128(left, right);
    for (int row = 0; row < height; ++row) {
      const std::uint8_t* b = src + (row + 1) * src_stride;
      std::uint8_t* out = dst + row * dst_stride;
      left = load_row<W>(b);
      right = load_row<W>(b + 1);
      const __m128i next_pair = _mm_avg_epu8(left, right), next_odd = _mm_xor_si128(left, right);
      __m128i value = average4(pair, next_pair, odd, next_odd);
      if constexpr (Average) value = _mm_avg_epu8(load_row<W>(out), value);
      store_row<W>(out, value);
      pair = next_pair;
      odd = next_odd;
    }
    return;
  }
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* a = src + row * src_stride;
    const std::uint8_t* b = a + src_stride;
    std::uint8_t* out = dst + row * dst_stride;
    __m128i value;
    if constexpr (HalfX)
      value = _mm_avg_epu8(load_row<W>(a), load_row<W>(a + 1));
    else if constexpr (HalfY)
      value = _mm_avg_epu8(load_row<W>(a), load_row<W>(b));
    else
      value = load_row<W>(a);
    if constexpr (Average) value = _mm_avg_epu8(load_row<W>(out), value);
    store_row<W>(out, value);
  }
#else
  for (int row = 0; row < height; ++row) {
    const std::uint8_t* a = src + row * src_stride;
    const std::uint8_t* b = a + src_stride;
    std::uint8_t* out = dst + row * dst_stride;
    for (int i = 0; i < W; ++i) {
      int value;
      if constexpr (HalfX && HalfY)
        value = (a[i] + a[i + 1] + b[i] + b[i + 1] + 2) >> 2;
      else if constexpr (HalfX)
        value = (a[i] + a[i + 1] + 1) >> 1;
      else if constexpr (HalfY)
        value = (a[i] + b[i] + 1) >> 1;
      else
        value = a[i];
      if constexpr (Average) value = (out[i] + value + 1) >> 1;
      out[i] = static_cast<std::uint8_t>(value);
    }
  }
#endif
}

using PredictRows = void (*)(const std::uint8_t*, std::ptrdiff_t, std::uint8_t*, std::ptrdiff_t, int);

#if defined(__SSE2__)
// The Cb and Cr blocks of a macroblock share their vector, position and plane size: an 8-sample row of
// each goes in one half of a register, so both blocks take one 16-wide row's operations.
inline __m128i load_pair(const std::uint8_t* cb, const std::uint8_t* cr) {
  return _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)),
                            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)));
}
inline void store_pair(std::uint8_t* cb, std::uint8_t* cr, __m128i v) {
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cb), v);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(cr), _mm_unpackhi_epi64(v, v));
}

template <int HalfX, int HalfY, bool Average>
void predict_chroma_rows(const std::uint8_t* __restrict cb, const std::uint8_t* __restrict cr, std::ptrdiff_t src_stride,
                         std::uint8_t* __restrict out_cb, std::uint8_t* __restrict out_cr, std::ptrdiff_t dst_stride,
                         int height) {
  if constexpr (HalfX && HalfY) {
    __m128i left = load_pair(cb, cr), right = load_pair(cb + 1, cr + 1);
    __m128i pair = _mm_avg_epu8(left, right), odd = _mm_xor_si128(left, right);
    for (int row = 0; row < height; ++row) {
      const std::ptrdiff_t below = (row + 1) * src_stride, at = row * dst_stride;
      left = load_pair(cb + below, cr + below);
      right = load_pair(cb + below + 1, cr + below + 1);
      const __m128i next_pair = _mm_avg_epu8(left, right), next_odd = _mm_xor_si128(left, right);
      __m128i value = average4(pair, next_pair, odd, next_odd);
      if constexpr (Average) value = _mm_avg_epu8(load_pair(out_cb + at, out_cr + at), value);
      store_pair(out_cb + at, out_cr + at, value);
      pair = next_pair;
      odd = next_odd;
    }
    return;
  }
  for (int row = 0; row < height; ++row) {
    const std::ptrdiff_t from = row * src_stride, at = row * dst_stride;
    __m128i value;
    if constexpr (HalfX)
      value = _mm_avg_epu8(load_pair(cb + from, cr + from), load_pair(cb + from + 1, cr + from + 1));
    else if constexpr (HalfY)
      value = _mm_avg_epu8(load_pair(cb + from, cr + from), load_pair(cb + from + src_stride, cr + from + src_stride));
    else
      value = load_pair(cb + from, cr + from);
    if constexpr (Average) value = _mm_avg_epu8(load_pair(out_cb + at, out_cr + at), value);
    store_pair(out_cb + at, out_cr + at, value);
  }
}

using PredictChromaRows = void (*)(const std::uint8_t*, const std::uint8_t*, std::ptrdiff_t, std::uint8_t*,
                                   std::uint8_t*, std::ptrdiff_t, int);
constexpr PredictChromaRows kPredictChromaRows[2][2][2] = {
    {{predict_chroma_rows<0, 0, false>, predict_chroma_rows<0, 0, true>},
     {predict_chroma_rows<0, 1, false>, predict_chroma_rows<0, 1, true>}},
    {{predict_chroma_rows<1, 0, false>, predict_chroma_rows<1, 0, true>},
     {predict_chroma_rows<1, 1, false>, predict_chroma_rows<1, 1, true>}},
};
#endif

template <int W>
constexpr PredictRows kPredictRows[2][2][2] = {
    {{predict_rows<W, 0, 0, false>, predict_rows<W, 0, 0, true>}, {predict_rows<W, 0, 1, false>, predict_rows<W, 0, 1, true>}},
    {{predict_rows<W, 1, 0, false>, predict_rows<W, 1, 0, true>}, {predict_rows<W, 1, 1, false>, predict_rows<W, 1, 1, true>}},
};

void fill_grey(std::uint8_t* dst, std::ptrdiff_t stride, int width, int height, bool average) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* out = dst + row * stride;
    for (int i = 0; i < width; ++i) out[i] = average ? static_cast<std::uint8_t>((out[i] + 128 + 1) >> 1) : 128;
  }
}

// interpolate_block's work, inlined where the decoder predicts; W is the block's width.
template <int W>
[[gnu::always_inline]] inline void interpolate(const std::uint8_t* reference, std::ptrdiff_t reference_stride,
                                               int reference_width, int reference_rows, int x, int y, int half_x,
                                               int half_y, int height, std::uint8_t* destination,
                                               std::ptrdiff_t destination_stride, bool average,
                                               MotionScratch& scratch) {
  const std::uint8_t* source = nullptr;
  std::ptrdiff_t source_stride = reference_stride;
  if (x >= 0 && y >= 0 && x + W + half_x <= reference_width && y + height + half_y <= reference_rows) {
    source = reference + static_cast<std::ptrdiff_t>(y) * reference_stride + x;
#if defined(__SSE2__)
    // Macroblocks of a row mostly move alike, and the reference is far from the cache: the block that
    // starts a cache line asks for the next line of each row it reads (never past the plane), which
    // the blocks a few macroblocks on (four of luma, eight of chroma) read, so that it arrives while
    // those before them are decoded.
    if ((reinterpret_cast<std::uintptr_t>(source) & 63) < W && x + 64 < reference_width)
      for (int row = 0; row < height + half_y; ++row)
        _mm_prefetch(reinterpret_cast<const char*>(source + row * reference_stride + 64), _MM_HINT_T0);
#endif
  } else {
    // Edge replication: every sample position clamped into the plane.
    for (int row = 0; row <= height; ++row) {
      const int ry = std::clamp(y + row, 0, reference_rows - 1);
      const std::uint8_t* line = reference + static_cast<std::ptrdiff_t>(ry) * reference_stride;
      for (int column = 0; column <= W; ++column)
        scratch.samples[row * MotionScratch::kStride + column] = line[std::clamp(x + column, 0, reference_width - 1)];
    }
    source = scratch.samples;
    source_stride = MotionScratch::kStride;
  }
  kPredictRows<W>[half_x][half_y][average ? 1 : 0](source, source_stride, destination, destination_stride, height);
}

// One part of a macroblock: a 16-sample wide luma area at (x, y) of the destination view (the frame,
// or its field `destination_parity`), `height` luma rows, predicted from the view `reference_parity`
// of `reference` moved by `vector` (luma half samples, in the lines of those views).
struct PartPrediction {
  int destination_parity = -1;
  int reference_parity = -1;
  int x = 0;
  int y = 0;
  int height = 16;
  MotionVector vector;
};

// One plane's block of a part: W samples wide, `height` rows, at (x, y) of `destination` moved by
// the plane's vector (mvx, mvy) in `reference`, or mid-grey without a reference.
template <int W>
[[gnu::always_inline]] inline void predict_block(const PlaneView* reference, const PlaneView& destination, int x, int y,
                                                 int height, int mvx, int mvy, bool average, MotionScratch& scratch) {
  std::uint8_t* out = destination.data + static_cast<std::ptrdiff_t>(y) * destination.stride + x;
  if (reference == nullptr) {
    fill_grey(out, destination.stride, W, height, average);
    return;
  }
  interpolate<W>(reference->data, reference->stride, reference->width, reference->rows, x + (mvx >> 1), y + (mvy >> 1),
                 mvx & 1, mvy & 1, height, out, destination.stride, average, scratch);
}

// The Cb and Cr blocks of a part (8 samples wide, the planes `reference[1..2]` into `destination[1..2]`,
// as predict_block<8> for each): both at once where they read inside their planes of equal strides.
[[gnu::always_inline]] inline void predict_chroma_blocks(const PlaneView* reference, const PlaneView* destination, int x,
                                                         int y, int height, int mvx, int mvy, bool average,
                                                         MotionScratch& scratch) {
#if defined(__SSE2__)
  if (reference != nullptr && reference[1].stride == reference[2].stride &&
      destination[1].stride == destination[2].stride) {
    const PlaneView& cb = reference[1];
    const int sx = x + (mvx >> 1), sy = y + (mvy >> 1), half_x = mvx & 1, half_y = mvy & 1;
    if (sx >= 0 && sy >= 0 && sx + 8 + half_x <= cb.width && sy + height + half_y <= cb.rows) {
      const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(sy) * cb.stride + sx;
      const std::uint8_t* source_cb = cb.data + from;
      const std::uint8_t* source_cr = reference[2].data + from;
      // As interpolate asks ahead: the block that starts a cache line asks for the next line of
      // each row it reads, in both planes.
      if ((reinterpret_cast<std::uintptr_t>(source_cb) & 63) < 8 && sx + 64 < cb.width)
        for (int row = 0; row < height + half_y; ++row) {
          _mm_prefetch(reinterpret_cast<const char*>(source_cb + row * cb.stride + 64), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(source_cr + row * cb.stride + 64), _MM_HINT_T0);
        }
      const std::ptrdiff_t to = static_cast<std::ptrdiff_t>(y) * destination[1].stride + x;
      kPredictChromaRows[half_x][half_y][average ? 1 : 0](source_cb, source_cr, cb.stride, destination[1].data + to,
                                                          destination[2].data + to, destination[1].stride, height);
      return;
    }
  }
#endif
  for (int plane = 1; plane < 3; ++plane)
    predict_block<8>(reference == nullptr ? nullptr : &reference[plane], destination[plane], x, y, height, mvx, mvy,
                     average, scratch);
}

void predict_part(const Mpeg2Frame* reference, const PictureViews* reference_views, const PredictionSources& sources,
                  const PartPrediction& part, bool average, MotionScratch& scratch) {
  const PlaneView* destination = sources.current_views.planes[part.destination_parity + 1];
  const PlaneView* source = reference == nullptr ? nullptr : reference_views->planes[part.reference_parity + 1];
  predict_block<16>(source, destination[0], part.x, part.y, part.height, part.vector.x, part.vector.y, average, scratch);
  // Chroma vectors are the luma vector halved along each subsampled axis, truncated toward zero.
  const ChromaFormat format = sources.current->chroma_format;
  const unsigned sy = chroma_shift_y(format);
  const int mvy = sy ? part.vector.y / 2 : part.vector.y;
  const int y = part.y >> sy, height = part.height >> sy;
  if (format != ChromaFormat::k444) {
    predict_chroma_blocks(source, destination, part.x >> 1, y, height, part.vector.x / 2, mvy, average, scratch);
    return;
  }
  for (int plane = 1; plane < 3; ++plane) {
    const PlaneView* from = source == nullptr ? nullptr : &source[plane];
    predict_block<16>(from, destination[plane], part.x, y, height, part.vector.x, mvy, average, scratch);
  }
}

// Direction s of a macroblock of a frame picture.
void predict_frame_direction(const MacroblockMotion& motion, int s, const PredictionSources& sources, int mb_x,
                             int mb_y, bool average, MotionScratch& scratch) {
  const Mpeg2Frame* reference = sources.references[s][0];
  const PictureViews* views = &sources.reference_views[s][0];
  const int x = mb_x * 16;
  switch (motion.type) {
    case MotionType::kFrame:
    case MotionType::k16x8:
      predict_part(reference, views, sources, PartPrediction{-1, -1, x, mb_y * 16, 16, motion.vectors[0][s]}, average,
                   scratch);
      return;
    case MotionType::kField:
      for (int r = 0; r < 2; ++r)
        predict_part(reference, views, sources,
                     PartPrediction{r, motion.field_select[r][s], x, mb_y * 8, 8, motion.vectors[r][s]}, average,
                     scratch);
      return;
    case MotionType::kDualPrime:
      for (int r = 0; r < 2; ++r) {
        predict_part(reference, views, sources, PartPrediction{r, r, x, mb_y * 8, 8, motion.vectors[0][0]}, false,
                     scratch);
        predict_part(reference, views, sources, PartPrediction{r, 1 - r, x, mb_y * 8, 8, motion.dual_prime[r]}, true,
                     scratch);
      }
      return;
  }
}

// Direction s of a macroblock of a field picture: its rows are lines of the picture's own field, and
// each vector names the reference field it reads.
void predict_field_direction(const MacroblockMotion& motion, int s, const PredictionSources& sources, int mb_x,
                             int mb_y, bool average, MotionScratch& scratch) {
  const int parity = sources.structure - 1;
  const int x = mb_x * 16, y = mb_y * 16;
  const auto from = [&](int direction, int select) {
    return std::pair{sources.references[direction][select], &sources.reference_views[direction][select]};
  };
  switch (motion.type) {
    case MotionType::kFrame:
    case MotionType::kField: {
      const int select = motion.field_select[0][s];
      const auto [reference, views] = from(s, select);
      predict_part(reference, views, sources, PartPrediction{parity, select, x, y, 16, motion.vectors[0][s]}, average,
                   scratch);
      return;
    }
    case MotionType::k16x8:
      for (int r = 0; r < 2; ++r) {
        const int select = motion.field_select[r][s];
        const auto [reference, views] = from(s, select);
        predict_part(reference, views, sources, PartPrediction{parity, select, x, y + 8 * r, 8, motion.vectors[r][s]},
                     average, scratch);
      }
      return;
    case MotionType::kDualPrime: {
      const auto [same, same_views] = from(0, parity);
      predict_part(same, same_views, sources, PartPrediction{parity, parity, x, y, 16, motion.vectors[0][0]}, false,
                   scratch);
      const auto [opposite, opposite_views] = from(0, 1 - parity);
      predict_part(opposite, opposite_views, sources, PartPrediction{parity, 1 - parity, x, y, 16, motion.dual_prime[0]},
                   true, scratch);
      return;
    }
  }
}

}  // namespace

void interpolate_block(const std::uint8_t* reference, std::ptrdiff_t reference_stride, int reference_width,
                       int reference_rows, int x, int y, int half_x, int half_y, int width, int height,
                       std::uint8_t* destination, std::ptrdiff_t destination_stride, bool average,
                       MotionScratch& scratch) {
  if (width == 16)
    interpolate<16>(reference, reference_stride, reference_width, reference_rows, x, y, half_x, half_y, height,
                    destination, destination_stride, average, scratch);
  else
    interpolate<8>(reference, reference_stride, reference_width, reference_rows, x, y, half_x, half_y, height,
                   destination, destination_stride, average, scratch);
}

PictureViews views_of(const Mpeg2Frame& frame) {
  auto& writable = const_cast<Mpeg2Frame&>(frame);
  const int rows_luma = static_cast<int>(frame.aligned_height());
  const int width_luma = static_cast<int>(frame.aligned_width());
  const int width_chroma = width_luma >> chroma_shift_x(frame.chroma_format);
  const int rows_chroma = rows_luma >> chroma_shift_y(frame.chroma_format);
  const PlaneView whole[3] = {
      {writable.luma.data(), static_cast<std::ptrdiff_t>(frame.luma_stride), width_luma, rows_luma},
      {writable.cb.data(), static_cast<std::ptrdiff_t>(frame.cb_stride), width_chroma, rows_chroma},
      {writable.cr.data(), static_cast<std::ptrdiff_t>(frame.cr_stride), width_chroma, rows_chroma},
  };
  PictureViews views;
  for (int plane = 0; plane < 3; ++plane) {
    const PlaneView& p = whole[plane];
    views.planes[0][plane] = p;
    // A field is every other line, the top one starting on the first.
    for (int parity = 0; parity < 2; ++parity)
      views.planes[1 + parity][plane] = PlaneView{p.data + parity * p.stride, p.stride * 2, p.width, p.rows / 2};
  }
  return views;
}

void prepare_views(PredictionSources& sources) {
  sources.current_views = views_of(*sources.current);
  for (int s = 0; s < 2; ++s)
    for (int parity = 0; parity < 2; ++parity)
      if (sources.references[s][parity] != nullptr)
        sources.reference_views[s][parity] = views_of(*sources.references[s][parity]);
}

void form_macroblock_prediction(const MacroblockMotion& motion, const PredictionSources& sources, int mb_x, int mb_y,
                                MotionScratch& scratch) {
  for (int s = 0; s < 2; ++s) {
    if (!(s == 0 ? motion.forward : motion.backward)) continue;
    const bool average = s == 1 && motion.forward;
    if (sources.structure == 3 && motion.type == MotionType::kFrame && sources.references[s][0] != nullptr &&
        sources.current->chroma_format == ChromaFormat::k420) {
      // Most macroblocks of most streams: frame motion of a frame picture in 4:2:0, one block a plane.
      const PlaneView* from = sources.reference_views[s][0].planes[0];
      const PlaneView* to = sources.current_views.planes[0];
      const MotionVector v = motion.vectors[0][s];
      predict_block<16>(&from[0], to[0], mb_x * 16, mb_y * 16, 16, v.x, v.y, average, scratch);
      predict_chroma_blocks(from, to, mb_x * 8, mb_y * 8, 8, v.x / 2, v.y / 2, average, scratch);
      continue;
    }
    if (sources.structure == 3)
      predict_frame_direction(motion, s, sources, mb_x, mb_y, average, scratch);
    else
      predict_field_direction(motion, s, sources, mb_x, mb_y, average, scratch);
  }
}

}  // namespace na_mpeg2
