/*
 * Sets up the bitmaps, references and cached layers of single, dual, quad and masked backgrounds,
 * and applies display settings to an object. The configure functions resolve bitmap numbers
 * through the registry, record the references in the object's background part and write entries
 * into the shared image cache. The quad background is then cut by refresh_quad_background, which
 * can run again whenever its position changes. For the masked kind, configure_masked_background
 * lays out the plain layers, and refresh_object_image later composes the primary picture from the
 * stored state and the current transparency.
 */
#include "quillmere-app/graph/src/model/backgrounds.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/alpha.hpp"
#include "quillmere-app/graph/src/model/backf_picture.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/placement.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kLostSubclassState = "BackF object lost its subclass state";

// Floats, because the sides are compared with image sizes and used in layer rectangles.
struct ScreenSize {
  float width = 0, height = 0;
};
// The logical screen size, each side at least 1.
ScreenSize screen(const RuntimeState& runtime) {
  return {static_cast<float>(runtime.display.width()), static_cast<float>(runtime.display.height())};
}

// Pairs the number with the slot's current revision, so the reference also records which state of
// the bitmap was configured. Empty when the number has no slot.
std::optional<BitmapReference> registered(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap);
  if (slot == graph.bitmap_slots.end()) return std::nullopt;
  return BitmapReference{bitmap, slot->second.revision};
}

// A layer entry of the object's background: the image at the destination, unscaled and fully opaque, at
// the object's priority; replaces whatever the layer had.
void put_layer_entry(GraphState& graph, ObjectHandle layer, ObjectHandle object, std::string key, FloatRect at,
                     float source_x, float source_y) {
  ObjectImageCacheEntry entry;
  entry.image_key = std::move(key);
  entry.owner = object;
  // Extra layers have handles of their own, but owner and hit handle both name the background
  // object.
  entry.hit_handle = object;
  entry.x = at.x;
  entry.y = at.y;
  entry.width = at.width;
  entry.height = at.height;
  entry.source_x = source_x;
  entry.source_y = source_y;
  // Without a display record the entry keeps its default priority.
  if (const auto record = graph.display_objects.find(object); record != graph.display_objects.end())
    entry.priority = record->second.priority;
  graph.image_cache.insert_or_assign(layer, std::move(entry));
}

void put_image_layer(GraphState& graph, ObjectHandle layer, ObjectHandle object, const BitmapImageEntry& image,
                     float x, float y) {
  put_layer_entry(graph, layer, object, image.key, {x, y, image.width, image.height}, image.x, image.y);
}

// Copies the priority from the display record to the node, so that the two agree after a
// configure.
void set_priority_of_node(GraphState& graph, ObjectHandle object) {
  set_node_priority(graph, object, display_object_entry(graph, object).priority);
}

// The object's own layer goes: its entry and its place in its layer set.
void remove_own_layer(GraphState& graph, ObjectHandle object) {
  // Only what is keyed by the object itself goes; a secondary layer keeps its cache entry and its
  // place in the set.
  graph.image_cache.erase(object);
  if (const auto layers = graph.layer_sets.find(object); layers != graph.layer_sets.end()) layers->second.erase(object);
}

// Where a picture drawn from the source offset starts: minus the offset (0 stays +0).
float drawn_at(std::int32_t source_offset) { return static_cast<float>(-std::int64_t{source_offset}); }

// These numbers stand for no registered bitmap, so a masked background accepts them without a
// lookup. Black and white get a filled layer there; the other two get no secondary layer.
bool is_sentinel(std::int32_t secondary) {
  return secondary == kBlackSentinel || secondary == kWhiteSentinel || secondary == -1 ||
         secondary == kNoPictureSentinel;
}

// Object 12 with part "primary" gives "runtime:backf:12:primary". One key per object and part
// means that a rebuild replaces the earlier picture instead of adding another.
std::string backf_key(ObjectHandle object, std::string_view part) {
  return fmt::format("runtime:backf:{}:{}", object, part);
}

