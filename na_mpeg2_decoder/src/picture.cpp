#include "na_mpeg2_decoder/src/picture.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

namespace na_mpeg2 {

namespace {
constexpr std::size_t kPlaneAlignment = 32;
}

PlaneBytes::PlaneBytes(std::size_t size) : size_(size) {
  if (size == 0) return;
  const std::size_t rounded = (size + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
  auto* bytes = static_cast<std::uint8_t*>(std::aligned_alloc(kPlaneAlignment, rounded));
  if (bytes == nullptr) throw std::bad_alloc();
  std::memset(bytes, 0, rounded);
  bytes_.reset(bytes);
}

void PlaneBytes::Free::operator()(std::uint8_t* bytes) const { std::free(bytes); }

Mpeg2Frame allocate_picture(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format) {
  Mpeg2Frame frame;
  const std::size_t width = aligned_width, height = aligned_height;
  const std::size_t chroma_width = width >> chroma_shift_x(format);
  const std::size_t chroma_height = height >> chroma_shift_y(format);
  frame.luma = PlaneBytes(width * height);
  frame.cb = PlaneBytes(chroma_width * chroma_height);
  frame.cr = PlaneBytes(chroma_width * chroma_height);
  frame.luma_stride = width;
  frame.cb_stride = chroma_width;
  frame.cr_stride = chroma_width;
  frame.chroma_format = format;
  return frame;
}

FramePtr PicturePool::acquire(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format) {
  for (std::size_t i = 0; i < count_; ++i) {
    FramePtr& held = pictures_[i];
    if (held.use_count() != 1) continue;
    if (held->aligned_width() != aligned_width || held->aligned_height() != aligned_height ||
        held->chroma_format != format) {
      // A picture of an old size is freed so the pool follows the stream's current size.
      held = std::make_shared<Mpeg2Frame>(allocate_picture(aligned_width, aligned_height, format));
      return held;
    }
    std::memset(held->luma.data(), 0, held->luma.size());
    std::memset(held->cb.data(), 0, held->cb.size());
    std::memset(held->cr.data(), 0, held->cr.size());
    held->pts.reset();
    return held;
  }
  auto made = std::make_shared<Mpeg2Frame>(allocate_picture(aligned_width, aligned_height, format));
  if (count_ < kCapacity) pictures_[count_++] = made;
  return made;
}

}  // namespace na_mpeg2
