/*
 * Answers four kinds of request with plain values: object properties, map tile tables, caret
 * frames and movie positions. The four entry points do not call one another; they meet only in the
 * graph state inside the runtime and in the neighbour services passed to them. A property read
 * checks the handle, picks a record and then branches on the property number, while the tile and
 * caret calls write into the graph state. Failures come back as status numbers, false or the
 * offending bitmap number, so the caller decides what the script sees.
 */
#include "quillmere-app/graph/src/calls/bridge_objects.hpp"

#include "quillmere-app/graph/src/calls/graph90_filters_maps.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprite_mode2.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"

namespace quillmere::app {

namespace {

constexpr std::int32_t kPropertySpriteRotation = 65;
constexpr std::int32_t kPropertyProjectedQuad = 0x10000000;
constexpr std::int32_t kPropertyBitmapSizes = 0x10000100;
constexpr std::int32_t kPropertyUserWord = 0x7FFFFFFF;
constexpr std::int32_t kMovieNoSlot = 4;
constexpr std::int32_t kMovieStopped = 1;

// Gates the rotation and the projected size. The projected quad has a narrower test of its own, so
// a mode 2 sprite has a rotation but no quad.
bool transform_sprite_mode(std::int32_t mode) { return mode == 2 || mode == 5 || mode == 6; }

}  // namespace

std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(RuntimeState& runtime,
                                                                           GraphNeighbours& neighbours,
                                                                           std::int32_t object, std::int32_t property,
                                                                           std::int32_t index) {
  // Must come first: after it, a missing display object means a known object with default values,
  // not an unknown one.
  if (!is_known_handle(runtime, neighbours, object)) return std::unexpected(kPropertyUnknownObject);
  const GraphState& graph = runtime.graph;
  // Static because `record` may refer to it; both arms of the choice below are const lvalues, so
  // no record is copied.
  static const DisplayObject kDefaultRecord{};
  const auto found = graph.display_objects.find(object);
  const DisplayObject& record = found != graph.display_objects.end() ? found->second : kDefaultRecord;
  const SpriteModeAnswer sprite = sprite_object_mode(graph, object);
  switch (property) {
    case 0: return std::vector{record.position.x, record.position.y};
    case 1: return std::vector{record.blend_mode};
    case 2:
      if (node_kind(graph, object) == static_cast<std::uint8_t>(GraphObjectKind::BackMl))
        return std::vector{static_cast<std::int32_t>(graph.backml.selected_layer)};
      return std::vector{record.transparency};
    case 3: return std::vector{record.mask_alpha};
    case 16: return std::vector{record.primary_bitmap.value_or(-1)};
    case 32: return std::vector{record.fixed_position[0], record.fixed_position[1], record.fixed_position[2]};
    case -1: return std::vector{record.priority};
    case -2: {
      const auto node = graph.objects.nodes.find(object);
      // A node without an order key and a handle without a node both read as 0. The key is
      // unsigned, so one above 0x7FFFFFFF reaches the script as a negative number.
      const std::uint32_t key = node != graph.objects.nodes.end() ? node->second.order_key.value_or(0) : 0;
      return std::vector{static_cast<std::int32_t>(key)};
    }
    case kPropertySpriteRotation: {
      if (!sprite.sprite || !transform_sprite_mode(sprite.mode)) return std::unexpected(kPropertyUnsupported);
      // A stored parameter wins over the computed rotation, even when it is 0.
      if (const auto stored = record.parameters.find(kPropertySpriteRotation); stored != record.parameters.end())
        return std::vector{stored->second.first};
      return std::vector{sprite_rotation(graph, object)};
    }
    case kPropertyProjectedQuad: {
      if (!sprite.sprite || (sprite.mode != 5 && sprite.mode != 6)) return std::unexpected(kPropertyUnsupported);
      const std::optional<std::array<std::int32_t, 5>> quad = sprite_transform_quad(runtime, neighbours, object);
      if (!quad) return std::unexpected(kPropertyUnsupported);
      return std::vector<std::int32_t>(quad->begin(), quad->end());
    }
    case kPropertyBitmapSizes: {
      // Both stay 0 when there is no primary bitmap or it has no size entry. A plain object
      // showing a 640 x 480 bitmap answers 640, 480, 640, 480.
      std::int32_t width = 0, height = 0;
      if (record.primary_bitmap)
        if (const auto size = graph.bitmap_sizes.find(*record.primary_bitmap); size != graph.bitmap_sizes.end()) {
          width = static_cast<std::int32_t>(size->second.width);
          height = static_cast<std::int32_t>(size->second.height);
        }
      if (sprite.sprite && transform_sprite_mode(sprite.mode))
        if (const auto projected = sprite_projected_size(runtime, neighbours, object))
          return std::vector{width, height, projected->first, projected->second};
      return std::vector{width, height, width, height};
    }
    case kPropertyUserWord:
      // `index` matters to this property alone. The sign is tested before the cast to an unsigned
      // subscript, which would turn -1 into a huge one.
      if (index < 0 || index >= static_cast<std::int32_t>(record.property_words.size()))
        return std::unexpected(kPropertyBadIndex);
      return std::vector{record.property_words[static_cast<std::size_t>(index)]};
    default:
      return std::unexpected(kPropertyUnsupported);
  }
}

bool upload_map_tiles(RuntimeState& runtime, std::int32_t map, std::int32_t width, std::int32_t height,
                      std::span<const std::uint16_t> tiles) {
  // The script gives the sides: beyond the bitmap limit nothing is copied. The map's grid keeps the table.
  if (width <= 0 || height <= 0 || !check_bitmap_size(width, height)) return false;
  // Only the sides were checked above; the handle and the number of entries are left to this call,
  // whose answer is passed on.
  return upload_map_tile_table(runtime.graph, map, width, height, tiles);
}

// Value and count are stored and the old frames dropped before any bitmap is checked, so a refused
// table still replaces the previous caret.
std::optional<std::int32_t> configure_caret_frames(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                   std::int32_t value, std::int32_t count,
                                                   std::span<const std::int32_t> bitmaps) {
  GraphState& graph = runtime.graph;
  CaretFrames& caret = graph.caret;
  caret.value = value;
  caret.count = count;
  caret.frames.clear();
  if (count < 2) return std::nullopt;
  // The count is at least 2 here, so the cast cannot wrap. With count 4 and three bitmaps, three
  // are read; if the third does not exist, two frames stay and its number is returned.
  const std::size_t taken = std::min(bitmaps.size(), static_cast<std::size_t>(count));
  for (const std::int32_t bitmap : bitmaps.first(taken)) {
    // Being known in one of these places is enough: the size table, a text record of the message
    // service, a registry slot or a stored picture.
    const bool exists = bitmap == -1 || graph.bitmap_sizes.contains(bitmap) ||
                        neighbours.messages->has_bitmap_text_record(runtime, bitmap) ||
                        graph.bitmap_slots.contains(bitmap) || graph.images.images.contains(runtime_bitmap_key(bitmap));
    if (!exists) return bitmap;
    caret.frames.push_back(bitmap);
  }
  return std::nullopt;
}

vm::BitmapMoviePosition bitmap_movie_position(RuntimeState& runtime, GraphNeighbours& neighbours,
                                              std::int32_t bitmap) {
  // The unsigned cast refuses negative numbers with the same comparison: -1 becomes 0xFFFFFFFF.
  // The first field of the answer is the failed flag, the second then holds the status.
  if (static_cast<std::uint32_t>(bitmap) > 0x3FFF || !runtime.graph.bitmap_slots.contains(bitmap))
    return {true, kMovieNoSlot};
  const BitmapMovieRecord* movie = neighbours.movies->bitmap_movie_record(runtime, bitmap);
  // A movie that neither plays nor stands paused is stopped.
  if (movie == nullptr || (movie->playing == 0 && movie->paused == 0)) return {true, kMovieStopped};
  return {false, movie->position_ms};
}

}  // namespace quillmere::app
