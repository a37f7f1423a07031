/*
 * Shows two equally sized bitmaps as one picture, mixed by a transition value and stored as a
 * named image for the sprite. The configuration stores the record first, because the render step
 * takes its inputs from there, then fills the cache entry and the graph layer image, applies the
 * mask and attaches the text children. For a new transition value the render step alone repoints
 * the entries that exist. The graph layer image keeps the unmasked picture while the cache entry
 * is pointed at a masked copy, so applying the mask again does not scale the alpha twice.
 */
#include "quillmere-app/graph/src/model/sprite_mode1.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kMode1Target = "quillmere_app";

// The key depends on the handle alone, so a rebuild stores under the same name and holders of the
// key need no new one; the graph layer image copies the revision beside it.
std::string transition_key(ObjectHandle sprite) { return fmt::format("runtime:transition:{}", sprite); }
std::string masked_node_key(ObjectHandle handle) { return fmt::format("runtime:masked-node:{}", handle); }

// Full level is 256 and not 255, so the weights v and 256 - v add up to a power of two and the mix
// can divide by a shift. 300 becomes 256 and -5 becomes 0.
std::int32_t clamp_level(std::int32_t value) { return std::clamp(value, 0, 256); }

// The common format code both bitmaps record, or none.
std::optional<std::int32_t> shared_format(const GraphState& graph, std::int32_t a, std::int32_t b) {
  // A bitmap without a recorded format counts as a mismatch, even when neither has one; the caller
  // then takes the linear mix.
  const auto fa = graph.bitmap_formats.find(a);
  const auto fb = graph.bitmap_formats.find(b);
  if (fa == graph.bitmap_formats.end() || fb == graph.bitmap_formats.end() || fa->second != fb->second)
    return std::nullopt;
  return fa->second;
}

// The text layers the sprite shows: the primary's as they are when both lists are equal, else both
// cross-faded by the transition weight (a layer's opacity is its colour's alpha) with the faded-out ones
// dropped.
std::vector<BitmapText> cross_faded_layers(std::vector<BitmapText> primary, std::vector<BitmapText> secondary,
                                           std::int32_t transition) {
  // Equal lists must not be faded: at a transition of 128 the same text would be listed twice,
  // each copy at half its alpha, instead of once at its own alpha.
  if (primary == secondary) return primary;
  // A transition of 64 gives w = 0.25, so primary layers keep 0.75 of their alpha and secondary
  // layers 0.25.
  const float w = static_cast<float>(clamp_level(transition)) / 256.0f;
  std::vector<BitmapText> out;
  out.reserve(primary.size() + secondary.size());
  for (BitmapText& layer : primary) {
    layer.colour[3] *= 1.0f - w;
    out.push_back(std::move(layer));
  }
  for (BitmapText& layer : secondary) {
    layer.colour[3] *= w;
    out.push_back(std::move(layer));
  }
  // At weight 0 this drops the secondary layers and at 256 the primary ones, so no child handle is
  // spent on text that cannot be seen. The negated comparison also drops a NaN alpha.
  std::erase_if(out, [](const BitmapText& layer) { return !(layer.colour[3] > 0.001f); });
  return out;
}

// Step 11 of the configuration: the text children; answers how many were made, none when the child
// handles ran out (the children made so far are dropped again).
std::optional<std::size_t> attach_text_children(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                                const SpriteMode1Args& args) {
  MessageService& messages = *neighbours.messages;
  std::vector<BitmapText> layers = cross_faded_layers(messages.bitmap_text_layers(runtime, args.primary),
                                                      messages.bitmap_text_layers(runtime, args.secondary),
                                                      args.transition_value);
  GraphState& graph = runtime.graph;
  for (BitmapText& layer : layers) {
    // The handle is taken before anything is made for this layer, so running out leaves no
    // half-built child, just the finished ones that the removal below drops.
    const std::optional<std::int32_t> child = messages.take_text_child_handle(runtime);
    if (!child) {
      messages.remove_bitmap_text_record(runtime, sprite);
      return std::nullopt;
    }
    ensure_object_node(graph, *child, GraphObjectKind::Sprite);
    ensure_object_node_by_handle(graph, sprite);
    set_object_parent(graph, *child, sprite);
    // Layer positions count from the bitmap's corner, so the sprite's position is added: a layer
    // at x 10 in a sprite at x 200 goes to 210. The layer's own depth gives way to the sprite's
    // priority.
    layer.x += static_cast<float>(args.x);
    layer.y += static_cast<float>(args.y);
    layer.depth = args.priority;
    messages.add_text_child(runtime, sprite, *child, std::move(layer));
  }
  // The layers have been moved from, but the vector still has its size. A count of 0 means there
  // was no text to show, unlike the empty answer above.
  return layers.size();
}

}  // namespace

