#pragma once
// The value types every image operation shares: the decoded picture (`RgbaImage`), the error
// (`ImageError`) and the picture budget that every header-driven allocation is checked against.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace quillmere::image {

// Largest width or height of any picture we decode or allocate for.
inline constexpr std::uint32_t kMaxPictureDimension = 16384;
// Largest pixel buffer a picture may need: the largest picture at four bytes per pixel (1 GiB).
inline constexpr std::uint64_t kMaxPictureBytes =
    std::uint64_t{kMaxPictureDimension} * kMaxPictureDimension * 4;

enum class ImageErrorKind : std::uint8_t {
  Io,           // a system I/O error of a file being written
  Unsupported,  // input not decoded: unknown kind, codec failure, unsupported CBG version or depth
  Invalid,      // damaged or inconsistent input
  Write,        // a PNG file that cannot be written
};

struct ImageError {
  ImageErrorKind kind;
  std::string message;  // the display text

  [[nodiscard]] const std::string& display() const { return message; }
};

// The picture budget a decoder holds a file to. Callers may pass a tighter one (tests do);
// the defaults are the engine's budget.
class ImageBudget;
struct ImageLimits {
  std::uint32_t max_dimension = kMaxPictureDimension;  // width and height, pixels
  std::uint64_t max_bytes = kMaxPictureBytes;          // one pixel buffer, bytes
  // The session's budget of all pictures held (image_budget.hpp), when the picture will be kept:
  // every buffer must also fit what is left of it once `budget_released` bytes (the picture it
  // replaces) are given back.
  const ImageBudget* budget = nullptr;
  std::uint64_t budget_released = 0;
};

template <typename T>
using ImageResult = std::expected<T, ImageError>;

template <typename... Args>
[[nodiscard]] std::unexpected<ImageError> invalid(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(ImageError{ImageErrorKind::Invalid, fmt::format(format, std::forward<Args>(args)...)});
}

template <typename... Args>
[[nodiscard]] std::unexpected<ImageError> unsupported(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(
      ImageError{ImageErrorKind::Unsupported, fmt::format(format, std::forward<Args>(args)...)});
}

// 8-bit RGBA, rows top to bottom, no padding: pixels.size() == width * height * 4.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

// Checks a picture's size against the budget before anything is allocated for it: both dimensions
// at most limits.max_dimension and width * height * bytes_per_pixel at most limits.max_bytes.
// `what` names the format in the message ("CBG", "PNG", ...). Returns the byte count.
[[nodiscard]] ImageResult<std::uint64_t> check_picture_budget(std::string_view what, std::uint64_t width,
                                                              std::uint64_t height, std::uint64_t bytes_per_pixel,
                                                              const ImageLimits& limits = {});

// Allocates the zero-filled RGBA buffer of a picture that passed check_picture_budget.
[[nodiscard]] RgbaImage make_rgba_image(std::uint32_t width, std::uint32_t height);

}  // namespace quillmere::image
