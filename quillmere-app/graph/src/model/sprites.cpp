/*
 * Checks sprite arguments, switches a sprite's mode, and rebuilds sprites when their bitmap,
 * position or transition changes. A mode-0 sprite is rebuilt by writing its node, bitmap binding
 * and image-cache entry directly. Modes 2, 5 and 6 are rebuilt by collecting the arguments stored
 * from their configuration call, overwriting those that have since changed, and running the
 * configuration again. Both routes work on the display objects and image cache in GraphState, so
 * what one call stores there is what the next rebuild starts from.
 */
#include "quillmere-app/graph/src/model/sprites.hpp"

#include <array>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

namespace {

// The transform parameters a switch to mode 5 or 6 clears.
constexpr std::array<std::uint32_t, 9> kTransformParameters = {0x40, 0x41, 0x42, 0x43, 0x80, 0x81, 0x82, 0x83, 0x8F};

// Modes 0, 2, 5 and 6 rebuild around a new primary bitmap.
constexpr std::uint32_t kReapplicableModes = 0x65;

// The mask has one bit per mode: 0x65 is 0110 0101, so bits 0, 2, 5 and 6 are set. Mode 5 gives
// 0x65 >> 5 = 3, whose low bit is 1; mode 4 gives 6, whose low bit is 0. The range test comes
// first because a negative mode would become a huge shift count, which is undefined.
bool reapplicable(std::int32_t mode) {
  return mode >= 0 && mode <= 6 && ((kReapplicableModes >> static_cast<std::uint32_t>(mode)) & 1) != 0;
}

}  // namespace

// The first failing check decides the result, so with several bad arguments the order here fixes
// which error the caller sees. The bitmap number is ignored unless check_bitmap is set.
GraphCheck validate_sprite_args(std::int32_t priority, std::int32_t effect_level, std::int32_t effect_mode,
                                std::int32_t bitmap, bool check_bitmap) {
  if (auto ok = validate_priority(priority); !ok) return ok;
  if (auto ok = validate_effect_level(effect_level); !ok) return ok;
  if (auto ok = validate_effect_mode(effect_mode); !ok) return ok;
  if (check_bitmap) return validate_bitmap_number(bitmap);
  return {};
}

// A sprite with no display object or no mode property yet counts as mode 0. Callers must test the
// sprite flag before the mode, since 0 is also a real mode.
SpriteModeAnswer sprite_object_mode(const GraphState& graph, ObjectHandle handle) {
  if (node_kind(graph, handle) != static_cast<std::uint8_t>(GraphObjectKind::Sprite)) return {};
  const auto object = graph.display_objects.find(handle);
  if (object == graph.display_objects.end()) return {true, 0};
  const auto mode = object->second.properties.find(kSpriteModeProperty);
  return {true, mode == object->second.properties.end() ? 0 : mode->second};
}

void reset_sprite_mode_state(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                             std::int32_t mode) {
  GraphState& graph = runtime.graph;
  graph.mode1_records.erase(sprite);
  neighbours.effects->forget_sprite_mode_records(runtime, sprite);
  // Modes 5 and 6 start without the earlier origin, rotation and scale parameters, which would
  // otherwise shape the newly configured sprite. Lower modes keep theirs.
  if (mode > 4) {
    DisplayObject& object = display_object_entry(graph, sprite);
    for (std::uint32_t parameter : kTransformParameters) object.parameters.erase(parameter);
    object.properties.erase("mode6-transition-current");
  }
  set_display_object_mode(graph, sprite, mode);
}

// Returns false before anything is changed when the bitmap has no image entry. The priority comes
// from the display object and goes to both the node and the cache entry, so the two agree.
bool configure_sprite_base(RuntimeState& runtime, ObjectHandle sprite, std::int32_t bitmap,
                           std::optional<std::pair<float, float>> position) {
  GraphState& graph = runtime.graph;
  const std::optional<BitmapImageEntry> image = bitmap_image_entry(graph, bitmap);
  if (!image) return false;
  DisplayObject& object = display_object_entry(graph, sprite);
  const auto cached = graph.image_cache.find(sprite);
  // Without a given position the sprite stays where it was last drawn: the cached float position
  // is preferred, and the object's own position serves only when nothing is cached.
  if (!position) {
    position = cached != graph.image_cache.end()
                   ? std::pair{cached->second.x, cached->second.y}
                   : std::pair{static_cast<float>(object.position.x), static_cast<float>(object.position.y)};
  }
  const std::int32_t priority = object.priority;
  ensure_object_node(graph, sprite, GraphObjectKind::Sprite);
  set_node_position(graph, sprite, position->first, position->second);
  set_node_priority(graph, sprite, priority);
  attachment_list_entry(graph, sprite).insert(sprite);

  ObjectImageCacheEntry& entry = graph.image_cache[sprite];  // a new entry keeps the defaults it needs
  entry.owner = sprite;
  entry.hit_handle = sprite;
  // The binding pairs the bitmap number with its slot's current key. A bitmap that has an image
  // but no slot drops the old binding, which would otherwise still name the previous bitmap.
  if (const auto slot = graph.bitmap_slots.find(bitmap); slot != graph.bitmap_slots.end())
    graph.sprite_bitmap_bindings.insert_or_assign(sprite, std::pair{bitmap, slot->second.key});
  else
    graph.sprite_bitmap_bindings.erase(sprite);
  // refresh_sprites_using_bitmap compares this key with the slot's key to find sprites that show
  // an outdated image.
  entry.image_key = image->key;
  entry.x = position->first;
  entry.y = position->second;
  entry.width = image->width;
  entry.height = image->height;
  entry.source_x = image->x;
  entry.source_y = image->y;
  entry.priority = priority;
  entry.visible = 1;
  return true;
}

