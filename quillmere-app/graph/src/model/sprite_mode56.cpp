/*
 * Projects transform sprites from fixed-point call arguments to a rotated, scaled box on the
 * screen. For mode 5, mode5_parameters gathers position, pose and render parameters,
 * mode5_transform turns them into 16.16 values and mode5_quad into screen geometry.
 * configure_sprite_mode5 stores that result in the cache entry, the record and the object's
 * properties, while mode5_projection works it out afresh from the stored call when a query needs
 * it. Mode 6 queries take stored properties or ask the effects service instead.
 */
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kMode56Target = "quillmere_app";
// Progress of 1.0 with 24 fraction bits, which is why mode5_transform shifts its products right by
// 24.
constexpr std::int64_t kMode5ProgressEnd = 0x1000000;
// As many pixels as a 4096 by 4096 picture; the limit is held against the area of the quad.
constexpr std::uint64_t kMode5RasterPixels = 0x1000000;

// Keeps the low 32 bits, so an overflowing value wraps where a saturating cast would stop:
// 0x80000000 becomes -2147483648.
std::int32_t mode5_i32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }

// The properties of a transform sprite are named "mode5-..." or "mode6-...".
std::string mode_property(std::int32_t mode, std::string_view suffix) { return fmt::format("mode{}-{}", mode, suffix); }

// An absent property is kept apart from a stored 0, which callers rely on when they choose a
// fallback.
std::optional<std::int32_t> find_property(const DisplayObject& object, std::string_view name) {
  const auto it = object.properties.find(name);
  return it == object.properties.end() ? std::nullopt : std::optional<std::int32_t>(it->second);
}

// For changes, where an absent parameter and a change of 0 mean the same.
std::pair<std::int32_t, std::int32_t> parameter_or_zero(const DisplayObject& object, std::uint32_t number) {
  const auto it = object.parameters.find(number);
  return it == object.parameters.end() ? std::pair{0, 0} : it->second;
}

// Source origin and rotation: the arguments, unless parameters 0x40 and 0x41 override them.
void mode5_source_pose(const DisplayObject* object, std::span<const std::int32_t> arguments, Mode5Projection& out) {
  // The origin is in whole pixels and the rotation in 16.16 degrees. An override replaces its
  // value outright, even with 0, and parameter 0x40 replaces both coordinates together.
  out.origin_x = arguments[8];
  out.origin_y = arguments[9];
  out.rotation = arguments[10];
  if (object == nullptr) return;
  if (const auto origin = object->parameters.find(0x40); origin != object->parameters.end()) {
    out.origin_x = origin->second.first;
    out.origin_y = origin->second.second;
  }
  if (const auto rotation = object->parameters.find(0x41); rotation != object->parameters.end())
    out.rotation = rotation->second.first;
}

// The projection of arguments 0..13 at the position (x, y, z) plus the object's offset vectors.
Mode5Projection mode5_parameters(const GraphState& graph, std::span<const std::int32_t> arguments) {
  // Reads indices 0 to 13, so the span must hold at least 14 values; configure_sprite_mode5 checks
  // this before it calls.
  Mode5Projection p;
  p.handle = arguments[0];
  p.x = arguments[1];
  p.y = arguments[2];
  p.z = arguments[3];
  // The offsets join the position before any projection, so they shrink and grow with the
  // perspective, and the z offsets change the perspective itself. The sums wrap instead of
  // saturating.
  if (const auto vectors = graph.object_vectors.find(p.handle); vectors != graph.object_vectors.end()) {
    for (const auto& v : {vectors->second.primary, vectors->second.secondary}) {
      p.x = wrapping_add_i32(p.x, v[0]);
      p.y = wrapping_add_i32(p.y, v[1]);
      p.z = wrapping_add_i32(p.z, v[2]);
    }
  }
  p.primary = arguments[4];
  const auto object = graph.display_objects.find(p.handle);
  mode5_source_pose(object == graph.display_objects.end() ? nullptr : &object->second, arguments, p);
  p.distance = arguments[11];
  p.project_position = arguments[12] != 0;
  p.interpolation = arguments[13] != 0;
  p.render = mode5_render_params(graph.display_objects, p.handle);
  return p;
}

