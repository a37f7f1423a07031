#pragma once
// Textures of the renderer, named by 64-bit ids that start at 1 in each renderer and are never reused.
// An image larger than the device's largest 2D texture is kept as tiles, each an ordinary texture of
// its own id holding its part of the image plus a one-pixel border where the image continues, so that
// linear filtering across a tile seam reads the neighbour's pixels.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu_device.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::render {

struct OffscreenRenderer;

struct TextureRecord {
  platform::gpu::Texture texture;  // "quillmere-rgba-texture", RGBA8, one mip level
  platform::gpu::BindGroup linear_bind_group;   // "quillmere-texture-linear-bind-group"
  platform::gpu::BindGroup nearest_bind_group;  // "quillmere-texture-nearest-bind-group"
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool all_opaque = false;  // every alpha byte is 255 (true for no pixels)
};

// Half-open rectangles in image pixels: the part of the image the tile covers, and that part grown by
// one pixel on every side where the image continues (what the tile's texture holds).
struct TileRecord {
  std::uint64_t texture_id = 0;
  std::uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::uint32_t bx0 = 0, by0 = 0, bx1 = 0, by1 = 0;
  friend bool operator==(const TileRecord&, const TileRecord&) = default;
};

struct TiledTexture {
  std::vector<TileRecord> tiles;  // row-major: top row first, left to right
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// One span of tiles along an axis: content start..end, bordered start..end.
struct TileSpan {
  std::uint32_t start = 0, end = 0, bordered_start = 0, bordered_end = 0;
  friend bool operator==(const TileSpan&, const TileSpan&) = default;
};

// The spans that cover `extent` pixels with tiles of a device whose largest texture side is
// `max_dimension`: tiles of max_dimension - 2 pixels (1 below 3), so a bordered tile fits the device.
[[nodiscard]] std::vector<TileSpan> tile_spans(std::uint32_t extent, std::uint32_t max_dimension);

// What an upload or update gives.
struct TextureInfo {
  std::uint64_t id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const TextureInfo&, const TextureInfo&) = default;
};

// "zero-sized texture", or "texture RGBA size mismatch" unless width * height < 2^62 and the byte length
// is exactly 4 * width * height.
[[nodiscard]] std::expected<void, std::string> check_rgba_texture_size(const image::RgbaImage& image);

// True when every alpha byte of the first floor(size / 4) pixels is 255.
[[nodiscard]] bool all_opaque(std::span<const std::uint8_t> rgba);

// Engine thread only; each fails with a stored GPU fault first.
[[nodiscard]] std::expected<TextureInfo, std::string> upload_texture(OffscreenRenderer& renderer,
                                                                     const image::RgbaImage& image);
// Replaces the pixels behind an id, in place when the size is unchanged.
[[nodiscard]] std::expected<TextureInfo, std::string> update_texture(OffscreenRenderer& renderer, std::uint64_t id,
                                                                     const image::RgbaImage& image);
// Releases a single or tiled texture and every text-run cache entry showing it; unknown ids do nothing.
void release_texture(OffscreenRenderer& renderer, std::uint64_t id);
// Empties the text-run texture cache and releases its textures (the fonts changed).
void drop_text_run_textures(OffscreenRenderer& renderer);
// Removes an id's single or tiled texture with its tiles' textures; the textures-changed flag is left.
void remove_texture_objects(OffscreenRenderer& renderer, std::uint64_t id);

}  // namespace quillmere::render