// Needs exactly ten arguments but reads only the first four: sprite, x, y and bitmap.
bool configure_sprite_base_from_args(RuntimeState& runtime, std::span<const std::int32_t> arguments) {
  if (arguments.size() != 10) return false;
  return configure_sprite_base(runtime, arguments[0], arguments[3],
                               std::pair{static_cast<float>(arguments[1]), static_cast<float>(arguments[2])});
}

// Returns 0 when a relation was removed and 13 when there was nothing to clear. A sprite that is
// neither linked nor showing a secondary bitmap returns early, with any relation entry left in
// place.
std::int32_t clear_sprite_relation(GraphState& graph, ObjectHandle sprite) {
  constexpr std::int32_t kNoRelation = 13;
  const auto object = graph.display_objects.find(sprite);
  const bool shows_secondary = object != graph.display_objects.end() && object->second.secondary_bitmap.has_value();
  if (!graph.linked_sprites.contains(sprite) && !shows_secondary) return kNoRelation;
  if (graph.sprite_relations.erase(sprite) == 0) return kNoRelation;
  clear_sprite_aux_bitmap(graph, sprite);
  return 0;
}

void clear_sprite_aux_bitmap(GraphState& graph, ObjectHandle sprite) {
  if (const auto object = graph.display_objects.find(sprite); object != graph.display_objects.end())
    object->second.secondary_bitmap.reset();
  graph.linked_sprites.erase(sprite);
}

namespace {

// Mode 0: the sprite's primary bitmap and placement at its integer position.
SpriteReapply reapply_mode0(RuntimeState& runtime, ObjectHandle sprite, std::int32_t bitmap) {
  GraphState& graph = runtime.graph;
  std::optional<std::pair<float, float>> position;
  // With no position from the object, the optional stays empty and configure_sprite_base falls
  // back to the cached one.
  if (const std::optional<IntPoint> at = object_position(graph, sprite))
    position = std::pair{static_cast<float>(at->x), static_cast<float>(at->y)};
  display_object_entry(graph, sprite).primary_bitmap = bitmap;
  graph.mode1_records.erase(sprite);
  return configure_sprite_base(runtime, sprite, bitmap, position) ? SpriteReapply::Applied : SpriteReapply::NotApplied;
}

// The stored arguments of a mode's configuration call.
struct StoredModeCall {
  std::uint8_t function;
  std::size_t count;
};
// Anything other than 2 or 5 is answered as mode 6, so callers must have narrowed the mode to 2, 5
// or 6 first.
StoredModeCall stored_mode_call(std::int32_t mode) {
  if (mode == 2) return {0x59, kMode2ArgumentCount};
  return mode == 5 ? StoredModeCall{0x5C, kMode5ArgumentCount} : StoredModeCall{0x5D, kMode6ArgumentCount};
}

// Runs the configuration of a mode-5 or mode-6 sprite with the arguments.
bool configure_transform_sprite(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t mode,
                                std::span<const std::int32_t> arguments) {
  if (mode == 5) return configure_sprite_mode5(runtime, neighbours, arguments);
  return neighbours.effects->update_sprite_perspective(runtime, arguments);
}

}  // namespace

