/*
 * Renders a bitmap as a projected quad and keeps the records that decide when it is rendered
 * again. A render resolves the animated parameters, derives a scale from the depth, fetches a
 * source picture prepared for that scale, projects its corners and blits into a canvas the size of
 * their bounding box. Success replaces the sprite's layer and its source records; failure drops
 * the layer, and which records survive decides whether a later source change brings the sprite
 * back. Positions, depths and scales are 16.16 fixed point, while the focal distance is a whole
 * number.
 */
#include "quillmere-app/effects/src/mode6_sprites.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/effects/src/quad_blit.hpp"
#include "quillmere-app/effects/src/projected_sources.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/raster/src/animation/easing.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint8_t kMode6Function = 0x5D;
// Full progress is 1 << 24, which is why linear changes are shifted down by 24 after multiplying.
constexpr std::int64_t kProgressFull = 0x1000000;

// A stored pair replaces the fallback as a whole, both halves at once. The result is widened to 64
// bits so that the products and shifts made from it have room beyond 32 bits.
std::pair<std::int64_t, std::int64_t> parameter_pair(const DisplayObject& object, std::uint32_t number,
                                                     std::pair<std::int32_t, std::int32_t> otherwise = {0, 0}) {
  const auto it = object.parameters.find(number);
  const auto& p = it == object.parameters.end() ? otherwise : it->second;
  return {p.first, p.second};
}

// The sources of the arguments with their slots' revisions: the primary, and the secondary unless -1;
// none when one has no slot.
std::optional<std::vector<std::pair<std::int32_t, std::uint64_t>>> current_sources(const GraphState& graph,
                                                                                  std::span<const std::int32_t> args) {
  std::vector<std::pair<std::int32_t, std::uint64_t>> sources;
  // Argument 4 is the primary bitmap and argument 5 the secondary one; the order of the result
  // follows that.
  std::vector<std::int32_t> bitmaps{args[4]};
  if (args[5] != -1) bitmaps.push_back(args[5]);
  for (const std::int32_t bitmap : bitmaps) {
    const auto slot = graph.bitmap_slots.find(bitmap);
    if (slot == graph.bitmap_slots.end()) return std::nullopt;
    sources.emplace_back(bitmap, slot->second.revision);
  }
  return sources;
}

// The picture identity the per-frame update compares: the name revision of the slot's picture (0 for a
// name without one), none when the slot shows no picture.
std::optional<std::uint64_t> picture_identity(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap);
  // A missing picture gives none rather than 0, so a picture that appears later differs from the
  // recorded state even if its name has no revision.
  if (slot == graph.bitmap_slots.end() || !graph.images.images.contains(slot->second.key)) return std::nullopt;
  const auto revision = graph.images.revisions.find(slot->second.key);
  return revision == graph.images.revisions.end() ? 0 : revision->second;
}

// The frame record that brings the sprite back when one of its sources changes, at the sources as they
// are now; a sprite whose sources lost their slots keeps none (it stays hidden until configured again).
void note_frame_sources(GraphState& graph, ObjectHandle sprite, std::span<const std::int32_t> args) {
  const std::optional<std::vector<std::pair<std::int32_t, std::uint64_t>>> sources = current_sources(graph, args);
  if (!sources) {
    graph.mode_side_records.erase(sprite);
    return;
  }
  ModeSideRecord record{{sprite}, {}};
  for (const auto& [bitmap, revision] : *sources)
    record.sources.push_back({bitmap, revision, picture_identity(graph, bitmap)});
  graph.mode_side_records.insert_or_assign(sprite, std::move(record));
}

