/*
 * Turns packed pixels into an RGBA picture and registers it as a numbered bitmap. Both makers run
 * the same stages: `packed_shape` checks the request, a raster is allocated, the pixels are
 * converted, and `install_packed_bitmap` writes the records. Everything that can refuse comes
 * before the install, so a refused call leaves an earlier bitmap of that number as it was.
 */
#include "quillmere-app/input/src/pixel_bitmaps.hpp"

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"

namespace quillmere::app {

namespace {

constexpr std::int32_t kPixelBitmapLastNumber = 0x3FFF;

void convert_packed_pixel(std::int32_t format, const std::uint8_t* in, std::uint8_t* out) {
  switch (format) {
    case 0: {
      // Five bits a channel, moved to the top of each output byte with the low three bits left
      // zero: 0x7C00 becomes (248, 0, 0), and full intensity is 248, not 255. The top bit of the
      // word is dropped.
      const std::uint32_t v = in[0] | (std::uint32_t{in[1]} << 8);
      out[0] = static_cast<std::uint8_t>((v >> 7) & 0xF8);
      out[1] = static_cast<std::uint8_t>((v >> 2) & 0xF8);
      out[2] = static_cast<std::uint8_t>((v << 3) & 0xFF);
      out[3] = 255;
      break;
    }
    case 1: out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = 255; break;
    case 2: out[0] = in[2], out[1] = in[1], out[2] = in[0], out[3] = in[3]; break;
    // Format 3 ends up here; `packed_shape` has already refused unknown formats and turned 7 into
    // 1.
    default: out[0] = in[0], out[1] = 0, out[2] = 0, out[3] = 255; break;
  }
}

}  // namespace

std::uint32_t packed_pixel_bytes(std::int32_t format) {
  switch (format) {
    case 0: return 2;
    case 1:
    case 7: return 3;
    case 2: return 4;
    case 3: return 1;
    default: return 0;
  }
}

namespace {

// The sides the two makers accept, with the pixel size of the format; none when refused.
struct PackedShape {
  std::uint32_t width, height, pixel_bytes;
  std::int32_t format;  // 7 taken as 1
};
std::optional<PackedShape> packed_shape(std::int32_t bitmap, std::int32_t width, std::int32_t height,
                                        std::int32_t format) {
  // A pixel size of 0 doubles as the mark of a refused format. The signs of the sides are tested
  // before the casts below, where a negative side would become a huge unsigned one.
  const std::uint32_t pixel_bytes = packed_pixel_bytes(format);
  if (pixel_bytes == 0 || bitmap < 0 || bitmap > kPixelBitmapLastNumber || width <= 0 || height <= 0)
    return std::nullopt;
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // The budget bounds the sides before any product is taken, so no byte count below can wrap.
  if (!cpu_raster_within_budget(w, h)) return std::nullopt;
  return PackedShape{w, h, pixel_bytes, format == 7 ? 1 : format};
}

// Converts `count` packed pixels; `step` 0 repeats the first one.
void convert_packed_pixels(std::int32_t format, const std::uint8_t* in, std::size_t step, image::RgbaImage& picture) {
  std::uint8_t* out = picture.pixels.data();
  // Reads `step` bytes a pixel, so the caller must supply width * height * step bytes, or one
  // whole pixel when `step` is 0. The output advances four bytes regardless of the format.
  for (std::uint64_t i = 0; i < std::uint64_t{picture.width} * picture.height; ++i, in += step, out += 4)
    convert_packed_pixel(format, in, out);
}

void install_packed_bitmap(RuntimeState& runtime, std::int32_t bitmap, const PackedShape& shape,
                           image::RgbaImage picture) {
  GraphState& graph = runtime.graph;
  std::string key = fmt::format("runtime:rgb:{}", bitmap);
  // The image is stored before the slot that names it, and `key` is still needed here; it is moved
  // away only when the slot is written.
  put_named_image(graph.images, key, std::move(picture));
  graph.bitmap_formats.insert_or_assign(bitmap, shape.format);
  graph.bitmap_slots.insert_or_assign(bitmap, BitmapSlot{std::move(key), next_slot_revision()});
  remove_bitmap_aux_record(graph, bitmap);
  graph.bitmap_sizes.insert_or_assign(bitmap, BitmapSize{shape.width, shape.height});
  // Bitmaps share the `windows` map with real windows, so `object_screen_rect` and
  // `move_object_to` find this record under the bitmap's number.
  graph.windows.insert_or_assign(bitmap, new_window_record(bitmap, shape.width, shape.height, false));
  apply_unblend_color(runtime, bitmap);
}

}  // namespace

bool create_bitmap_from_pixels(RuntimeState& runtime, std::int32_t bitmap, std::int32_t width, std::int32_t height,
                               std::int32_t format, std::span<const std::uint8_t> bytes) {
  const std::optional<PackedShape> shape = packed_shape(bitmap, width, height, format);
  if (!shape) return false;
  // A short buffer is never taken for a long one.
  const std::uint64_t needed = std::uint64_t{shape->pixel_bytes} * shape->width * shape->height;
  if (bytes.size() < needed) return false;
  std::optional<image::RgbaImage> picture = new_rgba_raster(shape->width, shape->height);
  if (!picture) return false;
  convert_packed_pixels(shape->format, bytes.data(), shape->pixel_bytes, *picture);
  install_packed_bitmap(runtime, bitmap, *shape, std::move(*picture));
  return true;
}

bool create_zeroed_bitmap(RuntimeState& runtime, std::int32_t bitmap, std::int32_t width, std::int32_t height,
                          std::int32_t format) {
  const std::optional<PackedShape> shape = packed_shape(bitmap, width, height, format);
  if (!shape) return false;
  std::optional<image::RgbaImage> picture = new_rgba_raster(shape->width, shape->height);
  if (!picture) return false;
  // Four bytes cover the widest format, and the step of 0 below keeps reading this one pixel
  // instead of running past it.
  static constexpr std::uint8_t kZeroPixel[4] = {};
  convert_packed_pixels(shape->format, kZeroPixel, 0, *picture);
  install_packed_bitmap(runtime, bitmap, *shape, std::move(*picture));
  return true;
}

}  // namespace quillmere::app
