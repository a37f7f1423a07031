#include "quillmere-app/effects/src/backml.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/effects/src/screen_format.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

constexpr std::int32_t kUnit = 0x10000;
constexpr std::int64_t kFullTurn = 0x1680000;
constexpr std::int32_t kHidden = 256;
constexpr BlitOp kBaseBlit = 5;

std::int32_t low32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }
bool whole(std::int64_t fixed) { return (fixed & 0xFFFF) == 0; }

// One axis of the scale by reciprocal interpolation: the scale moves from `scale` toward scale + velocity
// so that its reciprocal changes evenly with the eased progress; a sum of 0 gives 0.
std::int32_t eased_scale(std::int32_t scale, std::int32_t velocity, std::int32_t eased) {
  const double r0 = kUnit / static_cast<double>(scale);
  const double r1 = kUnit / static_cast<double>(low32(std::int64_t{scale} + velocity));
  const double r = (eased / 65536.0) * (r1 - r0) + r0;
  return low32(trunc_to_i64(kUnit / r));
}

// Where the bitmap's top-left pixel lands on the screen, whole pixels, for an aligned placement.
std::pair<std::int64_t, std::int64_t> bitmap_origin(const BackMlLayer& layer, const BackMlPlacement& placement) {
  return {(std::int64_t{layer.anchor.x} - placement.source_x) >> 16,
          (std::int64_t{layer.anchor.y} - placement.source_y) >> 16};
}

bool aligned(const BackMlLayer& layer, const BackMlPlacement& placement) {
  return whole(std::int64_t{layer.anchor.x} - placement.source_x) &&
         whole(std::int64_t{layer.anchor.y} - placement.source_y);
}
bool unscaled(const BackMlPlacement& placement) { return placement.scale_x == kUnit && placement.scale_y == kUnit; }

// Transparent black outside the bitmap.
image::RgbaImage plain_cut(const image::RgbaImage& bitmap, std::int64_t origin_x, std::int64_t origin_y,
                           std::uint32_t width, std::uint32_t height) {
  image::RgbaImage out = image::make_rgba_image(width, height);
  const std::int64_t x0 = std::clamp<std::int64_t>(origin_x, 0, width);
  const std::int64_t x1 = std::clamp<std::int64_t>(origin_x + bitmap.width, 0, width);
  const std::int64_t y0 = std::clamp<std::int64_t>(origin_y, 0, height);
  const std::int64_t y1 = std::clamp<std::int64_t>(origin_y + bitmap.height, 0, height);
  if (x0 >= x1) return out;
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::uint8_t* from =
        bitmap.pixels.data() + (static_cast<std::size_t>(y - origin_y) * bitmap.width + (x0 - origin_x)) * 4;
    std::copy(from, from + (x1 - x0) * 4, out.pixels.data() + (static_cast<std::size_t>(y) * width + x0) * 4);
  }
  return out;
}

void scale_colours(image::RgbaImage& picture, std::int32_t level) {
  const std::uint32_t keep = static_cast<std::uint32_t>(kHidden - level);
  for (std::size_t i = 0; i < picture.pixels.size(); i += 4)
    for (std::size_t k = 0; k < 3; ++k)
      picture.pixels[i + k] = static_cast<std::uint8_t>((picture.pixels[i + k] * keep) >> 8);
}

// Every alpha byte of `count` pixels set to 255, four pixels at a time where SSE2 is.
void make_opaque(std::uint8_t* pixels, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i alphas = _mm_set1_epi32(static_cast<int>(0xFF000000u));
  for (; i + 4 <= count; i += 4) {
    auto* const at = reinterpret_cast<__m128i*>(pixels + i * 4);
    _mm_storeu_si128(at, _mm_or_si128(_mm_loadu_si128(at), alphas));
  }
#endif
  for (; i < count; ++i) {
    std::uint32_t word;
    std::memcpy(&word, pixels + i * 4, 4);
    word |= 0xFF000000u;
    std::memcpy(pixels + i * 4, &word, 4);
  }
}

void make_opaque(image::RgbaImage& picture) { make_opaque(picture.pixels.data(), picture.pixels.size() / 4); }