// The bitmap's picture without a copy when the store holds it; otherwise what `bitmap_image` makes of the
// number (a blank or a scene capture), kept in `made`.
const image::RgbaImage* bitmap_pixels(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t bitmap,
                                      std::optional<image::RgbaImage>& made) {
  // The result points into the image store or into `made`, so it is valid only while that stored
  // picture stays in place and `made` is alive.
  const GraphState& graph = runtime.graph;
  if (const auto slot = graph.bitmap_slots.find(bitmap); slot != graph.bitmap_slots.end())
    if (const auto picture = graph.images.images.find(slot->second.key); picture != graph.images.images.end())
      return &picture->second;
  made = bitmap_image(runtime, neighbours, bitmap);
  return made ? &*made : nullptr;
}

// A writable copy of `source` for the picture stored under `key`, reusing the buffer of the picture the key
// held before, so that a rebuild every frame does not allocate one.
image::RgbaImage reusable_copy(ImageStore& store, std::string_view key, const image::RgbaImage& source) {
  image::RgbaImage copy;
  // The stored picture gives up its buffer here, so the result has to be stored under the same key
  // again, as store_backf_picture does. For the same reason `source` must not be the picture held
  // under `key`.
  if (const auto old = store.images.find(key); old != store.images.end()) copy = std::move(old->second);
  copy.width = source.width;
  copy.height = source.height;
  copy.pixels.assign(source.pixels.begin(), source.pixels.end());
  return copy;
}

// The composed picture becomes the object's own layer.
void store_backf_picture(GraphState& graph, ObjectHandle object, std::string key, image::RgbaImage picture) {
  const auto width = static_cast<float>(picture.width);
  const auto height = static_cast<float>(picture.height);
  // The entry's position stays as configured. The source offset drops to 0 because the composed
  // picture has its own buffer, starting at its first pixel. Without an entry, only the picture is
  // stored.
  if (const auto entry = graph.image_cache.find(object); entry != graph.image_cache.end()) {
    // Copied here, since the key is moved into the store below.
    entry->second.image_key = key;
    entry->second.width = width;
    entry->second.height = height;
    entry->second.source_x = 0;
    entry->second.source_y = 0;
  }
  put_named_image(graph.images, std::move(key), std::move(picture));
}

// The primary shows as it is.
void show_primary_directly(GraphState& graph, ObjectHandle object, std::int32_t primary) {
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, primary);
  if (!image) {
    remove_own_layer(graph, object);
    return;
  }
  // Undoes what store_backf_picture set: the entry names the bitmap's own picture again, with that
  // bitmap's size and source offset.
  if (const auto entry = graph.image_cache.find(object); entry != graph.image_cache.end()) {
    entry->second.image_key = image->key;
    entry->second.width = image->width;
    entry->second.height = image->height;
    entry->second.source_x = image->x;
    entry->second.source_y = image->y;
  }
}

}  // namespace

bool configure_single_background(RuntimeState& runtime, ObjectHandle object, std::int32_t bitmap) {
  GraphState& graph = runtime.graph;
  const std::optional<BitmapReference> reference = registered(graph, bitmap);
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, bitmap);
  // Nothing has been written yet, so a failure leaves the object as it was. A missing reference is
  // no failure here; it is stored as empty.
  if (!image) return false;
  DisplayObject& record = display_object_entry(graph, object);
  record.primary_bitmap = bitmap;
  if (record.background) record.background->primary = reference;
  attachment_list_entry(graph, object).insert(object);
  set_priority_of_node(graph, object);
  put_image_layer(graph, object, object, *image, 0, 0);
  return true;
}

