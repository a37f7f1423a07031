#include "bench/pictures.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>

#include "bench/thread_clock.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::bench {

namespace {

// Noise of one displacement step: amplitude / (level + 1), so coarse levels shape the picture and
// fine levels keep adding grain.
constexpr double kAmplitude = 160.0;
// The blur's standard deviation in pixels.
constexpr double kBlurSigma = 1.5;

class Noise {
public:
  explicit Noise(std::uint32_t seed) : rng_(seed) {}
  // Uniform in [-0.5, 0.5), the same sequence on every platform (no library distribution).
  double next() { return static_cast<double>(rng_() >> 8) / 16777216.0 - 0.5; }

private:
  std::mt19937 rng_;
};

// One channel on a (2^k + 1)-square grid by the diamond-square midpoint displacement.
std::vector<double> plasma(std::size_t size, Noise& noise) {
  std::vector<double> g(size * size, 0.0);
  const auto at = [&](std::size_t x, std::size_t y) -> double& { return g[y * size + x]; };
  const std::size_t last = size - 1;
  for (std::size_t y : {std::size_t{0}, last})
    for (std::size_t x : {std::size_t{0}, last}) at(x, y) = 128.0 + 255.0 * noise.next();
  int level = 0;
  for (std::size_t step = last; step > 1; step /= 2, ++level) {
    const std::size_t half = step / 2;
    const double amplitude = kAmplitude / (level + 1);
    for (std::size_t y = half; y < size; y += step)
      for (std::size_t x = half; x < size; x += step)
        at(x, y) = (at(x - half, y - half) + at(x + half, y - half) + at(x - half, y + half) + at(x + half, y + half)) / 4 +
                   amplitude * noise.next();
    for (std::size_t y = 0; y < size; y += half)
      for (std::size_t x = (y / half) % 2 == 0 ? half : 0; x < size; x += step) {
        double sum = 0;
        int n = 0;
        if (x >= half) sum += at(x - half, y), ++n;
        if (x + half < size) sum += at(x + half, y), ++n;
        if (y >= half) sum += at(x, y - half), ++n;
        if (y + half < size) sum += at(x, y + half), ++n;
        at(x, y) = sum / n + amplitude * noise.next();
      }
  }
  return g;
}

// Separable Gaussian blur of a width x height plane held in a grid `stride` wide; edges repeat.
std::vector<double> blur(const std::vector<double>& in, std::size_t stride, std::size_t width, std::size_t height) {
  const int radius = static_cast<int>(std::ceil(3 * kBlurSigma));
  std::vector<double> kernel(2 * radius + 1);
  double total = 0;
  for (int i = -radius; i <= radius; ++i) total += kernel[i + radius] = std::exp(-(i * i) / (2 * kBlurSigma * kBlurSigma));
  for (double& k : kernel) k /= total;
  const auto clamp_index = [](long i, std::size_t n) { return static_cast<std::size_t>(std::clamp<long>(i, 0, static_cast<long>(n) - 1)); };
  std::vector<double> rows(width * height), out(width * height);
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      double s = 0;
      for (int i = -radius; i <= radius; ++i) s += kernel[i + radius] * in[y * stride + clamp_index(static_cast<long>(x) + i, width)];
      rows[y * width + x] = s;
    }
  for (std::size_t y = 0; y < height; ++y)
    for (std::size_t x = 0; x < width; ++x) {
      double s = 0;
      for (int i = -radius; i <= radius; ++i) s += kernel[i + radius] * rows[clamp_index(static_cast<long>(y) + i, height) * width + x];
      out[y * width + x] = s;
    }
  return out;
}

}  // namespace

std::vector<std::uint8_t> photo_like_rgb(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::size_t size = 2;
  while (size + 1 < std::max(width, height)) size *= 2;
  ++size;
  Noise noise(seed);
  std::vector<std::uint8_t> rgb(std::size_t{width} * height * 3);
  for (std::size_t c = 0; c < 3; ++c) {
    const std::vector<double> plane = blur(plasma(size, noise), size, width, height);
    for (std::size_t p = 0; p < plane.size(); ++p)
      rgb[3 * p + c] = static_cast<std::uint8_t>(std::lround(std::clamp(plane[p], 0.0, 255.0)));
  }
  return rgb;
}

std::vector<std::uint8_t> reorder_pixels(std::span<const std::uint8_t> rgb, std::array<int, 3> order,
                                         bool with_alpha) {
  const std::size_t step = with_alpha ? 4 : 3;
  std::vector<std::uint8_t> out(rgb.size() / 3 * step);
  for (std::size_t i = 0, o = 0; i + 3 <= rgb.size(); i += 3, o += step) {
    for (std::size_t c = 0; c < 3; ++c) out[o + c] = rgb[i + static_cast<std::size_t>(order[c])];
    if (with_alpha) out[o + 3] = 255;
  }
  return out;
}

double seconds_to_decode(benchmark::State& state, std::span<const std::uint8_t> file) {
  const auto start = ThreadCpuClock::now();
  auto image = image::decode_image(file);
  benchmark::DoNotOptimize(image);
  const auto stop = ThreadCpuClock::now();
  if (!image) state.SkipWithError(image.error().message.c_str());
  return std::chrono::duration<double>(stop - start).count();
}

std::vector<std::uint8_t> sprite_like_rgba(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  for (std::size_t p = 0; p < bytes.size() / 4; ++p) {
    const std::uint32_t random = rng();
    bytes[4 * p] = static_cast<std::uint8_t>(random);
    bytes[4 * p + 1] = static_cast<std::uint8_t>(random >> 8);
    bytes[4 * p + 2] = static_cast<std::uint8_t>(random >> 16);
    const std::size_t run = (p / 24) % 3;
    bytes[4 * p + 3] = run == 0 ? 255 : run == 1 ? 0 : static_cast<std::uint8_t>(random >> 24);
  }
  return bytes;
}

}  // namespace quillmere::bench
