/*
 * Counts picture bytes in a state shared by a budget, its copies and its charges. Asking admit
 * only compares and reserves nothing; the count moves when a charge is set, copied or released. A
 * holder therefore asks first, allocates, then charges.
 */
#include "quillmere-image/src/image_budget.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillmere::image {

// bytes_ starts at 0 here, so set adds the full amount to the shared count.
ImageCharge::ImageCharge(const ImageCharge& other) : state_(other.state_) { set(other.bytes_); }

ImageCharge::ImageCharge(ImageCharge&& other) noexcept
    : state_(std::move(other.state_)), bytes_(std::exchange(other.bytes_, 0)) {}

ImageCharge& ImageCharge::operator=(const ImageCharge& other) {
  if (this == &other) return *this;
  // Must run before state_ changes, or the old bytes would be subtracted from the new budget.
  release();
  state_ = other.state_;
  set(other.bytes_);
  return *this;
}

ImageCharge& ImageCharge::operator=(ImageCharge&& other) noexcept {
  if (this == &other) return *this;
  release();
  state_ = std::move(other.state_);
  // Zeroing the source keeps its destructor from releasing the same bytes again.
  bytes_ = std::exchange(other.bytes_, 0);
  return *this;
}

ImageCharge::~ImageCharge() { release(); }

void ImageCharge::set(std::uint64_t bytes) {
  if (!state_) return;
  // Only the difference is applied: going from 100 to 40 subtracts 60.
  if (bytes >= bytes_)
    state_->held.fetch_add(bytes - bytes_, std::memory_order_relaxed);
  else
    state_->held.fetch_sub(bytes_ - bytes, std::memory_order_relaxed);
  bytes_ = bytes;
}

ImageBudget::ImageBudget(std::uint64_t limit_bytes)
    : state_(std::make_shared<detail::ImageBudgetState>(limit_bytes == 0 ? kDefaultImageBudgetBytes : limit_bytes)) {}

ImageResult<void> ImageBudget::admit(std::uint64_t bytes, std::string_view what, std::uint64_t released) const {
  const std::uint64_t held = this->held();
  // The min stops a wrap: 50 held with 80 released keeps 0.
  const std::uint64_t kept = held - std::min(held, released);
  // Written as a subtraction so that no sum can overflow. With limit 100 and 30 asked, 70 kept
  // passes and 71 is refused.
  if (bytes <= state_->limit && kept <= state_->limit - bytes) return {};
  std::string message = fmt::format("{} of {} bytes does not fit the image memory budget of {} bytes ({} held)", what,
                                    bytes, state_->limit, held);
  // exchange returns the old flag, so one thread alone logs.
  if (!state_->warned.exchange(true, std::memory_order_relaxed))
    QM_LOG(platform::log::Level::Warn, "quillmere_image",
           "{}; further pictures past the budget are refused without another warning", message);
  return std::unexpected(ImageError{ImageErrorKind::Unsupported, std::move(message)});
}

ImageCharge ImageBudget::charge(std::uint64_t bytes) const {
  ImageCharge charge;
  charge.state_ = state_;
  charge.set(bytes);
  return charge;
}

}  // namespace quillmere::image
