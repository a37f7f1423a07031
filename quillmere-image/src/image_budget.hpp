#pragma once
// The one memory budget of every picture a session holds: bitmaps, decoded pictures, the image store,
// runtime layers and text rasters. Holders take an `ImageCharge` for the bytes they keep (released when
// the charge goes away); a create or a load asks `admit` first, and past the budget it is refused with
// the caller's own failure status, so nothing already held is ever dropped to make room.
//
// A budget is a handle on shared state: copies share it, and a charge keeps it alive. The counts are
// atomic, so a charge may be released on any thread; the warning is given once per budget.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The budget of a session when nothing else is configured: what a phone can spare for pictures.
inline constexpr std::uint64_t kDefaultImageBudgetBytes = std::uint64_t{1} << 30;

namespace detail {
struct ImageBudgetState {
  explicit ImageBudgetState(std::uint64_t limit_bytes) : limit(limit_bytes) {}
  const std::uint64_t limit;
  std::atomic<std::uint64_t> held{0};
  std::atomic<bool> warned{false};
};
}  // namespace detail

// Bytes held against a budget. Copying holds the same bytes again (a copy of pixels is more memory);
// growing never refuses (the owner asked `admit` before it allocated).
class ImageCharge {
public:
  ImageCharge() = default;
  ImageCharge(const ImageCharge& other);
  ImageCharge(ImageCharge&& other) noexcept;
  ImageCharge& operator=(const ImageCharge& other);
  ImageCharge& operator=(ImageCharge&& other) noexcept;
  ~ImageCharge();

  [[nodiscard]] std::uint64_t bytes() const { return bytes_; }
  // Holds `bytes` in all from now on; a charge without a budget holds nothing.
  void set(std::uint64_t bytes);
  void release() { set(0); }

private:
  friend class ImageBudget;
  std::shared_ptr<detail::ImageBudgetState> state_;
  std::uint64_t bytes_ = 0;
};

class ImageBudget {
public:
  ImageBudget() : ImageBudget(kDefaultImageBudgetBytes) {}
  // `limit_bytes` 0 counts as the default budget.
  explicit ImageBudget(std::uint64_t limit_bytes);

  [[nodiscard]] std::uint64_t limit() const { return state_->limit; }
  [[nodiscard]] std::uint64_t held() const { return state_->held.load(std::memory_order_relaxed); }

  // Whether `bytes` more fit once `released` bytes held now are given back (a picture replacing
  // another). Refuses with "{what} of {bytes} bytes does not fit the image memory budget of {limit}
  // bytes ({held} held)"; the first refusal of the budget is also logged as a warning.
  [[nodiscard]] ImageResult<void> admit(std::uint64_t bytes, std::string_view what, std::uint64_t released = 0) const;
  // A charge of `bytes` on this budget, unconditionally.
  [[nodiscard]] ImageCharge charge(std::uint64_t bytes) const;
  // An empty charge bound to this budget.
  [[nodiscard]] ImageCharge empty_charge() const { return charge(0); }

private:
  std::shared_ptr<detail::ImageBudgetState> state_;
};

}  // namespace quillmere::image
