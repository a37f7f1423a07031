#pragma once
// The values kept beside VM memory: a `Str` or `Program` stored as a 32-bit word lives here under the
// word's memory offset (the memory itself holds 0). An ordered map kept as two sorted parallel arrays:
// every memory write asks "is anything stored in [start, end)?", which is a binary search over a dense
// array of offsets, with no allocation and no pointer chasing even with many thousands of entries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

class ShadowValues {
public:
  [[nodiscard]] bool empty() const noexcept { return offsets_.empty(); }
  [[nodiscard]] std::size_t size() const noexcept { return offsets_.size(); }

  // The value stored at `offset`, or null.
  [[nodiscard]] const VmValue* find(std::uint32_t offset) const noexcept {
    auto it = std::lower_bound(offsets_.begin(), offsets_.end(), offset);
    if (it == offsets_.end() || *it != offset) return nullptr;
    return &values_[static_cast<std::size_t>(it - offsets_.begin())];
  }

  void insert_or_assign(std::uint32_t offset, VmValue value);
  bool erase(std::uint32_t offset);

  // Removes every entry with start <= offset < end (end exclusive, may exceed 32 bits). Returns the count.
  std::size_t erase_range(std::uint32_t start, std::uint64_t end);

  // The entries with start <= offset < end, in offset order, as index bounds into offsets()/values().
  [[nodiscard]] std::pair<std::size_t, std::size_t> range(std::uint32_t start, std::uint64_t end) const noexcept {
    auto lo = std::lower_bound(offsets_.begin(), offsets_.end(), start);
    auto hi = lo;
    if (end > 0xFFFFFFFFull) hi = offsets_.end();
    else hi = std::lower_bound(lo, offsets_.end(), static_cast<std::uint32_t>(end));
    return {static_cast<std::size_t>(lo - offsets_.begin()), static_cast<std::size_t>(hi - offsets_.begin())};
  }

  [[nodiscard]] std::span<const std::uint32_t> offsets() const noexcept { return offsets_; }
  [[nodiscard]] std::span<const VmValue> values() const noexcept { return values_; }

  void clear() noexcept {
    offsets_.clear();
    values_.clear();
  }

private:
  std::vector<std::uint32_t> offsets_;  // ascending, no repeats
  std::vector<VmValue> values_;         // values_[i] is stored at offsets_[i]
};

}  // namespace quillmere::vm
