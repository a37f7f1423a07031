/*
 * Draws one strided bitmap into another under rotation, scaling and 16.16 anchors, and also holds
 * the row copies, channel swaps, float compositing and image format detection around that. The
 * rotating entry points first let `choose_path` check both buffers and pick nothing, an unrotated
 * path or the walk. The walk steps a source position across the destination in 64 by 16 tiles; at
 * each pixel a sampler fetches the source value and a writer merges it in. Samplers and writers
 * come in a scalar and a four-pixel SSE2 form, which must agree bit for bit because one row can
 * use both. No state is kept between calls.
 */
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/bytes/checked.hpp"
#include "quillmere-app/raster/src/pixels/pixel_rows.hpp"
#include "quillmere-image/src/bmp.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::app {

using pixels::sat;

// Throws `std::logic_error` unless the stride covers a row and the last row ends inside the
// buffer. An empty bitmap passes with any buffer size, as long as its stride still covers its
// width.
void require_kernel_rows(const KernelBitmap& bitmap, const char* what) {
  // Widened before multiplying, since width * 4 can exceed 32 bits.
  const std::uint64_t row = std::uint64_t{bitmap.width} * 4;
  bool fits = bitmap.stride >= row;
  // The last row needs only its pixels, not a full stride: width 3, height 2, stride 16 needs 16 +
  // 12 = 28 bytes. The emptiness test also keeps height - 1 from wrapping at height 0.
  if (fits && bitmap.width > 0 && bitmap.height > 0)
    fits = std::uint64_t{bitmap.height - 1} * bitmap.stride + row <= bitmap.pixels.size();
  if (!fits)
    throw std::logic_error(std::string(what) + " kernel bitmap of " + std::to_string(bitmap.width) + " x " +
                           std::to_string(bitmap.height) + " pixels, stride " + std::to_string(bitmap.stride) +
                           ", has its rows outside its " + std::to_string(bitmap.pixels.size()) + " bytes");
}

namespace {

// --- The fixed-point walk ---

// x * 65536 truncated toward zero through 64 bits, the low 32 bits kept (NaN as 0, saturated at the
// 64-bit limits).
std::int32_t fixed_16_16(double x) {
  // 1.5 becomes 98304 and -0.5 becomes -32768. 40000.0 gives 2621440000, which does not fit 32
  // signed bits and wraps to -1673527296.
  const double scaled = x * 65536.0;
  // The range tests come before the cast because converting a NaN or an out-of-range double to an
  // integer is undefined.
  std::int64_t whole = 0;
  if (std::isnan(scaled)) whole = 0;
  else if (scaled >= 9223372036854775807.0) whole = std::numeric_limits<std::int64_t>::max();
  else if (scaled <= -9223372036854775808.0) whole = std::numeric_limits<std::int64_t>::min();
  else whole = static_cast<std::int64_t>(scaled);
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole)));
}

// All values are 16.16 fixed point held unsigned, so that stepping past 32 bits wraps instead of
// being signed overflow. Readers cast back to signed before splitting off the whole part.
struct Walk {
  std::uint32_t u0, v0;          // source position of destination pixel (0, 0)
  std::uint32_t u_col, v_col;    // step per destination column
  std::uint32_t u_row, v_row;    // step per destination row
};

// Inverts the drawing transform: a destination pixel is taken relative to the destination anchor,
// rotated, divided by the scale and added to the source anchor. Scales must be nonzero, which
// `choose_path` ensures by stopping earlier.
Walk make_walk(const KernelTransform& t) {
  // The angle is in degrees as 16.16, and 11796480 is 180 * 65536; 0x5A0000 (90 degrees) gives pi
  // / 2.
  const double phi = static_cast<double>(t.angle) * std::numbers::pi / 11796480.0;
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  const double sx = t.x_scale / 65536.0;
  const double sy = t.y_scale / 65536.0;
  const double ax = t.anchors.destination_x / 65536.0;
  const double ay = t.anchors.destination_y / 65536.0;
  const double bx = t.anchors.source_x / 65536.0;
  const double by = t.anchors.source_y / 65536.0;
  // This is the general formula at destination pixel (0, 0), hence the literal zeros. The steps
  // below are its coefficients per column and per row, so x_scale 0x20000 without rotation moves
  // half a source pixel (32768) per column.
  const double u0 = bx + ((0.0 - ax) * c - (0.0 - ay) * s) / sx;
  const double v0 = by + ((0.0 - ax) * s + (0.0 - ay) * c) / sy;
  const auto word = [](double x) { return static_cast<std::uint32_t>(fixed_16_16(x)); };
  return {word(u0), word(v0), word(c / sx), word(s / sy), word(-s / sx), word(c / sy)};
}

// The source pixel under a walk position, or null outside.
const std::uint8_t* nearest(const KernelBitmap& source, std::int32_t u, std::int32_t v) {
  // The arithmetic shift floors, so a position just left of the source gives -1, which becomes a
  // huge unsigned value. One comparison per axis therefore rejects both sides.
  const auto x = static_cast<std::uint32_t>(u >> 16);
  const auto y = static_cast<std::uint32_t>(v >> 16);
  if (x >= source.width || y >= source.height) return nullptr;
  return source.pixels.data() + std::size_t{y} * source.stride + std::size_t{x} * 4;
}

