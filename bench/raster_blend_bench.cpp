// The CPU raster's blended blits and rotated kernels on a 1280x720 picture, each beside the plain scalar
// loop of the same formula and, for the blend operations pixman has (over, add, multiply, screen,
// overlay), pixman's pixman_image_composite32 on a8r8g8b8 pictures of the same size, all in the same
// iteration. The counters give each side's milliseconds of processor time and the ratios scalar / ours
// and pixman / ours (above 1 means ours is faster). The scalar loops are compiled without the vectoriser (see
// bench/CMakeLists.txt), so they are the formulas as a plain loop runs them.

#include <algorithm>
#include <array>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include <benchmark/benchmark.h>
#include <pixman.h>

#include "bench/pictures.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace {

using quillmere::app::BitmapFormat;
using quillmere::app::BlitOp;
using quillmere::app::KernelBitmap;
using quillmere::app::KernelTransform;
using quillmere::app::RgbaImage;

constexpr std::uint32_t kBlendWidth = 1280;
constexpr std::uint32_t kBlendHeight = 720;

std::vector<std::uint8_t> sprite_pixels(std::uint32_t seed) {
  return quillmere::bench::sprite_like_rgba(kBlendWidth, kBlendHeight, seed);
}

const RgbaImage& source_image() {
  static const RgbaImage image{kBlendWidth, kBlendHeight, sprite_pixels(1)};
  return image;
}
const RgbaImage& destination_image() {
  static const RgbaImage image{kBlendWidth, kBlendHeight, sprite_pixels(2)};
  return image;
}

// --- The plain scalar loops ---

int sat(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }

template <typename Pixel>
void scalar_pixels(RgbaImage& d, const RgbaImage& s, Pixel pixel) {
  for (std::size_t i = 0; i < std::size_t{kBlendWidth} * kBlendHeight; ++i) pixel(d.pixels.data() + 4 * i, s.pixels.data() + 4 * i);
}

void scalar_pair_pixel(std::uint8_t* d, const std::uint8_t* s) {
  const float sv = static_cast<float>(s[3]);
  const float g = (256.0f - sv) * (static_cast<float>(d[3]) * 0.00390625f);
  const float t = sv + g;
  const float inv = 1.0f / t;
  const float ws_f = sv * inv * 256.0f, wd_f = inv * g * 256.0f;
  const int ws = std::isfinite(ws_f) ? static_cast<int>(ws_f) : 0;
  const int wd = std::isfinite(wd_f) ? static_cast<int>(wd_f) : 0;
  for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>(((ws * s[c] + wd * d[c]) >> 8) & 0xFF);
  d[3] = static_cast<std::uint8_t>(std::isfinite(t) ? static_cast<int>(std::fmin(std::fmax(t, 0.0f), 255.0f)) : 0);
}

// Op 0 on (2,2): pairs through the float pair formula (widths here are even).
void scalar_copy_22(RgbaImage& d, const RgbaImage& s) {
  for (std::size_t i = 0; i < std::size_t{kBlendWidth} * kBlendHeight; i += 2) {
    std::uint8_t* dp = d.pixels.data() + 4 * i;
    const std::uint8_t* sp = s.pixels.data() + 4 * i;
    if (sp[3] == 0 && sp[7] == 0) continue;
    if (sp[3] == 255 && sp[7] == 255) {
      std::memcpy(dp, sp, 8);
      continue;
    }
    scalar_pair_pixel(dp, sp);
    scalar_pair_pixel(dp + 4, sp + 4);
  }
}

// Op 0 on (2,1).
void scalar_copy_21(RgbaImage& d, const RgbaImage& s) {
  for (std::size_t i = 0; i < std::size_t{kBlendWidth} * kBlendHeight; i += 2) {
    std::uint8_t* dp = d.pixels.data() + 4 * i;
    const std::uint8_t* sp = s.pixels.data() + 4 * i;
    if (sp[3] == 0 && sp[7] == 0) continue;
    if (sp[3] >= 254 && sp[7] >= 254) {
      std::memcpy(dp, sp, 8);
      continue;
    }
    for (int p = 0; p < 8; p += 4)
      for (int c = 0; c < 3; ++c) dp[p + c] = static_cast<std::uint8_t>(sat(dp[p + c] + (((sp[p + c] - dp[p + c]) * (sp[p + 3] >> 1)) >> 7)));
  }
}

// The (2,1) rules of ops 1, 2, 4, 6 and 8 at opacity 200 (strength 200, transparency 200).
constexpr int kOpacity = 200;

void scalar_fade_21(RgbaImage& d, const RgbaImage& s) {
  scalar_pixels(d, s, [](std::uint8_t* dp, const std::uint8_t* sp) {
    if (sp[3] < 2) return;
    const int w = ((sp[3] >> 1) * (256 - kOpacity)) >> 8;
    for (int c = 0; c < 3; ++c) dp[c] = static_cast<std::uint8_t>(sat(dp[c] + (((sp[c] - dp[c]) * w) >> 7)));
  });
}

