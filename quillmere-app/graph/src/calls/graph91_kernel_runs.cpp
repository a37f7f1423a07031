/*
 * Runs pixel kernels on numbered bitmaps: concentrate, true-colour scaling, process and grey
 * masking. Each run fetches the pictures through KernelPicture, converts them into working
 * buffers, lets the kernel write the destination buffer and registers the result under the
 * destination's number. Kernels work on these buffers and not on stored pictures, so a run that
 * stops early leaves the destination as it was. Formats come from the graph's format table and
 * choose both the buffer layout and how the result is packed.
 */
#include "quillmere-app/graph/src/calls/graph91_kernel_runs.hpp"

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quillmere-app/graph/src/kernels/concentrate.hpp"
#include "quillmere-app/graph/src/kernels/grayscale_mask.hpp"
#include "quillmere-app/graph/src/kernels/process.hpp"
#include "quillmere-app/graph/src/kernels/scale_true_color.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"

namespace quillmere::app {

namespace {

// The format-table entry, none when the number has none.
std::optional<std::int32_t> kernel_format_entry(const GraphState& graph, BitmapNumber number) {
  // Keeps a missing entry apart from a stored value, which the plain format code of kernel_format
  // does not show; concentrate_bitmap depends on the difference.
  const auto it = graph.bitmap_formats.find(number);
  if (it == graph.bitmap_formats.end()) return std::nullopt;
  return it->second;
}

BitmapFormat kernel_format(const GraphState& graph, BitmapNumber number) {
  return static_cast<BitmapFormat>(bitmap_format_code(graph, number));
}

// The packing flag is true for kFormatRgb alone, so the format given here shapes the pixels as
// well as the table entry.
void install_kernel_result(GraphState& graph, BitmapNumber number, const KernelBitmap& buffer, BitmapFormat format) {
  register_runtime_bitmap(graph, number, pack_bitmap_rgba(buffer, format == kFormatRgb),
                          static_cast<std::int32_t>(format));
}

// The pictures and formats of a kernel's two bitmaps, as working buffers (the destination's to write).
struct KernelPictures {
  KernelBitmap destination;
  KernelBitmap source;
  BitmapFormat destination_format = 0;
  BitmapFormat source_format = 0;
};
// Gives both pictures or nothing. Destination and source become separate buffers even when the two
// numbers are equal, so a kernel can write one without disturbing what it reads.
std::optional<KernelPictures> kernel_pictures(RuntimeState& runtime, GraphNeighbours& neighbours,
                                              BitmapNumber destination, BitmapNumber source) {
  const KernelPicture from(runtime, neighbours, source);
  const KernelPicture to(runtime, neighbours, destination);
  if (!from || !to) return std::nullopt;
  return KernelPictures{bgra_to_rgba(*to), bgra_to_rgba(*from), kernel_format(runtime.graph, destination),
                        kernel_format(runtime.graph, source)};
}

// A picture as the working buffer its format takes: one grey byte per pixel for format 3, else 32-bit.
using MaskBuffer = std::variant<KernelBitmap, GreyBuffer>;
// The variant's type follows the format, and later steps must ask the variant which buffer it
// holds.
MaskBuffer mask_buffer_of(const RgbaImage& picture, BitmapFormat format) {
  if (format == kFormatGrey) return grey_buffer_of(picture);
  return bgra_to_rgba(picture);
}

}  // namespace

// Borrows the stored picture when the image table has it, and otherwise asks bitmap_image for one
// and keeps that. If both fail, picture_ is not set and callers see the object test as false.
KernelPicture::KernelPicture(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number) {
  const GraphState& graph = runtime.graph;
  if (const std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, number)) {
    if (const auto stored = graph.images.images.find(entry->key); stored != graph.images.images.end()) {
      // Borrowed, not copied: the pointer holds only while this entry stays in the image table, so
      // users convert the picture before registering a result.
      picture_ = &stored->second;
      return;
    }
  }
  owned_ = bitmap_image(runtime, neighbours, number);
  // Points into this object's own member, so it is valid only while the object lives and stays in
  // place.
  if (owned_) picture_ = &*owned_;
}

GraphCheck check_true_color_stretch(std::uint32_t width, std::uint32_t height, std::int32_t sx, std::int32_t sy) {
  const auto usx = static_cast<std::uint32_t>(sx);
  const auto usy = static_cast<std::uint32_t>(sy);
  // The sides are kept in 64 bits so that their product cannot wrap: 65536 x 65536 would be 0 in
  // 32 bits and slip past the pixel limit.
  const std::uint64_t dw = scaled_true_color_side(width, usx);
  const std::uint64_t dh = scaled_true_color_side(height, usy);
  // A side scaled down to 0 is refused as well as one that is too large. The message shows the
  // rates as signed numbers, as they were passed.
  if (dw == 0 || dh == 0 || dw > kMaxBitmapSide || dh > kMaxBitmapSide || dw * dh > kMaxBitmapPixels)
    return std::unexpected(fmt::format("無効なストレッチレート [ {} , {} ] は無効です", sx, sy));
  return {};
}