// Splits each coordinate into its whole pixel and the top four bits of its fraction: 0x18000 is
// pixel 1 with fraction 8, halfway to pixel 2.
std::array<std::int32_t, 4> bilinear(const KernelBitmap& source, std::int32_t u, std::int32_t v, bool opaque) {
  return sample_bilinear16(source, u >> 16, v >> 16, static_cast<std::uint32_t>(u >> 12) & 15,
                           static_cast<std::uint32_t>(v >> 12) & 15, opaque);
}

// The source offset (v, w) of the plain path: whole anchors, a whole number of turns, unit scales, and
// the source covering the destination from there.
struct PlainOffset {
  // Source column and row read by destination pixel (0, 0); neither is negative.
  std::int32_t v, w;
};

// Recognises transforms that only shift by whole pixels, so the callers can skip sampling. Returns
// nothing as soon as one condition fails, and the rotated walk then handles the call.
std::optional<PlainOffset> plain_offset(const KernelBitmap& destination, const KernelBitmap& source,
                                        const KernelTransform& t) {
  const KernelAnchors& a = t.anchors;
  // The OR gathers the fraction bits of all four anchors, so one nonzero fraction is enough to
  // refuse.
  if (((a.destination_x | a.destination_y | a.source_x | a.source_y) & 0xFFFF) != 0) return std::nullopt;
  // 0x1680000 is 360 degrees in 16.16; negative whole turns also leave remainder 0.
  if (t.angle % 0x1680000 != 0 || t.x_scale != 0x10000 || t.y_scale != 0x10000) return std::nullopt;
  // With source anchor 10.0 and destination anchor 4.0 the offset is 6. The difference is taken in
  // 64 bits to stay clear of overflow.
  const std::int64_t v = std::int64_t{a.source_x >> 16} - (a.destination_x >> 16);
  const std::int64_t w = std::int64_t{a.source_y >> 16} - (a.destination_y >> 16);
  if (v < 0 || w < 0) return std::nullopt;
  // The last destination column must still land in the source: with offset 6 and source width 100,
  // a destination 94 wide passes and one 95 wide does not.
  if (std::int64_t{source.width} - 1 < v + destination.width - 1) return std::nullopt;
  if (std::int64_t{source.height} - 1 < w + destination.height - 1) return std::nullopt;
  return PlainOffset{static_cast<std::int32_t>(v), static_cast<std::int32_t>(w)};
}

// Which way a kernel call goes: nothing (a zero scale), the plain path, or the rotated walk. Both
// bitmaps are checked here, before any pixel is read.
struct KernelPath {
  // When this is false `plain` is empty too, so callers test it first.
  bool draws = false;
  std::optional<PlainOffset> plain;
};

// The buffer checks come before the zero-scale exit, so a malformed bitmap throws even when
// nothing would be drawn.
KernelPath choose_path(const KernelBitmap& destination, const KernelBitmap& source, const KernelTransform& t) {
  require_kernel_rows(destination, "destination");
  require_kernel_rows(source, "source");
  if (t.x_scale == 0 || t.y_scale == 0) return {};
  return {true, plain_offset(destination, source, t)};
}

