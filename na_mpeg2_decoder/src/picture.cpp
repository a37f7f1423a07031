/*
 * Allocates, clears, copies out and recycles the memory behind decoded pictures. Each picture owns
 * three separately allocated planes, and its row strides equal the macroblock-aligned plane
 * widths. The pool hands out shared pictures and tells from the reference count alone when one may
 * be written again, so nothing has to be given back explicitly. Pooled pictures arrive with unset
 * or old samples, which is why single macroblocks can be cleared on their own.
 */
#include "na_mpeg2_decoder/src/picture.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace na_mpeg2 {

namespace {
// A cache line: rows whose stride is a multiple of 64 then start lines too, which the prefetches of
// the decoder count on.
constexpr std::size_t kPlaneAlignment = 64;
}

// Size 0 allocates nothing and leaves data() null. Otherwise 64 spare bytes leave room to move the
// start up to a boundary.
PlaneBytes::PlaneBytes(std::size_t size, Fill fill) : size_(size) {
  if (size == 0) return;
  auto* bytes = static_cast<std::uint8_t*>(fill == Fill::kZeros ? std::calloc(size + kPlaneAlignment, 1)
                                                                : std::malloc(size + kPlaneAlignment));
  if (bytes == nullptr) throw std::bad_alloc();
  // The allocator's own pointer is kept because free() needs it; aligned_ may point past it.
  bytes_.reset(bytes);
  const auto address = reinterpret_cast<std::uintptr_t>(bytes);
  // An address with remainder 16 moves up 48 bytes; with remainder 0 the outer modulo turns 64
  // into 0.
  aligned_ = bytes + (kPlaneAlignment - address % kPlaneAlignment) % kPlaneAlignment;
}

void PlaneBytes::Free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

Mpeg2Frame allocate_picture(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format,
                            PlaneBytes::Fill fill) {
  Mpeg2Frame frame;
  const std::size_t width = aligned_width, height = aligned_height;
  const std::size_t chroma_width = width >> chroma_shift_x(format);
  const std::size_t chroma_height = height >> chroma_shift_y(format);
  frame.luma = PlaneBytes(width * height, fill);
  frame.cb = PlaneBytes(chroma_width * chroma_height, fill);
  frame.cr = PlaneBytes(chroma_width * chroma_height, fill);
  // The stride doubles as the record of the allocated size: aligned_width() returns it and
  // aligned_height() divides by it.
  frame.luma_stride = width;
  frame.cb_stride = chroma_width;
  frame.cr_stride = chroma_width;
  frame.chroma_format = format;
  return frame;
}

// With `fields` 2 and 4:2:0 chroma, this clears luma rows 1, 3 to 15 and chroma rows 1, 3, 5 and
// 7.
void clear_macroblock(Mpeg2Frame& frame, std::uint32_t mb_x, std::uint32_t mb_y, unsigned fields) {
  const std::size_t luma_rows = 16, chroma_rows = 16 >> chroma_shift_y(frame.chroma_format);
  const std::size_t chroma_columns = 16 >> chroma_shift_x(frame.chroma_format);
  // Macroblock rows start on even lines, so a line's field is the parity of its row within it.
  auto cleared = [fields](std::size_t row) { return (fields >> (row & 1)) & 1; };
  for (std::size_t row = 0; row < luma_rows; ++row)
    if (cleared(row)) std::memset(frame.luma.data() + (mb_y * 16 + row) * frame.luma_stride + mb_x * 16, 0, 16);
  for (std::size_t row = 0; row < chroma_rows; ++row) {
    if (!cleared(row)) continue;
    std::memset(frame.cb.data() + (mb_y * chroma_rows + row) * frame.cb_stride + mb_x * chroma_columns, 0, chroma_columns);
    std::memset(frame.cr.data() + (mb_y * chroma_rows + row) * frame.cr_stride + mb_x * chroma_columns, 0, chroma_columns);
  }
}

std::vector<std::uint8_t> visible_planes(const Mpeg2Frame& frame) {
  std::vector<std::uint8_t> out;
  const std::size_t width = frame.width, height = frame.height;
  // Rounds up: a width of 35 at shift 1 gives (35 + 2 - 1) >> 1 = 18, while shift 0 adds nothing.
  const std::size_t chroma_width = (width + (std::size_t{1} << chroma_shift_x(frame.chroma_format)) - 1) >>
                                   chroma_shift_x(frame.chroma_format);
  const std::size_t chroma_height = (height + (std::size_t{1} << chroma_shift_y(frame.chroma_format)) - 1) >>
                                    chroma_shift_y(frame.chroma_format);
  out.reserve(width * height + 2 * chroma_width * chroma_height);
  auto append = [&](const PlaneBytes& plane, std::size_t stride, std::size_t w, std::size_t h) {
    for (std::size_t y = 0; y < h; ++y) out.insert(out.end(), plane.data() + y * stride, plane.data() + y * stride + w);
  };
  append(frame.luma, frame.luma_stride, width, height);
  append(frame.cb, frame.cb_stride, chroma_width, chroma_height);
  append(frame.cr, frame.cr_stride, chroma_width, chroma_height);
  return out;
}

FramePtr PicturePool::acquire(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format) {
  for (std::size_t i = 0; i < count_; ++i) {
    FramePtr& held = pictures_[i];
    // A count of 1 is the pool's own hold; the copy returned below raises it, keeping the picture
    // from being reused until its holders let go.
    if (held.use_count() != 1) continue;
    // The first free slot decides, even if a later one would match.
    if (held->aligned_width() != aligned_width || held->aligned_height() != aligned_height ||
        held->chroma_format != format) {
      // A picture of an old size is freed so the pool follows the stream's current size.
      held = std::make_shared<Mpeg2Frame>(allocate_picture(aligned_width, aligned_height, format, PlaneBytes::Fill::kUnset));
      return held;
    }
    // Only the timestamp is reset; the visible size, coding type and samples stay from the last
    // use until the caller overwrites them.
    held->pts.reset();
    return held;
  }
  auto made = std::make_shared<Mpeg2Frame>(allocate_picture(aligned_width, aligned_height, format, PlaneBytes::Fill::kUnset));
  // With all eight slots in use, the picture is returned unpooled and freed by its last holder.
  if (count_ < kCapacity) pictures_[count_++] = made;
  return made;
}

}  // namespace na_mpeg2
