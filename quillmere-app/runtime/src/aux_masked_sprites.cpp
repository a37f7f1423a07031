#include "quillmere-app/runtime/src/aux_masked_sprites.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kAuxMaskTarget = "quillmere_app::aux_masks";
constexpr std::string_view kMode6ImagePrefix = "runtime:sprite-mode6:";
constexpr std::int32_t kTrueColourFormat = 1;  // 24-bit: the mask value is the alpha
constexpr std::int32_t kGreyFormat = 3;

bool aux_mask_mode_allowed(const DisplayObject& object) {
  const auto mode = object.properties.find("target-object-mode");
  return mode == object.properties.end() || mode->second == 0 || mode->second == 1 || mode->second == 6;
}

// Where the sprite's node stands on the screen: its own position plus those of its ancestors (window
// anchors are nodes of the tree, placed by the tree synchronisation just before).
std::pair<float, float> aux_sprite_screen_position(const GraphState& graph, ObjectHandle sprite) {
  std::pair<float, float> at = object_composite_offset(graph, sprite);
  if (const auto node = graph.objects.nodes.find(sprite); node != graph.objects.nodes.end()) {
    at.first += node->second.x;
    at.second += node->second.y;
  }
  return at;
}

std::uint64_t aux_name_revision(const ImageStore& store, std::string_view name) {
  const auto it = store.revisions.find(name);
  return it == store.revisions.end() ? 0 : it->second;
}

bool aux_picture_complete(const image::RgbaImage& picture) {
  return picture.pixels.size() == std::size_t{picture.width} * picture.height * 4;
}

AuxMaskMode aux_mask_mode(const GraphState& graph, const DisplayObject& object, std::string_view sprite_name,
                          std::int32_t mask) {
  AuxMaskMode mode;
  if (!sprite_name.starts_with(kMode6ImagePrefix) && object.primary_bitmap) {
    const auto format = graph.bitmap_formats.find(*object.primary_bitmap);
    mode.replace = format != graph.bitmap_formats.end() && format->second == kTrueColourFormat;
  }
  const auto mask_format = graph.bitmap_formats.find(mask);
  mode.red_channel = mask_format == graph.bitmap_formats.end() || mask_format->second == kGreyFormat;
  return mode;
}

// One qualifying sprite whose cached image is stale: the picture composed anew into the store. False
// when a picture is missing or broken (the sprite keeps whatever image it had).
bool recompose_aux_image(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                         std::int32_t mask, const std::string& sprite_name, const std::string& mask_name,
                         const std::string& aux_name, std::int32_t dx, std::int32_t dy) {
  GraphState& graph = runtime.graph;
  ImageStore& store = graph.images;
  const auto source_entry = store.images.find(sprite_name);
  if (source_entry == store.images.end()) return false;
  // The mask as it is stored; a bitmap without a stored picture (the screen capture, a blank) is made.
  std::optional<image::RgbaImage> made_mask;
  const image::RgbaImage* mask_picture = nullptr;
  if (const auto stored = store.images.find(mask_name); stored != store.images.end() && mask_name != aux_name) {
    mask_picture = &stored->second;
  } else {
    made_mask = bitmap_image(runtime, neighbours, mask);
    if (!made_mask) return false;
    mask_picture = &*made_mask;
  }
  std::optional<image::RgbaImage> source_copy;
  const image::RgbaImage* source = &source_entry->second;
  if (sprite_name == aux_name) source = &source_copy.emplace(*source);
  if (!aux_picture_complete(*source) || !aux_picture_complete(*mask_picture)) {
    if (graph.aux_mask_warned.insert(sprite).second)
      QM_WARN(kAuxMaskTarget,
              "sprite #{} skipped: its picture \"{}\" ({}x{}, {} bytes) or its aux mask \"{}\" ({}x{}, {} bytes) "
              "does not hold its size",
              sprite, sprite_name, source->width, source->height, source->pixels.size(), mask_name,
              mask_picture->width, mask_picture->height, mask_picture->pixels.size());
    return false;
  }
  graph.aux_mask_warned.erase(sprite);
  const DisplayObject& object = graph.display_objects.at(sprite);
  const AuxMaskMode mode = aux_mask_mode(graph, object, sprite_name, mask);

  // The last image's buffer is reused in place; a new name gets a fresh picture.
  auto [aux, inserted] = store.images.try_emplace(aux_name);
  aux->second.width = source->width;
  aux->second.height = source->height;
  const std::size_t old_bytes = aux->second.pixels.size();
  compose_aux_masked_pixels(*source, *mask_picture, dx, dy, mode, aux->second.pixels);
  note_image_resized(store, old_bytes, aux->second.pixels.size());
  (void)inserted;
  bump_name_revision(store, aux_name);
  return true;
}

}  // namespace

std::optional<std::pair<ObjectHandle, std::int32_t>> FlaggedDisplayObjectWalk::next_flagged_display_object() {
  while (next_ != graph_.display_objects.end()) {
    const auto& [handle, object] = *next_++;
    if (object.secondary_bitmap && aux_mask_mode_allowed(object)) return std::pair{handle, *object.secondary_bitmap};
  }
  return std::nullopt;
}