// A handle without a display object counts as having the flag set.
bool projection_flag_of(const GraphState& graph, ObjectHandle handle) {
  const auto object = graph.display_objects.find(handle);
  return object == graph.display_objects.end() || object->second.projection_flag != 0;
}

// Configuration and read-back both come through here, so they use the same centre, flag and screen
// size for the same projection.
Mode5Quad quad_on_screen(const RuntimeState& runtime, const Mode5Projection& p, float width, float height) {
  const BitmapSize screen = runtime.display.screen_size();
  return mode5_quad(p, runtime.graph.screen.centre, projection_flag_of(runtime.graph, p.handle), p.render, width, height,
                    static_cast<float>(screen.width), static_cast<float>(screen.height));
}

// The pixels with an alpha other than 0 (at most 0x7FFFFFFF) and the largest alpha.
std::pair<std::int32_t, std::int32_t> alpha_statistics(const image::RgbaImage& picture) {
  // The loop starts at byte 3, the alpha of the first RGBA pixel. The count is kept in 64 bits and
  // capped at the end, so that it fits a signed 32-bit property.
  std::uint64_t nonzero = 0;
  std::uint8_t largest = 0;
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) {
    nonzero += picture.pixels[i] != 0;
    largest = std::max(largest, picture.pixels[i]);
  }
  return {static_cast<std::int32_t>(std::min<std::uint64_t>(nonzero, 0x7FFFFFFF)), largest};
}

// Step 7 of the configuration: the mixed primary and secondary; none (warned) when they cannot be mixed.
struct Mode5Cache {
  std::string key;
  float width = 0, height = 0;
  // The count and maximum from alpha_statistics. They stay 0 for a raster made by the effects
  // service, whose alpha is not measured.
  std::pair<std::int32_t, std::int32_t> alpha;
};
std::optional<Mode5Cache> mix_mode5_secondary(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                              std::int32_t primary, std::int32_t secondary, std::int32_t transition) {
  GraphState& graph = runtime.graph;
  const auto primary_format = graph.bitmap_formats.find(primary);
  const auto secondary_format = graph.bitmap_formats.find(secondary);
  // An unrecorded format becomes -1, so the warning can print it.
  const std::int32_t pf = primary_format == graph.bitmap_formats.end() ? -1 : primary_format->second;
  const std::int32_t sf = secondary_format == graph.bitmap_formats.end() ? -1 : secondary_format->second;
  // Stricter than mode 1, which falls back to a linear mix: here both bitmaps must record the same
  // format, and it must be 1 or 2.
  if (pf == -1 || sf == -1 || pf != sf || (pf != 1 && pf != 2)) {
    QM_WARN(kMode56Target, "mode-5 dual bitmap formats do not match the native cache path sprite={} primary={} "
            "secondary={} primary_format={} secondary_format={}", sprite, primary, secondary, pf, sf);
    return std::nullopt;
  }
  const std::optional<image::RgbaImage> first = bitmap_image(runtime, neighbours, primary);
  const std::optional<image::RgbaImage> second = bitmap_image(runtime, neighbours, secondary);
  // A missing image and a size mismatch share one warning, in which a missing image shows as 0 by
  // 0.
  if (!first || !second || first->width != second->width || first->height != second->height) {
    QM_WARN(kMode56Target, "mode-5 dual bitmap dimensions do not match sprite={} primary={} secondary={} "
            "primary_size=({}, {}) secondary_size=({}, {})", sprite, primary, secondary, first ? first->width : 0,
            first ? first->height : 0, second ? second->width : 0, second ? second->height : 0);
    return std::nullopt;
  }
  std::optional<image::RgbaImage> mixed =
      combine_bitmaps(*first, *second, static_cast<BitmapFormat>(pf), std::clamp(transition, 0, 256));
  if (!mixed) return std::nullopt;
  // Size and alpha figures are taken here because the next step moves the picture away.
  Mode5Cache cache{fmt::format("runtime:sprite-mode5:{}:cache", sprite), static_cast<float>(mixed->width),
                   static_cast<float>(mixed->height), alpha_statistics(*mixed)};
  put_named_image(graph.images, cache.key, std::move(*mixed));
  return cache;
}

}  // namespace

