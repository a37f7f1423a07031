/*
 * Draws objects whose picture is a primary bitmap warped through a vector-map bitmap: backgrounds
 * of class BackRpl and sprites of mode 4. `render_vm_effect_object` reads the settings from the
 * object's properties and parameters, checks both bitmaps, has the effects build the wave cells
 * and warp the pixels, then stores the result as a named image and points the object's cached
 * entry at it. `set_vm_effect_wave_parameter` stores a new level and offset and renders again. The
 * recorded source revisions let a caller tell whether a bitmap has changed since.
 */
#include "quillmere-app/graph/src/model/vm_effects.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"

namespace quillmere::app {

namespace {

// The pair holds level and offset. Rendering reads back only the offset; the level comes from the
// object's transparency, which the wave setter writes along with it.
constexpr std::uint32_t kWaveParameter = 0x100;
constexpr std::uint32_t kWarpModeParameter = 0xFF;

enum class VmEffectKind : std::uint8_t { Background, Sprite };

// The property names of the settings by kind. The "record pointer" the scripts set is the VM wave slot
// (0..7) the wave weights are read from.
struct VmEffectNames {
  std::string_view auxiliary, count, slot;
};
constexpr VmEffectNames kBackgroundVmNames{"target-auxiliary-resource", "target-record-count", "target-record-pointer"};
constexpr VmEffectNames kSpriteVmNames{"mode4-effect-resource", "mode4-record-count", "mode4-record-pointer"};

std::optional<VmEffectKind> vm_effect_kind(const GraphState& graph, ObjectHandle object) {
  const auto record = graph.display_objects.find(object);
  if (record == graph.display_objects.end()) return std::nullopt;
  if (record->second.background && record->second.background->background_class == GraphObjectKind::BackRpl)
    return VmEffectKind::Background;
  const auto mode = record->second.properties.find(kSpriteModeProperty);
  if (mode != record->second.properties.end() && mode->second == 4) return VmEffectKind::Sprite;
  return std::nullopt;
}

std::int32_t vm_property(const DisplayObject& object, std::string_view name) {
  const auto it = object.properties.find(name);
  return it == object.properties.end() ? 0 : it->second;
}

struct VmEffectSettings {
  std::int32_t auxiliary = 0, count = 0, slot = 0;
};
VmEffectSettings vm_settings(const DisplayObject& object, VmEffectKind kind) {
  const VmEffectNames& names = kind == VmEffectKind::Background ? kBackgroundVmNames : kSpriteVmNames;
  return {vm_property(object, names.auxiliary), vm_property(object, names.count), vm_property(object, names.slot)};
}

std::uint64_t slot_revision(const GraphState& graph, std::int32_t bitmap) {
  const auto slot = graph.bitmap_slots.find(bitmap);
  return slot == graph.bitmap_slots.end() ? 0 : slot->second.revision;
}

std::expected<bool, std::string> vm_failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The class position as the warp's origin: whole pixels for the tags 1..4, 16.16 for the others.
IntPoint vm_origin(const BackgroundState::ClassPosition& position) {
  if (position.tag == 0) return {};
  if (position.tag >= 1 && position.tag <= 4) return position.point;
  // The shift rounds down: 98304 (1.5) becomes 1 and -32768 (-0.5) becomes -1.
  return {position.point.x >> 16, position.point.y >> 16};
}

}  // namespace

bool is_vm_effect_object(const GraphState& graph, ObjectHandle object) {
  return vm_effect_kind(graph, object).has_value();
}

// Neither rendering nor the wave setter calls this, so a caller that compares sources later has to
// record them itself.
void record_vm_effect_sources(GraphState& graph, ObjectHandle object, std::int32_t primary, std::int32_t auxiliary) {
  graph.vm_effect_sources.insert_or_assign(
      object, VmEffectSources{primary, slot_revision(graph, primary), auxiliary, slot_revision(graph, auxiliary)});
}

bool vm_effect_sources_changed(const GraphState& graph, const VmEffectSources& sources) {
  const auto unchanged = [&](std::int32_t bitmap, std::uint64_t revision) {
    const auto slot = graph.bitmap_slots.find(bitmap);
    // A missing slot counts as changed even where revision 0 was recorded for it, and so does any
    // difference in revision, not just a higher one.
    return slot != graph.bitmap_slots.end() && slot->second.revision == revision;
  };
  return !(unchanged(sources.primary, sources.primary_revision) &&
           unchanged(sources.auxiliary, sources.auxiliary_revision));
}

// Answers false for an object of another kind, true when the picture is current and an error text
// otherwise. The checks run before anything is stored here, so a failure leaves the object's
// cached entry as it was.
std::expected<bool, std::string> render_vm_effect_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                         ObjectHandle object) {
  GraphState& graph = runtime.graph;
  const std::optional<VmEffectKind> kind = vm_effect_kind(graph, object);
  if (!kind) return false;
  const DisplayObject& record = graph.display_objects.at(object);
  if (!record.primary_bitmap) return vm_failure(kVmMissingPrimaryBitmap);
  const std::int32_t primary = *record.primary_bitmap;
  const VmEffectSettings settings = vm_settings(record, *kind);
  const bool background = *kind == VmEffectKind::Background;
  std::int32_t wave_offset = 0;
  if (const auto wave = record.parameters.find(kWaveParameter); wave != record.parameters.end())
    wave_offset = wave->second.second;
  VectorMapWarp warp;
  if (background) {
    const auto mode = record.parameters.find(kWarpModeParameter);
    warp.warp_mode = mode != record.parameters.end() && mode->second.first != 0;
    const IntPoint origin = vm_origin(record.background->class_position);
    warp.origin_x = origin.x;
    warp.origin_y = origin.y;
  }
  warp.wrap = !background;
  warp.drawable_width = static_cast<std::uint32_t>(runtime.display.width());
  warp.drawable_height = static_cast<std::uint32_t>(runtime.display.height());

  const BitmapInfo primary_info = query_bitmap_info(runtime, primary);
  if (!primary_info.valid) return vm_failure(kVmMissingPrimaryBitmap);
  const BitmapInfo auxiliary_info = query_bitmap_info(runtime, settings.auxiliary);
  if (!auxiliary_info.valid) return vm_failure(kVmMissingVectorBitmap);
  if (auxiliary_info.format != 6) return vm_failure(kVmAuxiliaryFormat);
  // A background's map must cover the drawable and may be larger: 1280x800 serves 1280x720. A
  // sprite's map must match its primary bitmap exactly, so a 200x100 sprite needs a 200x100 map.
  const bool size_ok = background ? auxiliary_info.width >= std::max<std::uint32_t>(warp.drawable_width, 1) &&
                                        auxiliary_info.height >= std::max<std::uint32_t>(warp.drawable_height, 1)
                                  : auxiliary_info.width == primary_info.width &&
                                        auxiliary_info.height == primary_info.height;
  if (!size_ok) return vm_failure(kVmVectorSize);

  EffectsService& effects = *neighbours.effects;
  const std::optional<std::vector<std::uint16_t>> cells =
      effects.read_vector_map_cells(runtime, settings.count, settings.slot, wave_offset, record.transparency);
  if (!cells) return vm_failure(kVmWaveSlot);
  const std::optional<image::RgbaImage> pixels = bitmap_image(runtime, neighbours, primary);
  if (!pixels) return vm_failure(kVmMissingPrimaryPixels);
  std::optional<image::RgbaImage> warped = effects.apply_vector_map(runtime, settings.auxiliary, *pixels, *cells, warp);
  if (!warped) return vm_failure(kVmMissingVectorPixels);

  std::string name = fmt::format("runtime:vm-effect:{}", object);
  const auto stored = graph.images.images.find(name);
  const auto layer = graph.image_cache.find(object);
  // An identical picture that the object already shows ends the work here. The key is compared
  // too, because the entry may point to another image while the stored pixels still match.
  if (stored != graph.images.images.end() && stored->second.width == warped->width &&
      stored->second.height == warped->height && stored->second.pixels == warped->pixels &&
      layer != graph.image_cache.end() && layer->second.image_key == name)
    return true;

  const float width = static_cast<float>(warped->width);
  const float height = static_cast<float>(warped->height);
  put_named_image(graph.images, name, std::move(*warped));
  if (background) {
    // The primary's standard layer under the object, the background part as it was.
    const std::optional<BackgroundState> kept = graph.display_objects.at(object).background;
    (void)configure_single_background(runtime, object, primary);
    display_object_entry(graph, object).background = kept;
  }
  // Has to follow the background configuration, which sets up the layer for the primary bitmap;
  // the entry is then switched to the warped image.
  if (const auto entry = graph.image_cache.find(object); entry != graph.image_cache.end()) {
    entry->second.image_key = std::move(name);
    entry->second.width = width;
    entry->second.height = height;
    entry->second.source_x = entry->second.source_y = 0;
  }
  return true;
}