// Resolves both bitmaps before the first write, so a false result leaves the object and its layers
// unchanged. Only the black and white sentinels may stand in for a secondary bitmap; any other
// number must be registered and have an image.
bool configure_dual_background(RuntimeState& runtime, ObjectHandle object, std::int32_t primary,
                               std::int32_t secondary) {
  GraphState& graph = runtime.graph;
  const std::optional<BitmapReference> primary_reference = registered(graph, primary);
  const std::optional<BitmapImageEntry> primary_image = bitmap_image_entry(graph, primary);
  if (!primary_reference || !primary_image) return false;
  // Starts as a sentinel with revision 0 and is replaced once a real bitmap has been resolved.
  BackgroundState::Secondary secondary_reference{BackgroundState::kSentinelTag, secondary, 0};
  std::optional<BitmapImageEntry> secondary_image;
  if (secondary != kBlackSentinel && secondary != kWhiteSentinel) {
    const std::optional<BitmapReference> reference = registered(graph, secondary);
    secondary_image = bitmap_image_entry(graph, secondary);
    if (!reference || !secondary_image) return false;
    secondary_reference = {BackgroundState::kBitmapTag, secondary, reference->revision};
  }

  DisplayObject& record = display_object_entry(graph, object);
  record.primary_bitmap = primary;
  if (record.background) {
    record.background->primary = primary_reference;
    record.background->secondary = secondary_reference;
  }
  set_priority_of_node(graph, object);
  std::set<ObjectHandle> layers{object};
  put_image_layer(graph, object, object, *primary_image, 0, 0);
  if (secondary_image) {
    layers.insert(kBackBSecondaryLayer);
    put_image_layer(graph, kBackBSecondaryLayer, object, *secondary_image, 0, 0);
  } else {
    // A sentinel has no picture, so the entry that an earlier secondary bitmap left on this layer
    // must go, or it would stay in the cache.
    graph.image_cache.erase(kBackBSecondaryLayer);
  }
  graph.layer_sets.insert_or_assign(object, std::move(layers));
  return true;
}

// All four bitmaps must be registered and exactly as large as the screen, because the refresh cuts
// them on a plane of two by two screens. They come in the order top left, top right, bottom left,
// bottom right. A failed check returns before anything is stored.
bool configure_quad_background(RuntimeState& runtime, ObjectHandle object, const std::array<std::int32_t, 4>& bitmaps,
                               std::int32_t x, std::int32_t y) {
  GraphState& graph = runtime.graph;
  const ScreenSize size = screen(runtime);
  const auto reference_format = graph.bitmap_formats.find(kQuadFormatReference);
  std::array<BitmapReference, 4> quadrants{};
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    const std::optional<BitmapReference> reference = registered(graph, bitmaps[i]);
    const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, bitmaps[i]);
    if (!reference || !image || image->width != size.width || image->height != size.height) return false;
    // Formats are compared only when both this bitmap and the reference bitmap have one recorded;
    // an unknown format passes.
    const auto format = graph.bitmap_formats.find(bitmaps[i]);
    if (format != graph.bitmap_formats.end() && reference_format != graph.bitmap_formats.end() &&
        format->second != reference_format->second)
      return false;
    quadrants[i] = *reference;
  }
  DisplayObject& record = display_object_entry(graph, object);
  record.primary_bitmap = bitmaps[0];
  if (record.background) {
    record.background->primary = quadrants[0];
    record.background->quadrants = quadrants;
  }
  refresh_quad_background(runtime, object, x, y);
  return true;
}

