/*
 * Composes the lower part of the draw list on a CPU canvas, so that a filter, effector or
 * landscape layer can compute its picture from the scene beneath it. The pass walks the items from
 * bottom to top and stops at the topmost such layer. A computed picture is drawn into the canvas,
 * where later layers see it, and offered to the image store under its item's name. Without
 * effectors, the pass keeps its inputs and skips the work when they compare equal next time. Those
 * inputs are recorded after publishing, because the published pictures' revisions are among them.
 */
#include "quillmere-app/effects/src/composition_pass.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/src/landscape_images.hpp"
#include "quillmere-app/effects/src/screen_format.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

// Plain items draw a stored picture; the other three compute theirs from the canvas during the
// pass.
enum class PassLayerKind : std::uint8_t { Plain, Filter, Effector, Landscape };

// The effector kinds (the configuration call minus 0x65).
constexpr std::uint32_t kPassDualMap = 0;
constexpr std::uint32_t kPassGradient = 1;
constexpr std::uint32_t kPassRipple = 2;
constexpr std::uint32_t kPassTransform = 3;
constexpr std::uint32_t kPassSurface = 4;
// Key into a display object's `parameters`; an entry there overrides the bilinear choice in the
// effector's own configuration.
constexpr std::uint32_t kBilinearProperty = 255;

bool is_landscape_layer_item(const DrawItem& item) { return item.source_name.starts_with(kLandscapeImagePrefix); }

// The object's records are asked before the name, and a filter record wins over effector state. An
// item without an object can still be a landscape, by its name prefix.
PassLayerKind pass_layer_kind(const RuntimeState& runtime, const DrawItem& item) {
  if (item.object) {
    if (runtime.effect_layers.filters.contains(*item.object)) return PassLayerKind::Filter;
    if (runtime.graph.effector_states.contains(*item.object)) return PassLayerKind::Effector;
  }
  return is_landscape_layer_item(item) ? PassLayerKind::Landscape : PassLayerKind::Plain;
}

// A name without an entry counts as revision 0, so a missing picture compares equal from one pass
// to the next.
std::uint64_t pass_name_revision(const ImageStore& store, std::string_view name) {
  const auto it = store.revisions.find(name);
  return it == store.revisions.end() ? 0 : it->second;
}

// Null when the bitmap has no slot. The result points into `graph.bitmap_slots`, so it must not be
// kept across changes to that map.
const BitmapSlot* pass_bitmap_slot(const GraphState& graph, std::int32_t bitmap) {
  const auto it = graph.bitmap_slots.find(bitmap_slot_number(graph, bitmap));
  return it == graph.bitmap_slots.end() ? nullptr : &it->second;
}

// A handle without a display object gets level 0, at which filter modes 0 to 3 leave a pixel as it
// is.
std::int32_t filter_object_level(const GraphState& graph, ObjectHandle handle) {
  const auto object = graph.display_objects.find(handle);
  return object == graph.display_objects.end() ? 0 : object_level(object->second);
}

// One revision for each item, in item order. Equal draw items can still name a picture whose
// pixels were replaced, which only the revision shows.
std::vector<std::uint64_t> pass_item_revisions(const ImageStore& store, const std::vector<DrawItem>& items) {
  std::vector<std::uint64_t> revisions;
  revisions.reserve(items.size());
  for (const DrawItem& item : items) revisions.push_back(pass_name_revision(store, item.source_name));
  return revisions;
}

