#include "quillmere-script/src/offset_index_map.hpp"

#include <bit>
#include <stdexcept>

namespace quillmere::script {
namespace {

// Offsets are hashed in blocks of eight: Fibonacci hashing spreads the blocks over the table, and the
// offsets of one block keep their low three bits within one group of eight slots (one cache line).
// Instructions are entered in offset order, so the entries of a block share a line instead of costing
// a cache and TLB miss each.
std::size_t home_slot(std::uint32_t offset, unsigned group_shift) {
  const std::uint64_t group = static_cast<std::uint64_t>((offset >> 3) * 0x9E3779B9u) >> group_shift;
  return static_cast<std::size_t>(group << 3 | (offset & 7));
}

// The table stays at most seven eighths full, so probe runs stay short.
std::size_t slots_for(std::size_t count) {
  if (count == 0) return 0;
  return std::bit_ceil(std::max<std::size_t>(8, count + count / 7 + 1));
}

std::uint32_t checked_index(std::size_t index) {
  // An instruction list of four billion entries cannot be held; an index that large is a broken invariant.
  if (index >= UINT32_MAX) throw std::logic_error("instruction index beyond the offset map's range");
  return static_cast<std::uint32_t>(index);
}

}  // namespace

OffsetIndexMap::OffsetIndexMap(std::initializer_list<std::pair<std::uint32_t, std::size_t>> entries) {
  reserve(entries.size());
  for (const auto& [offset, index] : entries) insert_or_assign(offset, index);
}

const OffsetIndexMap::value_type* OffsetIndexMap::lookup(std::uint32_t offset) const {
  if (slots_.empty()) return nullptr;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_slot(offset, shift_);; i = (i + 1) & mask) {
    const value_type& slot = slots_[i];
    if (slot.second == kFree) return nullptr;
    if (slot.first == offset) return &slot;
  }
}

OffsetIndexMap::value_type& OffsetIndexMap::slot_for(std::uint32_t offset) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_slot(offset, shift_);; i = (i + 1) & mask) {
    value_type& slot = slots_[i];
    if (slot.second == kFree || slot.first == offset) return slot;
  }
}

std::uint32_t OffsetIndexMap::at(std::uint32_t offset) const {
  const value_type* slot = lookup(offset);
  if (slot == nullptr) throw std::out_of_range("offset has no instruction");
  return slot->second;
}

bool OffsetIndexMap::try_emplace(std::uint32_t offset, std::size_t index) {
  const std::uint32_t value = checked_index(index);
  grow_for(size_ + 1);
  value_type& slot = slot_for(offset);
  if (slot.second != kFree) return false;
  slot = {offset, value};
  ++size_;
  return true;
}

void OffsetIndexMap::insert_or_assign(std::uint32_t offset, std::size_t index) {
  const std::uint32_t value = checked_index(index);
  grow_for(size_ + 1);
  value_type& slot = slot_for(offset);
  if (slot.second == kFree) ++size_;
  slot = {offset, value};
}

void OffsetIndexMap::reserve(std::size_t count) { grow_for(count); }

void OffsetIndexMap::shrink_to_fit() {
  const std::size_t wanted = slots_for(size_);
  if (wanted < slots_.size()) rebuild(wanted);
}

void OffsetIndexMap::grow_for(std::size_t count) {
  const std::size_t wanted = slots_for(count);
  if (wanted > slots_.size()) rebuild(wanted);
}

void OffsetIndexMap::rebuild(std::size_t slot_count) {
  std::vector<value_type> old = std::move(slots_);
  slots_.assign(slot_count, value_type{0, kFree});
  // 32 - log2(number of groups of eight slots); the table has at least one group.
  shift_ = slot_count == 0 ? 32 : 35 - static_cast<unsigned>(std::countr_zero(slot_count));
  for (const value_type& entry : old)
    if (entry.second != kFree) slot_for(entry.first) = entry;
}

bool operator==(const OffsetIndexMap& a, const OffsetIndexMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [offset, index] : a) {
    const OffsetIndexMap::value_type* other = b.lookup(offset);
    if (other == nullptr || other->second != index) return false;
  }
  return true;
}

}  // namespace quillmere::script
