#include "quillmere-app/effects/src/particles/particle_drawing.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "quillmere-app/effects/src/particles/particle_math.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// The work of a canvas pixel cleared or a pattern pixel blended, in the bytes the pass is charged.
constexpr std::uint64_t kParticleDrawWorkPerPixel = 8;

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

struct Projected {
  std::size_t index = 0;
  std::int32_t x = 0, y = 0, depth = 0;
};

struct Camera {
  double sin_x, cos_x, sin_y, cos_y, sin_z, cos_z;
};

std::optional<Projected> project(const ParticleScreen& screen, const Camera& camera, const Particle& particle,
                                 std::size_t index) {
  const double dx = wrapping_sub_i32(particle.position[0], screen.camera_x);
  const double dy = wrapping_sub_i32(particle.position[1], screen.camera_y);
  const double dz = wrapping_sub_i32(particle.position[2], screen.camera_z);
  const double y1 = saturating_i32(dy * camera.cos_x - dz * camera.sin_x);
  const double z1 = saturating_i32(dy * camera.sin_x + dz * camera.cos_x);
  const double x2 = saturating_i32(dx * camera.cos_y + z1 * camera.sin_y);
  const std::int32_t depth = saturating_i32(z1 * camera.cos_y - dx * camera.sin_y);
  if (depth < 0) return std::nullopt;
  return Projected{index, saturating_i32(x2 * camera.cos_z - y1 * camera.sin_z),
                   saturating_i32(y1 * camera.cos_z + x2 * camera.sin_z), depth};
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

// Answers the pixels drawn, 0 when the particle is not drawn.
std::uint64_t draw_particle(const ParticleScreen& screen, ParticleSystem& system, const Particle& particle,
                            const Projected& at, std::span<image::RgbaImage* const> canvases,
                            std::span<const std::int32_t> bounds, ScaleWork& work) {
  const auto layer = std::find_if(bounds.begin(), bounds.end(), [&](std::int32_t b) { return at.depth <= b; });
  if (layer == bounds.end()) return 0;
  const std::int32_t f = screen.focal_distance;
  const std::int32_t d = wrapping_add_i32(wrapping_mul_i32(f, 256), at.depth);
  const std::int32_t e = wrapping_add_i32(f, at.depth >> 8);
  if (d == 0 || e == 0) return 0;
  const std::int32_t s = truncating_div_i32(wrapping_mul_i32(32, f), e);
  if (s < 1) return 0;
  const auto scale = static_cast<std::uint32_t>(std::max(32 - s, 0));
  PatternBank* bank = find_bank(system.primary_banks, {particle.kind, particle.bank});
  if (bank == nullptr) return 0;
  const image::RgbaImage* image = pattern_image(*bank, scale, particle.anim_phase[0], work);
  if (image == nullptr) return 0;
  std::optional<image::RgbaImage> composed;
  if (particle.kind == 1) {
    if (const std::int32_t* mix = find_in(system.secondary_mix, particle.bank); mix != nullptr && *mix != 0) {
      PatternBank* secondary = find_bank(system.secondary_banks, particle.bank);
      const image::RgbaImage* second =
          secondary ? pattern_image(*secondary, scale, particle.anim_phase[1], work) : nullptr;
      if (second == nullptr) return 0;
      composed = composed_firefly(*image, *second, bank->format, *mix);
      if (!composed) return 0;
      image = &*composed;
    }
  }
  const auto w = static_cast<std::int32_t>(image->width), h = static_cast<std::int32_t>(image->height);
  const std::int32_t x = wrapping_sub_i32(
      wrapping_add_i32(truncating_div_i32(wrapping_mul_i32(f, at.x), d), screen.center_x), w / 2);
  const std::int32_t y = wrapping_sub_i32(
      wrapping_sub_i32(screen.center_y, truncating_div_i32(wrapping_mul_i32(f, at.y), d)), h / 2);
  blit_bitmap_blended(*canvases[static_cast<std::size_t>(layer - bounds.begin())], kFormatRgba, *image,
                      static_cast<BitmapFormat>(bank->format), x, y, static_cast<BlitOp>(particle.blend_mode),
                      particle_transparency(particle));
  return std::uint64_t{image->width} * image->height;
}

// The canvas of every drawing layer, in the store under the layer's image name and cleared: a layer's
// picture of the screen's size is drawn again in place, a new one asks the image budget first. None
// when a new canvas does not fit; the screen then keeps what it showed (the budget warns once).
std::optional<std::vector<image::RgbaImage*>> layer_canvases(GraphState& graph, const ParticleScreen& screen,
                                                             std::uint32_t width, std::uint32_t height) {
  std::vector<image::RgbaImage*> canvases;
  for (std::size_t j = 0; j < screen.layer_depth_limits.size(); ++j) {
    std::string name = particle_layer_image_name(screen.handle, j);
    auto found = graph.images.images.find(name);
    if (found != graph.images.images.end() && found->second.width == width && found->second.height == height &&
        found->second.pixels.size() == std::size_t{width} * height * 4) {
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

void update_particle_screen(RuntimeState& runtime, ParticleSystem& system, std::int32_t handle) {
  const auto found = system.screens.find(handle);
  if (found == system.screens.end()) return;
  ParticleScreen& screen = found->second;
  if (const auto object = runtime.graph.display_objects.find(handle); object != runtime.graph.display_objects.end()) {
    screen.x = object->second.position.x;
    screen.y = object->second.position.y;
    screen.priority = object->second.priority;
  }
  const auto width = static_cast<std::uint32_t>(std::max(screen.width, 1));
  const auto height = static_cast<std::uint32_t>(std::max(screen.height, 1));
  if (std::uint64_t{width} * height > kMaxScreenPixels) return;
  const std::optional<std::vector<image::RgbaImage*>> canvases = layer_canvases(runtime.graph, screen, width, height);
  if (!canvases) return;
  std::vector<std::int32_t> bounds;
  std::uint64_t drawn = 0;
  std::int32_t sum = 0;
  for (std::int32_t limit : screen.layer_depth_limits) {
    sum = wrapping_add_i32(sum, limit);
    bounds.push_back(wrapping_mul_i32(sum, 256));
  }
  if (screen.focal_distance > 0) {
    const Camera camera{std::sin(screen.angle_x), std::cos(screen.angle_x), std::sin(screen.angle_y),
                        std::cos(screen.angle_y), std::sin(screen.angle_z), std::cos(screen.angle_z)};
    std::vector<Projected> projected;
    for (std::size_t i = 0; i < screen.particles.size(); ++i) {
      if ((screen.particles[i].alive & 0xFF) == 0) continue;
      if (const std::optional<Projected> p = project(screen, camera, screen.particles[i], i)) projected.push_back(*p);
    }
    std::stable_sort(projected.begin(), projected.end(),
                     [](const Projected& a, const Projected& b) { return a.depth > b.depth; });
    ScaleWork work{kPatternScaleReadsPerRedraw, runtime.graph.images.budget};
    for (const Projected& p : projected)
      drawn += draw_particle(screen, system, screen.particles[p.index], p, *canvases, bounds, work);
  }
  // A redraw a call asks for (create, commit, display) is charged to its pass: the canvases it clears and
  // the pattern pixels it blends.
  note_native_work(runtime, std::uint64_t{width} * height * canvases->size() + drawn, kParticleDrawWorkPerPixel);
  publish_layers(runtime, screen, canvases->size());
}

}  // namespace quillmere::app
