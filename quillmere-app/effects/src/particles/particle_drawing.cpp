#include "quillmere-app/effects/src/particles/particle_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/particles/particle_math.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kParticleDrawingTarget = "quillmere_app::effects::particle_drawing";

// Canvases larger than a screen may be are not drawn (screens are made at most 0x1000000 pixels).
constexpr std::uint64_t kMaxScreenPixels = 0x1000000;

using Pixel = std::array<std::uint32_t, 4>;

// What making scaled copies may still read in one redraw, in source pixels, and the budget they ask.
struct ScaleWork {
  std::uint64_t left = 0;
  const image::ImageBudget& budget;
};

Pixel pixel_or_zero(const image::RgbaImage& image, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= image.width || y >= image.height) return {};
  const std::size_t at = (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

enum class Kernel : std::uint8_t { Bilinear, Area, Box };

struct Sampling {
  Kernel kernel = Kernel::Bilinear;
  std::int64_t footprint = 512;  // 8.8
  std::int64_t offset = 0;       // 16.16
  std::int64_t step_x = 0, step_y = 0;
  std::int64_t centre_x = 0, centre_y = 0;  // destination index shift
};

Pixel bilinear(const image::RgbaImage& frame, std::int64_t px, std::int64_t py) {
  const std::int64_t ix = px >> 16, iy = py >> 16;
  const std::uint32_t fx = static_cast<std::uint32_t>((px >> 8) & 0xFF), fy = static_cast<std::uint32_t>((py >> 8) & 0xFF);
  const std::array<Pixel, 4> p{pixel_or_zero(frame, ix, iy), pixel_or_zero(frame, ix + 1, iy),
                               pixel_or_zero(frame, ix, iy + 1), pixel_or_zero(frame, ix + 1, iy + 1)};
  const std::array<std::uint32_t, 4> w{(256 - fx) * (256 - fy), fx * (256 - fy), (256 - fx) * fy, fx * fy};
  Pixel out{};
  for (std::size_t c = 0; c < 4; ++c) out[c] = (p[0][c] * w[0] + p[1][c] * w[1] + p[2][c] * w[2] + p[3][c] * w[3]) >> 16;
  return out;
}

// Every source pixel under the footprint [p, p + o) (1/256 pixel, both axes) weighted by its covered area.
Pixel area_coverage(const image::RgbaImage& frame, std::int64_t px, std::int64_t py, std::int64_t o) {
  const std::int64_t x0 = std::max<std::int64_t>(px >> 8, 0), y0 = std::max<std::int64_t>(py >> 8, 0);
  const std::int64_t x1 = std::min<std::int64_t>((px >> 8) + o, std::int64_t{frame.width} * 256);
  const std::int64_t y1 = std::min<std::int64_t>((py >> 8) + o, std::int64_t{frame.height} * 256);
  std::array<std::uint64_t, 4> sums{};
  std::uint64_t total = 0;
  for (std::int64_t y = y0 >> 8; y * 256 < y1; ++y) {
    const std::int64_t cover_y = std::min(y1, (y + 1) * 256) - std::max(y0, y * 256);
    if (cover_y <= 0) continue;
    for (std::int64_t x = x0 >> 8; x * 256 < x1; ++x) {
      const std::int64_t cover_x = std::min(x1, (x + 1) * 256) - std::max(x0, x * 256);
      if (cover_x <= 0) continue;
      const auto area = static_cast<std::uint64_t>(cover_x * cover_y);
      const Pixel p = pixel_or_zero(frame, x, y);
      for (std::size_t c = 0; c < 4; ++c) sums[c] += p[c] * area;
      total += area;
    }
  }
  Pixel out{};
  if (total == 0) return out;
  for (std::size_t c = 0; c < 4; ++c) out[c] = static_cast<std::uint32_t>(std::min<std::uint64_t>(sums[c] / total, 255));
  return out;
}

// The whole source pixels from p >> 16 over ceil(o) pixels in both directions.
Pixel box_average(const image::RgbaImage& frame, std::int64_t px, std::int64_t py, std::int64_t o,
                  std::int32_t format) {
  const std::int64_t span = (o + 255) >> 8;
  const std::int64_t x0 = std::max<std::int64_t>(px >> 16, 0), y0 = std::max<std::int64_t>(py >> 16, 0);
  const std::int64_t x1 = std::min<std::int64_t>((px >> 16) + span, frame.width);
  const std::int64_t y1 = std::min<std::int64_t>((py >> 16) + span, frame.height);
  std::array<std::uint64_t, 4> all{}, opaque{};
  std::uint64_t count = 0, opaque_count = 0;
  for (std::int64_t y = y0; y < y1; ++y)
    for (std::int64_t x = x0; x < x1; ++x) {
      const Pixel p = pixel_or_zero(frame, x, y);
      for (std::size_t c = 0; c < 4; ++c) all[c] += p[c];
      ++count;
      if (p[3] != 0) {
        for (std::size_t c = 0; c < 3; ++c) opaque[c] += p[c];
        ++opaque_count;
      }
    }
  Pixel out{};
  const std::uint64_t n = std::max<std::uint64_t>(count, 1);
  if (format == 2) {
    const std::uint64_t m = std::max<std::uint64_t>(opaque_count, 1);
    for (std::size_t c = 0; c < 3; ++c) out[c] = static_cast<std::uint32_t>(opaque[c] / m);
    out[3] = static_cast<std::uint32_t>(all[3] / n);
  } else {
    for (std::size_t c = 0; c < 4; ++c) out[c] = static_cast<std::uint32_t>(all[c] / n);
    if (format == 1) out[3] = 255;
  }
  return out;
}

// The factor of scale k in 16.16.
std::uint64_t scale_factor(std::uint32_t k) { return 65536 - 2048ull * k; }

// How scale k of a w x h frame samples it: the kernel, the footprint and the steps from the scaled size.
Sampling sampling_of(std::uint64_t w, std::uint64_t h, std::uint32_t k) {
  const std::uint64_t f = scale_factor(k);
  Sampling s;
  s.kernel = (k == 0 || k == 16) ? Kernel::Bilinear : (k < 16 ? Kernel::Area : Kernel::Box);
  const auto rounded_w = static_cast<std::int64_t>((w * f + 32768) >> 16);
  const auto rounded_h = static_cast<std::int64_t>((h * f + 32768) >> 16);
  std::int64_t footprint_pixels = 1;
  if (s.kernel != Kernel::Bilinear) {
    s.footprint = 65536 / static_cast<std::int64_t>(f >> 8);
    footprint_pixels = s.footprint >> 8;
    s.offset = s.footprint << 7;
  }
  s.step_x = (std::max<std::int64_t>(static_cast<std::int64_t>(w) - footprint_pixels, 0) << 16) / rounded_w;
  s.step_y = (std::max<std::int64_t>(static_cast<std::int64_t>(h) - footprint_pixels, 0) << 16) / rounded_h;
  s.centre_x = (rounded_w >> 1) - static_cast<std::int64_t>((w * f) >> 17);
  s.centre_y = (rounded_h >> 1) - static_cast<std::int64_t>((h * f) >> 17);
  return s;
}

// The source pixels one scaled pixel reads at most: four for bilinear, the footprint's square otherwise.
std::uint64_t reads_per_pixel(const Sampling& s) {
  if (s.kernel == Kernel::Bilinear) return 4;
  const auto span = static_cast<std::uint64_t>((s.footprint + 255) >> 8) + (s.kernel == Kernel::Area ? 1 : 0);
  return span * span;
}

void scale_row(const image::RgbaImage& frame, const Sampling& s, std::int32_t format, image::RgbaImage& out,
               std::uint32_t y) {
  const std::int64_t py = (y + s.centre_y) * s.step_y + s.offset;
  for (std::uint32_t x = 0; x < out.width; ++x) {
    const std::int64_t px = (x + s.centre_x) * s.step_x + s.offset;
    const Pixel p = s.kernel == Kernel::Bilinear ? bilinear(frame, px, py)
                    : s.kernel == Kernel::Area   ? area_coverage(frame, px, py, s.footprint)
                                                 : box_average(frame, px, py, s.footprint, format);
    const std::size_t at = (static_cast<std::size_t>(y) * out.width + x) * 4;
    for (std::size_t c = 0; c < 4; ++c) out.pixels[at + c] = static_cast<std::uint8_t>(p[c]);
  }
}

// Goes on making frame `f` of the bank at scale k while `work` lasts (a row is made whole once begun, so
// the last row may read past what was left). A new copy asks the image budget first; refused, it is not begun (the budget
// warns once) and asked again at the next redraw.
void make_scaled_rows(PatternBank& bank, std::uint32_t k, std::size_t f, ScaleWork& work) {
  ScaledPattern& scaled = bank.scaled_frames[k][f];
  if (scaled.made) return;
  const image::RgbaImage& frame = bank.frames[f];
  const std::uint64_t factor = scale_factor(k);
  const auto w = static_cast<std::uint32_t>((std::uint64_t{frame.width} * factor) >> 16);
  const auto h = static_cast<std::uint32_t>((std::uint64_t{frame.height} * factor) >> 16);
  if (w == 0 || h == 0) {
    scaled.made = true;
    return;
  }
  if (work.left == 0) return;
  if (!scaled.image) {
    const std::uint64_t bytes = std::uint64_t{w} * h * 4;
    if (!work.budget.admit(bytes, "a particle pattern scale")) return;
    scaled.charge = work.budget.charge(bytes);
    scaled.image = image::make_rgba_image(w, h);
  }
  const Sampling sampling = sampling_of(frame.width, frame.height, k);
  const std::uint64_t row_reads = reads_per_pixel(sampling) * w;
  while (scaled.rows < h && work.left > 0) {
    scale_row(frame, sampling, bank.format, *scaled.image, scaled.rows++);
    work.left -= std::min(work.left, row_reads);
  }
  scaled.made = scaled.rows == h;
}

struct Camera {
  double sin_x, cos_x, sin_y, cos_y, sin_z, cos_z;
};

std::optional<ParticleDraw> project(const ParticleScreen& screen, const Camera& camera, const Particle& particle) {
  const double dx = wrapping_sub_i32(particle.position[0], screen.camera_x);
  const double dy = wrapping_sub_i32(particle.position[1], screen.camera_y);
  const double dz = wrapping_sub_i32(particle.position[2], screen.camera_z);
  const double y1 = saturating_i32(dy * camera.cos_x - dz * camera.sin_x);
  const double z1 = saturating_i32(dy * camera.sin_x + dz * camera.cos_x);
  const double x2 = saturating_i32(dx * camera.cos_y + z1 * camera.sin_y);
  const std::int32_t depth = saturating_i32(z1 * camera.cos_y - dx * camera.sin_y);
  if (depth < 0) return std::nullopt;
  return ParticleDraw{saturating_i32(x2 * camera.cos_z - y1 * camera.sin_z),
                      saturating_i32(y1 * camera.cos_z + x2 * camera.sin_z),
                      depth,
                      particle.kind,
                      particle.bank,
                      particle.anim_phase,
                      particle.blend_mode,
                      particle_transparency(particle)};
}

// The screen's live particles in front of the camera as a redraw draws them, far to near (equal depths
// in slot order); none without a focal distance.
std::vector<ParticleDraw> projected_draws(const ParticleScreen& screen) {
  std::vector<ParticleDraw> draws;
  if (screen.focal_distance <= 0) return draws;
  const Camera camera{std::sin(screen.angle_x), std::cos(screen.angle_x), std::sin(screen.angle_y),
                      std::cos(screen.angle_y), std::sin(screen.angle_z), std::cos(screen.angle_z)};
  for (const Particle& particle : screen.particles) {
    if ((particle.alive & 0xFF) == 0) continue;
    if (const std::optional<ParticleDraw> p = project(screen, camera, particle)) draws.push_back(*p);
  }
  std::stable_sort(draws.begin(), draws.end(),
                   [](const ParticleDraw& a, const ParticleDraw& b) { return a.depth > b.depth; });
  return draws;
}

// Each layer's deepest depth, in 24.8: the cumulative sums of the screen's depth limits.
std::vector<std::int32_t> layer_bounds(const ParticleScreen& screen) {
  std::vector<std::int32_t> bounds;
  std::int32_t sum = 0;
  for (std::int32_t limit : screen.layer_depth_limits) {
    sum = wrapping_add_i32(sum, limit);
    bounds.push_back(wrapping_mul_i32(sum, 256));
  }
  return bounds;
}

// The image a particle at scale k and phase draws: the frame at that scale, made now as far as `work`
// allows; while it is not made yet, the nearest scale of the frame that is (the smaller first), so the
// particle shows at about its size until its own copy is there. None where the frame has no image at
// that scale, or no scale of it is made yet.
const image::RgbaImage* pattern_image(PatternBank& bank, std::uint32_t k, std::uint32_t phase, ScaleWork& work) {
  const std::size_t frame = phase >> 16;
  if (frame >= bank.frames.size() || bank.scaled_frames[k].size() != bank.frames.size()) return nullptr;
  make_scaled_rows(bank, k, frame, work);
  const ScaledPattern& own = bank.scaled_frames[k][frame];
  if (own.made) return own.image ? &*own.image : nullptr;
  for (std::uint32_t d = 1; d < kPatternScaleCount; ++d)
    for (const std::uint32_t near : {k + d, k - d}) {
      if (near >= kPatternScaleCount) continue;  // k - d wraps past 0 to a large value
      const ScaledPattern& other = bank.scaled_frames[near][frame];
      if (other.made && other.image) return &*other.image;
    }
  return nullptr;
}

// Both images centred on a transparent canvas of the larger size each, mixed by the secondary ratio.
std::optional<image::RgbaImage> composed_firefly(const image::RgbaImage& first, const image::RgbaImage& second,
                                                 std::int32_t format, std::int32_t mix) {
  const std::uint32_t w = std::max(first.width, second.width), h = std::max(first.height, second.height);
  image::RgbaImage a = image::make_rgba_image(w, h), b = image::make_rgba_image(w, h);
  (void)copy_bitmap_converting(a, kFormatRgba, first, kFormatRgba, static_cast<std::int32_t>((w - first.width) / 2),
                     static_cast<std::int32_t>((h - first.height) / 2));
  (void)copy_bitmap_converting(b, kFormatRgba, second, kFormatRgba, static_cast<std::int32_t>((w - second.width) / 2),
                     static_cast<std::int32_t>((h - second.height) / 2));
  return combine_bitmaps(a, b, static_cast<std::uint32_t>(format), mix);
}

template <typename Map>
typename Map::mapped_type* find_bank(Map& map, const typename Map::key_type& key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

// The projection values a redraw draws with.
struct Lens {
  std::int32_t focal_distance = 0, center_x = 0, center_y = 0;
};

Lens lens_of(const ParticleScreen& screen) { return {screen.focal_distance, screen.center_x, screen.center_y}; }

// Where a particle lands: its layer, the scale its distance gives and the centre of its picture on the
// canvas; none when it is not drawn.
struct Placement {
  std::size_t layer = 0;
  std::uint32_t scale = 0;
  std::int32_t x = 0, y = 0;
};

std::optional<Placement> place(const Lens& lens, const ParticleDraw& at, std::span<const std::int32_t> bounds) {
  const auto layer = std::find_if(bounds.begin(), bounds.end(), [&](std::int32_t b) { return at.depth <= b; });
  if (layer == bounds.end()) return std::nullopt;
  const std::int32_t f = lens.focal_distance;
  const std::int32_t d = wrapping_add_i32(wrapping_mul_i32(f, 256), at.depth);
  const std::int32_t e = wrapping_add_i32(f, at.depth >> 8);
  if (d == 0 || e == 0) return std::nullopt;
  const std::int32_t s = truncating_div_i32(wrapping_mul_i32(32, f), e);
  if (s < 1) return std::nullopt;
  return Placement{static_cast<std::size_t>(layer - bounds.begin()), static_cast<std::uint32_t>(std::max(32 - s, 0)),
                   wrapping_add_i32(truncating_div_i32(wrapping_mul_i32(f, at.x), d), lens.center_x),
                   wrapping_sub_i32(lens.center_y, truncating_div_i32(wrapping_mul_i32(f, at.y), d))};
}

// The pixels of a w x h picture with its top left corner at (x, y) that fall on a width x height canvas.
std::uint64_t covered_pixels(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, std::uint32_t width,
                             std::uint32_t height) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{x} + w, width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{y} + h, height);
  return x1 <= x0 || y1 <= y0 ? 0 : static_cast<std::uint64_t>((x1 - x0) * (y1 - y0));
}