void scalar_add_21(RgbaImage& d, const RgbaImage& s) {
  scalar_pixels(d, s, [](std::uint8_t* dp, const std::uint8_t* sp) {
    if (sp[3] < 2) return;
    const int w = ((sp[3] >> 1) * kOpacity) >> 8;
    for (int c = 0; c < 3; ++c) dp[c] = static_cast<std::uint8_t>(std::min(255, dp[c] + ((sp[c] * w) >> 7)));
  });
}

void scalar_multiply_21(RgbaImage& d, const RgbaImage& s) {
  scalar_pixels(d, s, [](std::uint8_t* dp, const std::uint8_t* sp) {
    if (sp[3] < 2) return;
    const int w = ((sp[3] >> 1) * kOpacity) >> 8;
    for (int c = 0; c < 3; ++c) dp[c] = static_cast<std::uint8_t>(sat(dp[c] + ((((sp[c] * dp[c]) >> 8) - dp[c]) * w >> 7)));
  });
}

void scalar_screen_21(RgbaImage& d, const RgbaImage& s) {
  scalar_pixels(d, s, [](std::uint8_t* dp, const std::uint8_t* sp) {
    if (sp[3] < 2) return;
    const int w = ((sp[3] >> 1) * kOpacity) >> 8;
    for (int c = 0; c < 3; ++c) {
      const int v = (sp[c] * w) >> 7;
      dp[c] = static_cast<std::uint8_t>(sat(v + dp[c] - ((v * dp[c]) >> 8)));
    }
  });
}

void scalar_overlay_21(RgbaImage& d, const RgbaImage& s) {
  scalar_pixels(d, s, [](std::uint8_t* dp, const std::uint8_t* sp) {
    if (sp[3] < 2) return;
    const int w = ((sp[3] >> 1) * kOpacity) >> 8;
    for (int c = 0; c < 3; ++c) {
      const int b = dp[c] < 128 ? (sp[c] * dp[c]) >> 7 : std::max(0, 255 - (((256 - sp[c]) * (256 - dp[c])) >> 7));
      dp[c] = static_cast<std::uint8_t>(sat(dp[c] + (((b - dp[c]) * w) >> 7)));
    }
  });
}

// --- pixman ---

struct PixmanPair {
  std::vector<std::uint32_t> source, destination;
  pixman_image_t* source_picture;
  pixman_image_t* destination_picture;
  PixmanPair() : source(std::size_t{kBlendWidth} * kBlendHeight), destination(std::size_t{kBlendWidth} * kBlendHeight) {
    std::memcpy(source.data(), source_image().pixels.data(), source.size() * 4);
    std::memcpy(destination.data(), destination_image().pixels.data(), destination.size() * 4);
    source_picture = pixman_image_create_bits(PIXMAN_a8r8g8b8, kBlendWidth, kBlendHeight, source.data(), kBlendWidth * 4);
    destination_picture = pixman_image_create_bits(PIXMAN_a8r8g8b8, kBlendWidth, kBlendHeight, destination.data(), kBlendWidth * 4);
  }
  ~PixmanPair() {
    pixman_image_unref(source_picture);
    pixman_image_unref(destination_picture);
  }
  PixmanPair(const PixmanPair&) = delete;
  PixmanPair& operator=(const PixmanPair&) = delete;
  void composite(pixman_op_t op) {
    pixman_image_composite32(op, source_picture, nullptr, destination_picture, 0, 0, 0, 0, 0, 0, kBlendWidth, kBlendHeight);
  }
};

// --- Timing ---

// The calling thread's processor time, so that the ratios hold on a machine shared with other work.
double thread_milliseconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double milliseconds(const std::function<void()>& work) {
  const double start = thread_milliseconds();
  work();
  return thread_milliseconds() - start;
}

struct Sides {
  std::function<void()> ours;
  std::function<void()> scalar;
  std::function<void()> pixman;  // empty when pixman has no such operation
};