void refresh_quad_background(RuntimeState& runtime, ObjectHandle object, std::int32_t x, std::int32_t y) {
  GraphState& graph = runtime.graph;
  const auto record = graph.display_objects.find(object);
  if (record == graph.display_objects.end() || !record->second.background || !record->second.background->quadrants)
    return;
  // A copy, so the cuts do not depend on the display record while the graph is being changed.
  const std::array<BitmapReference, 4> quadrants = *record->second.background->quadrants;
  // All four images are looked up before any layer changes; if one is missing, the previous four
  // layers stay whole.
  std::array<BitmapImageEntry, 4> images;
  for (std::size_t i = 0; i < quadrants.size(); ++i) {
    std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, quadrants[i].bitmap);
    if (!image) return;
    images[i] = std::move(*image);
  }
  set_priority_of_node(graph, object);
  const auto [lt, tr, bl] = kBackSQuadrantLayers;
  // The object's own layer carries the top left quadrant, and the three fixed layers carry the
  // others.
  graph.layer_sets.insert_or_assign(object, std::set<ObjectHandle>{object, lt, tr, bl});

  // The window (x, y, W, H) over the 2W x 2H plane, each quadrant cut where the window crosses it.
  const ScreenSize size = screen(runtime);
  const float sx = static_cast<float>(x);
  const float sy = static_cast<float>(y);
  const float left = size.width - sx;  // the width the left column keeps
  const float top = size.height - sy;  // the height the top row keeps
  struct Cut {
    ObjectHandle layer;
    FloatRect at;
    float offset_x, offset_y;
  };
  // On a 1280 x 720 screen with x = 320 and y = 180, the top left piece is 960 x 540 at (0, 0),
  // read from (320, 180). The top right is 320 x 540 at (960, 0), read from (0, 180); the bottom
  // left is 960 x 180 at (0, 540), read from (320, 0); the bottom right is 320 x 180 at (960,
  // 540), read from (0, 0). Sizes stay non-negative only for x and y between 0 and the screen's
  // sides.
  const std::array<Cut, 4> cuts = {{
      {object, {0, 0, left, top}, sx, sy},
      {lt, {left, 0, sx, top}, 0, sy},
      {tr, {0, top, left, sy}, sx, 0},
      {bl, {left, top, sx, sy}, 0, 0},
  }};
  for (std::size_t i = 0; i < cuts.size(); ++i) {
    const Cut& cut = cuts[i];
    // The image's own offset is added because a bitmap's picture need not start at the origin of
    // its stored image.
    put_layer_entry(graph, cut.layer, object, images[i].key, cut.at, images[i].x + cut.offset_x,
                    images[i].y + cut.offset_y);
  }
}

void refresh_all_quad_backgrounds(RuntimeState& runtime) {
  // Positions are collected first, so the graph is not modified while its display objects are
  // being iterated.
  std::vector<std::pair<ObjectHandle, IntPoint>> seams;
  for (const auto& [handle, record] : runtime.graph.display_objects) {
    if (!record.background || record.background->background_class != GraphObjectKind::BackS) continue;
    const BackgroundState::ClassPosition& position = record.background->class_position;
    if (position.tag == 0) continue;
    // Tags 1 to 4 hold whole pixels; any other nonzero tag holds 16.16 fixed point, so 0x01400000
    // becomes 320.
    const bool whole_pixels = position.tag >= 1 && position.tag <= 4;
    seams.emplace_back(handle, whole_pixels ? position.point : IntPoint{position.point.x >> 16, position.point.y >> 16});
  }
  for (const auto& [handle, seam] : seams) refresh_quad_background(runtime, handle, seam.x, seam.y);
}