// Negating the smallest value would overflow, so it becomes the largest instead, one short of the
// exact result.
std::int32_t negated(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// --- The rotated paths: a sampler gives the source sample of a position, a writer puts it into the
// destination pixel. Both have a scalar form and, with SSE2, a four-pixel form; the walk runs blocks of
// four destination pixels through the latter and the rest of each row through the former. ---

using Sample = std::array<std::int32_t, 4>;

#if QUILLMERE_RASTER_SSE2
// Four consecutive destination pixels' source positions.
struct Quad {
  std::int32_t u[4], v[4];
};

// Lanes of two pixels holding w0 four times, then w1 four times.
__m128i pixel_weights(std::int32_t w0, std::int32_t w1) {
  // `_mm_set_epi16` takes the highest lane first, which is why w1 is listed before w0.
  return _mm_set_epi16(static_cast<std::int16_t>(w1), static_cast<std::int16_t>(w1), static_cast<std::int16_t>(w1),
                       static_cast<std::int16_t>(w1), static_cast<std::int16_t>(w0), static_cast<std::int16_t>(w0),
                       static_cast<std::int16_t>(w0), static_cast<std::int16_t>(w0));
}

// The pixel at (x, y) as a word, zero outside (without a branch: the zero word is read instead); with
// `opaque` byte 3 is 255 inside.
std::uint32_t read_word(const KernelBitmap& source, std::uint32_t x, std::uint32_t y, bool opaque) {
  static constexpr std::uint8_t kZero[4] = {0, 0, 0, 0};
  // Uses `&` instead of `&&` so that both comparisons are evaluated without a jump. Negative
  // coordinates arrive as huge unsigned values and fail here.
  const bool inside = (x < source.width) & (y < source.height);
  const std::uint8_t* p = inside ? source.pixels.data() + std::size_t{y} * source.stride + std::size_t{x} * 4 : kZero;
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  // Byte 3 is the top byte of the word on the little-endian targets that have SSE2. The zero word
  // used outside stays fully clear even with `opaque`.
  return w | (inside && opaque ? 0xFF000000u : 0u);
}

// far + floor((near - far) * 16 * w / 65536) per lane; w = 4096 - 256 * fraction.
__m128i lean(__m128i near, __m128i far, __m128i w) {
  // The difference times 16 is at most 4080 in size, so it fits a signed lane, and the high half
  // of the product is the floored shift by 16. Near 200, far 100, w 2048: 1600 * 2048 >> 16 = 50,
  // giving 150. At w 4096 the result is exactly `near`.
  return _mm_add_epi16(far, _mm_mulhi_epi16(_mm_slli_epi16(_mm_sub_epi16(near, far), 4), w));
}
#endif

// The source pixel at the position (zero outside); with `opaque` byte 3 is 255 inside.
struct NearestSampler {
  // Held by reference, so a sampler must not outlive the bitmap it was built from.
  const KernelBitmap& source;
  bool opaque;

  [[nodiscard]] Sample at(std::int32_t u, std::int32_t v) const {
    const std::uint8_t* p = nearest(source, u, v);
    if (!p) return {0, 0, 0, 0};
    return {p[0], p[1], p[2], opaque ? 255 : p[3]};
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] std::uint32_t word(std::int32_t u, std::int32_t v) const {
    return read_word(source, static_cast<std::uint32_t>(u >> 16), static_cast<std::uint32_t>(v >> 16), opaque);
  }
  [[nodiscard]] __m128i four(const Quad& q) const {
    // Arguments run from the highest lane down, so pixel 0 is passed last and ends up lowest,
    // matching the destination's byte order.
    return _mm_set_epi32(static_cast<int>(word(q.u[3], q.v[3])), static_cast<int>(word(q.u[2], q.v[2])),
                         static_cast<int>(word(q.u[1], q.v[1])), static_cast<int>(word(q.u[0], q.v[0])));
  }
#endif
};

// The 4-bit bilinear sample at the position.
struct BilinearSampler {
  const KernelBitmap& source;
  bool opaque;

  // Goes through `sample_bilinear16`, whose rounding `four` has to reproduce.
  [[nodiscard]] Sample at(std::int32_t u, std::int32_t v) const { return bilinear(source, u, v, opaque); }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] std::uint32_t tap(std::uint32_t x, std::uint32_t y) const { return read_word(source, x, y, opaque); }
  [[nodiscard]] __m128i four(const Quad& q) const {
    // The alignment is required by the aligned load in `widen`.
    alignas(16) std::uint32_t taps[4][4];  // top-left, top-right, bottom-left, bottom-right of each pixel
    std::int32_t wx[4], wy[4];
    for (int k = 0; k < 4; ++k) {
      const auto x = static_cast<std::uint32_t>(q.u[k] >> 16);
      const auto y = static_cast<std::uint32_t>(q.v[k] >> 16);
      taps[0][k] = tap(x, y);
      // The unsigned + 1 wraps, so a pixel at column -1 still takes its right-hand neighbour from
      // column 0, which blends the source's edge in.
      taps[1][k] = tap(x + 1, y);
      taps[2][k] = tap(x, y + 1);
      taps[3][k] = tap(x + 1, y + 1);
      // The weight of the left tap: 4096 at fraction 0, 2048 at fraction 8, 256 at fraction 15. It
      // never reaches 0.
      wx[k] = 4096 - 256 * ((q.u[k] >> 12) & 15);
      wy[k] = 4096 - 256 * ((q.v[k] >> 12) & 15);
    }
    const __m128i zero = _mm_setzero_si128();
    __m128i half[2];
    // Four pixels widened to 16 bits per byte need two registers, so each round handles two: the
    // low half holds pixels 0 and 1, the high half 2 and 3.
    for (int h = 0; h < 2; ++h) {
      const auto widen = [&](int t) {
        const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(taps[t]));
        return h == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero);
      };
      const __m128i x_weights = pixel_weights(wx[2 * h], wx[2 * h + 1]);
      // Horizontal first, then vertical, as in the scalar sampler. Each step floors, so swapping
      // the order could change results by one.
      const __m128i top = lean(widen(0), widen(1), x_weights);
      const __m128i bottom = lean(widen(2), widen(3), x_weights);
      half[h] = lean(top, bottom, pixel_weights(wy[2 * h], wy[2 * h + 1]));
    }
    return _mm_packus_epi16(half[0], half[1]);
  }
#endif
};

// rotate_blit, format-2 source, nearest: the colour mixed by the source alpha with the source weight g.
struct MixNearest {
  // Read by `rotate_span`, which skips a whole block when the samples are all below this alpha. It
  // must agree with the early return in `put`.
  static constexpr std::uint8_t kKeepBelow = 2;  // samples this clear change nothing
  std::int64_t g;
  // Within this range the halved alpha times g is at most 127 * 256 = 32512, which fits a 16-bit
  // lane. A negative transparency makes g exceed 256 and takes the scalar form with its 64-bit
  // arithmetic.
  [[nodiscard]] bool vectorised() const { return g >= 1 && g <= 256; }
  void put(std::uint8_t* d, const Sample& s) const {
    if (s[3] < 2) return;
    // The weight is out of 128. Alpha 254 and 255 use g / 2 directly, because 255 >> 1 is only 127
    // and would never quite replace the destination. With g 256 and alpha 128 the weight is 64, so
    // 100 moves toward 200 and becomes 150.
    const std::int64_t w = s[3] >= 254 ? g >> 1 : ((s[3] >> 1) * g) >> 8;
    for (int c = 0; c < 3; ++c) d[c] = sat(d[c] + ((s[c] - d[c]) * w >> 7));
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i a = broadcast_alpha(s);
    const __m128i scaled = _mm_srli_epi16(_mm_mullo_epi16(_mm_srli_epi16(a, 1), _mm_set1_epi16(static_cast<std::int16_t>(g))), 8);
    __m128i w = select(_mm_cmpgt_epi16(a, _mm_set1_epi16(253)), _mm_set1_epi16(static_cast<std::int16_t>(g >> 1)), scaled);
    // Zeroes the weight for alphas 0 and 1 and for the byte 3 lane, matching the early return and
    // the three-channel loop of `put`.
    w = _mm_and_si128(w, _mm_and_si128(_mm_cmpgt_epi16(a, _mm_set1_epi16(1)), colour_lanes()));
    return mix_toward(d, s, w);
  }
#endif
};