// Snapshot of what the filters depend on besides the scene. The level is stored already worked
// out, so a change to the object's alpha fields that gives the same level does not force a new
// pass.
std::vector<FilterJob> filter_jobs(const RuntimeState& runtime, const std::vector<DrawItem>& items) {
  const GraphState& graph = runtime.graph;
  std::vector<FilterJob> jobs;
  for (const DrawItem& item : items) {
    if (!item.object) continue;
    const auto record = runtime.effect_layers.filters.find(*item.object);
    if (record == runtime.effect_layers.filters.end()) continue;
    // The empty key and zero revisions stay for a filter without a mask or with a mask bitmap that
    // has no slot.
    FilterJob job{*item.object, record->second, filter_object_level(graph, *item.object), std::nullopt, 0, 0};
    if (record->second.mask_present) {
      if (const BitmapSlot* slot = pass_bitmap_slot(graph, record->second.mask_bitmap)) {
        // Both revisions matter: the key's tracks the stored pixels, while the slot's decides in
        // `compose_filter` whether the mask still applies.
        job.mask_key = slot->key;
        job.mask_key_revision = pass_name_revision(graph.images, slot->key);
        job.mask_slot_revision = slot->revision;
      }
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// The computed picture drawn into the canvas under the item's placement, then published under the
// item's name (when the image budget takes it).
void draw_and_publish(GraphState& graph, image::RgbaImage& canvas, const DrawItem& item, image::RgbaImage picture) {
  // Drawing comes first because `picture` is moved into the store below. A picture refused by the
  // budget therefore still shows in the canvas for the layers above.
  draw_bitmap_transformed(canvas, picture, item);
  if (!admit_named_image(graph.images, item.source_name, picture.width, picture.height, "an effect layer picture"))
    return;
  (void)put_named_image(graph.images, item.source_name, std::move(picture));
}

// Alpha is the fourth byte of each pixel, hence the start at 3 and the step of 4; colours are
// untouched.
void make_layer_opaque(image::RgbaImage& picture) {
  for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;
}

// --- Filters ---

void compose_filter(RuntimeState& runtime, GraphNeighbours& neighbours, image::RgbaImage& canvas,
                    const DrawItem& item) {
  // Resolves the mask, then filters the part of the canvas under the item. The item must already
  // have been classed as a filter: the object dereference and the `at` lookup below depend on it.
  GraphState& graph = runtime.graph;
  const FilterRecord record = runtime.effect_layers.filters.at(*item.object);
  // A wanted mask with a null image makes `filter_image` return the scene unfiltered, so each
  // failed lookup below needs no handling of its own.
  FilterMask mask{record.mask_present, nullptr};
  std::optional<image::RgbaImage> fallback;
  if (record.mask_present) {
    const BitmapSlot* slot = pass_bitmap_slot(graph, record.mask_bitmap);
    if (slot != nullptr && slot->revision == record.mask_revision) {
      // The stored picture is read in place; only a bitmap without one is made up as its copy would be.
      if (const auto stored = graph.images.images.find(slot->key); stored != graph.images.images.end()) {
        // This pointer into the store is used up by `filter_image` before `draw_and_publish`
        // writes to the store.
        mask.image = &stored->second;
      } else {
        // `fallback` is declared outside this block because `mask.image` points at it until the
        // filter has run.
        fallback = bitmap_image(runtime, neighbours, record.mask_bitmap);
        if (fallback) mask.image = &*fallback;
      }
    }
  }
  // The position comes from the destination and the size from the source rectangle, so the filter
  // works on the unscaled picture; any scaling is left to the draw.
  const FilterPlacement placement{saturate_to_i32(item.dest_rect.x), saturate_to_i32(item.dest_rect.y),
                                  saturate_to_u32(item.source_rect.width), saturate_to_u32(item.source_rect.height)};
  // Checked before `filter_image` allocates the output. A refused size leaves the canvas and the
  // published picture as they were.
  if (!cpu_raster_within_budget(placement.width, placement.height)) return;
  image::RgbaImage picture = filter_image(canvas, placement, record, filter_object_level(graph, *item.object), mask);
  draw_and_publish(graph, canvas, item, std::move(picture));
}

// --- Effectors ---

bool watched_bitmaps_changed(const GraphState& graph, const EffectorState& state) {
  // A bitmap whose slot is gone counts as changed, just like one with another revision.
  for (const auto& [bitmap, revision] : state.watched_bitmaps) {
    const BitmapSlot* slot = pass_bitmap_slot(graph, bitmap);
    if (slot == nullptr || slot->revision != revision) return true;
  }
  return false;
}

// A property entry decides even when its value is 0, which switches bilinear off. Otherwise kinds
// 0 and 3 use their own parameter, and the remaining kinds use false.
bool effector_bilinear(const EffectorObject& effector, const DisplayObject& object) {
  if (const auto it = object.parameters.find(kBilinearProperty); it != object.parameters.end())
    return it->second.first != 0;
  if (effector.kind == kPassDualMap) return effector.param2 != 0;
  if (effector.kind == kPassTransform) return effector.param6 != 0;
  return false;
}

// Computes the picture from the canvas drawn so far without changing that canvas. Of the kinds,
// only the surface one writes to `state`; an unknown kind gives no picture.
std::optional<image::RgbaImage> effector_image(GraphState& graph, const image::RgbaImage& canvas,
                                               const EffectorObject& effector, EffectorState& state,
                                               const DisplayObject& object, BitmapSize screen,
                                               std::uint32_t screen_format) {
  const std::int32_t level = object_level(object);
  const bool bilinear = effector_bilinear(effector, object);
  switch (effector.kind) {
    case kPassDualMap:
      // A `map2` of -1 means there is no second map and is passed on as an empty optional.
      return warp_with_displacement_maps(graph.displacement_maps, canvas, {screen.width, screen.height}, effector.map1,
                                         effector.map2 == -1 ? std::nullopt : std::optional(effector.map2),
                                         static_cast<std::uint32_t>(level), bilinear);
    case kPassGradient: return blur_by_type(canvas, static_cast<std::uint32_t>(level), effector.param1);
    case kPassRipple: {
      // Stands in when the state holds no ripple samples.
      static const std::vector<std::int16_t> kNoWeights;
      return apply_vector_map(graph.vector_maps, effector.map1, canvas,
                              state.ripple_samples ? *state.ripple_samples : kNoWeights, {0, 0},
                              {screen.width, screen.height}, false, bilinear);
    }
    case kPassTransform:
      // The screen centre in 16.16 fixed point: width 1280 gives 640 << 16 = 41943040. The halving
      // is done in integers first, so width 1281 gives the same centre.
      return render_effector(canvas, screen.width, screen.height, static_cast<std::int32_t>(screen.width / 2) << 16,
                             static_cast<std::int32_t>(screen.height / 2) << 16,
                             {state.source_x, state.source_y, state.angle, state.scale_x, state.scale_y}, bilinear);
    case kPassSurface: {
      // Blends the previous output over a copy of the scene with weight 256 - level: level 64
      // passes 192. At level 0 the blend is skipped and the output is the plain scene.
      image::RgbaImage output = canvas;
      if (level != 0)
        (void)blit_with_opacity(output, screen_format, state.previous_output, screen_format, 0, 0, 256 - level);
      // Kept after the blend, so traces of earlier frames carry on into later ones. The copy is
      // taken before the caller forces alpha to 255, so the history keeps its own alpha.
      state.previous_output = output;
      return output;
    }
    default: return std::nullopt;
  }
}

void compose_effector(RuntimeState& runtime, image::RgbaImage& canvas, const DrawItem& item, BitmapSize screen,
                      std::uint32_t screen_format) {
  // Needs the configuration, the state and the display object; if one is missing, the canvas and
  // the published picture stay as they are.
  GraphState& graph = runtime.graph;
  const auto effector = graph.effectors.find(*item.object);
  const auto state = graph.effector_states.find(*item.object);
  if (effector == graph.effectors.end() || state == graph.effector_states.end()) return;
  if (watched_bitmaps_changed(graph, state->second)) {
    // The maps it was configured with are gone or redrawn: the plain scene until it is configured again.
    image::RgbaImage plain = canvas;
    draw_and_publish(graph, canvas, item, std::move(plain));
    return;
  }
  const auto object = graph.display_objects.find(*item.object);
  if (object == graph.display_objects.end()) return;
  std::optional<image::RgbaImage> output =
      effector_image(graph, canvas, effector->second, state->second, object->second, screen, screen_format);
  if (!output) return;
  // Done before drawing, so both the canvas and the published picture get the opaque version.
  if (screen_format == kFormatRgb) make_layer_opaque(*output);
  draw_and_publish(graph, canvas, item, std::move(*output));
}

// --- Filter pixels ---

std::uint8_t filter_channel(std::int64_t value) { return clamp_channel(value); }

// The per-channel tables of the modes that read each channel alone (0 colour blend, 1 brightness, 3 XOR);
// none for another mode.
std::optional<std::array<std::array<std::uint8_t, 256>, 3>> mode_tables(const FilterRecord& record,
                                                                        std::int32_t level) {
  // Unpacks 0xRRGGBB with red at index 0, the same order as the pixel bytes.
  const std::array<std::int64_t, 3> colour{(record.colour >> 16) & 0xFF, (record.colour >> 8) & 0xFF,
                                           record.colour & 0xFF};
  // Selects the direction of mode 1: black darkens, and any other colour brightens each channel by
  // its own share.
  const bool black = colour[0] == 0 && colour[1] == 0 && colour[2] == 0;
  const std::int64_t l = level;
  std::array<std::array<std::uint8_t, 256>, 3> tables{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::int64_t C = colour[k];
    for (std::int64_t c = 0; c < 256; ++c) {
      std::int64_t out = 0;
      switch (record.mode) {
        // For c = 100, C = 200 and level 64: (100 x 192 + 200 x 64) >> 8 = 125. Level 0 gives c
        // and level 256 gives C.
        case 0: out = (c * (256 - l) + l * C) >> 8; break;
        // Results can leave the byte range: black at level 128 subtracts 127, so c = 100 gives -27
        // until `filter_channel` below.
        case 1: out = black ? c - ((l * 255) >> 8) : c + ((l * C) >> 8); break;
        // Moves c towards C ^ c with a weight in 128ths, so an odd level acts like the even one
        // below it. For c = 15, C = 255 and level 128: 15 + ((225 x 64) >> 7) = 127.
        case 3: out = c + ((((C ^ c) - c) * (l >> 1)) >> 7); break;
        // Mode 2 mixes the channels and cannot be a per-channel table, so `filter_image` computes
        // it for each pixel.
        default: return std::nullopt;
      }
      tables[k][static_cast<std::size_t>(c)] = filter_channel(out);
    }
  }
  return tables;
}

}  // namespace

// Folds the object's alpha fields into one level from 0 to 256; a `mask_alpha` of 256 or more
// forces 256. Blend modes outside the two groups below use the transparency alone. The filter
// arithmetic relies on the final clamp.
std::int32_t object_level(const DisplayObject& object) {
  const std::int64_t r = object.mask_alpha, t = object.transparency, m = object.alpha_multiplier;
  const std::int32_t b = object.blend_mode;
  std::int64_t level = t;
  if (r >= 256) {
    level = 256;
  } else if ((b >= 2 && b <= 4) || b == 0xC0 || b == 0xC1) {
    // The multiplier scales the level itself: r = 0, t = 64, m = 128 gives 32, and m = 0 gives 0.
    level = ((256 - r) * t * m) >> 16;
  } else if (b == 1 || (b >= 0x20 && b <= 0x24)) {
    // Here the multiplier scales the distance from 256 instead: r = 0, t = 64, m = 128 gives 256 -
    // 96 = 160, and m = 0 gives 256.
    level = 256 - (((256 - r) * m * (256 - t)) >> 16);
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(level, 0, 256));
}

image::RgbaImage filter_image(const image::RgbaImage& canvas, const FilterPlacement& placement,
                              const FilterRecord& record, std::int32_t level, const FilterMask& mask) {
  // The output has the placement's size, and the parts of it that lie off the canvas are not
  // written below. Mask pixels are addressed from the output's top left corner, not the canvas's.
  image::RgbaImage out = image::make_rgba_image(placement.width, placement.height);
  if (placement.width == 0 || placement.height == 0) return out;
  const std::array<std::int64_t, 3> colour{(record.colour >> 16) & 0xFF, (record.colour >> 8) & 0xFF,
                                           record.colour & 0xFF};
  const auto tables = mode_tables(record, level);
  // Keeps the shift count below 32, as a shift of a 32-bit value requires.
  const std::uint32_t shift = static_cast<std::uint32_t>(record.mask_shift) & 31;
  // Unsigned, so the shifts and subtractions of the mask formula wrap instead of overflowing.
  const auto l = static_cast<std::uint32_t>(level);
  const std::uint64_t mask_bytes = mask.image != nullptr ? mask.image->pixels.size() : 0;
  // The canvas columns the output covers: i from `first` to `last` (exclusive).
  const std::int64_t x0 = placement.x, y0 = placement.y;
  // For width 100 on a 1280 wide canvas, x = -20 covers columns 20 to 100, x = 1250 covers 0 to
  // 30, and x = 1300 gives an empty range. Using `first` as the lower bound of the second clamp
  // keeps `last` from falling below it.
  const std::int64_t first = std::clamp<std::int64_t>(-x0, 0, placement.width);
  const std::int64_t last = std::clamp<std::int64_t>(std::int64_t{canvas.width} - x0, first, placement.width);
  for (std::uint32_t j = 0; j < placement.height; ++j) {
    const std::int64_t cy = y0 + j;
    if (cy < 0 || cy >= canvas.height || first == last) continue;
    std::uint8_t* row = out.pixels.data() + std::size_t{j} * placement.width * 4;
    const std::uint8_t* from = canvas.pixels.data() + (static_cast<std::size_t>(cy) * canvas.width +
                                                       static_cast<std::size_t>(x0 + first)) * 4;
    // The filter then works on this copy, so the canvas keeps the unfiltered scene. Alpha is
    // copied here and not changed afterwards.
    std::memcpy(row + first * 4, from, static_cast<std::size_t>(last - first) * 4);
    if (mask.wanted && mask.image == nullptr) continue;  // the mask changed: the scene shows unfiltered
    for (std::int64_t i = first; i < last; ++i) {
      std::uint8_t* p = row + i * 4;
      const std::uint64_t offset = (std::uint64_t{j} * (mask.image != nullptr ? mask.image->width : 0) +
                                    static_cast<std::uint64_t>(i)) * 4;
      // The bound is the size of the whole mask buffer; a pixel past its end is filtered by the
      // record's mode instead.
      if (mask.image != nullptr && offset < mask_bytes) {
        const std::uint32_t g = mask.image->pixels[offset];
        // Weight of the scene against the colour, from the mask's first channel. With shift 2,
        // level 128 and g = 100: 400 - 512 - 128 + 256 = 16, so about one sixteenth of the scene
        // remains. A larger shift narrows the band of mask values that are only partly covered.
        const auto v = static_cast<std::int32_t>((g << shift) - (l << shift) - l + 256u);
        // At 256 or more the copied scene pixel stays as it is.
        if (v >= 256) continue;
        for (std::size_t k = 0; k < 3; ++k) {
          const std::int64_t C = colour[k];
          p[k] = v <= 0 ? static_cast<std::uint8_t>(C) : filter_channel(C + (((p[k] - C) * (v >> 1)) >> 7));
        }
        continue;
      }
      if (tables) {
        for (std::size_t k = 0; k < 3; ++k) p[k] = (*tables)[k][p[k]];
      } else if (record.mode == 2) {
        // The weights add up to 256, so y is the brightness times 256 and the shift by 16 below
        // removes both scales. A white pixel has y = 65280, which with a colour channel of 255
        // gives 254.
        const std::int64_t y = 77 * std::int64_t{p[0]} + 150 * std::int64_t{p[1]} + 29 * std::int64_t{p[2]};
        for (std::size_t k = 0; k < 3; ++k) {
          const std::int64_t c = p[k];
          // Moves the channel towards the tinted grey by level / 256, counted in 128ths.
          p[k] = filter_channel(c + (((((y * colour[k]) >> 16) - c) * (level >> 1)) >> 7));
        }
      }
    }
  }
  return out;
}

// Whether each landscape layer among `items` draws from what `cached` holds, compared in place.
bool landscapes_unchanged(const RuntimeState& runtime, const std::vector<DrawItem>& items,
                          const std::vector<LandscapeLayerInputs>& cached) {
  // Steps through `cached` alongside the landscape layers, so the comparison depends on
  // `landscape_inputs` having added one entry for each layer in the same order.
  std::size_t at = 0;
  for (const DrawItem& item : items) {
    if (pass_layer_kind(runtime, item) != PassLayerKind::Landscape) continue;
    if (at == cached.size()) return false;
    const LandscapeLayerInputs& inputs = cached[at++];
    const LandscapeLayerRecords records = landscape_layer_records(runtime, item);
    if (inputs.handle != item.object.value_or(0) || inputs.present != (records.settings != nullptr)) return false;
    // Without settings the other record pointers are not read, and the handle and the absence have
    // already been compared.
    if (records.settings == nullptr) continue;
    if (inputs.placement != landscape_placement(runtime.graph, *records.display) ||
        inputs.settings != *records.settings || inputs.layout != *records.layout)
      return false;
  }
  // Entries left over mean that a landscape layer has gone since the last pass.
  return at == cached.size();
}

// Copies of what the landscape layers among `items` draw from, for the next pass to compare.
std::vector<LandscapeLayerInputs> landscape_inputs(const RuntimeState& runtime, const std::vector<DrawItem>& items) {
  // A layer without records still gets an entry with its handle, so positions stay in step for
  // `landscapes_unchanged`. Any field filled here has to be compared there as well.
  std::vector<LandscapeLayerInputs> inputs;
  for (const DrawItem& item : items) {
    if (pass_layer_kind(runtime, item) != PassLayerKind::Landscape) continue;
    LandscapeLayerInputs& next = inputs.emplace_back();
    next.handle = item.object.value_or(0);
    const LandscapeLayerRecords records = landscape_layer_records(runtime, item);
    if (records.settings == nullptr) continue;
    next.present = true;
    next.settings = *records.settings;
    next.layout = *records.layout;
    next.placement = landscape_placement(runtime.graph, *records.display);
  }
  return inputs;
}

// Runs the pass. When it returns early, the pictures published by an earlier pass stay in the
// store.
void render_map_filters(RuntimeState& runtime, GraphNeighbours& neighbours) {
  GraphState& graph = runtime.graph;
  EffectLayerState& layers = runtime.effect_layers;
  // With no special records at all, this avoids building the draw list.
  if (layers.filters.empty() && graph.effectors.empty() && graph.landscapes.empty()) return;

  std::vector<DrawItem> items = build_draw_list(runtime, neighbours);
  // Drops plain items from the top: plain, filter, plain, plain leaves a count of 2.
  std::size_t count = items.size();
  while (count > 0 && pass_layer_kind(runtime, items[count - 1]) == PassLayerKind::Plain) --count;
  if (count == 0) return;
  items.resize(count);  // nothing above the topmost special layer is composed

  // An effector moves every frame; a landscape changes only with its records, which the cache keeps.
  const bool cacheable = std::none_of(items.begin(), items.end(), [&](const DrawItem& item) {
    return pass_layer_kind(runtime, item) == PassLayerKind::Effector;
  });
  const BitmapSize screen = runtime.display.screen_size();
  const std::uint32_t format = screen_format_reference(graph);
  if (cacheable) {
    const CompositionCache& cache = layers.composition;
    if (cache.valid && cache.screen == screen && cache.screen_format == format && cache.items == items &&
        cache.revisions == pass_item_revisions(graph.images, items) && cache.jobs == filter_jobs(runtime, items) &&
        landscapes_unchanged(runtime, items, cache.landscapes))
      return;
  }

  // Cleared before the first change, so a pass that stops early cannot leave the cache vouching
  // for its pictures.
  layers.composition.valid = false;
  std::optional<image::RgbaImage> canvas = new_rgba_raster(screen.width, screen.height);
  if (!canvas) return;
  make_layer_opaque(*canvas);
  // The order matters: each special layer reads what the items before it have drawn.
  for (const DrawItem& item : items) {
    switch (pass_layer_kind(runtime, item)) {
      case PassLayerKind::Filter: compose_filter(runtime, neighbours, *canvas, item); break;
      case PassLayerKind::Effector: compose_effector(runtime, *canvas, item, screen, format); break;
      case PassLayerKind::Landscape:
        if (std::optional<image::RgbaImage> layer = compose_landscape_layer(runtime, *canvas, item, format)) {
          // The item was sized from the picture the layer had before (a layout leaves a 1 x 1
          // placeholder); the new one covers the canvas, and the layers above must see all of it.
          DrawItem whole = item;
          // Read before the layer is moved away below. The changes go into the copy `whole`,
          // because `items` is cached as built and must equal the next draw list.
          const auto width = static_cast<float>(layer->width), height = static_cast<float>(layer->height);
          whole.source_rect = {0, 0, width, height};
          whole.dest_rect = {whole.dest_rect.x, whole.dest_rect.y, width, height};
          draw_and_publish(graph, *canvas, whole, std::move(*layer));
        }
        break;
      case PassLayerKind::Plain:
        // An item whose picture is not in the store adds nothing to the canvas.
        if (const auto picture = graph.images.images.find(item.source_name); picture != graph.images.images.end())
          draw_bitmap_transformed(*canvas, picture->second, item);
        break;
    }
  }
  // With an effector present the cache stays invalid, so the next pass composes again.
  if (!cacheable) return;
  CompositionCache& cache = layers.composition;
  // Taken after the loop, so the revisions include the pictures this pass has just published;
  // earlier values could differ from what the next pass finds.
  cache.revisions = pass_item_revisions(graph.images, items);
  cache.jobs = filter_jobs(runtime, items);
  cache.landscapes = landscape_inputs(runtime, items);
  // Moved only now, since the three lines above still read `items`.
  cache.items = std::move(items);
  cache.screen = screen;
  cache.screen_format = format;
  cache.valid = true;
}

}  // namespace quillmere::app