// Works in stages and can fail between them: first the references, then the two layers, last the
// mask. An error therefore does not mean that the object is unchanged. A missing primary stops it
// with only the primary number written; a mask error comes after both layers have been replaced.
std::expected<void, std::string> configure_masked_background(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                             ObjectHandle object, const MaskedBackgroundArgs& args) {
  GraphState& graph = runtime.graph;
  display_object_entry(graph, object).primary_bitmap = args.primary;
  const std::optional<BitmapReference> primary = registered(graph, args.primary);
  if (!primary) return std::unexpected(fmt::format("primary bitmap #{} is not registered", args.primary));
  const std::optional<BitmapImageEntry> primary_image = bitmap_image_entry(graph, args.primary);

  const bool sentinel = is_sentinel(args.secondary);
  BackgroundState::Secondary secondary{BackgroundState::kSentinelTag, args.secondary, 0};
  std::optional<BitmapImageEntry> secondary_image;
  if (!sentinel) {
    const std::optional<BitmapReference> reference = registered(graph, args.secondary);
    if (!reference) return std::unexpected(fmt::format("secondary bitmap #{} is not registered", args.secondary));
    secondary = {BackgroundState::kBitmapTag, args.secondary, reference->revision};
    secondary_image = bitmap_image_entry(graph, args.secondary);
    // An opaque-source secondary with translucent pixels is shown through an opaque copy.
    if (bitmap_format_code(graph, args.secondary) == 1) {
      // Works on a copy under the object's own key, so the registered bitmap keeps its alpha for
      // its other users.
      std::optional<image::RgbaImage> pixels = bitmap_image(runtime, neighbours, args.secondary);
      if (pixels && !picture_opaque(*pixels)) {
        set_picture_alpha(*pixels, 255);
        std::string key = backf_key(object, "secondary");
        secondary_image = BitmapImageEntry{key, 0, 0, static_cast<float>(pixels->width),
                                           static_cast<float>(pixels->height)};
        put_named_image(graph.images, std::move(key), std::move(*pixels));
      }
    }
  }

  const auto record = graph.display_objects.find(object);
  if (record == graph.display_objects.end() || !record->second.background)
    return std::unexpected(std::string("BackF object has no native background state"));
  BackgroundState& state = *record->second.background;
  // When the rule yields no position, the previous one stays.
  if (const auto position = class_position_rule(runtime.display, state.background_class, args.primary_at.x,
                                                args.primary_at.y))
    state.class_position = *position;
  state.primary = primary;
  state.secondary = secondary;
  // Both references are already stored at this point, but no layer has been touched.
  if (state.mask.tag == BackgroundState::kUnsetTag) return std::unexpected(std::string(kLostSubclassState));
  state.secondary_source_offset = args.secondary_at;
  set_priority_of_node(graph, object);

  std::set<ObjectHandle> layers;
  if (primary_image) {
    layers.insert(object);
    // The picture is shifted by the negated source position: with primary_at.x = 100 it starts at
    // x = -100.
    put_image_layer(graph, object, object, *primary_image, drawn_at(args.primary_at.x), drawn_at(args.primary_at.y));
  } else {
    graph.image_cache.erase(object);
  }
  if (secondary_image) {
    layers.insert(kBackFSecondaryLayer);
    put_image_layer(graph, kBackFSecondaryLayer, object, *secondary_image, drawn_at(args.secondary_at.x),
                    drawn_at(args.secondary_at.y));
  } else if (args.secondary == kBlackSentinel || args.secondary == kWhiteSentinel) {
    const auto width = static_cast<std::uint32_t>(runtime.display.width());
    const auto height = static_cast<std::uint32_t>(runtime.display.height());
    // The screen's sides are at most 16384 each; the fill still keeps to the budget of every picture.
    if (auto fits = check_bitmap_size(width, height); !fits) return std::unexpected(fits.error());
    // One byte fills all four channels, so black would come out with alpha 0; the alpha pass that
    // follows makes both fills opaque.
    const std::uint8_t level = args.secondary == kWhiteSentinel ? 255 : 0;
    image::RgbaImage fill{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, level)};
    set_picture_alpha(fill, 255);
    std::string key = fmt::format("runtime:backf:{}:sentinel:{}", object, args.secondary);
    layers.insert(kBackFSecondaryLayer);
    put_layer_entry(graph, kBackFSecondaryLayer, object, key,
                    {0, 0, static_cast<float>(width), static_cast<float>(height)}, 0, 0);
    put_named_image(graph.images, std::move(key), std::move(fill));
  } else {
    // Reached for a sentinel that is neither black nor white and for a secondary bitmap without an
    // image; the layer of an earlier secondary is cleared.
    graph.image_cache.erase(kBackFSecondaryLayer);
  }
  graph.layer_sets.insert_or_assign(object, std::move(layers));

  // Without a mask only the tag changes; the old mask number and parameter stay in the state but
  // are not read under this tag.
  if (args.mask == -1) {
    state.mask.tag = BackgroundState::kNoMask;
    return {};
  }
  const std::optional<BitmapReference> mask = registered(graph, args.mask);
  // The layers already show the new bitmaps, so the picture is composed again before the error is
  // returned, using the mask state from before this call.
  if (!mask) {
    (void)refresh_object_image(runtime, neighbours, object);
    return std::unexpected(fmt::format("mask bitmap #{} is not registered", args.mask));
  }
  if (const std::int32_t format = bitmap_format_code(graph, args.mask); format != 3) {
    (void)refresh_object_image(runtime, neighbours, object);
    return std::unexpected(fmt::format("mask bitmap #{} has target format {}, expected format 3", args.mask, format));
  }
  if (state.mask.tag == BackgroundState::kUnsetTag) return std::unexpected(std::string(kLostSubclassState));
  // The primary layer still shows the plain bitmap here; the masked picture appears once
  // refresh_object_image has run.
  state.mask = {BackgroundState::kMaskPresent, args.mask, mask->revision};
  state.mask_parameter = args.mask_parameter;
  return {};
}