// rotate_blit, format-2 source, bilinear: the same mix with the sample's halved alpha.
struct MixBilinear {
  static constexpr std::uint8_t kKeepBelow = 2;
  std::int64_t g;
  [[nodiscard]] bool vectorised() const { return g >= 1 && g <= 256; }
  void put(std::uint8_t* d, const Sample& s) const {
    // Halving makes alphas 0 and 1 both 0, so they leave the pixel alone, as the threshold of 2
    // does in `MixNearest`.
    const std::int64_t a = std::clamp(s[3], 0, 255) >> 1;
    if (a == 0) return;
    // 127 stands for alphas 254 and 255 here, which get the full g / 2 so that an opaque sample at
    // g 256 replaces the colour entirely.
    const std::int64_t w = a == 127 ? g >> 1 : (a * g) >> 8;
    for (int c = 0; c < 3; ++c) d[c] = sat(d[c] + ((s[c] - d[c]) * w >> 7));
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i a = _mm_srli_epi16(broadcast_alpha(s), 1);
    const __m128i scaled = _mm_srli_epi16(_mm_mullo_epi16(a, _mm_set1_epi16(static_cast<std::int16_t>(g))), 8);
    const __m128i w = select(_mm_cmpeq_epi16(a, _mm_set1_epi16(127)), _mm_set1_epi16(static_cast<std::int16_t>(g >> 1)), scaled);
    return mix_toward(d, s, _mm_and_si128(w, colour_lanes()));
  }
#endif
};

// rotate_blit, format-1 source with a transparency: the colour moved toward the sample by keep / 4096.
struct FadeToward {
  // Equals 4096 - 16 * transparency, so transparency 128 gives 2048, an even mix.
  std::int64_t keep;
  [[nodiscard]] bool vectorised() const { return keep >= 0 && keep <= 4096; }
  void put(std::uint8_t* d, const Sample& s) const {
    // The shift floors, so darkening always moves by at least one while keep is positive: from 1
    // toward 0 with keep 16 gives -16 >> 12 = -1 and reaches 0, yet from 0 toward 1 nothing
    // changes. Byte 3 is left alone.
    for (int c = 0; c < 3; ++c) d[c] = sat(d[c] + ((s[c] - d[c]) * keep >> 12));
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] __m128i lanes(__m128i s, __m128i d) const {
    using namespace pixels::sse2;
    const __m128i change = lean(s, d, _mm_set1_epi16(static_cast<std::int16_t>(keep)));
    return select(colour_lanes(), change, d);
  }
#endif
};

// The four sample bytes written as they are.
struct Put {
  [[nodiscard]] bool vectorised() const { return true; }
  void put(std::uint8_t* d, const Sample& s) const {
    for (int c = 0; c < 4; ++c) d[c] = sat(s[c]);
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] __m128i lanes(__m128i s, __m128i) const { return s; }
#endif
};

// rotate_copy with an alpha: the colour faded toward black by keep / 256, byte 3 the sample's.
struct Faded {
  // Equals 256 - alpha of `rotate_copy`; 256 would leave the colour unchanged and 0 makes it
  // black.
  std::int64_t keep;
  [[nodiscard]] bool vectorised() const { return keep >= 0 && keep <= 256; }
  void put(std::uint8_t* d, const Sample& s) const {
    for (int c = 0; c < 3; ++c) d[c] = sat(s[c] * keep >> 8);
    d[3] = sat(s[3]);
  }
#if QUILLMERE_RASTER_SSE2
  [[nodiscard]] __m128i lanes(__m128i s, __m128i) const {
    using namespace pixels::sse2;
    // 255 * 256 = 65280 sets a lane's top bit, so the shift must be the logical one; an arithmetic
    // shift would treat the product as negative.
    const __m128i faded = _mm_srli_epi16(_mm_mullo_epi16(s, _mm_set1_epi16(static_cast<std::int16_t>(keep))), 8);
    return select(colour_lanes(), faded, s);
  }
#endif
};