void run_paired(benchmark::State& state, const Sides& sides) {
  double ours = 0, scalar = 0, pixman = 0;
  for (auto _ : state) {
    ours += milliseconds(sides.ours);
    scalar += milliseconds(sides.scalar);
    if (sides.pixman) pixman += milliseconds(sides.pixman);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["scalar_ms"] = scalar / n;
  state.counters["scalar_over_ours"] = scalar / ours;
  if (sides.pixman) {
    state.counters["pixman_ms"] = pixman / n;
    state.counters["pixman_over_ours"] = pixman / ours;
  }
}

void blend_benchmark(benchmark::State& state, BlitOp op, BitmapFormat source_format, BitmapFormat destination_format,
                     std::int32_t opacity, void (*scalar_loop)(RgbaImage&, const RgbaImage&), pixman_op_t pixman_op,
                     bool with_pixman) {
  RgbaImage ours = destination_image();
  RgbaImage scalar = destination_image();
  PixmanPair pixman;
  const RgbaImage& source = source_image();
  Sides sides{[&] { quillmere::app::blit_bitmap_blended(ours, destination_format, source, source_format, 0, 0, op, opacity); },
              [&] { scalar_loop(scalar, source); }, {}};
  if (with_pixman) sides.pixman = [&] { pixman.composite(pixman_op); };
  run_paired(state, sides);
}

void BM_RasterBlit_Op0_22(benchmark::State& s) { blend_benchmark(s, 0, 2, 2, 0, scalar_copy_22, PIXMAN_OP_OVER, true); }
void BM_RasterBlit_Op0_21(benchmark::State& s) { blend_benchmark(s, 0, 2, 1, 0, scalar_copy_21, PIXMAN_OP_OVER, true); }
void BM_RasterBlit_Op1_21(benchmark::State& s) { blend_benchmark(s, 1, 2, 1, kOpacity, scalar_fade_21, PIXMAN_OP_OVER, false); }
void BM_RasterBlit_Op2_21(benchmark::State& s) { blend_benchmark(s, 2, 2, 1, kOpacity, scalar_add_21, PIXMAN_OP_ADD, true); }
void BM_RasterBlit_Op4_21(benchmark::State& s) { blend_benchmark(s, 4, 2, 1, kOpacity, scalar_multiply_21, PIXMAN_OP_MULTIPLY, true); }
void BM_RasterBlit_Op6_21(benchmark::State& s) { blend_benchmark(s, 6, 2, 1, kOpacity, scalar_screen_21, PIXMAN_OP_SCREEN, true); }
void BM_RasterBlit_Op8_21(benchmark::State& s) { blend_benchmark(s, 8, 2, 1, kOpacity, scalar_overlay_21, PIXMAN_OP_OVERLAY, true); }

BENCHMARK(BM_RasterBlit_Op0_22)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op0_21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op1_21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op2_21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op4_21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op6_21)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterBlit_Op8_21)->Unit(benchmark::kMillisecond);

// --- The rotated kernels at 30 degrees about the picture's centre ---

KernelBitmap kernel_of(const RgbaImage& image) { return {image.pixels, image.width * 4, image.width, image.height}; }

KernelTransform thirty_degrees(bool bilinear) {
  constexpr std::int32_t kCentreX = static_cast<std::int32_t>(kBlendWidth / 2) << 16;
  constexpr std::int32_t kCentreY = static_cast<std::int32_t>(kBlendHeight / 2) << 16;
  return {{kCentreX, kCentreY, kCentreX, kCentreY}, 30 << 16, 0x10000, 0x10000, bilinear};
}

struct ScalarWalk {
  std::uint32_t u0, v0, ucol, vcol, urow, vrow;
};

ScalarWalk scalar_walk(const KernelTransform& t) {
  const double phi = t.angle * 3.14159265358979323846 / 11796480.0;
  const double c = std::cos(phi), s = std::sin(phi);
  const double ax = t.anchors.destination_x / 65536.0, ay = t.anchors.destination_y / 65536.0;
  const double bx = t.anchors.source_x / 65536.0, by = t.anchors.source_y / 65536.0;
  const auto fix = [](double x) { return static_cast<std::uint32_t>(static_cast<std::int64_t>(x * 65536.0)); };
  return {fix(bx - ax * c + ay * s), fix(by - ax * s - ay * c), fix(c), fix(s), fix(-s), fix(c)};
}

std::array<int, 4> scalar_bilinear(const KernelBitmap& b, std::int32_t u, std::int32_t v, bool opaque) {
  const int x = u >> 16, y = v >> 16, fx = (u >> 12) & 15, fy = (v >> 12) & 15;
  int taps[4][4];
  for (int t = 0; t < 4; ++t) {
    const auto tx = static_cast<std::uint32_t>(x + (t & 1)), ty = static_cast<std::uint32_t>(y + (t >> 1));
    const bool inside = tx < b.width && ty < b.height;
    const std::uint8_t* p = b.pixels.data() + std::size_t{ty} * b.stride + std::size_t{tx} * 4;
    for (int c = 0; c < 4; ++c) taps[t][c] = inside ? (c == 3 && opaque ? 255 : p[c]) : 0;
  }
  std::array<int, 4> out{};
  for (int c = 0; c < 4; ++c) {
    const int top = taps[1][c] + ((static_cast<std::int16_t>(taps[0][c] - taps[1][c]) * 16 * (4096 - 256 * fx)) >> 16);
    const int bottom = taps[3][c] + ((static_cast<std::int16_t>(taps[2][c] - taps[3][c]) * 16 * (4096 - 256 * fx)) >> 16);
    out[c] = bottom + ((static_cast<std::int16_t>(top - bottom) * 16 * (4096 - 256 * fy)) >> 16);
  }
  return out;
}