// The scale is 16.16, z is 16.16 and the distance is whole units. At distance 100, a z of 100 *
// 65536 gives 0x8000, half size, and the same z below zero gives 0x20000, double size. A z of 0 or
// a distance of 0 or less means no perspective, which also keeps the division from meeting zero.
std::uint32_t perspective_scale(std::int32_t z, std::int32_t distance) {
  if (z == 0 || distance <= 0) return 0x10000;
  const auto d = static_cast<std::uint64_t>(distance);
  // Negated in 64 bits, because the magnitude of -2147483648 does not fit a signed 32-bit value.
  const std::uint64_t magnitude = z < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(std::int64_t{z})
                                        : static_cast<std::uint64_t>(z);
  const std::uint64_t scale = z < 0 ? (d * 65536 + magnitude) / d : (d << 32) / (d * 65536 + magnitude);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(scale, 0xFFFFFFFF));
}

Mode5RenderParams mode5_render_params(const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle) {
  Mode5RenderParams r;
  const auto it = objects.find(handle);
  // Without a display object the defaults of the struct stand.
  if (it == objects.end()) return r;
  const DisplayObject& object = it->second;
  r.fixed_parameter = object.fixed_parameter;
  r.origin_change = parameter_or_zero(object, 0x80);
  r.rotation_change = parameter_or_zero(object, 0x81);
  r.scale_change = parameter_or_zero(object, 0x82);
  r.rotation_curve = parameter_or_zero(object, 0x8F).first;
  if (const auto scale = object.parameters.find(0x42); scale != object.parameters.end()) {
    // A zero x scale reads as 1.0 and a zero y scale as "same as x", so (0x8000, 0) halves both
    // axes. Whether y has a scale of its own also chooses the formula in mode5_transform.
    r.scale_x = scale->second.first != 0 ? scale->second.first : 0x10000;
    r.own_scale_y = scale->second.second != 0;
    r.scale_y = r.own_scale_y ? scale->second.second : r.scale_x;
  }
  // The second value is taken up only when the first has reached 0x10000; otherwise the default
  // widening stays.
  if (const auto widening = object.parameters.find(0x60);
      widening != object.parameters.end() && widening->second.first >= 0x10000)
    r.widening = widening->second.second;
  return r;
}

// Scales a single coordinate by the perspective, or hands it back untouched when positions are not
// projected. The shift rounds toward negative infinity: -3 at half scale gives -2, not -1.
std::int32_t project_value(const Mode5Projection& projection, std::int32_t v) {
  if (!projection.project_position || projection.z == 0 || projection.distance <= 0) return v;
  return mode5_i32((std::int64_t{v} * perspective_scale(projection.z, projection.distance)) >> 16);
}

// Answers origin x, origin y, rotation, scale x and scale y, in that order and all in 16.16;
// callers pick them by index.
std::array<std::int32_t, 5> mode5_transform(const Mode5Projection& projection, const Mode5RenderParams& render) {
  const std::int64_t t = std::clamp<std::int64_t>(render.fixed_parameter, 0, kMode5ProgressEnd);
  const std::int64_t s = perspective_scale(projection.z, projection.distance);
  // The share of a change reached at progress t: a change of 0x10000 at t = 0x800000, halfway,
  // gives 0x8000.
  const auto progress = [t](std::int32_t change) { return (std::int64_t{change} * t) >> 24; };
  // The origin is in whole pixels and is shifted up to 16.16, while its change is in 16.16
  // already.
  const std::int64_t origin_x = (std::int64_t{projection.origin_x} << 16) + progress(render.origin_change.first);
  const std::int64_t origin_y = (std::int64_t{projection.origin_y} << 16) + progress(render.origin_change.second);
  // The rotation alone follows an easing curve. The eased value is used with 16 fraction bits, so
  // its product is shifted by 16 and not by 24.
  const std::int64_t eased = ease_progress(static_cast<EaseKind>(render.rotation_curve), static_cast<std::int32_t>(t));
  const std::int64_t rotation = projection.rotation + ((eased * render.rotation_change.first) >> 16);
  std::int64_t scale_x = 0, scale_y = 0;
  // The second value of rotation_change is a scale change for both axes. With an own y scale, both
  // changes are added to the object's scale and the sum is multiplied by the perspective.
  // Otherwise the common change is added to the object's scale and the change of the axis to the
  // perspective. Without changes both ways give scale * s >> 16.
  if (render.own_scale_y) {
    scale_x = ((progress(render.scale_change.first + render.rotation_change.second) + render.scale_x) * s) >> 16;
    scale_y = ((progress(render.scale_change.second + render.rotation_change.second) + render.scale_y) * s) >> 16;
  } else {
    const std::int64_t u = progress(render.rotation_change.second);
    scale_x = ((render.scale_x + u) * (s + progress(render.scale_change.first))) >> 16;
    scale_y = ((render.scale_y + u) * (s + progress(render.scale_change.second))) >> 16;
  }
  return {mode5_i32(origin_x), mode5_i32(origin_y), mode5_i32(rotation), mode5_i32(scale_x), mode5_i32(scale_y)};
}