// A non-sprite, an unsuitable mode, an invalid bitmap or missing stored arguments return
// NotApplied with nothing changed. Past those checks the new bitmap and arguments are stored
// before configuring, so they remain even if the configuration fails.
SpriteReapply reapply_sprite_mode(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                  std::int32_t bitmap) {
  GraphState& graph = runtime.graph;
  const SpriteModeAnswer mode = sprite_object_mode(graph, sprite);
  if (!mode.sprite || !reapplicable(mode.mode)) return SpriteReapply::NotApplied;
  if (!query_bitmap_info(runtime, bitmap).valid) return SpriteReapply::NotApplied;
  if (mode.mode == 0) return reapply_mode0(runtime, sprite, bitmap);

  const StoredModeCall call = stored_mode_call(mode.mode);
  std::optional<std::vector<std::int32_t>> stored =
      collect_call_args(graph.display_objects, sprite, call.function, call.count);
  if (!stored) return SpriteReapply::NotApplied;
  std::vector<std::int32_t>& args = *stored;
  const std::optional<IntPoint> at = object_position(graph, sprite);
  DisplayObject& object = display_object_entry(graph, sprite);
  // Position, origin (0x40) and rotation (0x41) may have changed since the call was stored; the
  // current values replace the stored ones so that the rebuild does not undo them.
  if (mode.mode == 2) {
    if (at) {
      args[1] = at->x;
      args[2] = at->y;
    }
    args[3] = bitmap;
    if (const auto origin = object.parameters.find(0x40); origin != object.parameters.end()) {
      args[4] = origin->second.first;
      args[5] = origin->second.second;
    }
    if (const auto rotation = object.parameters.find(0x41); rotation != object.parameters.end())
      args[6] = rotation->second.first;
  } else {
    // Arguments 1 to 3 take the 16.16 position and 4 the new primary. The next three turn the
    // secondary off: no bitmap (-1), transition 0, no secondary parameter (-1).
    std::copy(object.fixed_position.begin(), object.fixed_position.end(), args.begin() + 1);
    args[4] = bitmap;
    args[5] = -1;
    args[6] = 0;
    args[7] = -1;
  }
  object.primary_bitmap = bitmap;
  // The properties must match the arguments just reset. A leftover mode5-transition-current, for
  // example, would be copied back into argument 6 by the next refresh_sprite_geometry.
  if (mode.mode != 2) {
    for (const auto& [suffix, value] : {std::pair{"secondary-bitmap", -1}, std::pair{"transition-value", 0},
                                        std::pair{"transition-current", 0}, std::pair{"secondary-parameter", -1}})
      object.properties.insert_or_assign(fmt::format("mode{}-{}", mode.mode, suffix), value);
  }
  graph.mode1_records.erase(sprite);
  // Recorded so that later refreshes and rebuilds start from the new bitmap rather than the old
  // one.
  record_graph90_call_args(runtime, sprite, call.function, args);
  neighbours.effects->forget_projected_source(runtime, sprite);
  bool configured = false;
  if (mode.mode == 2) {
    configured = configure_sprite_mode2(runtime, args);
  } else {
    if (mode.mode == 6) neighbours.effects->forget_sprite_perspective(runtime, sprite);
    configured = configure_transform_sprite(runtime, neighbours, mode.mode, args);
  }
  return configured ? SpriteReapply::Applied : SpriteReapply::NotApplied;
}

// Rebuilds a mode-5 or mode-6 sprite at its current position with its bitmaps unchanged; other
// modes are left alone. The adjusted arguments are used for this run only and are not recorded
// here.
void refresh_sprite_geometry(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite) {
  const GraphState& graph = runtime.graph;
  const auto object = graph.display_objects.find(sprite);
  if (object == graph.display_objects.end()) return;
  const auto mode = object->second.properties.find(kSpriteModeProperty);
  if (mode == object->second.properties.end() || (mode->second != 5 && mode->second != 6)) return;
  const StoredModeCall call = stored_mode_call(mode->second);
  std::optional<std::vector<std::int32_t>> args =
      collect_call_args(graph.display_objects, sprite, call.function, call.count);
  if (!args) return;
  std::copy(object->second.fixed_position.begin(), object->second.fixed_position.end(), args->begin() + 1);
  // The transition in use (an alpha change or the fixed parameter may have moved it) is the one rebuilt;
  // the stored argument would put it back.
  const auto current = object->second.properties.find(fmt::format("mode{}-transition-current", mode->second));
  if (current != object->second.properties.end()) (*args)[6] = current->second;
  (void)configure_transform_sprite(runtime, neighbours, mode->second, *args);
}

void refresh_sprites_using_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  GraphState& graph = runtime.graph;
  const auto slot = graph.bitmap_slots.find(bitmap);
  if (slot == graph.bitmap_slots.end()) return;
  const std::string key = slot->second.key;
  std::vector<ObjectHandle> stale;
  // Handles are gathered first and rebuilt after the loop, because the rebuild goes through the
  // same display-object map being iterated. Only mode-0 sprites that have a cache entry with a
  // different image key are taken.
  for (const auto& [handle, object] : graph.display_objects) {
    if (object.primary_bitmap != bitmap) continue;
    const SpriteModeAnswer mode = sprite_object_mode(graph, handle);
    if (!mode.sprite || mode.mode != 0) continue;
    const auto entry = graph.image_cache.find(handle);
    if (entry != graph.image_cache.end() && entry->second.image_key != key) stale.push_back(handle);
  }
  // If the bitmap is not valid now, the gathered sprites keep their present image.
  if (!query_bitmap_info(runtime, bitmap).valid) return;
  for (ObjectHandle handle : stale) (void)reapply_mode0(runtime, handle, bitmap);
}

}  // namespace quillmere::app