// Mixes the alpha byte like the colour bytes. The weight must lie in 0..256, since a negative one
// would wrap to a huge unsigned factor; render_sprite_transition clamps it before the call.
image::RgbaImage linear_mix(const image::RgbaImage& primary, const image::RgbaImage& secondary, std::int32_t v) {
  image::RgbaImage out{primary.width, primary.height, {}};
  const std::size_t bytes = std::size_t{primary.width} * primary.height * 4;
  // An empty or short picture gives a 0 by 0 result instead of a read past the end. The secondary
  // is measured against the primary's byte count; that the dimensions agree is checked by the
  // caller.
  if (bytes == 0 || primary.pixels.size() < bytes || secondary.pixels.size() < bytes) {
    out.width = out.height = 0;
    return out;
  }
  out.pixels.resize(bytes);
  const auto weight = static_cast<std::uint32_t>(v);
  // Adding 128 rounds to nearest: bytes 10 and 13 at weight 128 give (1280 + 1664 + 128) >> 8 = 12
  // for 11.5. The largest sum, 255 * 256 + 128, still shifts down to 255.
  for (std::size_t i = 0; i < bytes; ++i)
    out.pixels[i] = static_cast<std::uint8_t>(
        (std::uint32_t{primary.pixels[i]} * (256 - weight) + std::uint32_t{secondary.pixels[i]} * weight + 128) >> 8);
  return out;
}

std::optional<std::string> render_sprite_transition(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                    ObjectHandle sprite) {
  GraphState& graph = runtime.graph;
  const auto record = graph.mode1_records.find(sprite);
  if (record == graph.mode1_records.end()) return std::nullopt;
  // A copy, so nothing below depends on the map's entry while other calls hold the mutable
  // runtime.
  const SpriteMode1Record state = record->second;
  const std::optional<image::RgbaImage> primary = bitmap_image(runtime, neighbours, state.primary);
  const std::optional<image::RgbaImage> secondary = bitmap_image(runtime, neighbours, state.secondary);
  // The early returns come before anything is stored, so a failed rebuild leaves the previous
  // picture and the entries as they were.
  if (!primary || !secondary) return std::nullopt;
  if (primary->width != secondary->width || primary->height != secondary->height) {
    QM_WARN(kMode1Target, "sprite mode-1 source dimensions do not match node={} primary=({}, {}) secondary=({}, {})",
            sprite, primary->width, primary->height, secondary->width, secondary->height);
    return std::nullopt;
  }
  // An odd selector is reported and nothing more: it has no part in the mix, which goes on with
  // the transition value.
  if ((state.transition_selector < -1 || state.transition_selector > 3) && runtime.switches.trace_reverse_gaps)
    QM_WARN(kMode1Target, "sprite mode-1 transition selector is outside the recovered SetAlpha cases node={} "
            "transition_mode={}", sprite, state.transition_selector);
  // The record holds the transition value as it was given, so it is brought into range here.
  const std::int32_t v = clamp_level(state.transition_value);

  std::optional<image::RgbaImage> picture;
  if (const std::optional<std::int32_t> format = shared_format(graph, state.primary, state.secondary))
    picture = combine_bitmaps(*primary, *secondary, static_cast<BitmapFormat>(*format), v);
  // Reached when the formats differ or are not recorded, and also when combine_bitmaps gives no
  // picture for the common format.
  if (!picture) picture = linear_mix(*primary, *secondary, v);
  // The size is read before the picture is moved into the image store.
  const float width = static_cast<float>(picture->width);
  const float height = static_cast<float>(picture->height);
  std::string key = transition_key(sprite);
  put_named_image(graph.images, key, std::move(*picture));

  // On a first configuration there may be no entries yet, and configure_sprite_mode1 inserts them
  // afterwards. The source offset goes back to 0 because the mix is an image of its own, not an
  // area within a larger one.
  if (const auto entry = graph.image_cache.find(sprite); entry != graph.image_cache.end()) {
    entry->second.image_key = key;
    entry->second.width = width;
    entry->second.height = height;
    entry->second.source_x = entry->second.source_y = 0;
  }
  if (const auto layer = graph.graph_layer_images.find(sprite); layer != graph.graph_layer_images.end()) {
    layer->second.image_key = key;
    layer->second.revision = graph.images.revisions[key];
    layer->second.source_x = layer->second.source_y = 0;
    layer->second.width = width;
    layer->second.height = height;
    // Must follow the update of the layer record, from which the mask step crops. With a usable
    // mask it replaces the key just given to the cache entry.
    apply_layer_mask(runtime, neighbours, sprite);
  }
  return key;
}