// Pixels first..last - 1 of one destination row from their samples; (u, v) is the position of `first`.
template <typename Sampler, typename Writer>
void rotate_span(std::uint8_t* row, std::uint32_t first, std::uint32_t last, std::uint32_t u, std::uint32_t v,
                 const Walk& walk, const Sampler& sampler, const Writer& writer) {
  // Shared by both loops below: the vector loop takes whole blocks of four and the scalar loop
  // finishes the row, or does all of it when the writer's weight is out of vector range.
  std::uint32_t i = first;
#if QUILLMERE_RASTER_SSE2
  if (writer.vectorised()) {
    const __m128i zero = _mm_setzero_si128();
    for (; i + 4 <= last; i += 4) {
      Quad q;
      // The position advances while the block is gathered, so the `continue` further down still
      // leaves u and v matching i.
      for (int k = 0; k < 4; ++k, u += walk.u_col, v += walk.v_col) {
        q.u[k] = static_cast<std::int32_t>(u);
        q.v[k] = static_cast<std::int32_t>(v);
      }
      const __m128i s = sampler.four(q);
      // Only writers that declare the threshold can skip clear samples. `Put`, `Faded` and
      // `FadeToward` must write even for zero samples, so the test is compiled out for them.
      if constexpr (requires { Writer::kKeepBelow; }) {
        if (pixels::sse2::alphas_below(s, Writer::kKeepBelow)) continue;
      }
      std::uint8_t* d = row + 4 * std::size_t{i};
      const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d));
      // Bytes are widened to 16-bit lanes for the writer's arithmetic and packed back with
      // unsigned saturation before the store.
      const __m128i lo = writer.lanes(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(dv, zero));
      const __m128i hi = writer.lanes(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(dv, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_packus_epi16(lo, hi));
    }
  }
#endif
  for (; i < last; ++i, u += walk.u_col, v += walk.v_col)
    writer.put(row + 4 * std::size_t{i}, sampler.at(static_cast<std::int32_t>(u), static_cast<std::int32_t>(v)));
}

// Every destination pixel from its sample. Each pixel depends only on its own position, so the
// destination is visited in tiles: a rotated row crosses hundreds of source rows, a tile only a few
// dozen, which keeps the source reads within the caches. The position of pixel (i, j) is the start
// plus j row steps plus i column steps in wrapping 32-bit arithmetic, the same value the row-by-row
// walk reaches.
template <typename Sampler, typename Writer>
void rotate_rows(KernelBitmap& destination, const Walk& walk, const Sampler& sampler, const Writer& writer) {
  constexpr std::uint32_t kTileRows = 16;
  constexpr std::uint32_t kTileColumns = 64;  // a multiple of 4: the vector blocks stay aligned
  // Tiles do not overlap and each pixel is written from its own old value and the source alone, so
  // visiting order cannot change the result.
  for (std::uint32_t top = 0; top < destination.height; top += kTileRows) {
    const std::uint32_t bottom = std::min(destination.height, top + kTileRows);
    for (std::uint32_t left = 0; left < destination.width; left += kTileColumns) {
      const std::uint32_t right = std::min(destination.width, left + kTileColumns);
      for (std::uint32_t j = top; j < bottom; ++j)
        rotate_span(destination.pixels.data() + std::size_t{j} * destination.stride, left, right,
                    walk.u0 + j * walk.u_row + left * walk.u_col, walk.v0 + j * walk.v_row + left * walk.v_col, walk,
                    sampler, writer);
    }
  }
}

// Chooses the sampler once per call, so each combination gets its own compiled loop without a
// filter test per pixel.
template <typename Writer>
void rotate_sampled(KernelBitmap& destination, const KernelBitmap& source, const Walk& walk, bool filter, bool opaque,
                    const Writer& writer) {
  if (filter) rotate_rows(destination, walk, BilinearSampler{source, opaque}, writer);
  else rotate_rows(destination, walk, NearestSampler{source, opaque}, writer);
}

void rotate_copy_plain(KernelBitmap& destination, BitmapFormat df, const KernelBitmap& source, BitmapFormat sf,
                       PlainOffset offset, std::int32_t alpha) {
  // Byte offset of the first source pixel: row 2, column 6 at stride 400 is 2 * 400 + 24 = 824.
  const std::size_t start = std::size_t{static_cast<std::uint32_t>(offset.w)} * source.stride +
                            std::size_t{static_cast<std::uint32_t>(offset.v)} * 4;
  // Keeps the source's stride but takes the destination's size, so the row copy covers exactly the
  // destination.
  const KernelView view{std::span<const std::uint8_t>(source.pixels).subspan(start), source.stride, destination.width,
                        destination.height};
  if (alpha == 0) {
    copy_bitmap_rows(destination, df, view, sf);
    return;
  }
  // A nonzero alpha is handled only between equal formats 1 or 2; conversions reach this
  // function's result only through the alpha 0 branch above.
  if (df != sf || (df != kFormatRgb && df != kFormatRgba)) return;
  const std::int64_t keep = 256 - std::int64_t{alpha};
  for (std::uint32_t j = 0; j < destination.height; ++j) {
    for (std::uint32_t i = 0; i < destination.width; ++i) {
      const std::uint64_t at = std::uint64_t{j} * view.stride + std::uint64_t{i} * 4;
      std::array<std::int32_t, 4> s{0, 0, 0, 0};
      // A pixel outside the view stays zero and is still written, instead of being read past the
      // end.
      if (platform::range_fits(at, 4, view.pixels.size()))
        s = {view.pixels[at], view.pixels[at + 1], view.pixels[at + 2], view.pixels[at + 3]};
      Faded{keep}.put(destination.pixels.data() + std::size_t{j} * destination.stride + std::size_t{i} * 4, s);
    }
  }
}

}  // namespace