// The pixels of the picture a particle draws: the blended ones it covers, and for a firefly of two
// banks the two canvases its frames are composed on.
std::uint64_t drawn_pixels(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool composed,
                           std::uint32_t width, std::uint32_t height) {
  return covered_pixels(wrapping_sub_i32(x, static_cast<std::int32_t>(w / 2)),
                        wrapping_sub_i32(y, static_cast<std::int32_t>(h / 2)), w, h, width, height) +
         (composed ? 2 * std::uint64_t{w} * h : 0);
}

// Draws one particle into the canvas of its layer; answers the pixels drawn (drawn_pixels), 0 when it is
// not drawn.
std::uint64_t draw_particle(ParticleSystem& system, const Lens& lens, const ParticleDraw& at,
                            std::span<image::RgbaImage* const> canvases, std::span<const std::int32_t> bounds,
                            ScaleWork& work) {
  const std::optional<Placement> placed = place(lens, at, bounds);
  if (!placed) return 0;
  PatternBank* bank = find_bank(system.primary_banks, {at.kind, at.bank});
  if (bank == nullptr) return 0;
  const image::RgbaImage* image = pattern_image(*bank, placed->scale, at.anim_phase[0], work);
  if (image == nullptr) return 0;
  std::optional<image::RgbaImage> composed;
  if (at.kind == 1) {
    if (const std::int32_t* mix = find_in(system.secondary_mix, at.bank); mix != nullptr && *mix != 0) {
      PatternBank* secondary = find_bank(system.secondary_banks, at.bank);
      const image::RgbaImage* second =
          secondary ? pattern_image(*secondary, placed->scale, at.anim_phase[1], work) : nullptr;
      if (second == nullptr) return 0;
      composed = composed_firefly(*image, *second, bank->format, *mix);
      if (!composed) return 0;
      image = &*composed;
    }
  }
  const auto w = static_cast<std::int32_t>(image->width), h = static_cast<std::int32_t>(image->height);
  image::RgbaImage& canvas = *canvases[placed->layer];
  blit_bitmap_blended(canvas, kFormatRgba, *image, static_cast<BitmapFormat>(bank->format),
                      wrapping_sub_i32(placed->x, w / 2), wrapping_sub_i32(placed->y, h / 2),
                      static_cast<BlitOp>(at.blend_mode), at.transparency);
  return drawn_pixels(placed->x, placed->y, image->width, image->height, composed.has_value(), canvas.width,
                      canvas.height);
}