// The projection scale (16.16) of a depth at the focal distance: z behind the screen shrinks by
// d / (d + z), in front grows linearly; none where the division has no answer.
std::optional<std::uint32_t> projection_scale(std::int32_t z, std::int32_t distance) {
  // No depth or no focal distance means no perspective, a scale of exactly 1.0. This also keeps a
  // zero distance away from the division in the last branch.
  if (z == 0 || distance == 0) return 0x10000;
  const std::int64_t d = distance;
  std::int64_t k = 0;
  if (z > 0) {
    // With distance 1000 and a depth of 1000.0 the divisor is 2000 << 16, and k is 0x8000, half
    // size. The divisor can only be zero for a negative distance that cancels the depth.
    const std::int64_t divisor = (d << 16) + z;
    if (divisor == 0) return std::nullopt;
    k = (d << 32) / divisor;
  } else {
    // With distance 1000 and a depth of -500.0 this is (1500 << 16) / 1000 = 0x18000, one and a
    // half times the size.
    k = ((d << 16) - z) / d;
  }
  // A negative distance can make k negative; the clamp turns that into 0 instead of a huge
  // unsigned scale.
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(k, 0, 0xFFFFFFFF));
}

// The shared exit for a render that fails with its recorded sources still current. It removes the
// layer but renews the frame record, so the sprite is tried again when a source changes. The false
// result lets callers return it directly.
bool fail_render(GraphState& graph, ObjectHandle sprite, std::span<const std::int32_t> args) {
  graph.image_cache.erase(sprite);
  note_frame_sources(graph, sprite, args);
  return false;
}

}  // namespace

PerspectiveParams read_perspective_params(const std::map<ObjectHandle, DisplayObject>& objects,
                                          std::span<const std::int32_t> args) {
  PerspectiveParams p;
  if (args.size() != kMode6Arguments) return p;
  const auto found = objects.find(args[0]);
  if (found == objects.end()) return p;
  const DisplayObject& object = found->second;
  // Read as unsigned and not capped here: anchor and scale changes run on past their end value if
  // the progress exceeds full, whereas the eased value c, used for the angles, stops at full.
  const std::int64_t e = static_cast<std::uint32_t>(object.fixed_parameter);
  const auto curve = static_cast<EaseKind>(parameter_pair(object, 0x8F).first);
  const std::int64_t c = ease_progress(curve, static_cast<std::int32_t>(std::min(e, kProgressFull)));

  // The call's own arguments 8 to 12 hold the anchor and angles until a numbered parameter
  // overrides them.
  const auto [anchor_x, anchor_y] = parameter_pair(object, 0x40, {args[8], args[9]});
  auto [pitch, heading] = parameter_pair(object, 0x43, {args[10], args[11]});
  std::int64_t bank = parameter_pair(object, 0x41, {args[12], 0}).first;

  auto [l, g] = parameter_pair(object, 0x42, {0x10000, 0});
  // A zero first scale counts as 1.0. A zero second scale means none was given, and the first then
  // serves both axes in the branch below.
  if (l == 0) l = 0x10000;
  const auto [w, v] = parameter_pair(object, 0x82);
  const auto [bank_change, j] = parameter_pair(object, 0x81);
  const auto [anchor_change_x, anchor_change_y] = parameter_pair(object, 0x80);
  const auto [pitch_change, heading_change] = parameter_pair(object, 0x83);
  const auto progress = [e](std::int64_t change) { return (e * change) >> 24; };
  std::int64_t scale_x = 0, scale_y = 0;
  if (g != 0) {
    // With separate scales the common change j is added to each axis's factor; with a single scale
    // it is added to the scale itself. For l = 2.0 and j = 1.0 at full progress, and no w or v,
    // this branch gives 2.0 * 2.0 = 4.0 and the other 2.0 + 1.0 = 3.0.
    scale_x = (l * (progress(w + j) + 0x10000)) >> 16;
    scale_y = (g * (progress(v + j) + 0x10000)) >> 16;
  } else {
    const std::int64_t both = l + progress(j);
    scale_x = ((progress(w) + 0x10000) * both) >> 16;
    scale_y = (both * (progress(v) + 0x10000)) >> 16;
  }
  p.valid = 1;
  // The base anchor is in whole pixels, its change already in 16.16. Anchor 100 with a change of
  // 32.0 at half progress gives 116.0.
  p.anchor_x = wrapping_i32((anchor_x << 16) + progress(anchor_change_x));
  p.anchor_y = wrapping_i32((anchor_y << 16) + progress(anchor_change_y));
  p.pitch = wrapping_i32(pitch + ((pitch_change * c) >> 16));
  p.heading = wrapping_i32(heading + ((c * heading_change) >> 16));
  p.bank = wrapping_i32(bank + ((c * bank_change) >> 16));
  p.scale_x = wrapping_i32(scale_x);
  p.scale_y = wrapping_i32(scale_y);
  return p;
}

