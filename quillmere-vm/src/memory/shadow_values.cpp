/*
 * Keeps the two parallel arrays in step: a binary search over the offsets finds the position, and
 * each insertion or removal is then applied to both arrays at the same index.
 */
#include "quillmere-vm/src/memory/shadow_values.hpp"

namespace quillmere::vm {

void ShadowValues::insert_or_assign(std::uint32_t offset, VmValue value) {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  // The index is taken before inserting, because the insertion invalidates the iterator.
  const auto i = static_cast<std::size_t>(it - offsets_.begin());
  if (it != offsets_.end() && *it == offset) {
    values_[i] = std::move(value);
    return;
  }
  offsets_.insert(it, offset);
  values_.insert(values_.begin() + static_cast<std::ptrdiff_t>(i), std::move(value));
}

bool ShadowValues::erase(std::uint32_t offset) {
  auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
  if (it == offsets_.end() || *it != offset) return false;
  const auto i = it - offsets_.begin();
  offsets_.erase(it);
  values_.erase(values_.begin() + i);
  return true;
}

std::size_t ShadowValues::erase_range(std::uint32_t start, std::uint64_t end) {
  auto [lo, hi] = range(start, end);
  // With offsets 4, 8 and 12, the range 4 to 12 gives bounds 0 and 2, so two entries go.
  if (lo == hi) return 0;
  offsets_.erase(offsets_.begin() + static_cast<std::ptrdiff_t>(lo), offsets_.begin() + static_cast<std::ptrdiff_t>(hi));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(lo), values_.begin() + static_cast<std::ptrdiff_t>(hi));
  return hi - lo;
}

}  // namespace quillmere::vm
