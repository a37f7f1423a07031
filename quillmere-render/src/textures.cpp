/*
 * Turns RGBA images into GPU textures filed under 64-bit ids. An image within the device's side
 * limit becomes one entry in single_textures; a larger one becomes a record in tiled_textures
 * whose tiles are themselves single textures with ids of their own. Uploading takes a new id and
 * updating keeps the caller's, and both check for a GPU fault and the image's byte count before
 * creating or writing a texture. Removal has to go through the tiled record, which is what links
 * an image to its tiles.
 */
#include "quillmere-render/src/textures.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"

namespace quillmere::render {

namespace {

using image::RgbaImage;

// The maximum value is refused rather than issued, so the increment cannot wrap to 0 and hand out
// old ids again.
std::expected<std::uint64_t, std::string> next_texture_id(OffscreenRenderer& renderer) {
  if (renderer.next_texture_id == std::numeric_limits<std::uint64_t>::max())
    return std::unexpected(std::string("texture ID space exhausted"));
  return renderer.next_texture_id++;
}

// `rgba` must hold exactly width × height × 4 bytes: the write gets a bare pointer without a
// length, and the opacity flag is computed over the whole span. Both bind groups refer to the same
// texture and differ only in their sampler, so new pixels written to it later show through either
// one.
TextureRecord create_rgba_texture(OffscreenRenderer& renderer, std::uint32_t width, std::uint32_t height,
                                  std::span<const std::uint8_t> rgba) {
  platform::gpu::GpuDevice& device = *renderer.device;
  TextureRecord record;
  record.texture = device.create_texture("quillmere-rgba-texture", width, height);
  device.write_texture(record.texture, width, height, rgba.data());
  record.linear_bind_group = platform::gpu::GpuDevice::create_bind_group(
      "quillmere-texture-linear-bind-group", record.texture, renderer.pipelines->linear_sampler);
  record.nearest_bind_group = platform::gpu::GpuDevice::create_bind_group(
      "quillmere-texture-nearest-bind-group", record.texture, renderer.pipelines->nearest_sampler);
  record.width = width;
  record.height = height;
  record.all_opaque = all_opaque(rgba);
  return record;
}

// Cuts the image into bordered tiles, each stored as a single texture under an id of its own. On an
// exhausted id space the tiles made so far are removed again.
std::expected<TiledTexture, std::string> create_tiled_texture(OffscreenRenderer& renderer, const RgbaImage& image) {
  const std::uint32_t max = renderer.max_texture_dimension_2d;
  TiledTexture tiled{{}, image.width, image.height};
  const std::vector<TileSpan> columns = tile_spans(image.width, max);
  const std::vector<TileSpan> rows = tile_spans(image.height, max);
  std::vector<std::uint8_t> tile;
  for (const TileSpan& row : rows) {
    for (const TileSpan& column : columns) {
      auto id = next_texture_id(renderer);
      if (!id) {
        for (const TileRecord& made : tiled.tiles) renderer.single_textures.erase(made.texture_id);
        return std::unexpected(id.error());
      }
      // The texture covers the bordered range, so neighbouring tiles overlap at their seam and
      // linear sampling there can blend with the adjoining pixel. The record keeps both the plain
      // and the bordered range.
      const std::uint64_t tile_width = column.bordered_end - column.bordered_start;
      const std::uint64_t tile_height = row.bordered_end - row.bordered_start;
      const std::uint64_t row_bytes = tile_width * 4;
      // The buffer is reused between tiles and must be resized to this tile's exact size, because
      // all of it is passed on as the tile's pixels.
      tile.resize(static_cast<std::size_t>(row_bytes * tile_height));
      for (std::uint64_t y = 0; y < tile_height; ++y) {
        // Byte offset of the tile's row in the full image: with width 10, bordered starts of 3
        // both ways and y = 0, it is (3 × 10 + 3) × 4 = 132.
        const std::uint64_t from = ((row.bordered_start + y) * std::uint64_t{image.width} + column.bordered_start) * 4;
        std::memcpy(tile.data() + y * row_bytes, image.pixels.data() + from, static_cast<std::size_t>(row_bytes));
      }
      renderer.single_textures.insert_or_assign(
          *id, create_rgba_texture(renderer, static_cast<std::uint32_t>(tile_width),
                                   static_cast<std::uint32_t>(tile_height), tile));
      tiled.tiles.push_back(TileRecord{*id, column.start, row.start, column.end, row.end, column.bordered_start,
                                       row.bordered_start, column.bordered_end, row.bordered_end});
    }
  }
  return tiled;
}

bool exceeds_device(const OffscreenRenderer& renderer, const RgbaImage& image) {
  return image.width > renderer.max_texture_dimension_2d || image.height > renderer.max_texture_dimension_2d;
}

// Does nothing for an id without a tiled record, so callers need not know which kind they hold.
// The tiles are erased before the record because the loop reads their ids from it.
void remove_tiled(OffscreenRenderer& renderer, std::uint64_t id) {
  auto tiled = renderer.tiled_textures.find(id);
  if (tiled == renderer.tiled_textures.end()) return;
  for (const TileRecord& tile : tiled->second.tiles) renderer.single_textures.erase(tile.texture_id);
  renderer.tiled_textures.erase(tiled);
}

}  // namespace

// Two pixels of the limit are kept for the borders, and borders are cut off at the image's edges.
// Extent 10 with limit 6 steps by 4: [0, 4) bordered to [0, 5), [4, 8) to [3, 9), [8, 10) to [7,
// 10). The sums are 64-bit, so a start near the 32-bit maximum cannot wrap and loop forever.
std::vector<TileSpan> tile_spans(std::uint32_t extent, std::uint32_t max_dimension) {
  const std::uint64_t t = max_dimension >= 3 ? max_dimension - 2 : 1;
  std::vector<TileSpan> spans;
  for (std::uint64_t start = 0; start < extent; start += t) {
    const std::uint64_t end = std::min<std::uint64_t>(start + t, extent);
    spans.push_back(TileSpan{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                             static_cast<std::uint32_t>(start > 0 ? start - 1 : 0),
                             static_cast<std::uint32_t>(std::min<std::uint64_t>(end + 1, extent))});
  }
  return spans;
}

std::expected<void, std::string> check_rgba_texture_size(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0) return std::unexpected(std::string("zero-sized texture"));
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;  // below 2^64: two u32 factors
  // The bound is tested first so that pixels * 4 cannot overflow; a 2 × 3 image must then hold
  // exactly 24 bytes.
  if (pixels >= (std::uint64_t{1} << 62) || pixels * 4 != image.pixels.size())
    return std::unexpected(std::string("texture RGBA size mismatch"));
  return {};
}