template <typename Visit>
void scalar_walk_destination(KernelBitmap& d, const ScalarWalk& w, Visit visit) {
  std::uint32_t ur = w.u0, vr = w.v0;
  for (std::uint32_t j = 0; j < d.height; ++j, ur += w.urow, vr += w.vrow) {
    std::uint32_t u = ur, v = vr;
    for (std::uint32_t i = 0; i < d.width; ++i, u += w.ucol, v += w.vcol)
      visit(d.pixels.data() + std::size_t{j} * d.stride + std::size_t{i} * 4, static_cast<std::int32_t>(u),
            static_cast<std::int32_t>(v));
  }
}

// rotate_blit of a format-2 source into a format-1 destination, transparency f.
void scalar_rotate_blit(KernelBitmap& d, const KernelBitmap& s, const KernelTransform& t, int f) {
  const int g = 256 - f;
  scalar_walk_destination(d, scalar_walk(t), [&](std::uint8_t* p, std::int32_t u, std::int32_t v) {
    int sample[4];
    int w;
    if (t.bilinear) {
      const auto b = scalar_bilinear(s, u, v, false);
      const int a = std::min(std::max(b[3], 0), 255) >> 1;
      if (a == 0) return;
      w = a == 127 ? g >> 1 : (a * g) >> 8;
      std::copy(b.begin(), b.end(), sample);
    } else {
      const auto x = static_cast<std::uint32_t>(u >> 16), y = static_cast<std::uint32_t>(v >> 16);
      if (x >= s.width || y >= s.height) return;
      const std::uint8_t* q = s.pixels.data() + std::size_t{y} * s.stride + std::size_t{x} * 4;
      if (q[3] < 2) return;
      w = q[3] >= 254 ? g >> 1 : ((q[3] >> 1) * g) >> 8;
      for (int c = 0; c < 4; ++c) sample[c] = q[c];
    }
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(sat(p[c] + (((sample[c] - p[c]) * w) >> 7)));
  });
}

// rotate_copy between two format-2 bitmaps, alpha a.
void scalar_rotate_copy(KernelBitmap& d, const KernelBitmap& s, const KernelTransform& t, int alpha) {
  scalar_walk_destination(d, scalar_walk(t), [&](std::uint8_t* p, std::int32_t u, std::int32_t v) {
    std::array<int, 4> sample{0, 0, 0, 0};
    if (t.bilinear) {
      sample = scalar_bilinear(s, u, v, false);
    } else {
      const auto x = static_cast<std::uint32_t>(u >> 16), y = static_cast<std::uint32_t>(v >> 16);
      if (x < s.width && y < s.height) {
        const std::uint8_t* q = s.pixels.data() + std::size_t{y} * s.stride + std::size_t{x} * 4;
        sample = {q[0], q[1], q[2], q[3]};
      }
    }
    for (int c = 0; c < 3; ++c) p[c] = static_cast<std::uint8_t>(sat((sample[c] * (256 - alpha)) >> 8));
    p[3] = static_cast<std::uint8_t>(sat(sample[3]));
  });
}

void rotate_benchmark(benchmark::State& state, bool copy, bool bilinear) {
  const KernelBitmap source = kernel_of(source_image());
  KernelBitmap ours = kernel_of(destination_image());
  KernelBitmap scalar = ours;
  const KernelTransform t = thirty_degrees(bilinear);
  constexpr int kAmount = 64;
  if (copy)
    run_paired(state, {[&] { quillmere::app::rotate_copy(ours, 2, source, 2, t, kAmount); },
                       [&] { scalar_rotate_copy(scalar, source, t, kAmount); }, {}});
  else
    run_paired(state, {[&] { quillmere::app::rotate_blit(ours, 1, source, 2, t, kAmount); },
                       [&] { scalar_rotate_blit(scalar, source, t, kAmount); }, {}});
}

void BM_RasterRotateBlit_Nearest(benchmark::State& s) { rotate_benchmark(s, false, false); }
void BM_RasterRotateBlit_Bilinear(benchmark::State& s) { rotate_benchmark(s, false, true); }
void BM_RasterRotateCopy_Nearest(benchmark::State& s) { rotate_benchmark(s, true, false); }
void BM_RasterRotateCopy_Bilinear(benchmark::State& s) { rotate_benchmark(s, true, true); }

BENCHMARK(BM_RasterRotateBlit_Nearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterRotateBlit_Bilinear)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterRotateCopy_Nearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RasterRotateCopy_Bilinear)->Unit(benchmark::kMillisecond);

}  // namespace