bool configure_sprite_mode1(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                            const SpriteMode1Args& args) {
  if (sprite == kNoObject) return false;
  GraphState& graph = runtime.graph;
  // Stored ahead of the render, which looks the record up by handle. The alpha is clamped here,
  // the transition value is not.
  graph.mode1_records.insert_or_assign(sprite, SpriteMode1Record{args.primary, args.secondary, args.transition_value,
                                                                 clamp_level(args.alpha), args.priority,
                                                                 args.transition_selector});
  const std::optional<std::string> key = render_sprite_transition(runtime, neighbours, sprite);
  if (!key) {
    // A sprite without a picture must not keep a mode-1 record; one from an earlier configuration
    // has already been overwritten and goes too.
    graph.mode1_records.erase(sprite);
    return false;
  }
  float width = 0, height = 0;
  if (const auto stored = graph.images.images.find(*key); stored != graph.images.images.end()) {
    width = static_cast<float>(stored->second.width);
    height = static_cast<float>(stored->second.height);
  }
  neighbours.messages->remove_text_layer_entry(runtime, sprite);
  ensure_object_node(graph, sprite, GraphObjectKind::Sprite);
  const float x = static_cast<float>(args.x);
  const float y = static_cast<float>(args.y);
  set_node_position(graph, sprite, x, y);
  set_node_priority(graph, sprite, args.priority);
  attachment_list_entry(graph, sprite).insert(sprite);

  ObjectImageCacheEntry entry;
  entry.image_key = *key;
  entry.owner = sprite;
  entry.hit_handle = sprite;
  entry.x = x;
  entry.y = y;
  entry.width = width;
  entry.height = height;
  entry.priority = args.priority;
  // A handle without a recorded flag counts as shown.
  const auto shown = graph.draw_enabled_flags.find(sprite);
  entry.visible = shown == graph.draw_enabled_flags.end() ? 1 : shown->second;
  graph.image_cache.insert_or_assign(sprite, std::move(entry));
  graph.graph_layer_images.insert_or_assign(
      sprite, GraphLayerImage{*key, graph.images.revisions[*key], 0.0f, 0.0f, width, height});
  // Needs both entries above: without the layer image it returns at once, and its result goes into
  // the cache entry.
  apply_layer_mask(runtime, neighbours, sprite);
  // The old text record goes before new children are attached, so configuring the sprite again
  // does not add to the earlier ones.
  neighbours.messages->remove_bitmap_text_record(runtime, sprite);

  const std::optional<std::size_t> children = attach_text_children(runtime, neighbours, sprite, args);
  // Missing text does not fail the configuration; the picture stays up and the call still answers
  // true.
  if (!children)
    QM_WARN(kMode1Target, "sprite mode-1 text children are not shown: the child-handle counter ran out node={}",
            sprite);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("configure sprite mode1 #{} primary=#{} secondary=#{} alpha={} transition_value={} "
                                    "transition_mode={} priority={} pos=({},{}) text={}",
                                    sprite, args.primary, args.secondary, clamp_level(args.alpha),
                                    args.transition_value, args.transition_selector, args.priority, args.x, args.y,
                                    children.value_or(0) > 0));
  return true;
}

