/*
 * Keeps the map in two parts, a bit run for ascending offsets numbered from 0 and a hash table for
 * the rest. An insertion tries the run first; once the table holds an entry the run grows no more,
 * and a changed index in the run moves the whole run into the table. Lookups ask the run before
 * the table. Before slot_for is called, grow_for or rebuild must have left a free slot, since that
 * is what ends a probe.
 */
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
  // The product wraps at 32 bits and is then widened, so that the shift of 32 used for a single
  // group is defined and gives 0. With 16 slots the shift is 31: offset 13 is in block 1,
  // 0x9E3779B9 >> 31 is 1, and the slot is 1 << 3 | 5 = 13.
  const std::uint64_t group = static_cast<std::uint64_t>((offset >> 3) * 0x9E3779B9u) >> group_shift;
  return static_cast<std::size_t>(group << 3 | (offset & 7));
}

// The table stays at most seven eighths full, so probe runs stay short.
std::size_t slots_for(std::size_t count) {
  if (count == 0) return 0;
  // The + 1 leaves a free slot to stop probes. Six entries ask for 7 and get 8 slots; seven ask
  // for 9 and get 16.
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

std::uint32_t OffsetIndexMap::table_lookup(std::uint32_t offset) const {
  if (slots_.empty()) return kFree;
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = home_slot(offset, shift_);; i = (i + 1) & mask) {
    const value_type& slot = slots_[i];
    // A free slot's second is kFree, so the same return serves a hit and a miss.
    if (slot.second == kFree || slot.first == offset) return slot.second;
  }
}

bool OffsetIndexMap::extend_run(std::uint32_t offset, std::uint32_t index) {
  // Only while the table is empty: an offset the table holds must not enter the run too.
  if (size_ != 0 || index != run_size_) return false;
  if (run_size_ == 0) {
    // Rounded down to a multiple of 64: a first offset of 0x105 gives base 0x100 and sets bit 5.
    run_base_ = offset & ~std::uint32_t{63};
  } else if (offset <= run_last_ || offset - run_last_ > kMaxRunGap) {
    return false;
  }
  const std::uint32_t word = (offset - run_base_) >> 6;
  // Words skipped by a gap are added too, with no bits set. Their run_first_ is the count before
  // this entry, so this must come before run_size_ is raised.
  while (run_bits_.size() <= word) {
    run_bits_.push_back(0);
    run_first_.push_back(run_size_);
  }
  run_bits_[word] |= std::uint64_t{1} << ((offset - run_base_) & 63);
  run_last_ = offset;
  ++run_size_;
  return true;
}

// The run is emptied before its entries are reinserted, because an offset may be in only one part.
// Indices are not stored but recounted: the n-th set bit, counted from 0, has index n.
void OffsetIndexMap::spill_run() {
  const std::vector<std::uint64_t> bits = std::move(run_bits_);
  const std::uint32_t base = run_base_;
  const std::uint32_t count = run_size_;
  run_bits_ = {};
  run_first_ = {};
  run_size_ = 0;
  grow_for(size_ + count);
  std::uint32_t index = 0;
  for (std::size_t word = 0; word < bits.size(); ++word) {
    for (std::uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
      const auto offset = static_cast<std::uint32_t>(base + word * 64 + static_cast<unsigned>(std::countr_zero(rest)));
      slot_for(offset) = {offset, index++};
      ++size_;
    }
  }
}

OffsetIndexMap::const_iterator OffsetIndexMap::entry_from(std::size_t position) const {
  const std::size_t run_end = run_bits_.size() * 64;
  // The mask drops bits below the starting position in the first word; later words start at bit 0.
  // When the run is used up, position equals run_end, which is slot 0 of the table.
  for (std::size_t word = position / 64; position < run_end; position = ++word * 64) {
    const std::uint64_t rest = run_bits_[word] & (~std::uint64_t{0} << (position % 64));
    if (rest == 0) continue;
    const std::size_t at = word * 64 + static_cast<unsigned>(std::countr_zero(rest));
    const auto offset = static_cast<std::uint32_t>(run_base_ + at);
    return {this, at, {offset, run_index(offset)}};
  }
  for (; position < run_end + slots_.size(); ++position)
    if (slots_[position - run_end].second != kFree) return {this, position, slots_[position - run_end]};
  return end();
}