// Reads the fourth byte of each whole pixel and stops at the first that is not 255; an empty span
// counts as opaque.
bool all_opaque(std::span<const std::uint8_t> rgba) {
  const std::size_t count = rgba.size() / 4;
  for (std::size_t i = 0; i < count; ++i)
    if (rgba[i * 4 + 3] != 255) return false;
  return true;
}

std::expected<TextureInfo, std::string> upload_texture(OffscreenRenderer& renderer, const RgbaImage& image) {
  QM_TRY(check_gpu_fault(renderer));
  renderer.textures_changed = true;
  QM_TRY(check_rgba_texture_size(image));
  // Taken after the size check, so a rejected image uses up no id. A tiled image's own id comes
  // before those of its tiles: if 7 is next, an image of two tiles gets 7 and its tiles 8 and 9.
  const std::uint64_t id = QM_TRY(next_texture_id(renderer));
  if (exceeds_device(renderer, image))
    renderer.tiled_textures.insert_or_assign(id, QM_TRY(create_tiled_texture(renderer, image)));
  else
    renderer.single_textures.insert_or_assign(id, create_rgba_texture(renderer, image.width, image.height,
                                                                      image.pixels));
  return TextureInfo{id, image.width, image.height};
}

std::expected<TextureInfo, std::string> update_texture(OffscreenRenderer& renderer, std::uint64_t id,
                                                       const RgbaImage& image) {
  QM_TRY(check_gpu_fault(renderer));
  QM_TRY(check_rgba_texture_size(image));
  renderer.textures_changed = true;
  // Old tiles go whatever the new size is, and the branch below erases a single texture under this
  // id, so an id is never in both maps.
  remove_tiled(renderer, id);
  if (exceeds_device(renderer, image)) {
    renderer.single_textures.erase(id);
    renderer.tiled_textures.insert_or_assign(id, QM_TRY(create_tiled_texture(renderer, image)));
    return TextureInfo{id, image.width, image.height};
  }
  auto single = renderer.single_textures.find(id);
  if (single != renderer.single_textures.end() && single->second.width == image.width &&
      single->second.height == image.height) {
    // With equal dimensions the texture is overwritten in place and its bind groups stay valid;
    // only the opacity flag depends on the new pixels.
    renderer.device->write_texture(single->second.texture, image.width, image.height, image.pixels.data());
    single->second.all_opaque = all_opaque(image.pixels);
  } else {
    renderer.single_textures.insert_or_assign(id, create_rgba_texture(renderer, image.width, image.height,
                                                                      image.pixels));
  }
  return TextureInfo{id, image.width, image.height};
}

// Touches neither the text-run cache nor the textures-changed flag; callers deal with those
// themselves. An unknown id has no effect.
void remove_texture_objects(OffscreenRenderer& renderer, std::uint64_t id) {
  remove_tiled(renderer, id);
  renderer.single_textures.erase(id);
}

void release_texture(OffscreenRenderer& renderer, std::uint64_t id) {
  renderer.textures_changed = true;
  remove_texture_objects(renderer, id);
  // A cached run still naming this id would otherwise be returned as a hit although its texture is
  // gone.
  std::erase_if(renderer.text_run_textures, [id](const auto& entry) { return entry.second.texture_id == id; });
}

void drop_text_run_textures(OffscreenRenderer& renderer) {
  // The cache is emptied before the textures are removed, so it never lists an id whose objects
  // are already erased.
  auto cache = std::exchange(renderer.text_run_textures, {});
  for (const auto& [key, texture] : cache) remove_texture_objects(renderer, texture.texture_id);
  renderer.textures_changed = true;
}

}  // namespace quillmere::render