Mode5Quad mode5_quad(const Mode5Projection& projection, IntPoint centre, bool projection_flag,
                     const Mode5RenderParams& render, float source_width, float source_height, float screen_width,
                     float screen_height) {
  const std::array<std::int32_t, 5> transform = mode5_transform(projection, render);
  const double ox = transform[0] / 65536.0, oy = transform[1] / 65536.0;
  const double sx = transform[3] / 65536.0, sy = transform[4] / 65536.0;
  // 0xB40000 is 180 degrees in 16.16, so this converts to radians.
  const double theta = std::numbers::pi * transform[2] / static_cast<double>(0xB40000);
  const double sine = std::sin(theta), cosine = std::cos(theta);
  const double w = source_width, h = source_height;
  // The widening is added to a factor of 1.0: 0x8000 turns a width of 100 into 150. Half of the
  // extra goes to each side, so l grows by 25.
  const double widened = (static_cast<double>(render.widening) + 65536.0) * w / 65536.0;
  const double l = (widened - w) * 0.5 + ox;
  // Edges relative to the origin, with y growing upwards. Right and bottom are the last pixel and
  // not one past it, hence the 1 taken off: width 100 with origin 50 at scale 1 runs from -50 to
  // 49.
  const double left = -l * sx, right = (widened - l - 1.0) * sx;
  const double top = oy * sy, bottom = (oy - h + 1.0) * sy;

  Mode5Quad quad;
  // Order: top left, top right, bottom left, bottom right. mode5_item_corners relies on it.
  const std::array<std::pair<double, double>, 4> corners{{{left, top}, {right, top}, {left, bottom}, {right, bottom}}};
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
  double min_y = min_x, max_y = -min_x;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const double x = corners[i].first * cosine - corners[i].second * sine;
    const double y = corners[i].first * sine + corners[i].second * cosine;
    // The half-pixel shift goes into the stored corners alone; the extents below are taken from
    // the unshifted values.
    quad.corners[i] = {static_cast<float>(x + 0.5), static_cast<float>(y + 0.5)};
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }

  const std::int64_t s = perspective_scale(projection.z, projection.distance);
  std::int64_t anchor_x = projection.x, anchor_y = projection.y;
  // The perspective applies to the position only on request, whereas the size has had it through
  // the transform already.
  if (projection.project_position) {
    anchor_x = (anchor_x * s) >> 16;
    anchor_y = (anchor_y * s) >> 16;
  }
  // Brings NaN to 0 and bounds the side, so the conversion to an integer below is defined for
  // whatever float comes in.
  const auto floored_side = [](float side) {
    return std::isnan(side) ? 0.0 : std::clamp(std::floor(static_cast<double>(side)), 0.0, 2147483648.0);
  };
  const double screen_w = floored_side(screen_width), screen_h = floored_side(screen_height);
  std::int64_t cx = static_cast<std::int64_t>(screen_w) / 2, cy = static_cast<std::int64_t>(screen_h) / 2;
  // The configured centre counts only with the flag set and when it lies on the screen; otherwise
  // it is the middle, (640, 360) on a 1280 by 720 screen.
  if (projection_flag && centre.x >= 0 && centre.x < screen_w && centre.y >= 0 && centre.y < screen_h) {
    cx = centre.x;
    cy = centre.y;
  }
  // Position and centre are added in 16.16 and floored to a whole pixel: x 1.5 with centre 640
  // gives 641.
  quad.anchor_x = static_cast<double>((anchor_x + cx * 65536) >> 16);
  quad.anchor_y = static_cast<double>((anchor_y + cy * 65536) >> 16);
  const double frac_x = quad.anchor_x - std::floor(quad.anchor_x);
  const double frac_y = quad.anchor_y - std::floor(quad.anchor_y);
  // Extents -50 to 49 around anchor 640 give left 590 and width 49 + 50 + 1 = 100. Screen y grows
  // downwards, so the top comes from the largest y: extents -29 to 30 around anchor 360 give top
  // 330 and height 60. The bounds of 1e9 keep an infinite extent out of the corner.
  quad.left = std::floor(std::min(min_x, 1e9)) + quad.anchor_x;
  quad.top = quad.anchor_y - std::ceil(std::max(max_y, -1e9));
  quad.width = std::floor(frac_x + max_x) - std::floor(min_x) + 1.0;
  quad.height = std::ceil(max_y) - std::ceil(min_y - frac_y) + 1.0;
  // Distance from the box's top-left corner to the anchor, which makes the anchor-relative corners
  // relative to the box; 50 and 30 in the example above.
  quad.offset_x = -std::floor(min_x);
  quad.offset_y = std::ceil(max_y);
  quad.scale = static_cast<float>(static_cast<double>(s) / 65536.0);
  quad.rotation = static_cast<float>(transform[2] / 65536.0);
  return quad;
}