// Draws the source over the destination, transparency 0 being full strength. On the rotated walk
// only a format 1 destination is drawn, with a source of format 1 or 2.
void rotate_blit(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                 BitmapFormat source_format, const KernelTransform& transform, std::int32_t transparency) {
  const KernelPath path = choose_path(destination, source, transform);
  if (!path.draws) return;
  // Must precede the format test below: without rotation the accepted pairs are those of
  // `blit_with_opacity`, which include format 2 destinations.
  if (path.plain) {
    kernel_blit_with_opacity(destination, destination_format, source, source_format, path.plain->v, path.plain->w,
                             transparency);
    return;
  }
  // From 256 up the source weight would be zero or negative, so nothing is drawn.
  if (destination_format != kFormatRgb || transparency >= 256) return;
  const Walk walk = make_walk(transform);
  const std::int64_t g = 256 - std::int64_t{transparency};
  if (source_format == kFormatRgba) {
    if (transform.bilinear) rotate_rows(destination, walk, BilinearSampler{source, false}, MixBilinear{g});
    else rotate_rows(destination, walk, NearestSampler{source, false}, MixNearest{g});
  } else if (source_format == kFormatRgb) {
    // Outside the source the sample is black: transparency 0 paints it, others fade toward it.
    if (transparency == 0) rotate_sampled(destination, source, walk, transform.bilinear, false, Put{});
    else rotate_sampled(destination, source, walk, transform.bilinear, false, FadeToward{4096 - 16 * std::int64_t{transparency}});
  }
}

// Replaces destination pixels instead of blending with them; `alpha` fades the colour toward
// black, 0 meaning no fade. Pixels whose sample falls outside the source are overwritten as well.
void rotate_copy(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                 BitmapFormat source_format, const KernelTransform& transform, std::int32_t alpha) {
  const KernelPath path = choose_path(destination, source, transform);
  if (!path.draws) return;
  if (path.plain) {
    rotate_copy_plain(destination, destination_format, source, source_format, *path.plain, alpha);
    return;
  }
  const Walk walk = make_walk(transform);
  const bool filter = transform.bilinear;
  // On the rotated walk, equal formats honour alpha, format 1 into 2 ignores it, and format 2 into
  // 1 changes nothing.
  const bool equal = destination_format == source_format &&
                     (destination_format == kFormatRgb || destination_format == kFormatRgba);
  if (equal && alpha >= 256) {
    // Cleared row by row so that bytes between the end of a row and the next stride are left as
    // they were.
    for (std::uint32_t j = 0; j < destination.height; ++j)
      std::memset(destination.pixels.data() + std::size_t{j} * destination.stride, 0, std::size_t{destination.width} * 4);
  } else if (equal) {
    if (alpha == 0) rotate_sampled(destination, source, walk, filter, false, Put{});
    else rotate_sampled(destination, source, walk, filter, false, Faded{256 - std::int64_t{alpha}});
  } else if (source_format == kFormatRgb && destination_format == kFormatRgba) {
    // Opaque inside the source, transparent black outside.
    rotate_sampled(destination, source, walk, filter, true, Put{});
  }
}

// Runs the unstrided `blit_with_opacity` on packed copies and writes the rows back. (v, w) is the
// source pixel that lands on destination (0, 0), so the placement is its negative: v = 6 puts the
// source at x = -6 and clipping drops its first six columns.
void kernel_blit_with_opacity(KernelBitmap& destination, BitmapFormat destination_format,
                              const KernelBitmap& source, BitmapFormat source_format, std::int32_t v, std::int32_t w,
                              std::int32_t transparency) {
  RgbaImage packed = pack_bitmap_rows(destination);
  const RgbaImage packed_source = pack_bitmap_rows(source);
  blit_with_opacity(packed, destination_format, packed_source, source_format, negated(v), negated(w), transparency);
  const std::size_t row = std::size_t{destination.width} * 4;
  for (std::uint32_t j = 0; j < destination.height; ++j)
    std::memcpy(destination.pixels.data() + std::size_t{j} * destination.stride, packed.pixels.data() + j * row, row);
}

// The source view sets the extent and rows are limited by the buffers alone, so its width must not
// exceed the destination's or a row would run on into the bytes after it.
void copy_bitmap_rows(KernelRows destination, BitmapFormat destination_format, const KernelView& source,
                      BitmapFormat source_format) {
  const std::size_t dsize = destination.pixels.size();
  const std::size_t ssize = source.pixels.size();
  // Equal codes copy raw bytes whatever the code is; only differing formats go through the
  // conversion below.
  if (destination_format == source_format) {
    const std::uint64_t row = std::uint64_t{source.width} * 4;
    for (std::uint32_t j = 0; j < source.height; ++j) {
      const std::uint64_t to = std::uint64_t{j} * destination.stride;
      const std::uint64_t from = std::uint64_t{j} * source.stride;
      // Offsets only grow with j, so once one row starts past the end no later one can fit. It
      // also keeps the subtractions below from wrapping.
      if (to >= dsize || from >= ssize) break;
      const std::uint64_t n = std::min({row, dsize - to, ssize - from});
      std::memcpy(destination.pixels.data() + to, source.pixels.data() + from, n);
    }
    return;
  }
  if (source_format != kFormatRgb && source_format != kFormatRgba) return;
  const bool opaque = source_format == kFormatRgb;
  for (std::uint32_t j = 0; j < source.height; ++j) {
    for (std::uint32_t i = 0; i < source.width; ++i) {
      const std::uint64_t to = std::uint64_t{j} * destination.stride + std::uint64_t{i} * 4;
      if (!platform::range_fits(to, 4, dsize)) continue;
      const std::uint64_t from = std::uint64_t{j} * source.stride + std::uint64_t{i} * 4;
      std::uint8_t s[4] = {0, 0, 0, 0};
      // A missing source pixel counts as zero but the destination is still written, becoming
      // opaque black from format 1.
      if (platform::range_fits(from, 4, ssize)) std::memcpy(s, source.pixels.data() + from, 4);
      std::uint8_t* d = destination.pixels.data() + to;
      if (opaque) {
        std::memcpy(d, s, 3);
        d[3] = 255;
      } else {
        // Colour over black with a weight out of 128. Full alpha gives 127, so 255 becomes 255 *
        // 127 >> 7 = 253, without the special case that `MixNearest` makes for high alphas.
        const int w = s[3] >> 1;
        for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(s[c] * w >> 7);
        d[3] = 0;
      }
    }
  }
}