std::int32_t set_vm_effect_wave_parameter(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                          std::int32_t level, std::int32_t offset) {
  GraphState& graph = runtime.graph;
  const auto record = graph.display_objects.find(object);
  if (record == graph.display_objects.end()) return 1;
  const std::optional<VmEffectKind> kind = vm_effect_kind(graph, object);
  // Another kind of object has no wave to set, which counts as success, while a missing display
  // object is a failure.
  if (!kind) return 0;
  // A level above 256 keeps the present one: 257 on an object of transparency 80 gives 80.
  if (level > 256) level = record->second.transparency;
  const VmEffectSettings settings = vm_settings(record->second, *kind);
  // A trial read whose cells are thrown away, so that an unusable slot is refused before the
  // parameter or the transparency changes.
  if (!neighbours.effects->read_vector_map_cells(runtime, settings.count, settings.slot, offset, level)) return 1;
  // Both values are stored before rendering, which reads them from the record. If rendering fails,
  // they stay stored.
  record->second.parameters.insert_or_assign(kWaveParameter, std::pair{level, offset});
  record->second.transparency = level;
  // Tests for an error, not for the bool inside; the false meant for other kinds cannot come up,
  // since the kind was checked above.
  return render_vm_effect_object(runtime, neighbours, object) ? 0 : 1;
}

}  // namespace quillmere::app