// Recomposes the primary picture of a BackF object from its stored state; for any other object it
// succeeds without doing anything. A present mask decides first. Without one, a sentinel secondary
// fades the colours, an opaque copy is made where the secondary calls for it, and whatever is left
// shows the primary directly. It always starts from the bitmap's own pixels, so repeated calls do
// not add up.
std::expected<void, std::string> refresh_object_image(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                      ObjectHandle object) {
  GraphState& graph = runtime.graph;
  const auto record = graph.display_objects.find(object);
  if (record == graph.display_objects.end() || !record->second.background ||
      record->second.background->background_class != GraphObjectKind::BackF)
    return {};
  const DisplayObject& display = record->second;
  const BackgroundState& state = *display.background;
  if (state.mask.tag == BackgroundState::kUnsetTag) return std::unexpected(std::string(kLostSubclassState));
  if (!state.primary) return {};
  const std::int32_t primary = state.primary->bitmap;

  std::optional<image::RgbaImage> made_primary;
  const image::RgbaImage* pixels = bitmap_pixels(runtime, neighbours, primary, made_primary);
  // With no pixels to draw, the object's layer is removed, and the call still counts as a success.
  if (pixels == nullptr) {
    remove_own_layer(graph, object);
    return {};
  }
  const bool opaque_source = bitmap_format_code(graph, primary) == 1;
  const std::int32_t level = effective_transparency(display);
  std::string key = backf_key(object, "primary");

  if (state.mask.tag == BackgroundState::kMaskPresent) {
    // A primary of another format than 1 is not masked: its copy gets alpha 0 throughout, so the
    // layer shows nothing.
    if (!opaque_source) {
      image::RgbaImage picture = reusable_copy(graph.images, key, *pixels);
      set_picture_alpha(picture, 0);
      store_backf_picture(graph, object, std::move(key), std::move(picture));
      return {};
    }
    std::optional<image::RgbaImage> made_mask;
    const image::RgbaImage* mask = bitmap_pixels(runtime, neighbours, state.mask.bitmap, made_mask);
    if (mask == nullptr) {
      remove_own_layer(graph, object);
      return {};
    }
    const auto [mode_value, mode_kind] = state.mask_mode;
    const BackfAlphaTable table =
        backf_mask_alpha_table(level, state.mask_parameter, mask_mode_level(display, mode_value, mode_kind));
    // The point is read as whole pixels, which holds for tag 2; under any other tag the mask sits
    // at (0, 0).
    const IntPoint origin = state.class_position.tag == 2 ? state.class_position.point : IntPoint{};
    image::RgbaImage picture = reusable_copy(graph.images, key, *pixels);
    apply_backf_mask(picture, *mask, origin, table);
    store_backf_picture(graph, object, std::move(key), std::move(picture));
    return {};
  }

  const bool colour_secondary = state.secondary.tag == BackgroundState::kSentinelTag;
  // Full opacity is needed when no secondary has been set or when the secondary bitmap's format is
  // not 1. It takes effect only for a format-1 primary that has some translucent pixel, which
  // saves a copy in the other cases.
  const bool forced_opaque = state.secondary.tag == BackgroundState::kUnsetTag ||
                             (state.secondary.tag == BackgroundState::kBitmapTag &&
                              bitmap_format_code(graph, state.secondary.bitmap) != 1);
  if (colour_secondary && opaque_source) {
    const std::int32_t sentinel = state.secondary.bitmap;
    // Black and white compose a picture even at level 0, which makes it opaque. The other
    // sentinels do so only once the level is nonzero; at level 0 they fall through to the plain
    // primary.
    if (sentinel == kBlackSentinel || sentinel == kWhiteSentinel || level != 0) {
      image::RgbaImage picture = reusable_copy(graph.images, key, *pixels);
      // For white at level 128 the lift is (128 * 255) >> 8 = 127, so colours move halfway to
      // white; at level 256 they reach 255. Black and the remaining sentinels have no lift and
      // fade to 0.
      fade_backf_colours(picture, level, sentinel == kWhiteSentinel ? (level * 255) >> 8 : 0);
      store_backf_picture(graph, object, std::move(key), std::move(picture));
      return {};
    }
  } else if (forced_opaque && opaque_source && !picture_opaque(*pixels)) {
    image::RgbaImage picture = reusable_copy(graph.images, key, *pixels);
    set_picture_alpha(picture, 255);
    store_backf_picture(graph, object, std::move(key), std::move(picture));
    return {};
  }
  // Also returns the layer to the bitmap's own picture after an earlier call had composed one.
  show_primary_directly(graph, object, primary);
  return {};
}

