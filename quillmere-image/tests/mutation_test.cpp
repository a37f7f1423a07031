// Mutated files of every kind: no crash, every result consistent, and no single allocation beyond
// the picture budget. The decoders run under a small budget (1024 pixels a side, 4 MiB a picture),
// the same code paths as the engine's budget, so a header that claims a big picture is refused
// instead of making the test slow; the engine's own numbers are tested with explicit cases.
// 10,000 files per kind by default; QUILLMERE_FUZZ_ITERATIONS changes the count.

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-image/src/bmp.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-image/src/raw_image.hpp"
#include "quillmere-image/tests/fixtures/cbg_mt_writer.hpp"
#include "quillmere-image/tests/fixtures/seed_files.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

// Largest single request to operator new in this program (the test binary only), so the test can
// tell that no header made the decoders ask for more than the budget.
namespace {
std::atomic<std::size_t> g_largest_allocation{0};
}

// The replacements pair malloc with free on purpose; GCC cannot see that new and delete both do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  std::size_t seen = g_largest_allocation.load(std::memory_order_relaxed);
  while (size > seen && !g_largest_allocation.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

using namespace quillmere::image;
using namespace quillmere::image::testing;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::size_t iterations() {
  if (const char* text = std::getenv("QUILLMERE_FUZZ_ITERATIONS"); text && *text) return std::stoul(text);
  return 10'000;
}

void mutate(Bytes& file, std::mt19937& rng) {
  static constexpr std::uint32_t kInteresting[] = {0,          1,          0x7F,       0x80,       0xFF,
                                                   0x4000,     0x4001,     0xFFFF,     0x7FFFFFFF, 0x80000000,
                                                   0xFFFFFFFF, 0xFFFFFFF0, 0x08000000, 48,         16};
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps && !file.empty(); ++s) {
    // Half of the changes land in the first 64 bytes, where the headers are.
    const std::size_t span = rng() % 2 ? std::min<std::size_t>(file.size(), 64) : file.size();
    const std::size_t at = rng() % span;
    switch (rng() % 6) {
      case 0: file[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 1: file[at] = static_cast<std::uint8_t>(rng()); break;
      case 2: {
        const std::uint32_t v = kInteresting[rng() % std::size(kInteresting)];
        for (std::size_t i = 0; i < 4 && at + i < file.size(); ++i) file[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        break;
      }
      case 3: file.resize(at + 1); break;
      case 4: file.insert(file.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      default: file.erase(file.begin() + static_cast<std::ptrdiff_t>(at)); break;
    }
  }
}

constexpr ImageLimits kLimits{1024, 4u << 20};

void check_result(const ImageResult<RgbaImage>& result) {
  if (!result) {
    EXPECT_FALSE(result.error().message.empty());
    return;
  }
  EXPECT_LE(result->width, kLimits.max_dimension);
  EXPECT_LE(result->height, kLimits.max_dimension);
  EXPECT_EQ(result->pixels.size(), std::size_t{result->width} * result->height * 4);
}

struct Seed {
  const char* kind;
  std::vector<Bytes> files;
};

std::vector<Seed> seeds() {
  const Bytes rgba = make_pattern(24, 17, 4, 3);
  const Bytes rgb = make_pattern(24, 17, 3, 4);
  const Bytes grey = make_pattern(24, 17, 1, 5);
  RgbaImage picture{24, 17, rgba};
  std::vector<Seed> out;
  out.push_back({"CBG v1", {*encode_cbg_v1(CbgImageRecord{24, 17, 32}, rgba, 0x1234),
                            *encode_cbg_v1(CbgImageRecord{24, 17, 16}, make_pattern(24, 17, 2, 6), 7),
                            *encode_cbg_v1(CbgImageRecord{5, 3, 8}, grey, 99)}});
  out.push_back({"CBG v2", {*encode_cbg_v2(CbgImageRecord{24, 17, 32}, rgba, 90, 0x1234),
                            *encode_cbg_v2(CbgImageRecord{24, 17, 24}, rgb, 40, 8),
                            *encode_cbg_v2(CbgImageRecord{5, 3, 8}, grey, 100, 99)}});
  out.push_back({"CompressedBG_MT", {write_cbg_mt({24, 17, 4, 24}, rgb), write_cbg_mt({24, 17, 8, 8}, grey)}});
  Bytes raw(16, 0);
  raw[0] = 24, raw[2] = 17, raw[4] = 24, raw[6] = 1;
  raw.insert(raw.end(), rgb.begin(), rgb.end());
  out.push_back({"raw", {raw}});
  out.push_back({"PNG", {*encode_rgba_png(picture)}});
  out.push_back({"JPEG", {write_test_jpeg(24, 17, rgb, false), write_test_jpeg(24, 17, rgb, true)}});
  out.push_back({"BMP", {write_test_bmp(24, 17, 24, rgb), write_test_bmp(24, 17, 32, rgba),
                         write_test_bmp(24, 17, 8, grey)}});
  return out;
}

}  // namespace

TEST(Mutations, NoCrashNoAllocationBeyondTheBudget) {
  std::mt19937 rng(0xC0FFEE);
  const std::size_t count = iterations();
  for (const Seed& seed : seeds()) {
    for (const Bytes& file : seed.files) ASSERT_TRUE(decode_image(file)) << seed.kind << " seed must decode";
    g_largest_allocation = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Bytes file = seed.files[i % seed.files.size()];
      mutate(file, rng);
      check_result(decode_image(file, kLimits));
      if (is_cbg_image(file)) (void)decode_cbg_to_raw_image(file, kLimits);
      (void)image_is_grayscale(file);
      (void)bmp_bitmap_format(file);  // reads headers only, at the engine's budget
      if (HasFailure()) FAIL() << seed.kind << " mutation " << i;
    }
    EXPECT_LE(g_largest_allocation.load(), kLimits.max_bytes) << seed.kind;

  }
}

TEST(Mutations, TfMovieFramesNeverCrashAndPaddedDestinationsSurviveFailures) {
  // Seeds: a padded 20 x 12 movie at both versions and alpha codings, and a whole-block 16 x 8 one.
  // Mutated movies are decoded frame by frame over the last good picture; a failure on the padded
  // size must leave the destination exactly as it was.
  std::vector<TfMovieFrame> frames(2);
  frames[0].rgba = make_pattern(20, 12, 4, 1);
  frames[1].rgba = make_pattern(20, 12, 4, 2);
  frames[1].coded_blocks = {true, false, false, true, true, false};
  frames[1].alpha = TfAlphaCoding::Blocks;
  std::vector<TfMovieFrame> whole(1);
  whole[0].rgba = make_pattern(16, 8, 4, 3);
  const std::vector<Bytes> seeds{write_tf_movie({20, 12, 32, 0x10001, 80}, frames),
                                 write_tf_movie({20, 12, 32, 0x10000, 50}, std::span(frames).first(1)),
                                 write_tf_movie({20, 12, 24, 0x10000, 95}, frames),
                                 write_tf_movie({16, 8, 32, 0x10001, 70}, whole)};
  std::mt19937 rng(0xF11E);
  const std::size_t count = iterations();
  g_largest_allocation = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const Bytes& seed = seeds[i % seeds.size()];
    Bytes movie = seed;
    mutate(movie, rng);
    const bool padded = i % seeds.size() != 3;
    RgbaImage image{padded ? 20u : 16u, padded ? 12u : 8u, Bytes(padded ? 20 * 12 * 4 : 16 * 8 * 4, 0)};
    ASSERT_TRUE(decode_tf_movie_frame(seed, 0, image));
    for (std::uint32_t frame = 0; frame < 3; ++frame) {
      const RgbaImage before = image;
      auto result = decode_tf_movie_frame(movie, frame, image);
      if (!result) {
        EXPECT_FALSE(result.error().message.empty());
        if (padded) {
          ASSERT_EQ(image, before) << "mutation " << i << " frame " << frame;
        }
      }
    }
  }
  // Nothing beyond the padded picture and a strip's coefficients is ever allocated.
  EXPECT_LE(g_largest_allocation.load(), std::size_t{1} << 20);
}
