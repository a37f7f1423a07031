/*
 * Builds a fresh image-cache entry for a computed picture, carrying over only placement and
 * priority from what is already recorded under the same key.
 */
#include "quillmere-app/effects/src/runtime_layers.hpp"

#include <utility>

namespace quillmere::app {

void register_runtime_layer(GraphState& graph, std::int32_t key, std::string image_name, std::uint32_t width,
                            std::uint32_t height) {
  const auto handle = static_cast<ObjectHandle>(key);
  float x = 0, y = 0;
  std::int32_t priority = 0;
  // These are read out before the insert below replaces the entry that holds them.
  if (const auto existing = graph.image_cache.find(handle); existing != graph.image_cache.end()) {
    x = existing->second.x;
    y = existing->second.y;
    priority = existing->second.priority;
  } else if (const auto object = graph.display_objects.find(handle); object != graph.display_objects.end()) {
    x = static_cast<float>(object->second.position.x);
    y = static_cast<float>(object->second.position.y);
    priority = object->second.priority;
  }
  ObjectImageCacheEntry entry;
  entry.image_key = std::move(image_name);
  entry.owner = handle;
  entry.hit_handle = handle;
  entry.x = x;
  entry.y = y;
  entry.width = static_cast<float>(width);
  entry.height = static_cast<float>(height);
  entry.priority = priority;
  // The whole entry is replaced, so fields not set above take their defaults and not the old
  // layer's values.
  graph.image_cache.insert_or_assign(handle, std::move(entry));
}

}  // namespace quillmere::app