// Only whether `value` is zero matters; `kind` picks the source of the level. With effective
// transparency 64, kind 1 gives 192 and an unlisted kind gives 64. A result of 0 is the same to
// backf_mask_alpha_table as no mask mode, and results outside 0..256 are clamped there.
std::int32_t mask_mode_level(const DisplayObject& object, std::int32_t value, std::int32_t kind) {
  if (value == 0) return 0;
  const std::int32_t x = effective_transparency(object);
  // The parameter is 16.16 fixed point: 0x00800000 gives 128.
  const std::int32_t parameter = object.fixed_parameter >> 16;
  switch (kind) {
    case 1: return 256 - x;
    case 2: return parameter;
    case 3: return 256 - parameter;
    default: return x;
  }
}

// Applies only the settings that are present, in a fixed order: position, effect mode,
// transparency, priority. An absent one leaves its field alone.
void apply_object_display_settings(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                   const DisplaySettings& settings) {
  if (settings.position) set_object_position_by_class(runtime, neighbours, object, settings.position->x,
                                                      settings.position->y);
  GraphState& graph = runtime.graph;
  if (settings.effect_mode) {
    DisplayObject& record = display_object_entry(graph, object);
    // Both fields take the same mode, so a change to one has to be made to the other.
    record.blend_mode = *settings.effect_mode;
    record.effect_mode_copy = *settings.effect_mode;
  }
  // Uses the tracked setter, so a value outside 0..256 is clamped, and the object's slaves and
  // knob target follow.
  if (settings.transparency) set_object_alpha_tracked(runtime, neighbours, object, *settings.transparency);
  // The unsigned cast lets one comparison reject negatives too: -1 becomes 4294967295. A priority
  // outside 0..65535 is ignored without an error.
  if (settings.priority && static_cast<std::uint32_t>(*settings.priority) < 0x10000) {
    display_object_entry(graph, object).priority = *settings.priority;
    set_node_priority(graph, object, *settings.priority);
    // Runs after the record and the node hold the new priority, so the order key is not refreshed
    // from the old one.
    refresh_object_order_key(graph, object);
  }
}

}  // namespace quillmere::app