OffsetIndexMap::const_iterator& OffsetIndexMap::const_iterator::operator++() {
  *this = map_->entry_from(position_ + 1);
  return *this;
}

OffsetIndexMap::const_iterator OffsetIndexMap::begin() const { return entry_from(0); }

OffsetIndexMap::const_iterator OffsetIndexMap::find(std::uint32_t offset) const {
  const std::uint32_t in_run = run_index(offset);
  if (in_run != kFree) return {this, offset - run_base_, {offset, in_run}};
  if (size_ == 0 || slots_.empty()) return end();
  const std::size_t mask = slots_.size() - 1;
  // Probes as table_lookup does but keeps the slot number, which the iterator needs as its
  // position.
  for (std::size_t i = home_slot(offset, shift_);; i = (i + 1) & mask) {
    const value_type& slot = slots_[i];
    if (slot.second == kFree) return end();
    if (slot.first == offset) return {this, run_bits_.size() * 64 + i, slot};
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
  const std::uint32_t index = lookup(offset);
  if (index == kFree) throw std::out_of_range("offset has no instruction");
  return index;
}

bool OffsetIndexMap::try_emplace(std::uint32_t offset, std::size_t index) {
  const std::uint32_t value = checked_index(index);
  // Without this check an offset already in the run would be refused by extend_run and then
  // entered in the table as well.
  if (run_index(offset) != kFree) return false;
  if (extend_run(offset, value)) return true;
  // Growing comes first, since a rebuild replaces the slots and would leave the reference
  // dangling.
  grow_for(size_ + 1);
  value_type& slot = slot_for(offset);
  if (slot.second != kFree) return false;
  slot = {offset, value};
  ++size_;
  return true;
}

void OffsetIndexMap::insert_or_assign(std::uint32_t offset, std::size_t index) {
  const std::uint32_t value = checked_index(index);
  if (const std::uint32_t in_run = run_index(offset); in_run != kFree) {
    // Storing the same index changes nothing. A different one breaks the run's numbering, so the
    // run is spilled and the entry is then overwritten in the table.
    if (in_run == value) return;
    spill_run();
  } else if (extend_run(offset, value)) {
    return;
  }
  grow_for(size_ + 1);
  value_type& slot = slot_for(offset);
  if (slot.second == kFree) ++size_;
  slot = {offset, value};
}

void OffsetIndexMap::reserve(std::size_t count) { grow_for(count); }

void OffsetIndexMap::shrink_to_fit() {
  run_bits_.shrink_to_fit();
  run_first_.shrink_to_fit();
  const std::size_t wanted = slots_for(size_);
  if (wanted < slots_.size()) rebuild(wanted);
}

// Takes the total number of table entries wanted, not the number to add, and never shrinks the
// table.
void OffsetIndexMap::grow_for(std::size_t count) {
  const std::size_t wanted = slots_for(count);
  if (wanted > slots_.size()) rebuild(wanted);
}

void OffsetIndexMap::rebuild(std::size_t slot_count) {
  std::vector<value_type> old = std::move(slots_);
  slots_.assign(slot_count, value_type{0, kFree});
  // 32 - log2(number of groups of eight slots); the table has at least one group.
  shift_ = slot_count == 0 ? 32 : 35 - static_cast<unsigned>(std::countr_zero(slot_count));
  // Home slots depend on shift_, so the entries are placed afresh rather than copied.
  for (const value_type& entry : old)
    if (entry.second != kFree) slot_for(entry.first) = entry;
}

bool operator==(const OffsetIndexMap& a, const OffsetIndexMap& b) {
  if (a.size() != b.size()) return false;
  // With equal sizes, finding each entry of one map in the other is enough. It does not matter
  // which part holds an entry, so maps filled in different orders can be equal.
  for (const auto& [offset, index] : a)
    if (b.lookup(offset) != index) return false;
  return true;
}

}  // namespace quillmere::script