// The largest picture a particle of the bank may draw at scale k and phase: its own copy once made, and
// until then the frame's own size, the largest of every scale (its copy may be made during the redraw,
// or the nearest made scale drawn instead).
std::pair<std::uint32_t, std::uint32_t> largest_picture(const PatternBank& bank, std::uint32_t k, std::uint32_t phase,
                                                        bool& unmade) {
  const std::size_t frame = phase >> 16;
  if (frame >= bank.frames.size() || bank.scaled_frames[k].size() != bank.frames.size()) return {0, 0};
  const ScaledPattern& own = bank.scaled_frames[k][frame];
  if (own.made) return own.image ? std::pair{own.image->width, own.image->height} : std::pair{0u, 0u};
  unmade = true;
  return {bank.frames[frame].width, bank.frames[frame].height};
}

// An upper bound of the pixels drawing `draws` takes (drawn_pixels, and the overhead of each particle);
// `unmade` is set when a particle's own scaled copy is still to be made.
std::uint64_t draws_pixel_bound(const ParticleSystem& system, const Lens& lens, std::span<const ParticleDraw> draws,
                                std::span<const std::int32_t> bounds, std::uint32_t width, std::uint32_t height,
                                bool& unmade) {
  std::uint64_t pixels = 0;
  for (const ParticleDraw& at : draws) {
    pixels += kParticleDrawOverheadPixels;
    const std::optional<Placement> placed = place(lens, at, bounds);
    if (!placed) continue;
    const PatternBank* bank = find_in(system.primary_banks, {at.kind, at.bank});
    if (bank == nullptr) continue;
    auto [w, h] = largest_picture(*bank, placed->scale, at.anim_phase[0], unmade);
    bool composed = false;
    if (at.kind == 1) {
      const std::int32_t* mix = find_in(system.secondary_mix, at.bank);
      const PatternBank* secondary = find_in(system.secondary_banks, at.bank);
      if (mix != nullptr && *mix != 0 && secondary != nullptr) {
        const auto [w2, h2] = largest_picture(*secondary, placed->scale, at.anim_phase[1], unmade);
        w = std::max(w, w2);
        h = std::max(h, h2);
        composed = true;
      }
    }
    pixels += drawn_pixels(placed->x, placed->y, w, h, composed, width, height);
  }
  return pixels;
}

