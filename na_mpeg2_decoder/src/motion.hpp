#pragma once
// Motion-compensated prediction of macroblocks from reference pictures: frame and field prediction,
// dual-prime, bidirectional averaging, and the half-sample interpolation they share.

#include <cstddef>
#include <cstdint>

#include "na_mpeg2_decoder/src/picture.hpp"

namespace na_mpeg2 {

// Frame pictures: kFrame, kField (two vectors, one per field of the macroblock) or kDualPrime.
// Field pictures: kField (one vector for the whole field macroblock), k16x8 (one for its upper and one
// for its lower 16 x 8 half) or kDualPrime.
enum class MotionType : std::uint8_t { kField = 1, kFrame = 2, kDualPrime = 3, k16x8 = 4 };

struct MotionVector {
  int x = 0;  // half samples of luma
  int y = 0;  // half samples of luma; half field lines for field vectors
};

// How one macroblock is predicted: which directions, how, and with which vectors. For frame motion
// only vectors[0][s] is used; for field motion in a frame picture vectors[r][s] predicts field r
// (0 top, 1 bottom) of the macroblock from the reference field field_select[r][s]. In a field picture
// field motion uses vectors[0][s] and field_select[0][s], and 16 x 8 motion vectors[r][s] and
// field_select[r][s] for half r (0 upper, 1 lower). Dual-prime uses vectors[0][0] for the same-parity
// fields and dual_prime[r] for field r (frame pictures) or the picture's own field (field pictures,
// dual_prime[0]) from the opposite-parity reference field.
struct MacroblockMotion {
  bool forward = false;
  bool backward = false;
  MotionType type = MotionType::kFrame;
  MotionVector vectors[2][2];  // [r][s]: s 0 forward, 1 backward
  std::uint8_t field_select[2][2] = {{0, 0}, {0, 0}};
  MotionVector dual_prime[2];
};

// The scratch area that edge-replicated reference samples are copied into: 17 x 17 samples.
struct MotionScratch {
  static constexpr int kStride = 17;
  alignas(32) std::uint8_t samples[kStride * kStride];
};

// One block of one plane predicted at half-sample precision. `reference` is the first sample of the
// reference plane (or field: rows `reference_stride` apart, `reference_rows` of them), `x`/`y` the
// block's position there plus the whole-sample part of the vector, `half_x`/`half_y` its half-sample
// part. Positions outside the plane read the nearest edge sample. With `average` the prediction is
// averaged into what `destination` holds, rounding up.
void interpolate_block(const std::uint8_t* reference, std::ptrdiff_t reference_stride, int reference_width,
                       int reference_rows, int x, int y, int half_x, int half_y, int width, int height,
                       std::uint8_t* destination, std::ptrdiff_t destination_stride, bool average,
                       MotionScratch& scratch);

// One plane of a picture as prediction reads or writes it: the whole frame or one of its fields
// (rows `stride` apart, `rows` of them).
struct PlaneView {
  std::uint8_t* data = nullptr;
  std::ptrdiff_t stride = 0;
  int width = 0;
  int rows = 0;
};

// A picture's three planes in each of its three views: [0] the frame, [1] its top field, [2] its
// bottom field. Worked out once per slice, so a macroblock's prediction only adds its offsets.
struct PictureViews {
  PlaneView planes[3][3];  // [view][plane]
};
PictureViews views_of(const Mpeg2Frame& frame);

// What the macroblocks of one picture predict into and from.
struct PredictionSources {
  Mpeg2Frame* current = nullptr;
  // 3 a frame picture; 1 the top and 2 the bottom field picture of `current`, whose macroblock rows
  // are rows of that field (every other line of the frame).
  int structure = 3;
  // [s][parity]: the picture holding the reference field of that parity for direction s (0 forward,
  // 1 backward); frame prediction reads references[s][0] whole. The second field of a P frame
  // finds its first field in `current` itself. Null where a stream lacks the reference: mid-grey.
  const Mpeg2Frame* references[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  // The views of `current` and of each reference, filled by prepare_views once the pictures above are set.
  PictureViews current_views;
  PictureViews reference_views[2][2];
};

// Fills the views of `sources` from its current picture and references.
void prepare_views(PredictionSources& sources);

// Writes the prediction of macroblock (mb_x, mb_y) of the picture into its current frame.
void form_macroblock_prediction(const MacroblockMotion& motion, const PredictionSources& sources, int mb_x, int mb_y,
                                MotionScratch& scratch);

}  // namespace na_mpeg2