// Source y grows upwards, so it is mirrored below the top offset; the quad's half-pixel shift then lands
// on the screen side in both axes.
std::array<DrawPoint, 4> mode5_item_corners(const Mode5Quad& quad, float x, float y) {
  const auto corner = [&](std::size_t i) {
    const auto [qx, qy] = quad.corners[i];
    // With offset 50, a corner at x -50 is stored as -49.5 and lands at 0.5. With offset 30, one
    // at y 30 is stored as 30.5 and lands at 30 - 30.5 + 1 = 0.5.
    return DrawPoint{x + static_cast<float>(quad.offset_x + qx), y + static_cast<float>(quad.offset_y - qy + 1.0)};
  };
  // Reordered to run around the outline: top left, bottom left, bottom right, top right.
  return {corner(0), corner(2), corner(3), corner(1)};
}

std::optional<Mode5Projection> mode5_projection(RuntimeState& runtime, ObjectHandle handle) {
  const GraphState& graph = runtime.graph;
  std::optional<std::vector<std::int32_t>> arguments =
      collect_call_args(graph.display_objects, handle, 0x5C, kMode5ArgumentCount);
  if (!arguments) return std::nullopt;
  const DisplayObject& object = graph.display_objects.at(handle);
  // The position in the stored call may be out of date, so the object's current fixed position
  // replaces arguments 1 to 3 before the projection.
  std::copy(object.fixed_position.begin(), object.fixed_position.end(), arguments->begin() + 1);
  Mode5Projection p = mode5_parameters(graph, *arguments);
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, p.primary);
  if (!image) return std::nullopt;
  // Uses the primary bitmap's size, not the cache entry's, which may describe a raster of another
  // size.
  p.quad = quad_on_screen(runtime, p, image->width, image->height);
  return p;
}