// Layer 0 sets the canvas up.
// `picture` draws the layer's screen-sized picture; it is called only where the picture is read.
template <class Picture>
void blend_base_layer(image::RgbaImage& canvas, BitmapFormat screen, Picture picture, BitmapFormat format,
                      const image::RgbaImage& bitmap, const BackMlLayer& layer, const BackMlPlacement& placement,
                      std::int32_t level) {
  const std::int64_t offset_x = std::int64_t{layer.anchor.x} - placement.source_x;
  const std::int64_t offset_y = std::int64_t{layer.anchor.y} - placement.source_y;
  const bool covers = aligned(layer, placement) && offset_x <= 0 && offset_y <= 0 &&
                      std::int64_t{canvas.width} <= std::int64_t{bitmap.width} - ((-offset_x) >> 16) &&
                      std::int64_t{canvas.height} <= std::int64_t{bitmap.height} - ((-offset_y) >> 16);
  if (covers && unscaled(placement) && placement.angle == 0) {
    blit_bitmap_blended(canvas, screen, picture(), format, 0, 0, kBaseBlit, level);
  } else if (format == screen) {
    if (level < kHidden) {
      image::RgbaImage out = picture();
      scale_colours(out, level);
      canvas = std::move(out);
    } else {
      std::fill(canvas.pixels.begin(), canvas.pixels.end(), std::uint8_t{0});
    }
  } else if (screen == kFormatRgba && format == kFormatRgb) {
    image::RgbaImage out = picture();
    make_opaque(out);
    canvas = std::move(out);
  }
}

// Each byte moved from the layer's toward the canvas's by (level >> 1) / 128.
void mix_bytes(std::uint8_t* canvas, const std::uint8_t* out, std::size_t count, std::int32_t level) {
  const std::int32_t weight = level >> 1;
  for (std::size_t i = 0; i < count; ++i) {
    const std::int32_t c = canvas[i], o = out[i];
    canvas[i] = clamp_channel(o + (((c - o) * weight) >> 7));
  }
}

// `mix_bytes` over the rectangle.
void mix_rect(image::RgbaImage& canvas, const image::RgbaImage& out, std::int64_t x0, std::int64_t y0, std::int64_t x1,
              std::int64_t y1, std::int32_t level) {
  x0 = std::clamp<std::int64_t>(x0, 0, canvas.width);
  x1 = std::clamp<std::int64_t>(x1, 0, canvas.width);
  y0 = std::clamp<std::int64_t>(y0, 0, canvas.height);
  y1 = std::clamp<std::int64_t>(y1, 0, canvas.height);
  if (x0 >= x1) return;
  for (std::int64_t y = y0; y < y1; ++y) {
    const std::size_t at = (static_cast<std::size_t>(y) * canvas.width + static_cast<std::size_t>(x0)) * 4;
    mix_bytes(canvas.pixels.data() + at, out.pixels.data() + at, static_cast<std::size_t>(x1 - x0) * 4, level);
  }
}

// A turned or scaled upper layer of blend mode 0, 1 or 32 on a format 1 screen, blended a row at a time
// as the kernel draws it: by the byte mix for a format 1 bitmap, by the faded blit otherwise. Such layers
// in a row of the list go down the canvas together, so each canvas row takes all of them while it is in
// cache, instead of each layer writing a screen-sized picture and reading the canvas back. Every pixel
// still meets the layers in their order, so the canvas comes out the same.
struct RowBlend {
  const image::RgbaImage* bitmap;
  EffectorRows rows;
  BitmapFormat format;
  std::int32_t level;
};

std::optional<RowBlend> row_blend(BitmapFormat screen, BitmapFormat format, const image::RgbaImage& bitmap,
                                  const BackMlLayer& layer, const BackMlPlacement& placement, std::int32_t level) {
  const std::int32_t mode = layer.blend_mode;
  if ((mode != 0 && mode != 1 && mode != 32) || screen != kFormatRgb || level >= kHidden) return std::nullopt;
  const bool square = placement.angle % kFullTurn == 0 && unscaled(placement) && aligned(layer, placement);
  // A square format 1 layer mixes only over its bitmap's rectangle, and an unturned square one is cut
  // straight out of its bitmap: both stay whole pictures.
  if (square && (format == kFormatRgb || placement.angle == 0)) return std::nullopt;
  const EffectorTransform values{placement.source_x, placement.source_y, placement.angle, placement.scale_x,
                                 placement.scale_y};
  return RowBlend{&bitmap, effector_rows(layer.anchor.x, layer.anchor.y, values, layer.bilinear != 0), format, level};
}

// A row-blended format 1 layer mixing at weight 0 (a level of 0 or 1) writes every canvas byte with its
// own, outside its bitmap the transparent black: nothing below it can be seen.
bool hides_below(BitmapFormat screen, BitmapFormat format, const image::RgbaImage& bitmap, const BackMlLayer& layer,
                 const BackMlPlacement& placement, std::int32_t level) {
  return format == kFormatRgb && (level >> 1) == 0 &&
         row_blend(screen, format, bitmap, layer, placement, level).has_value();
}

