#include "na_mpeg2_decoder/src/motion.hpp"

#include <algorithm>

namespace na_mpeg2 {
namespace {

// The interpolation kernels: one per width, half-sample case and averaging, each a plain loop over
// rows of a fixed width so the compiler makes each row a few vector operations.
template <int W, int HalfX, int HalfY, bool Average>
void predict_rows(const std::uint8_t* __restrict src, std::ptrdiff_t src_stride, std::uint8_t* __restrict dst,
                  std::ptrdiff_t dst_stride, int height) {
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
}

using PredictRows = void (*)(const std::uint8_t*, std::ptrdiff_t, std::uint8_t*, std::ptrdiff_t, int);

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

struct PlaneRef {
  std::uint8_t* data;
  std::ptrdiff_t stride;
  int width;
  int rows;
};

PlaneRef plane_of(Mpeg2Frame& frame, int plane) {
  const int rows_luma = static_cast<int>(frame.aligned_height());
  const int width_luma = static_cast<int>(frame.aligned_width());
  if (plane == 0) return {frame.luma.data(), static_cast<std::ptrdiff_t>(frame.luma_stride), width_luma, rows_luma};
  const int width = width_luma >> chroma_shift_x(frame.chroma_format);
  const int rows = rows_luma >> chroma_shift_y(frame.chroma_format);
  if (plane == 1) return {frame.cb.data(), static_cast<std::ptrdiff_t>(frame.cb_stride), width, rows};
  return {frame.cr.data(), static_cast<std::ptrdiff_t>(frame.cr_stride), width, rows};
}

// One plane of one field or frame part of a macroblock predicted from `reference`.
// field_rows: 0 for frame prediction; otherwise the destination and reference are fields, the
// destination field `destination_parity` and the reference field `reference_parity`.
struct PartPrediction {
  bool field = false;
  int destination_parity = 0;
  int reference_parity = 0;
  MotionVector vector;  // luma half samples (half field lines when `field`)
};

void predict_part(const Mpeg2Frame* reference, Mpeg2Frame& current, int mb_x, int mb_y, const PartPrediction& part,
                  bool average, MotionScratch& scratch) {
  for (int plane = 0; plane < 3; ++plane) {
    const unsigned sx = plane == 0 ? 0 : chroma_shift_x(current.chroma_format);
    const unsigned sy = plane == 0 ? 0 : chroma_shift_y(current.chroma_format);
    const int width = 16 >> sx;
    const int height = (16 >> sy) >> (part.field ? 1 : 0);
    // Chroma vectors are the luma vector halved along each subsampled axis, truncated toward zero.
    const int mvx = sx ? part.vector.x / 2 : part.vector.x;
    const int mvy = sy ? part.vector.y / 2 : part.vector.y;
    const PlaneRef dst_plane = plane_of(current, plane);
    const std::ptrdiff_t dst_stride = dst_plane.stride << (part.field ? 1 : 0);
    std::uint8_t* dst = dst_plane.data + (part.field ? part.destination_parity * dst_plane.stride : 0) +
                        static_cast<std::ptrdiff_t>(mb_y) * height * dst_stride + mb_x * width;
    if (reference == nullptr) {
      fill_grey(dst, dst_stride, width, height, average);
      continue;
    }
    const PlaneRef ref = plane_of(const_cast<Mpeg2Frame&>(*reference), plane);
    const std::ptrdiff_t ref_stride = ref.stride << (part.field ? 1 : 0);
    const std::uint8_t* ref_data = ref.data + (part.field ? part.reference_parity * ref.stride : 0);
    const int ref_rows = part.field ? ref.rows / 2 : ref.rows;
    interpolate_block(ref_data, ref_stride, ref.width, ref_rows, mb_x * width + (mvx >> 1),
                      mb_y * height + (mvy >> 1), mvx & 1, mvy & 1, width, height, dst, dst_stride, average,
                      scratch);
  }
}

void predict_direction(const MacroblockMotion& motion, int s, const Mpeg2Frame* reference, Mpeg2Frame& current,
                       int mb_x, int mb_y, bool average, MotionScratch& scratch) {
  switch (motion.type) {
    case MotionType::kFrame:
      predict_part(reference, current, mb_x, mb_y, PartPrediction{false, 0, 0, motion.vectors[0][s]}, average,
                   scratch);
      return;
    case MotionType::kField:
      for (int r = 0; r < 2; ++r)
        predict_part(reference, current, mb_x, mb_y,
                     PartPrediction{true, r, motion.field_select[r][s], motion.vectors[r][s]}, average, scratch);
      return;
    case MotionType::kDualPrime:
      for (int r = 0; r < 2; ++r) {
        predict_part(reference, current, mb_x, mb_y, PartPrediction{true, r, r, motion.vectors[0][0]}, false,
                     scratch);
        predict_part(reference, current, mb_x, mb_y, PartPrediction{true, r, 1 - r, motion.dual_prime[r]}, true,
                     scratch);
      }
      return;
  }
}

}  // namespace

void interpolate_block(const std::uint8_t* reference, std::ptrdiff_t reference_stride, int reference_width,
                       int reference_rows, int x, int y, int half_x, int half_y, int width, int height,
                       std::uint8_t* destination, std::ptrdiff_t destination_stride, bool average,
                       MotionScratch& scratch) {
  const std::uint8_t* source = nullptr;
  std::ptrdiff_t source_stride = reference_stride;
  if (x >= 0 && y >= 0 && x + width + half_x <= reference_width && y + height + half_y <= reference_rows) {
    source = reference + static_cast<std::ptrdiff_t>(y) * reference_stride + x;
  } else {
    // Edge replication: every sample position clamped into the plane.
    for (int row = 0; row <= height; ++row) {
      const int ry = std::clamp(y + row, 0, reference_rows - 1);
      const std::uint8_t* line = reference + static_cast<std::ptrdiff_t>(ry) * reference_stride;
      for (int column = 0; column <= width; ++column)
        scratch.samples[row * MotionScratch::kStride + column] = line[std::clamp(x + column, 0, reference_width - 1)];
    }
    source = scratch.samples;
    source_stride = MotionScratch::kStride;
  }
  const PredictRows predict = width == 16 ? kPredictRows<16>[half_x][half_y][average ? 1 : 0]
                                          : kPredictRows<8>[half_x][half_y][average ? 1 : 0];
  predict(source, source_stride, destination, destination_stride, height);
}

void form_macroblock_prediction(const MacroblockMotion& motion, const Mpeg2Frame* forward,
                                const Mpeg2Frame* backward, Mpeg2Frame& current, int mb_x, int mb_y,
                                MotionScratch& scratch) {
  if (motion.forward) predict_direction(motion, 0, forward, current, mb_x, mb_y, false, scratch);
  if (motion.backward) predict_direction(motion, 1, backward, current, mb_x, mb_y, motion.forward, scratch);
}

}  // namespace na_mpeg2