bool configure_sprite_mode5(RuntimeState& runtime, GraphNeighbours& neighbours,
                            std::span<const std::int32_t> arguments) {
  if (arguments.size() < 14) return false;
  GraphState& graph = runtime.graph;
  const ObjectHandle sprite = arguments[0];
  // The old record goes first, so whichever check fails below, no record of an earlier
  // configuration is left behind.
  graph.mode5_records.erase(sprite);
  Mode5Projection p = mode5_parameters(graph, arguments);
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, p.primary);
  if (!image) return false;
  p.quad = quad_on_screen(runtime, p, image->width, image->height);

  const std::int32_t secondary = arguments[5];
  const std::int32_t transition = arguments[6];
  std::optional<Mode5Cache> cache;
  // -1 stands for no secondary. With one given, a failed mix fails the whole call instead of
  // showing the primary alone.
  if (secondary != -1) {
    cache = mix_mode5_secondary(runtime, neighbours, sprite, p.primary, secondary, transition);
    if (!cache) return false;
  }

  // Index 3 is the x scale, perspective included.
  const auto scale = static_cast<std::uint32_t>(mode5_transform(p, p.render)[3]);
  ProjectedSource source = neighbours.effects->render_projected_source(runtime, sprite, p.primary, secondary,
                                                                       transition, scale, true);
  std::optional<Mode5Cache> raster;
  // Here the cached entry goes as well, so the sprite does not keep showing its previous picture.
  if (source.kind == ProjectedSource::Kind::Unsupported) {
    graph.image_cache.erase(sprite);
    return false;
  }
  if (source.kind == ProjectedSource::Kind::Image) {
    const double pixels = p.quad.width * p.quad.height;
    // Written as a negated condition so that a NaN size is refused too. Nothing has been stored
    // for the raster at this point.
    if (!(p.quad.width >= 1.0 && p.quad.height >= 1.0 && pixels <= static_cast<double>(kMode5RasterPixels)) ||
        source.image.width == 0 || source.image.height == 0)
      return false;
    raster = Mode5Cache{fmt::format("runtime:sprite-mode5-raster:{}", sprite), static_cast<float>(source.image.width),
                        static_cast<float>(source.image.height), {}};
    put_named_image(graph.images, raster->key, std::move(source.image));
  }

  const auto left = static_cast<float>(p.quad.left);
  const auto top = static_cast<float>(p.quad.top);
  // Must come before the lines below, which look up the entry with at() and overwrite its image,
  // size and scale.
  if (!configure_sprite_base(runtime, sprite, p.primary, std::pair{left, top})) return false;

  graph.mode5_records.insert_or_assign(sprite, Mode5Record{p.quad, p.interpolation});
  ObjectImageCacheEntry& entry = graph.image_cache.at(sprite);
  // A raster from the effects service wins over the mixed picture, and without either the entry
  // keeps the primary bitmap that the placement gave it.
  if (const std::optional<Mode5Cache>& shown = raster ? raster : cache) {
    entry.image_key = shown->key;
    entry.width = shown->width;
    entry.height = shown->height;
    entry.source_x = entry.source_y = 0;
  }
  // Stretches the chosen picture to the quad's box: an image 50 wide in a box 100 wide gets 2. The
  // lower bound of 1 avoids dividing by zero.
  entry.scale_x = static_cast<float>(p.quad.width / std::max(1.0, static_cast<double>(entry.width)));
  entry.scale_y = static_cast<float>(p.quad.height / std::max(1.0, static_cast<double>(entry.height)));
  entry.rotation = p.quad.rotation;

  DisplayObject& object = display_object_entry(graph, sprite);
  // The arguments are stored without the offset vectors, because mode5_parameters adds those on
  // each read; storing the sum would count them twice.
  object.fixed_position = {arguments[1], arguments[2], arguments[3]};
  // The position is the drawn corner, and the offsets stored next lead back to the anchor: 590 +
  // 50 = 640.
  object.position = {rounded_saturating_i32(p.quad.left), rounded_saturating_i32(p.quad.top)};
  auto& properties = object.properties;
  properties.insert_or_assign("mode5-origin-offset-x", rounded_saturating_i32(p.quad.anchor_x - p.quad.left));
  properties.insert_or_assign("mode5-origin-offset-y", rounded_saturating_i32(p.quad.anchor_y - p.quad.top));
  properties.insert_or_assign("mode5-perspective-scale-16-16", rounded_saturating_i32(p.quad.scale * 65536.0));
  // Stored as given; the clamp to 0..256 happens in the mix.
  properties.insert_or_assign("mode5-transition-current", transition);
  if (cache) {
    properties.insert_or_assign("mode5-cache-nonzero-alpha", cache->alpha.first);
    properties.insert_or_assign("mode5-cache-max-alpha", cache->alpha.second);
  }
  set_node_position(graph, sprite, left, top);
  return true;
}

