#pragma once
// A graph state to draw: pictures, bitmaps, sprites and windows made in a line each, and the draw list
// collected or resolved from it.

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app::testing {

inline constexpr ObjectHandle sprite_handle(std::uint32_t slot) { return static_cast<ObjectHandle>(0x80000000u | slot); }
inline constexpr ObjectHandle window_handle_at(std::uint32_t slot) {
  return static_cast<ObjectHandle>(0xB0000000u | slot);
}

// A background object of the tests (its family names no object kind of its own).
inline constexpr ObjectHandle kBackground = static_cast<ObjectHandle>(0x10000000u);

struct DrawFixture : GraphFixture {
  GraphState& g() { return runtime->graph; }

  // An opaque picture of the size under the key.
  void picture(const std::string& key, std::uint32_t width, std::uint32_t height) {
    put_named_image(g().images, key, image::RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)});
  }
  // Bitmap n showing a fresh picture "runtime:bitmap:{n}" of the size and format.
  void bitmap(std::int32_t number, std::uint32_t width, std::uint32_t height, std::int32_t format = 2) {
    register_runtime_bitmap(g(), number, image::RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, 255)},
                            format);
  }

  // A sprite with its node, a display object of the priority and one cached image of the whole picture
  // at (x, y); the handle is its own source object and hit handle.
  ObjectImageCacheEntry& sprite(ObjectHandle handle, const std::string& key, float x, float y,
                                std::int32_t priority = 0) {
    ensure_object_node(g(), handle, GraphObjectKind::Sprite);
    display_object_entry(g(), handle).priority = priority;
    const image::RgbaImage& shown = g().images.images.at(key);
    ObjectImageCacheEntry& entry = g().image_cache[handle];
    entry.image_key = key;
    entry.owner = handle;
    entry.hit_handle = handle;
    entry.x = x;
    entry.y = y;
    entry.width = static_cast<float>(shown.width);
    entry.height = static_cast<float>(shown.height);
    entry.priority = priority;
    return entry;
  }

  std::vector<DrawItem> collect() { return collect_draw_items(*runtime, neighbours); }
  std::vector<DrawItem> build() { return build_draw_list(*runtime, neighbours); }
  static std::vector<std::string> names(const std::vector<DrawItem>& items) {
    std::vector<std::string> out;
    for (const DrawItem& item : items) out.push_back(item.source_name);
    return out;
  }
  // The items of the object, in list order.
  static std::vector<DrawItem> of_object(const std::vector<DrawItem>& items, ObjectHandle object) {
    std::vector<DrawItem> out;
    for (const DrawItem& item : items)
      if (item.object == object) out.push_back(item);
    return out;
  }
};

}  // namespace quillmere::app::testing