std::vector<std::uint64_t> collect_name_revisions(const GraphState& graph,
                                                  const std::vector<std::pair<std::int32_t, std::uint64_t>>& sources) {
  std::vector<std::uint64_t> out;
  out.reserve(sources.size());
  for (const auto& [bitmap, slot_revision] : sources) {
    (void)slot_revision;
    // One entry per source in the same order, so index i of both lists belongs to the same bitmap;
    // a missing picture also counts as 0 here.
    out.push_back(picture_identity(graph, bitmap).value_or(0));
  }
  return out;
}

bool update_sprite_perspective(RuntimeState& runtime, GraphNeighbours& neighbours, std::span<const std::int32_t> args) {
  if (args.size() != kMode6Arguments) return false;
  GraphState& graph = runtime.graph;
  const ObjectHandle sprite = args[0];
  // This tests the sources of the last successful render, not those in args. A caller that
  // configures the sprite anew must drop the old record first, as forget_sprite_projection does,
  // or a remade former source refuses the new arguments.
  if (const auto record = runtime.sprite_effects.mode6.find(sprite); record != runtime.sprite_effects.mode6.end()) {
    for (const auto& [bitmap, revision] : record->second.sources) {
      const auto slot = graph.bitmap_slots.find(bitmap);
      if (slot == graph.bitmap_slots.end() || slot->second.revision != revision) {
        // A source made anew: hidden until the sprite is configured again, and not tried every frame.
        graph.image_cache.erase(sprite);
        // Unlike fail_render, this drops the frame record, so a changed picture no longer triggers
        // another attempt.
        graph.mode_side_records.erase(sprite);
        return false;
      }
    }
  }
  const auto found = graph.display_objects.find(sprite);
  if (found == graph.display_objects.end()) return fail_render(graph, sprite, args);
  // A copy, so the values used further down stay as read here whatever the source rendering does
  // to the object table.
  const DisplayObject object = found->second;
  const PerspectiveParams params = read_perspective_params(graph.display_objects, args);
  if (params.valid == 0) return fail_render(graph, sprite, args);

  std::int32_t x = args[1], y = args[2], z = args[3];
  if (const auto vectors = graph.object_vectors.find(sprite); vectors != graph.object_vectors.end()) {
    // Both offset vectors are added before the scale is computed, so a moved depth also changes
    // which source picture is asked for.
    for (const auto& offset : {vectors->second.primary, vectors->second.secondary}) {
      x = wrapping_add_i32(x, offset[0]);
      y = wrapping_add_i32(y, offset[1]);
      z = wrapping_add_i32(z, offset[2]);
    }
  }
  const auto transition_property = object.properties.find("mode6-transition-current");
  // A running transition's current value takes precedence over the one given in the call.
  const std::int32_t transition =
      transition_property != object.properties.end() ? transition_property->second : args[6];
  const std::optional<std::uint32_t> scale = projection_scale(z, args[14]);
  if (!scale) return fail_render(graph, sprite, args);
  ProjectedSource source =
      app::render_projected_source(runtime, neighbours, sprite, args[4], args[5], transition, *scale, false);
  if (source.kind != ProjectedSource::Kind::Image) return fail_render(graph, sprite, args);

  const BitmapSize screen = runtime.display.screen_size();
  std::int64_t cx = screen.width / 2, cy = screen.height / 2;
  const IntPoint centre = graph.screen.centre;
  // The custom centre applies only when the object asks for it and it lies on the screen;
  // otherwise the middle of the screen is kept.
  if (object.projection_flag != 0 && centre.x >= 0 && centre.x < static_cast<std::int64_t>(screen.width) &&
      centre.y >= 0 && centre.y < static_cast<std::int64_t>(screen.height)) {
    cx = centre.x;
    cy = centre.y;
  }
  const std::uint32_t level = source.level;
  const bool project_position = args[15] != 0;
  PerspectiveSetup setup;
  // Argument 15 chooses where x and y act. When set, they go in as pre_x and pre_y and the quad is
  // placed at the centre alone; when not, they shift the placed quad on the screen.
  setup.position_x = wrapping_i32((project_position ? 0 : std::int64_t{x}) + (cx << 16));
  setup.position_y = wrapping_i32((project_position ? 0 : std::int64_t{y}) + (cy << 16));
  // The source may be reduced by a power of two, so anchors shrink and scales grow by the same
  // level to keep the result in place. At level 1 an anchor of 100.0 becomes 50.0 and a scale of
  // 1.0 becomes 2.0.
  setup.anchor_x = wrapping_i32(std::int64_t{source.x_offset} + (params.anchor_x >> level));
  setup.anchor_y = params.anchor_y >> level;
  setup.scale_x = static_cast<std::uint32_t>(params.scale_x) << level;
  setup.scale_y = static_cast<std::uint32_t>(params.scale_y) << level;
  setup.pre_x = project_position ? x : 0;
  setup.pre_y = project_position ? y : 0;
  setup.depth = z;
  setup.pitch = params.pitch;
  setup.heading = params.heading;
  setup.bank = params.bank;
  setup.rotation_order = static_cast<std::uint32_t>(args[13]);
  setup.distance = args[14];

  ProjectedQuad corners = perspective_blit_setup(setup, source.image.width, source.image.height);
  double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x, min_y = min_x, max_y = -min_x;
  for (ProjectedCorner& corner : corners) {
    // Checked before snapping and the bounds: a corner that is not finite has no place in a
    // bounding box.
    if (!std::isfinite(corner.x) || !std::isfinite(corner.y)) return fail_render(graph, sprite, args);
    corner.x = static_cast<float>(snap_to_pixel(corner.x));
    corner.y = static_cast<float>(snap_to_pixel(corner.y));
    min_x = std::min<double>(min_x, corner.x);
    max_x = std::max<double>(max_x, corner.x);
    min_y = std::min<double>(min_y, corner.y);
    max_y = std::max<double>(max_y, corner.y);
  }
  const std::int32_t x_min = saturating_i32(std::floor(min_x)), x_max = saturating_i32(std::ceil(max_x));
  const std::int32_t y_min = saturating_i32(std::floor(min_y)), y_max = saturating_i32(std::ceil(max_y));
  // Both edge pixels belong to the box, hence the one added: edges at 10 and 20 make 11 pixels.
  // The subtraction is done in 64 bits because the saturated edges can be a full 32-bit range
  // apart.
  const std::int64_t width = std::int64_t{x_max} - x_min + 1, height = std::int64_t{y_max} - y_min + 1;
  if (width <= 0 || height <= 0 || static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxMode6Pixels)
    return fail_render(graph, sprite, args);
  std::string name = fmt::format("runtime:sprite-mode6:{}", sprite);
  if (!admit_named_image(graph.images, name, static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                         "mode-6 sprite"))
    return fail_render(graph, sprite, args);

  for (ProjectedCorner& corner : corners) {
    // The blit works in canvas coordinates, so the box's corner becomes the origin: with x_min 10,
    // a corner at 12.5 moves to 2.5. The layer's position adds the shift back.
    corner.x -= static_cast<float>(x_min);
    corner.y -= static_cast<float>(y_min);
  }
  image::RgbaImage canvas = image::make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
  (void)perspective_blit_bilinear(canvas, 2, source.image, 2, perspective_blit_rows(corners, canvas.height),
                                  kPerspectiveReplace, 0);
  put_named_image(graph.images, name, std::move(canvas));

  ObjectImageCacheEntry layer;
  layer.image_key = std::move(name);
  layer.owner = sprite;
  layer.hit_handle = sprite;
  layer.x = static_cast<float>(x_min);
  layer.y = static_cast<float>(y_min);
  layer.width = static_cast<float>(width);
  layer.height = static_cast<float>(height);
  layer.priority = object.priority;
  // Summed in 64 bits, as two 32-bit offsets can exceed the range of one.
  layer.draw_offset_x = static_cast<float>(std::int64_t{object.primary_offset.x} + object.secondary_offset.x);
  layer.draw_offset_y = static_cast<float>(std::int64_t{object.primary_offset.y} + object.secondary_offset.y);
  graph.image_cache.insert_or_assign(sprite, std::move(layer));

  DisplayObject& stored = display_object_entry(graph, sprite);
  stored.properties.insert_or_assign("mode6-projected-width", static_cast<std::int32_t>(width));
  stored.properties.insert_or_assign("mode6-projected-height", static_cast<std::int32_t>(height));
  // The object and its node take the top left of the projected box as position, not the x and y of
  // the call.
  stored.position = {x_min, y_min};
  set_node_position(graph, sprite, static_cast<float>(x_min), static_cast<float>(y_min));
  set_node_priority(graph, sprite, object.priority);
  (void)attachment_list_entry(graph, sprite);

  Mode6Record record;
  // Written only after a complete render, so the check at the start of the next one compares
  // against what is really on show.
  record.args.assign(args.begin(), args.end());
  record.sources = current_sources(graph, args).value_or(std::vector<std::pair<std::int32_t, std::uint64_t>>{});
  record.source_revisions = collect_name_revisions(graph, record.sources);
  std::vector<BitmapReference> references;
  for (const auto& [bitmap, revision] : record.sources) references.push_back({bitmap, revision});
  graph.mode6_source_revisions.insert_or_assign(sprite, std::move(references));
  runtime.sprite_effects.mode6.insert_or_assign(sprite, std::move(record));
  // Taken after the render, so the picture identities are those of the pictures as they stand once
  // it is done.
  note_frame_sources(graph, sprite, args);
  graph.redraw_requested = 0;
  return true;
}