std::optional<std::pair<std::int32_t, std::int32_t>> sprite_projected_size(RuntimeState& runtime, GraphNeighbours&,
                                                                          ObjectHandle handle) {
  const GraphState& graph = runtime.graph;
  const SpriteModeAnswer mode = sprite_object_mode(graph, handle);
  // Mode 6 answers from its stored properties and needs both of them. Other handles go through
  // mode5_projection, which gives nothing without a stored mode-5 call.
  if (mode.sprite && mode.mode == 6) {
    const auto object = graph.display_objects.find(handle);
    if (object == graph.display_objects.end()) return std::nullopt;
    const auto width = find_property(object->second, "mode6-projected-width");
    const auto height = find_property(object->second, "mode6-projected-height");
    if (!width || !height) return std::nullopt;
    return std::pair{*width, *height};
  }
  const std::optional<Mode5Projection> p = mode5_projection(runtime, handle);
  if (!p) return std::nullopt;
  return std::pair{saturating_i32(p->quad.width), saturating_i32(p->quad.height)};
}

std::optional<std::array<std::int32_t, 5>> sprite_transform_quad(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                ObjectHandle handle) {
  const SpriteModeAnswer mode = sprite_object_mode(runtime.graph, handle);
  if (mode.sprite && mode.mode == 6) {
    const auto arguments = collect_call_args(runtime.graph.display_objects, handle, 0x5D, kMode6ArgumentCount);
    if (!arguments) return std::nullopt;
    // The parameters come from the effects service on each call, and a valid field of 0 means
    // there is no answer.
    const PerspectiveParams p = neighbours.effects->read_perspective_params(runtime, *arguments);
    if (p.valid == 0) return std::nullopt;
    // Mode 6 answers in mode 5's shape: the anchor for the origin and the bank for the rotation.
    return std::array<std::int32_t, 5>{p.anchor_x, p.anchor_y, p.bank, p.scale_x, p.scale_y};
  }
  const std::optional<Mode5Projection> p = mode5_projection(runtime, handle);
  if (!p) return std::nullopt;
  return mode5_transform(*p, p->render);
}

bool set_transform_sprite_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                std::int32_t value) {
  const SpriteModeAnswer mode = sprite_object_mode(runtime.graph, handle);
  if (!mode.sprite || (mode.mode != 5 && mode.mode != 6)) return false;
  DisplayObject& object = display_object_entry(runtime.graph, handle);
  // The selector stays -1 unless a secondary bitmap is recorded, so a sprite with one bitmap never
  // has its transition changed here.
  std::int32_t selector = -1;
  if (const auto secondary = find_property(object, mode_property(mode.mode, "secondary-bitmap"));
      secondary && *secondary != -1)
    selector = find_property(object, mode_property(mode.mode, "secondary-parameter")).value_or(-1);
  // For selectors 1 and 2 the value becomes the transition. It is stored before the refresh, so
  // that the rebuild can find the new value.
  if (selector == 1 || selector == 2) {
    object.properties.insert_or_assign(mode_property(mode.mode, "transition-current"), value);
    refresh_sprite_geometry(runtime, neighbours, handle);
  }
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("sprite mode{} #{} SetAlpha={} selector={}", mode.mode, handle, value, selector));
  // Selector 1 changes the transition and still answers true, selector 2 changes it and answers
  // false. For -1, 0 and 3 nothing is stored and the answer is false; a selector outside -1..3
  // stores nothing and answers true.
  return selector == 1 || selector < -1 || selector > 3;
}

void apply_transform_sprite_settings(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                     std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t effect_mode,
                                     std::int32_t effect_level, std::int32_t priority) {
  // Fields not set here keep the defaults of DisplaySettings. The effect level travels in the
  // transparency field.
  DisplaySettings settings;
  settings.effect_mode = effect_mode;
  settings.transparency = effect_level;
  settings.priority = priority;
  apply_object_display_settings(runtime, neighbours, handle, settings);
  set_object_position(runtime, neighbours, handle, x, y, z);
  // Comes last, after the priority and the position have been applied, so the key is refreshed
  // from the final state.
  refresh_object_order_key(runtime.graph, handle);
}

}  // namespace quillmere::app