void spend(std::uint64_t& left, std::uint64_t work) { left -= std::min(left, work); }

// Draws `draws` from `next` on while `left` lasts (work bytes; each particle drawn is taken from it with
// the scaled copies it made), so the last one may take it past what was left. Answers where it stopped.
std::size_t draw_particles(ParticleSystem& system, const Lens& lens, std::span<const ParticleDraw> draws,
                           std::size_t next, std::span<image::RgbaImage* const> canvases,
                           std::span<const std::int32_t> bounds, ScaleWork& scales, std::uint64_t& left) {
  for (; next < draws.size() && left > 0; ++next) {
    const std::uint64_t reads = scales.left;
    const std::uint64_t pixels = draw_particle(system, lens, draws[next], canvases, bounds, scales);
    spend(left, (kParticleDrawOverheadPixels + pixels + (reads - scales.left)) * kParticleDrawWorkPerPixel);
  }
  return next;
}

// The canvas of every drawing layer, in the store under the layer's image name and cleared: a layer's
// picture of the screen's size is drawn again in place, a new one asks the image budget first. None
// when a new canvas does not fit; the screen then keeps what it showed (the budget warns once).
std::optional<std::vector<image::RgbaImage*>> layer_canvases(GraphState& graph, const ParticleScreen& screen,
                                                             std::uint32_t width, std::uint32_t height) {
  const auto reusable = [&](const auto& found) {
    return found != graph.images.images.end() && found->second.width == width && found->second.height == height &&
           found->second.pixels.size() == std::size_t{width} * height * 4;
  };
  // The budget is asked for every layer picture still to be made before any is cleared or made, so a redraw
  // it refuses costs nothing and leaves no half-made layers held against it.
  std::uint64_t wanted = 0;
  std::uint64_t released = 0;
  for (std::size_t j = 0; j < screen.layer_depth_limits.size(); ++j) {
    const auto found = graph.images.images.find(particle_layer_image_name(screen.handle, j));
    if (reusable(found)) continue;
    wanted += std::uint64_t{width} * height * 4;
    if (found != graph.images.images.end()) released += found->second.pixels.size();
  }
  if (wanted != 0 && !graph.images.budget.admit(wanted, "a particle layer", released)) return std::nullopt;
  std::vector<image::RgbaImage*> canvases;
  for (std::size_t j = 0; j < screen.layer_depth_limits.size(); ++j) {
    std::string name = particle_layer_image_name(screen.handle, j);
    auto found = graph.images.images.find(name);
    if (reusable(found)) {
      std::fill(found->second.pixels.begin(), found->second.pixels.end(), std::uint8_t{0});
    } else {
      if (!admit_named_image(graph.images, name, width, height, "a particle layer")) return std::nullopt;
      (void)put_named_image(graph.images, name, image::make_rgba_image(width, height));
      found = graph.images.images.find(name);
    }
    canvases.push_back(&found->second);
  }
  return canvases;
}