std::string aux_masked_image_name(ObjectHandle sprite) { return fmt::format("runtime:sprite:{}:aux-masked", sprite); }

void compose_aux_masked_pixels(const image::RgbaImage& source, const image::RgbaImage& mask, std::int32_t dx,
                               std::int32_t dy, AuxMaskMode mode, std::vector<std::uint8_t>& out) {
  const std::size_t row_bytes = std::size_t{source.width} * 4;
  out.resize(row_bytes * source.height);
  if (!source.pixels.empty()) std::memcpy(out.data(), source.pixels.data(), out.size());
  const std::int64_t width = source.width;
  // The columns that stand on the mask, the same for every row.
  const std::int64_t first = std::clamp<std::int64_t>(-std::int64_t{dx}, 0, width);
  const std::int64_t end = std::clamp<std::int64_t>(std::int64_t{mask.width} - dx, first, width);
  const std::size_t channel = mode.red_channel ? 0 : 3;
  for (std::uint32_t r = 0; r < source.height; ++r) {
    std::uint8_t* row = out.data() + row_bytes * r;
    const std::int64_t my = std::int64_t{dy} + r;
    if (my < 0 || my >= std::int64_t{mask.height}) {
      for (std::int64_t c = 0; c < width; ++c) row[c * 4 + 3] = 0;
      continue;
    }
    for (std::int64_t c = 0; c < first; ++c) row[c * 4 + 3] = 0;
    for (std::int64_t c = end; c < width; ++c) row[c * 4 + 3] = 0;
    if (first == end) continue;
    const std::uint8_t* m = mask.pixels.data() + (static_cast<std::size_t>(my) * mask.width +
                                                  static_cast<std::size_t>(dx + first)) * 4 + channel;
    std::uint8_t* alpha = row + first * 4 + 3;
    if (mode.replace) {
      for (std::int64_t c = first; c < end; ++c, m += 4, alpha += 4) *alpha = *m;
    } else {
      for (std::int64_t c = first; c < end; ++c, m += 4, alpha += 4)
        *alpha = static_cast<std::uint8_t>((unsigned{*alpha} * unsigned{*m}) >> 8);
    }
  }
}

void refresh_aux_masked_images(RuntimeState& runtime, GraphNeighbours& neighbours) {
  GraphState& graph = runtime.graph;
  std::vector<std::pair<ObjectHandle, std::int32_t>> flagged;
  FlaggedDisplayObjectWalk walk(graph);
  while (const auto next = walk.next_flagged_display_object()) flagged.push_back(*next);

  std::map<ObjectHandle, AuxMaskCacheEntry> cache;
  // Sprites that still qualify keep their image even when a missing picture skips them this frame.
  std::vector<ObjectHandle> qualifying;
  for (const auto& [handle, mask] : flagged) {
    if (graph.sprites.empty()) break;
    const auto sprite = graph.sprites.find(handle);
    if (sprite == graph.sprites.end()) continue;
    const std::optional<std::string> mask_name = bitmap_resource_key(graph, mask);
    if (!mask_name) continue;
    qualifying.push_back(handle);
    const auto [px, py] = aux_sprite_screen_position(graph, handle);
    const std::int32_t dx = wrapping_sub_i32(saturating_i32(px), saturating_i32(sprite->second.origin_x));
    const std::int32_t dy = wrapping_sub_i32(saturating_i32(py), saturating_i32(sprite->second.origin_y));
    const std::string& sprite_name = sprite->second.image_name;
    const std::uint64_t rs = aux_name_revision(graph.images, sprite_name);
    const std::uint64_t rm = aux_name_revision(graph.images, *mask_name);
    const auto old = graph.aux_mask_cache.find(handle);
    const bool cached = old != graph.aux_mask_cache.end();
    if (cached && old->second.dx == dx && old->second.dy == dy && old->second.sprite_revision == rs &&
        old->second.mask_revision == rm && graph.images.images.contains(old->second.image_name)) {
      cache.insert(graph.aux_mask_cache.extract(old));
      continue;
    }
    std::string aux_name = aux_masked_image_name(handle);
    if (recompose_aux_image(runtime, neighbours, handle, mask, sprite_name, *mask_name, aux_name, dx, dy)) {
      cache.insert_or_assign(handle, AuxMaskCacheEntry{std::move(aux_name), rs, dx, dy, rm});
    } else if (cached) {
      // Skipped this frame: the image stays, and so does what it was made from (it never matches a
      // frame it was not made for, so the next frame tries again).
      cache.insert(graph.aux_mask_cache.extract(old));
    }
  }
  // Images of sprites that lost their mask, their sprite record or their mode go with their entries.
  const auto gone = [&](ObjectHandle handle) { return !std::binary_search(qualifying.begin(), qualifying.end(), handle); };
  for (const auto& [handle, entry] : graph.aux_mask_cache)
    if (gone(handle)) erase_named_image(graph.images, entry.image_name);
  std::erase_if(graph.aux_mask_warned, gone);
  graph.aux_mask_cache = std::move(cache);
}

}  // namespace quillmere::app