// Mixes the four neighbouring pixels with fractions in sixteenths; only the low four bits of fx
// and fy count. Taps outside the source are zero in every byte, so the borders fade into
// transparent black.
std::array<std::int32_t, 4> sample_bilinear16(const KernelBitmap& source, std::int32_t x, std::int32_t y,
                                              std::uint32_t fx, std::uint32_t fy, bool opaque) {
  const auto tap = [&](std::uint32_t tx, std::uint32_t ty) -> std::array<std::int32_t, 4> {
    if (tx >= source.width || ty >= source.height) return {0, 0, 0, 0};
    const std::uint8_t* p = source.pixels.data() + std::size_t{ty} * source.stride + std::size_t{tx} * 4;
    return {p[0], p[1], p[2], opaque ? 255 : p[3]};
  };
  // Unsigned so that -1 fails the bounds test while -1 + 1 wraps to 0 and reaches the first column
  // or row.
  const auto ux = static_cast<std::uint32_t>(x);
  const auto uy = static_cast<std::uint32_t>(y);
  const std::array<std::int32_t, 4> tl = tap(ux, uy);
  const std::array<std::int32_t, 4> tr = tap(ux + 1, uy);
  const std::array<std::int32_t, 4> bl = tap(ux, uy + 1);
  const std::array<std::int32_t, 4> br = tap(ux + 1, uy + 1);
  const std::int32_t wx = 4096 - 256 * static_cast<std::int32_t>(fx & 15);
  const std::int32_t wy = 4096 - 256 * static_cast<std::int32_t>(fy & 15);
  const auto lean = [](std::int32_t near, std::int32_t far, std::int32_t weight) {
    // Floors like the SSE2 version: near 10, far 13, weight 2048 gives -98304 >> 16 = -2, hence 11
    // and not 12.
    return far + ((static_cast<std::int16_t>(near - far) * 16 * weight) >> 16);
  };
  std::array<std::int32_t, 4> out{};
  for (int c = 0; c < 4; ++c) out[c] = lean(lean(tl[c], tr[c], wx), lean(bl[c], br[c], wx), wy);
  return out;
}

// Copies into tightly packed rows, dropping any stride padding. Throws through
// `require_kernel_rows` when the rows do not fit the buffer.
RgbaImage pack_bitmap_rows(const KernelBitmap& bitmap) {
  require_kernel_rows(bitmap, "packed");
  RgbaImage out;
  out.width = bitmap.width;
  out.height = bitmap.height;
  const std::size_t row = std::size_t{bitmap.width} * 4;
  out.pixels.resize(row * bitmap.height);
  if (row == 0) return out;  // a zero-width bitmap has no bytes to copy (and no buffer to copy from)
  for (std::uint32_t j = 0; j < bitmap.height; ++j)
    std::memcpy(out.pixels.data() + j * row, bitmap.pixels.data() + std::size_t{j} * bitmap.stride, row);
  return out;
}

namespace {
// Exchanges bytes 0 and 2 of each pixel, so applying it twice restores the input. A trailing
// partial pixel is ignored.
void swap_red_blue(std::span<std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) std::swap(bytes[i], bytes[i + 2]);
}
}  // namespace

KernelBitmap bgra_to_rgba(const RgbaImage& image) {
  KernelBitmap out;
  // Cut down to whole four-byte pixels. The size is not compared with width and height here; that
  // check happens when a kernel or `pack_bitmap_rows` takes the bitmap.
  out.pixels.assign(image.pixels.begin(), image.pixels.begin() + static_cast<std::ptrdiff_t>(image.pixels.size() / 4 * 4));
  swap_red_blue(out.pixels);
  out.stride = image.width * 4;
  out.width = image.width;
  out.height = image.height;
  return out;
}

// The way back from `bgra_to_rgba`: packs the rows, then swaps bytes 0 and 2 again. `force_opaque`
// suits sources whose byte 3 carries no alpha.
RgbaImage pack_bitmap_rgba(const KernelBitmap& bitmap, bool force_opaque) {
  RgbaImage out = pack_bitmap_rows(bitmap);
  swap_red_blue(out.pixels);
  if (force_opaque)
    for (std::size_t i = 3; i < out.pixels.size(); i += 4) out.pixels[i] = 255;
  return out;
}