void publish_layers(RuntimeState& runtime, ParticleScreen& screen, std::size_t layers) {
  GraphState& graph = runtime.graph;
  const ObjectHandle owner = screen.handle;
  while (screen.layer_bitmaps.size() > layers) {
    const std::int32_t number = screen.layer_bitmaps.back();
    screen.layer_bitmaps.pop_back();
    graph.image_cache.erase(number);
    attachment_list_entry(graph, owner).erase(number);
    (void)erase_named_image(graph.images, particle_layer_image_name(owner, screen.layer_bitmaps.size()));
  }
  for (std::size_t j = 0; j < layers; ++j) {
    if (j == screen.layer_bitmaps.size()) {
      const ObjectHandle number = take_generated_object_handle(graph);
      (void)ensure_object_node(graph, number, GraphObjectKind::Sprite);
      screen.layer_bitmaps.push_back(number);
    }
    const std::int32_t number = screen.layer_bitmaps[j];
    std::string name = particle_layer_image_name(owner, j);
    (void)bump_name_revision(graph.images, name);  // drawn in place: the new pixels are a new picture
    ObjectImageCacheEntry entry;
    entry.image_key = std::move(name);
    entry.owner = owner;
    entry.hit_handle = owner;
    entry.x = static_cast<float>(screen.x);
    entry.y = static_cast<float>(screen.y);
    entry.width = static_cast<float>(screen.width);
    entry.height = static_cast<float>(screen.height);
    const std::int32_t offset = j < screen.layer_priority_offsets.size() ? screen.layer_priority_offsets[j] : 0;
    entry.priority = wrapping_add_i32(offset, screen.priority);
    graph.image_cache.insert_or_assign(number, std::move(entry));
    attachment_list_entry(graph, owner).insert(number);
  }
}

}  // namespace

