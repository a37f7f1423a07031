/*
 * Answers size and pixel-format questions about a bitmap number without changing any state. The
 * query first resolves the number to a size through a chain of sources, where the first hit wins,
 * then adds the format code, its byte count and the row length. A number that no source knows
 * keeps the zeroed default with `valid` false.
 */
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

namespace quillmere::app {

namespace {

// Indexed by format code. Format 1 counts 4 bytes here but 3 in `native_layout_bytes`, so a stride
// from this table does not size a buffer of that layout.
constexpr std::array<std::uint32_t, 8> kBytesPerPixel = {2, 4, 4, 1, 4, 4, 6, 4};
constexpr std::uint32_t kUnsetScreenWidth = 1280;
constexpr std::uint32_t kUnsetScreenHeight = 720;

// A size held as f32: negative (and NaN) to 0, otherwise rounded up from just below a half in f32
// arithmetic, saturating.
std::uint32_t dimension(float value) {
  // Written as a negated comparison because NaN fails every ordering test; `value <= 0` would let
  // it through to the cast.
  if (!(value > 0)) return 0;
  // Adding 0.5 itself would carry 0.49999997 up to 1 in f32. With this constant it stays 0, while
  // 0.5 gives 1 and 2.5 gives 3.
  const float rounded = std::trunc(value + 0.49999997f);
  // The literal becomes 2^32 as a float, and casting that or more to 32 bits is undefined, hence
  // the saturation first.
  return rounded >= 4294967295.0f ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> bitmap_dimensions(const RuntimeState& runtime,
                                                                          std::int32_t number) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  const GraphState& graph = runtime.graph;
  if (const auto size = bitmap_size(graph, number)) return Size{size->width, size->height};
  // A number's window-map record is the text surface drawn into it.
  if (const auto window = graph.windows.find(number); window != graph.windows.end())
    return Size{dimension(window->second.width), dimension(window->second.height)};
  if (const auto image = bitmap_image_entry(graph, number)) return Size{dimension(image->width), dimension(image->height)};
  // Each side falls back by itself: a logical size of 800 x 0 gives 800 x 720.
  if (graph.current_bitmap == number) {
    const std::int32_t width = runtime.display.logical_width;
    const std::int32_t height = runtime.display.logical_height;
    return Size{width < 1 ? kUnsetScreenWidth : static_cast<std::uint32_t>(width),
                height < 1 ? kUnsetScreenHeight : static_cast<std::uint32_t>(height)};
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t format_bytes_per_pixel(std::int32_t format) {
  return format >= 0 && format < static_cast<std::int32_t>(kBytesPerPixel.size())
             ? kBytesPerPixel[static_cast<std::size_t>(format)]
             : 0;
}

BitmapInfo query_bitmap_info(const RuntimeState& runtime, std::int32_t number) {
  BitmapInfo info;
  if (const auto size = bitmap_dimensions(runtime, number)) {
    const std::int32_t code = bitmap_format_code(runtime.graph, number);
    info.valid = true;
    info.width = size->first;
    info.height = size->second;
    info.format = static_cast<std::uint32_t>(code);
    info.bytes_per_pixel = format_bytes_per_pixel(code);
    // The stride is a signed 32-bit row length where scripts read it, so one past that is no stride.
    const std::uint64_t stride = std::uint64_t{info.width} * info.bytes_per_pixel;
    // At 4 bytes a pixel, a width of 536870911 gives 2147483644 and is kept; one pixel more passes
    // the signed limit and gives 0xFFFFFFFF.
    info.stride = stride > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                      ? std::numeric_limits<std::uint32_t>::max()
                      : static_cast<std::uint32_t>(stride);
  }
  QM_DEBUG("BitmapQueryInfo", "bitmap={} valid={} width={} height={} format={}", number,
         info.valid, info.width, info.height, info.format);
  return info;
}

}  // namespace quillmere::app