// Straight-alpha over in single precision, in which the destination's own alpha counts too. Works
// on as many whole pixels as the shorter span holds.
void alpha_over_rgba(std::span<std::uint8_t> destination, std::span<const std::uint8_t> source) {
  const std::size_t count = std::min(destination.size(), source.size()) / 4;
  const auto byte = [](float v) { return sat(static_cast<std::int64_t>(std::round(std::clamp(v, 0.0f, 255.0f)))); };
  for (std::size_t p = 0; p < count; ++p) {
    std::uint8_t* d = destination.data() + 4 * p;
    const std::uint8_t* s = source.data() + 4 * p;
    const float c = static_cast<float>(s[3]) / 255.0f;
    // Clear source pixels leave the destination untouched and opaque ones are copied, so neither
    // picks up rounding from the float path.
    if (c <= 0.0f) continue;
    if (c >= 1.0f) {
      std::memcpy(d, s, 4);
      continue;
    }
    const float e = static_cast<float>(d[3]) / 255.0f;
    const float f = (1.0f - c) * e + c;
    if (f <= 1.1920929e-7f) {
      std::memset(d, 0, 4);
      continue;
    }
    // The weighted colours are divided by the result's alpha to stay straight. Source 200 at alpha
    // 128 over an opaque 100 gives 150; over a destination with alpha 0 it stays 200 and the
    // result keeps alpha 128.
    for (int i = 0; i < 3; ++i)
      d[i] = byte(((static_cast<float>(s[i]) / 255.0f) * c + (static_cast<float>(d[i]) / 255.0f) * e * (1.0f - c)) / f *
                  255.0f);
    d[3] = byte(f * 255.0f);
  }
}

namespace {
// Shows what the rectangle parameters act as: `mode_or_key` is the 16.16 rotation angle, `width`
// and `height` are 16.16 scales (0x10000 for unscaled) and `source_alpha_gate` turns on bilinear
// sampling.
KernelTransform composite_transform(std::int32_t destination_x, std::int32_t destination_y, std::int32_t source_x,
                                    std::int32_t source_y, std::int32_t mode_or_key, std::uint32_t width,
                                    std::uint32_t height, bool source_alpha_gate) {
  return {.anchors = {destination_x, destination_y, source_x, source_y},
          .angle = mode_or_key,
          .x_scale = width,
          .y_scale = height,
          .bilinear = source_alpha_gate};
}
}  // namespace

// `alpha` is handed on as a transparency, so 0 draws at full strength. A zero `width` or `height`
// is a zero scale and draws nothing.
void composite_rect_alpha(KernelBitmap& destination, BitmapFormat destination_format, const KernelBitmap& source,
                          BitmapFormat source_format, std::int32_t destination_x, std::int32_t destination_y,
                          std::int32_t source_x, std::int32_t source_y, std::int32_t mode_or_key,
                          std::uint32_t width, std::uint32_t height, std::int32_t alpha, bool source_alpha_gate) {
  rotate_blit(destination, destination_format, source, source_format,
              composite_transform(destination_x, destination_y, source_x, source_y, mode_or_key, width, height,
                                  source_alpha_gate),
              alpha);
}

// Same parameter mapping, but through `rotate_copy`: the destination is overwritten, and `alpha`
// darkens the copy.
void composite_rect_converted(KernelBitmap& destination, BitmapFormat destination_format,
                              const KernelBitmap& source, BitmapFormat source_format, std::int32_t destination_x,
                              std::int32_t destination_y, std::int32_t source_x, std::int32_t source_y,
                              std::int32_t mode_or_key, std::uint32_t width, std::uint32_t height,
                              std::int32_t alpha, bool source_alpha_gate) {
  rotate_copy(destination, destination_format, source, source_format,
              composite_transform(destination_x, destination_y, source_x, source_y, mode_or_key, width, height,
                                  source_alpha_gate),
              alpha);
}

// Tries the most specific evidence first: a CBG header, then a BMP signature, then the greyscale
// test, then a depth field at byte 4. Data that matches nothing, or is too short, gets format 2.
BitmapFormat image_bitmap_format(std::span<const std::uint8_t> bytes) {
  if (const image::ImageResult<image::CbgHeader> cbg = image::parse_cbg_header(bytes)) {
    switch (cbg->bits_per_pixel) {
      case 8: return 3;
      case 16: return 0;
      case 24: return 1;
      case 48: return 6;
      case 32: {
        // Tested before the hint, so files with this magic get 2 whatever their extra bytes hold.
        if (image::has_cbg_mt_magic(bytes)) return 2;
        static constexpr BitmapFormat kByHint[] = {4, 5, 2, 1};
        // The subtraction is unsigned, so stored values below 4 wrap to huge ones and fall to the
        // default 2 along with those above 7. A stored 4 gives code 4 and a stored 7 gives code 1.
        const std::uint32_t hint = platform::load_le<std::uint32_t>(cbg->extra.data()) - 4;
        return hint < 4 ? kByHint[hint] : 2;
      }
      default: return 2;
    }
  }
  // A BMP that fails to decode is not an error here; it falls through to the remaining tests.
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
    if (const image::ImageResult<std::uint32_t> bmp = image::decode_bmp_image(bytes)) return *bmp;
  if (image::image_is_grayscale(bytes)) return 3;
  if (bytes.size() >= 6) {
    static constexpr BitmapFormat kByDepth[] = {3, 0, 1, 2, 2, 6};
    // Rotating right by 3 divides multiples of 8 and pushes other values' low bits to the top, out
    // of the table's range. 24 gives 3 - 1 = 2 and so format 1; 12 gives 32768 and 0 wraps to
    // 65535, both ending at the default 2.
    const std::uint16_t index = static_cast<std::uint16_t>(std::rotr(platform::load_le<std::uint16_t>(bytes.data() + 4), 3) - 1);
    return index < 6 ? kByDepth[index] : 2;
  }
  return 2;
}

}  // namespace quillmere::app