std::expected<PatternBank, std::string> build_particle_pattern_scales(std::vector<image::RgbaImage> frames,
                                                                      std::int32_t format, std::uint32_t step,
                                                                      std::uint32_t step_spread) {
  if (frames.empty() || frames.size() > kMaxPatternFrames)
    return std::unexpected(fmt::format("a pattern bank takes 1 to {} frames, not {}", kMaxPatternFrames, frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const image::RgbaImage& frame = frames[i];
    if (frame.width > kMaxPatternFrameSide || frame.height > kMaxPatternFrameSide)
      return std::unexpected(fmt::format("pattern frame {} is {} x {}, above {} x {}", i, frame.width, frame.height,
                                         kMaxPatternFrameSide, kMaxPatternFrameSide));
    if (frame.pixels.size() != std::size_t{frame.width} * frame.height * 4)
      return std::unexpected(fmt::format("pattern frame {} holds {} bytes for {} x {}", i, frame.pixels.size(),
                                         frame.width, frame.height));
  }
  PatternBank bank;
  for (std::vector<ScaledPattern>& scale : bank.scaled_frames) scale.resize(frames.size());
  bank.frames = std::move(frames);
  bank.format = format;
  bank.step = step;
  bank.step_spread = step_spread;
  return bank;
}

std::uint64_t pattern_bank_bytes(std::uint32_t width, std::uint32_t height, std::size_t frames) {
  return std::uint64_t{width} * height * 4 * frames;
}

void make_every_pattern_scale(PatternBank& bank, const image::ImageBudget& budget) {
  for (std::uint32_t k = 0; k < kPatternScaleCount; ++k)
    for (std::size_t f = 0; f < bank.scaled_frames[k].size(); ++f) {
      ScaleWork work{UINT64_MAX, budget};
      make_scaled_rows(bank, k, f, work);
    }
}

bool every_pattern_scale_made(const PatternBank& bank) {
  return std::all_of(bank.scaled_frames.begin(), bank.scaled_frames.end(), [](const std::vector<ScaledPattern>& scale) {
    return std::all_of(scale.begin(), scale.end(), [](const ScaledPattern& scaled) { return scaled.made; });
  });
}

std::int32_t particle_transparency(const Particle& particle) {
  if (particle.kind != 1) return 0;
  const std::uint32_t remaining = particle.lifetime - particle.age;
  const auto fade_out = static_cast<std::uint32_t>(particle.fade_out);
  const auto fade_in = static_cast<std::uint32_t>(particle.fade_in);
  if (remaining < fade_out) return static_cast<std::int32_t>(256 - remaining * 256 / fade_out);
  if (particle.age < fade_in) return static_cast<std::int32_t>(256 - particle.age * 256 / fade_in);
  return 0;
}

std::string particle_layer_image_name(std::int32_t handle, std::size_t layer) {
  return fmt::format("runtime:particle:{}:{}", handle, layer);
}

namespace {

// The screen's place and priority from its display object, as its layers are published; its canvas size,
// none when it is larger than a screen may be.
std::optional<std::pair<std::uint32_t, std::uint32_t>> placed_screen_size(RuntimeState& runtime,
                                                                         ParticleScreen& screen) {
  if (const auto object = runtime.graph.display_objects.find(screen.handle);
      object != runtime.graph.display_objects.end()) {
    screen.x = object->second.position.x;
    screen.y = object->second.position.y;
    screen.priority = object->second.priority;
  }
  const auto width = static_cast<std::uint32_t>(std::max(screen.width, 1));
  const auto height = static_cast<std::uint32_t>(std::max(screen.height, 1));
  if (std::uint64_t{width} * height > kMaxScreenPixels) return std::nullopt;
  return std::pair{width, height};
}

// Draws the whole redraw of the screen into its layers' pictures and publishes them, `left` less the
// work (whatever was left: the redraw is not cut short); nothing when the layer pictures do not fit the
// image budget.
void redraw_in_place(RuntimeState& runtime, ParticleSystem& system, ParticleScreen& screen, std::uint32_t width,
                     std::uint32_t height, std::span<const ParticleDraw> draws, ScaleWork& scales,
                     std::uint64_t& left) {
  const std::optional<std::vector<image::RgbaImage*>> canvases = layer_canvases(runtime.graph, screen, width, height);
  if (!canvases) return;
  spend(left, std::uint64_t{width} * height * canvases->size() * kParticleClearWorkPerPixel);
  const std::vector<std::int32_t> bounds = layer_bounds(screen);
  std::uint64_t unbounded = UINT64_MAX;
  (void)draw_particles(system, lens_of(screen), draws, 0, *canvases, bounds, scales, unbounded);
  spend(left, UINT64_MAX - unbounded);
  publish_layers(runtime, screen, canvases->size());
}

// Puts a finished redraw's canvases in the layers' places and publishes them. A layer picture that does
// not fit the image budget any more ends the redraw there: the screen keeps what it showed in the rest.
void publish_redraw(RuntimeState& runtime, ParticleScreen& screen, ParticleRedraw& redraw) {
  redraw.charge.release();
  for (std::size_t j = 0; j < redraw.canvases.size(); ++j) {
    image::RgbaImage& canvas = redraw.canvases[j];
    std::string name = particle_layer_image_name(screen.handle, j);
    const auto found = runtime.graph.images.images.find(name);
    if (found != runtime.graph.images.images.end() && found->second.width == canvas.width &&
        found->second.height == canvas.height && found->second.pixels.size() == canvas.pixels.size()) {
      found->second.pixels.swap(canvas.pixels);
      continue;
    }
    if (!admit_named_image(runtime.graph.images, name, canvas.width, canvas.height, "a particle layer")) return;
    (void)put_named_image(runtime.graph.images, std::move(name), std::move(canvas));
  }
  if (!placed_screen_size(runtime, screen)) return;
  publish_layers(runtime, screen, redraw.canvases.size());
}

// Goes on with the screen's redraw in progress while `left` lasts, and publishes it once it is finished.
void go_on_with_redraw(RuntimeState& runtime, ParticleSystem& system, ParticleScreen& screen, ScaleWork& scales,
                       std::uint64_t& left) {
  ParticleRedraw& redraw = *screen.redraw;
  std::vector<image::RgbaImage*> canvases;
  for (image::RgbaImage& canvas : redraw.canvases) canvases.push_back(&canvas);
  const Lens lens{redraw.focal_distance, redraw.center_x, redraw.center_y};
  redraw.next = draw_particles(system, lens, redraw.draws, redraw.next, canvases, redraw.bounds, scales, left);
  if (redraw.next < redraw.draws.size()) return;
  ParticleRedraw finished = std::move(redraw);
  screen.redraw.reset();
  publish_redraw(runtime, screen, finished);
}

// A redraw of the screen as its particles stand now, with an upper bound of its work (work bytes) when
// `scales` reads are left for making scaled copies.
struct PlannedRedraw {
  std::uint32_t width = 0, height = 0;
  std::vector<ParticleDraw> draws;
  std::vector<std::int32_t> bounds;
  std::uint64_t work_bound = 0;
};

std::optional<PlannedRedraw> plan_redraw(RuntimeState& runtime, const ParticleSystem& system, ParticleScreen& screen,
                                         const ScaleWork& scales) {
  const auto size = placed_screen_size(runtime, screen);
  if (!size) return std::nullopt;
  PlannedRedraw plan{size->first, size->second, projected_draws(screen), layer_bounds(screen), 0};
  bool unmade = false;
  const std::uint64_t pixels =
      draws_pixel_bound(system, lens_of(screen), plan.draws, plan.bounds, plan.width, plan.height, unmade);
  plan.work_bound = std::uint64_t{plan.width} * plan.height * plan.bounds.size() * kParticleClearWorkPerPixel +
                    (pixels + (unmade ? scales.left : 0)) * kParticleDrawWorkPerPixel;
  return plan;
}

// Begins the planned redraw into canvases of its own, to be drawn over frames; nothing when they do not
// fit the image budget (the screen keeps what it showed). Answers the work of clearing them.
std::uint64_t begin_redraw(RuntimeState& runtime, ParticleScreen& screen, PlannedRedraw plan) {
  const std::uint64_t layer_pixels = std::uint64_t{plan.width} * plan.height * plan.bounds.size();
  const image::ImageBudget& budget = runtime.graph.images.budget;
  if (!budget.admit(layer_pixels * 4, "a particle redraw")) return 0;
  ParticleRedraw& redraw = screen.redraw.emplace();
  redraw.charge = budget.charge(layer_pixels * 4);
  redraw.draws = std::move(plan.draws);
  redraw.bounds = std::move(plan.bounds);
  redraw.focal_distance = screen.focal_distance;
  redraw.center_x = screen.center_x;
  redraw.center_y = screen.center_y;
  redraw.canvases.assign(redraw.bounds.size(), image::make_rgba_image(plan.width, plan.height));
  return layer_pixels * kParticleClearWorkPerPixel;
}

// The frame's share of the screen's due redraw: drawn in place when it fits what the frame has left; when
// it does not, left for a later frame, unless the frame has not drawn anything yet, when the redraw is
// begun into canvases of its own and goes on over the frames that follow. Answers false when it waits.
bool draw_within_frame(RuntimeState& runtime, ParticleSystem& system, ParticleScreen& screen, ScaleWork& scales,
                       std::uint64_t& left) {
  if (!screen.redraw) {
    if (left == 0) return false;
    std::optional<PlannedRedraw> plan = plan_redraw(runtime, system, screen, scales);
    if (plan && plan->work_bound <= left) {
      screen.redraw_due = false;
      redraw_in_place(runtime, system, screen, plan->width, plan->height, plan->draws, scales, left);
      return true;
    }
    if (plan && left < kMaxFrameParticleDrawWork) return false;
    screen.redraw_due = false;
    if (!plan) return true;
    spend(left, begin_redraw(runtime, screen, std::move(*plan)));
    if (!screen.redraw) return true;
  }
  go_on_with_redraw(runtime, system, screen, scales, left);
  return true;
}

}  // namespace

void update_particle_screen(RuntimeState& runtime, ParticleSystem& system, std::int32_t handle) {
  const auto found = system.screens.find(handle);
  if (found == system.screens.end()) return;
  ParticleScreen& screen = found->second;
  // Whatever the redraw comes to (drawn, begun, refused or not possible), asking for it costs its plan.
  note_native_work(runtime, kParticleRedrawWorkBytes);
  // Drawn now, the screen's newest picture replaces any redraw the frames had still to finish.
  screen.redraw.reset();
  screen.redraw_due = false;
  ScaleWork scales{kPatternScaleReadsPerRedraw, runtime.graph.images.budget};
  std::optional<PlannedRedraw> plan = plan_redraw(runtime, system, screen, scales);
  if (!plan) return;
  // A redraw a call asks for (create, commit, display) is drawn whole and charged to its pass: the
  // canvases it clears, the pattern pixels it blends and the scaled copies it makes. One that may take
  // more than kMaxCallParticleRedrawWork is begun and left to the frames.
  std::uint64_t left = UINT64_MAX;
  if (plan->work_bound > kMaxCallParticleRedrawWork) {
    const std::uint64_t projection = plan->draws.size() * kParticleDrawOverheadPixels * kParticleDrawWorkPerPixel;
    note_native_work(runtime, begin_redraw(runtime, screen, std::move(*plan)) + projection);
    return;
  }
  redraw_in_place(runtime, system, screen, plan->width, plan->height, plan->draws, scales, left);
  note_native_work(runtime, UINT64_MAX - left);
}

void draw_due_particle_screens(RuntimeState& runtime, ParticleSystem& system, std::span<const std::int32_t> due) {
  const std::uint64_t frame = ++system.drawing_frames;
  for (const std::int32_t handle : due)
    if (const auto found = system.screens.find(handle); found != system.screens.end() && !found->second.redraw_due) {
      found->second.redraw_due = true;
      found->second.redraw_due_frame = frame;
    }
  // The redraws in progress go on first, then those that waited longest, so that none waits for ever
  // behind screens that fall due every frame.
  std::vector<std::pair<std::uint64_t, std::int32_t>> order;
  for (const auto& [handle, screen] : system.screens)
    if (screen.redraw || screen.redraw_due) order.emplace_back(screen.redraw ? 0 : screen.redraw_due_frame, handle);
  std::sort(order.begin(), order.end());
  ScaleWork scales{kPatternScaleReadsPerRedraw, runtime.graph.images.budget};
  std::uint64_t left = kMaxFrameParticleDrawWork;
  for (const auto& [since, handle] : order) {
    const auto found = system.screens.find(handle);
    if (found == system.screens.end()) continue;
    if (!draw_within_frame(runtime, system, found->second, scales, left) &&
        !std::exchange(system.draw_budget_warned, true))
      QM_WARN(kParticleDrawingTarget,
              "particle frame drawing budget exceeded: the redraw of screen {} waits for a later frame", handle);
  }
  system.last_frame_draw_work = kMaxFrameParticleDrawWork - left;
}

}  // namespace quillmere::app
