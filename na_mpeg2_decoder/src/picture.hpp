#pragma once
// Decoded pictures. A picture is shared by reference count between the decoder (while it serves as a
// reference) and the callers it was returned to, so displaying, predicting from and converting it
// never copies its planes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace na_mpeg2 {

enum class ChromaFormat : std::uint8_t { k420 = 0, k422 = 1, k444 = 2 };

// Horizontal and vertical subsampling shifts of the chroma planes.
constexpr unsigned chroma_shift_x(ChromaFormat format) { return format == ChromaFormat::k444 ? 0 : 1; }
constexpr unsigned chroma_shift_y(ChromaFormat format) { return format == ChromaFormat::k420 ? 1 : 0; }

// One plane's bytes: contiguous, the first byte 64-byte aligned, zeroed when made unless the maker
// writes every byte itself.
class PlaneBytes {
public:
  enum class Fill : std::uint8_t { kZeros, kUnset };
  PlaneBytes() = default;
  explicit PlaneBytes(std::size_t size, Fill fill = Fill::kZeros);
  [[nodiscard]] std::uint8_t* data() { return aligned_; }
  [[nodiscard]] const std::uint8_t* data() const { return aligned_; }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::span<std::uint8_t> span() { return {aligned_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {aligned_, size_}; }

private:
  struct Free {
    void operator()(std::uint8_t* bytes) const;
  };
  // Memory from the allocator with the first 64-byte boundary inside it as the plane's start.
  std::unique_ptr<std::uint8_t[], Free> bytes_;
  std::uint8_t* aligned_ = nullptr;
  std::size_t size_ = 0;
};

struct Mpeg2Frame {
  std::optional<std::uint64_t> pts;  // 90 kHz
  PlaneBytes luma;
  PlaneBytes cb;
  PlaneBytes cr;
  std::uint64_t width = 0;   // visible pixels (the sequence's horizontal size)
  std::uint64_t height = 0;  // visible rows
  std::uint64_t luma_stride = 0;
  std::uint64_t cb_stride = 0;
  std::uint64_t cr_stride = 0;
  ChromaFormat chroma_format = ChromaFormat::k420;
  // Beyond the picture itself: its coding type (1 I, 2 P, 3 B) and temporal reference, for inspection.
  std::uint8_t coding_type = 0;
  std::uint16_t temporal_reference = 0;

  // The allocated (macroblock-aligned) luma size.
  [[nodiscard]] std::uint64_t aligned_width() const { return luma_stride; }
  [[nodiscard]] std::uint64_t aligned_height() const { return luma_stride == 0 ? 0 : luma.size() / luma_stride; }
};

using FramePtr = std::shared_ptr<Mpeg2Frame>;

// A picture's planes for a macroblock-aligned size (both multiples of 16), every byte 0; the visible
// size is left to the caller.
Mpeg2Frame allocate_picture(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format,
                            PlaneBytes::Fill fill = PlaneBytes::Fill::kZeros);

// Zeros the samples of macroblock (mb_x, mb_y) in every plane: the lines of the fields in `fields`
// (bit 0 the top field's lines, bit 1 the bottom field's; 3 the whole macroblock).
void clear_macroblock(Mpeg2Frame& frame, std::uint32_t mb_x, std::uint32_t mb_y, unsigned fields = 3);

// The visible planes of a picture one after the other, Y then Cb then Cr, rows without padding (the
// layout of raw planar video files). Subsampled chroma covers odd sizes: (width + 1) / 2 columns.
std::vector<std::uint8_t> visible_planes(const Mpeg2Frame& frame);

// The pictures a decoder draws from: one is reused once nobody but the pool holds it and its size and
// chroma format match, so a steady stream allocates nothing after its first group of pictures.
class PicturePool {
public:
  // A picture of that size whose samples are left as they are: the decoder writes every macroblock
  // and clears those that no slice reached, so memory taken back from the allocator is not cleared
  // first.
  FramePtr acquire(std::uint32_t aligned_width, std::uint32_t aligned_height, ChromaFormat format);
  [[nodiscard]] std::size_t size() const { return count_; }

private:
  static constexpr std::size_t kCapacity = 8;
  FramePtr pictures_[kCapacity];
  std::size_t count_ = 0;
};

}  // namespace na_mpeg2