void update_sprite_perspective_targets(RuntimeState& runtime, GraphNeighbours& neighbours,
                                       std::span<const std::int32_t> targets) {
  for (const std::int32_t target : targets) {
    // The arguments are collected into a vector of their own, which the render can read while it
    // changes the display objects.
    const std::optional<std::vector<std::int32_t>> stored =
        collect_call_args(runtime.graph.display_objects, target, kMode6Function, kMode6Arguments);
    const SpriteModeAnswer mode = sprite_object_mode(runtime.graph, target);
    if (!stored || !mode.sprite || mode.mode != 6) {
      // Nothing to render from: the record would only be found stale again every frame.
      runtime.graph.mode_side_records.erase(target);
      continue;
    }
    (void)update_sprite_perspective(runtime, neighbours, *stored);
  }
}

// The layer in the image cache is left alone, so the last picture can stay on show. Without the
// mode-6 record, the next render accepts the sources as it finds them.
void forget_sprite_projection(RuntimeState& runtime, ObjectHandle sprite) {
  runtime.sprite_effects.source_chains.erase(sprite);
  runtime.sprite_effects.mode6.erase(sprite);
  runtime.graph.mode_side_records.erase(sprite);
  runtime.graph.mode6_source_revisions.erase(sprite);
}

}  // namespace quillmere::app