void apply_layer_mask(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle) {
  GraphState& graph = runtime.graph;
  const auto layer = graph.graph_layer_images.find(handle);
  if (layer == graph.graph_layer_images.end()) return;
  const GraphLayerImage shown = layer->second;
  const auto entry = graph.image_cache.find(handle);
  const auto mask_number = graph.layer_masks.find(handle);
  // Without a mask the entry is reset from the graph layer, which is also how a mask taken away
  // later stops showing.
  if (mask_number == graph.layer_masks.end()) {
    if (entry != graph.image_cache.end()) {
      entry->second.image_key = shown.image_key;
      entry->second.width = shown.width;
      entry->second.height = shown.height;
      entry->second.source_x = shown.source_x;
      entry->second.source_y = shown.source_y;
    }
    return;
  }
  const auto stored = graph.images.images.find(shown.image_key);
  if (stored == graph.images.images.end()) return;
  // Cropping starts from the unmasked layer image and not from what the entry shows, so each call
  // applies the mask once.
  image::RgbaImage crop =
      crop_image(stored->second, image::CropRect{shown.source_x, shown.source_y, shown.width, shown.height});
  const std::optional<image::RgbaImage> mask = bitmap_image(runtime, neighbours, mask_number->second);
  // With an unusable mask or an empty crop the cache entry keeps what it showed before.
  if (!mask || crop.width == 0 || crop.height == 0 || mask->width == 0 || mask->height == 0) return;
  const std::uint64_t cw = crop.width, ch = crop.height, mw = mask->width, mh = mask->height;
  if (crop.pixels.size() < cw * ch * 4 || mask->pixels.size() < mw * mh * 4) return;
  const bool luma = runtime.switches.legacy_mask_luma;
  for (std::uint64_t y = 0; y < ch; ++y) {
    // The mask is stretched over the crop, rounding down: with 200 rows and a 100-row mask, row
    // 151 reads mask row 75. Since y stays below ch, the result stays below mh.
    const std::uint64_t my = y * mh / ch;
    for (std::uint64_t x = 0; x < cw; ++x) {
      const std::uint8_t* m = &mask->pixels[(my * mw + x * mw / cw) * 4];
      std::uint32_t value = m[3];
      // Brightness counts only where the mask pixel is fully opaque; elsewhere its alpha is used.
      // The weights add up to 256, so white gives 255, and pure green gives 150 * 255 >> 8 = 149.
      if (luma && value == 255) value = (77u * m[0] + 150u * m[1] + 29u * m[2]) >> 8;
      std::uint8_t& alpha = crop.pixels[(y * cw + x) * 4 + 3];
      // Rounds down: alpha 200 under mask value 128 becomes 100. A mask value of 255 leaves the
      // alpha as it is and 0 clears it.
      alpha = static_cast<std::uint8_t>(std::uint32_t{alpha} * value / 255);
    }
  }
  const float width = static_cast<float>(crop.width);
  const float height = static_cast<float>(crop.height);
  std::string key = masked_node_key(handle);
  put_named_image(graph.images, key, std::move(crop));
  // The graph layer record is left alone on purpose, as the next mask pass needs the unmasked
  // picture.
  if (entry != graph.image_cache.end()) {
    entry->second.image_key = std::move(key);
    entry->second.width = width;
    entry->second.height = height;
    entry->second.source_x = entry->second.source_y = 0;
  }
}

}  // namespace quillmere::app
