#pragma once
// The bitmap kernels of Graph91 1B..1E run on bitmaps: each takes its pictures from the image store,
// turns them into working buffers (the raster area's conversions), runs the kernel
// (quillmere-app/graph/src/kernels/) and installs the result as the destination with
// `register_runtime_bitmap`. The call has checked its values; a missing picture or a format the kernel
// does not take leaves every bitmap as it was, as stated per run. Pixel loops read each picture by its
// own size, never by the size table. Engine thread only.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

namespace quillmere::app {

// A number's picture for reading: the stored picture in place when the image store holds it, else the
// copy `bitmap_image` makes (the screen capture of the current bitmap, a blank of the recorded size).
// Empty when the number has neither. Valid until the image store changes; not copied or moved.
class KernelPicture {
public:
  KernelPicture(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number);
  KernelPicture(const KernelPicture&) = delete;
  KernelPicture& operator=(const KernelPicture&) = delete;
  explicit operator bool() const { return picture_ != nullptr; }
  const image::RgbaImage& operator*() const { return *picture_; }
  const image::RgbaImage* operator->() const { return picture_; }

private:
  std::optional<image::RgbaImage> owned_;
  const image::RgbaImage* picture_ = nullptr;
};

// "無効なストレッチレート [ {sx} , {sy} ] は無効です" when the source size scaled by the factors is empty
// ((side x scale) >> 16 is 0 on an axis, computed in 64 bits) or larger than a bitmap may be (a side
// above 16384 or more than 2^26 pixels).
[[nodiscard]] GraphCheck check_true_color_stretch(std::uint32_t width, std::uint32_t height, std::int32_t sx,
                                                  std::int32_t sy);

// Both numbers must have the format-table entry 1 (a missing entry does not count) and a picture. The
// destination becomes a format-1 bitmap of its own size holding the concentrated source: `cy` (the
// script's concentration_x) pulls rows together, `cx` (its concentration_y) columns.
void concentrate_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                        BitmapNumber source, std::int32_t cy, std::int32_t cx, std::int32_t attenuation);
// The source's picture scaled into a new picture as the destination, with the source's format. Nothing
// without a source picture; the stretch refusal when the picture's own size scales out of bounds.
[[nodiscard]] GraphCheck scale_true_color_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 BitmapNumber destination, BitmapNumber source, std::int32_t sx,
                                                 std::int32_t sy, std::int32_t interpolation);
// The destination rewritten through `process` with its own format (also when the type did nothing).
void process_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                    BitmapNumber source, std::int32_t type, std::int32_t parameter, std::int32_t alpha);
// The target rewritten through `grayscale_mask` with its own format (also when nothing was masked).
void grayscale_mask_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber target,
                           BitmapNumber source, std::int32_t ox, std::int32_t oy);

}  // namespace quillmere::app