// With `opaque` each canvas row's alpha is set once its last layer is blended, while the row is still in
// cache, instead of in a pass of its own over the whole canvas; the return says whether that was done.
bool blend_rows(image::RgbaImage& canvas, std::span<const RowBlend> blends, bool opaque = false) {
  if (blends.empty()) return false;
  image::RgbaImage row = image::make_rgba_image(canvas.width, 1);
  const std::size_t row_bytes = row.pixels.size();
  for (std::uint32_t y = 0; y < canvas.height; ++y) {
    std::uint8_t* const canvas_row = canvas.pixels.data() + std::size_t{y} * row_bytes;
    for (const RowBlend& blend : blends) {
      render_effector_row(*blend.bitmap, canvas.width, y, blend.rows, row.pixels.data());
      if (blend.format == kFormatRgb)
        mix_bytes(canvas_row, row.pixels.data(), row_bytes, blend.level);
      else
        (void)blit_with_opacity(canvas, kFormatRgb, row, blend.format, 0, static_cast<std::int32_t>(y), blend.level);
    }
    if (opaque) make_opaque(canvas_row, canvas.width);
  }
  return opaque;
}

// `picture` draws the layer's screen-sized picture; it is called only where the picture is read. The
// layers that `row_blend` takes never come here.
template <class Picture>
void blend_upper_layer(image::RgbaImage& canvas, BitmapFormat screen, Picture picture, BitmapFormat format,
                       const image::RgbaImage& bitmap, const BackMlLayer& layer, const BackMlPlacement& placement,
                       std::int32_t level) {
  const std::int32_t mode = layer.blend_mode;
  if (mode != 0 && mode != 1 && mode != 32) {
    blit_bitmap_blended(canvas, screen, picture(), format, 0, 0, static_cast<BlitOp>(mode), level);
    return;
  }
  if (screen != kFormatRgb || level >= kHidden) return;
  if (format != kFormatRgb) {
    (void)blit_with_opacity(canvas, kFormatRgb, picture(), format, 0, 0, level);
  } else if (placement.angle % kFullTurn == 0 && unscaled(placement) && aligned(layer, placement)) {
    const auto [x, y] = bitmap_origin(layer, placement);
    mix_rect(canvas, picture(), x, y, x + bitmap.width, y + bitmap.height, level);
  } else {
    mix_rect(canvas, picture(), 0, 0, canvas.width, canvas.height, level);
  }
}

}  // namespace

BackMlPlacement backml_layer_placement(const BackMlLayer& layer, std::uint32_t fixed_parameter) {
  const std::int64_t p = fixed_parameter;
  // The easing takes a signed progress and clamps it to 1.0 itself; anything above 1.0 is 1.0 there.
  const std::int32_t progress = static_cast<std::int32_t>(std::min<std::int64_t>(p, kProgressEnd));
  const std::int32_t ea = ease_progress(static_cast<EaseKind>(layer.angle_curve), progress);
  const std::int32_t es = ease_progress(static_cast<EaseKind>(layer.scale_curve), progress);
  BackMlPlacement placement;
  placement.source_x = low32(std::int64_t{layer.source.x} + low32((std::int64_t{layer.source_velocity.x} * p) >> 24));
  placement.source_y = low32(std::int64_t{layer.source.y} + low32((std::int64_t{layer.source_velocity.y} * p) >> 24));
  placement.angle = low32(std::int64_t{layer.angle} + ((std::int64_t{ea} * layer.angle_velocity) >> 16));
  placement.scale_x = eased_scale(layer.scale_x, layer.scale_x_velocity, es);
  placement.scale_y = eased_scale(layer.scale_y, layer.scale_y_velocity, es);
  return placement;
}

image::RgbaImage backml_layer_picture(const image::RgbaImage& bitmap, const BackMlLayer& layer,
                                      const BackMlPlacement& placement, std::uint32_t width, std::uint32_t height,
                                      bool plain) {
  if (plain && placement.angle == 0 && unscaled(placement) && aligned(layer, placement)) {
    const auto [x, y] = bitmap_origin(layer, placement);
    return plain_cut(bitmap, x, y, width, height);
  }
  const EffectorTransform values{placement.source_x, placement.source_y, placement.angle, placement.scale_x,
                                 placement.scale_y};
  return render_effector(bitmap, width, height, layer.anchor.x, layer.anchor.y, values, layer.bilinear != 0);
}