void concentrate_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                        BitmapNumber source, std::int32_t cy, std::int32_t cx, std::int32_t attenuation) {
  constexpr std::optional<std::int32_t> kConcentrated = 1;
  // Both bitmaps need a stored format of exactly 1. A missing entry is unequal to 1 too, and the
  // call then ends without a change or an error.
  if (kernel_format_entry(runtime.graph, destination) != kConcentrated ||
      kernel_format_entry(runtime.graph, source) != kConcentrated)
    return;
  std::optional<KernelPictures> pictures = kernel_pictures(runtime, neighbours, destination, source);
  if (!pictures) return;
  KernelBitmap& buffer = pictures->destination;
  // The buffer arrives holding the destination's present pixels. Clearing it keeps the size but
  // stops old content from showing wherever the kernel writes nothing.
  std::fill(buffer.pixels.begin(), buffer.pixels.end(), std::uint8_t{0});
  // Note the order, cy before cx. The casts turn negative values into large unsigned ones, -1 into
  // 4294967295.
  concentrate(rows_of(buffer), view_of(pictures->source), static_cast<std::uint32_t>(cy),
              static_cast<std::uint32_t>(cx), static_cast<std::uint32_t>(attenuation));
  install_kernel_result(runtime.graph, destination, buffer, kFormatRgb);
}

GraphCheck scale_true_color_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                                   BitmapNumber source, std::int32_t sx, std::int32_t sy, std::int32_t interpolation) {
  GraphState& graph = runtime.graph;
  const KernelPicture from(runtime, neighbours, source);
  // A source without a picture counts as success and leaves the destination unchanged; only a bad
  // stretch rate gives an error.
  if (!from) return {};
  const BitmapFormat format = kernel_format(graph, source);
  const KernelBitmap source_buffer = bgra_to_rgba(*from);
  // The size the call checked came from the size table; the picture's own size decides the allocation.
  if (auto checked = check_true_color_stretch(source_buffer.width, source_buffer.height, sx, sy); !checked)
    return checked;
  // The narrowing to 32 bits loses nothing, because the check above has just limited both sides to
  // kMaxBitmapSide.
  const auto width = static_cast<std::uint32_t>(scaled_true_color_side(source_buffer.width, static_cast<std::uint32_t>(sx)));
  const auto height =
      static_cast<std::uint32_t>(scaled_true_color_side(source_buffer.height, static_cast<std::uint32_t>(sy)));
  // Rows are packed without padding: 100 x 50 gives a stride of 400 and 20000 bytes. The size is
  // worked out in size_t.
  KernelBitmap buffer{std::vector<std::uint8_t>(std::size_t{width} * height * 4), width * 4, width, height};
  scale_true_color(rows_of(buffer), view_of(source_buffer), format, static_cast<std::uint32_t>(sx),
                   static_cast<std::uint32_t>(sy), interpolation);
  // The destination takes over the source's format and the scaled size; its former picture plays
  // no part.
  install_kernel_result(graph, destination, buffer, format);
  return {};
}

void process_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination, BitmapNumber source,
                    std::int32_t type, std::int32_t parameter, std::int32_t alpha) {
  std::optional<KernelPictures> pictures = kernel_pictures(runtime, neighbours, destination, source);
  if (!pictures) return;
  const BitmapFormat df = pictures->destination_format;
  // The destination buffer starts with the bitmap's present pixels, so the kernel can combine them
  // with the source.
  process(rows_of(pictures->destination), df, view_of(pictures->source), pictures->source_format, type,
          static_cast<std::uint32_t>(parameter), alpha);
  // Registered under the destination's own format, whatever the source's is.
  install_kernel_result(runtime.graph, destination, pictures->destination, df);
}

void grayscale_mask_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber target,
                           BitmapNumber source, std::int32_t ox, std::int32_t oy) {
  GraphState& graph = runtime.graph;
  const KernelPicture target_picture(runtime, neighbours, target);
  const KernelPicture source_picture(runtime, neighbours, source);
  if (!target_picture || !source_picture) return;
  const BitmapFormat tf = kernel_format(graph, target);
  const BitmapFormat sf = kernel_format(graph, source);
  // Each buffer follows its own bitmap's format, so a grey source can meet a 32-bit target and the
  // other way round.
  MaskBuffer target_buffer = mask_buffer_of(*target_picture, tf);
  const MaskBuffer source_buffer = mask_buffer_of(*source_picture, sf);
  // The view and the rows refer to the two buffers, which therefore have to outlive the kernel
  // call. The target's lambda takes a non-const reference because its rows are written.
  const KernelView source_view = std::visit([](const auto& buffer) { return view_of(buffer); }, source_buffer);
  const KernelRows target_rows = std::visit([](auto& buffer) { return rows_of(buffer); }, target_buffer);
  grayscale_mask(target_rows, tf, source_view, sf, ox, oy);
  // A grey target holds one byte per pixel and needs its own conversion back to an image; the
  // 32-bit packing would not fit it. Either way the target keeps its format.
  if (const GreyBuffer* grey = std::get_if<GreyBuffer>(&target_buffer))
    register_runtime_bitmap(graph, target, grey_buffer_image(*grey), static_cast<std::int32_t>(tf));
  else
    install_kernel_result(graph, target, std::get<KernelBitmap>(target_buffer), tf);
}

}  // namespace quillmere::app