void render_backml_layers(RuntimeState& runtime, GraphNeighbours& neighbours) {
  GraphState& graph = runtime.graph;
  const ObjectHandle handle = graph.current_object.value_or(kRootHandle);
  const auto object = graph.display_objects.find(handle);
  if (object == graph.display_objects.end() || !object->second.background ||
      object->second.background->background_class != GraphObjectKind::BackMl || !graph.backml.active)
    return;
  const auto fixed_parameter = static_cast<std::uint32_t>(object->second.fixed_parameter);
  const BitmapSize screen = runtime.display.screen_size();
  const auto screen_format = static_cast<BitmapFormat>(screen_format_reference(graph));
  image::RgbaImage canvas = image::make_rgba_image(screen.width, screen.height);
  // Row-blended layers wait here until a layer blended otherwise, or the end, draws them; a bitmap made
  // for one lives as long.
  std::vector<RowBlend> waiting;
  std::array<std::optional<image::RgbaImage>, kBackMlLayerCount> made;
  struct Drawable {
    const image::RgbaImage* bitmap;
    BitmapFormat format;
    BackMlPlacement placement;
    std::int32_t level;
  };
  std::array<std::optional<Drawable>, kBackMlLayerCount> drawable;
  for (std::size_t i = 0; i < kBackMlLayerCount; ++i) {
    const BackMlLayer& layer = graph.backml.layers[i];
    if (layer.bound != 1 || layer.enabled != 1) continue;
    const auto slot = graph.bitmap_slots.find(bitmap_slot_number(graph, layer.bitmap));
    if (slot == graph.bitmap_slots.end() || slot->second.revision != layer.bitmap_revision) continue;
    // The stored picture is read where it lies; only a bitmap without one (a blank or the screen) is made.
    const image::RgbaImage* bitmap = nullptr;
    if (const auto stored = graph.images.images.find(slot->second.key); stored != graph.images.images.end()) {
      bitmap = &stored->second;
    } else {
      made[i] = bitmap_image(runtime, neighbours, layer.bitmap);
      if (!made[i]) continue;
      bitmap = &*made[i];
    }
    const auto format = static_cast<BitmapFormat>(bitmap_format_code(graph, layer.bitmap));
    if (format != kFormatRgb && format != kFormatRgba) continue;
    const BackMlPlacement placement = backml_layer_placement(layer, fixed_parameter);
    if (placement.scale_x == 0 || placement.scale_y == 0) continue;
    // An alpha change stores the level unclamped; the weights below assume 0..256.
    drawable[i] = Drawable{bitmap, format, placement, std::clamp(layer.blend_level, 0, kHidden)};
  }
  // The layers below the highest one that hides them are not drawn.
  std::size_t first = 0;
  for (std::size_t i = kBackMlLayerCount - 1; i > 0; --i)
    if (const std::optional<Drawable>& d = drawable[i];
        d && hides_below(screen_format, d->format, *d->bitmap, graph.backml.layers[i], d->placement, d->level)) {
      first = i;
      break;
    }
  for (std::size_t i = first; i < kBackMlLayerCount; ++i) {
    if (!drawable[i]) continue;
    const BackMlLayer layer = graph.backml.layers[i];
    const auto [bitmap, format, placement, level] = *drawable[i];
    // Drawn only where the blend reads it: a layer 0 the canvas ignores, or an upper layer that mixes
    // nothing, costs no picture.
    const auto picture = [&] { return backml_layer_picture(*bitmap, layer, placement, screen.width, screen.height); };
    if (i != 0)
      if (std::optional<RowBlend> rows = row_blend(screen_format, format, *bitmap, layer, placement, level)) {
        waiting.push_back(*rows);
        continue;
      }
    blend_rows(canvas, waiting);
    waiting.clear();
    if (i == 0)
      blend_base_layer(canvas, screen_format, picture, format, *bitmap, layer, placement, level);
    else
      blend_upper_layer(canvas, screen_format, picture, format, *bitmap, layer, placement, level);
  }
  const bool opaque = screen_format == kFormatRgb;
  if (!blend_rows(canvas, waiting, opaque) && opaque) make_opaque(canvas);
  std::string name = fmt::format("runtime:backml:{}", handle);
  (void)put_named_image(graph.images, name, std::move(canvas));
  register_runtime_layer(graph, handle, std::move(name), screen.width, screen.height);
  ObjectImageCacheEntry& entry = graph.image_cache.at(handle);
  entry.x = 0;
  entry.y = 0;
}

}  // namespace quillmere::app
