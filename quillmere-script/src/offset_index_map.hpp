#pragma once
// Instruction offset -> index in an instruction list, as one flat open-addressing table.
//
// A loaded program has an entry for every instruction, often millions: a node-based map would allocate
// once per instruction and take about five times the memory. Entries are (offset, index) pairs of
// 32 bits each; an index of UINT32_MAX marks a free slot, which no instruction list can reach.
// Iteration order is unspecified, as for any hashed map.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

namespace quillmere::script {

class OffsetIndexMap {
public:
  using key_type = std::uint32_t;
  using mapped_type = std::uint32_t;
  using value_type = std::pair<std::uint32_t, std::uint32_t>;

  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OffsetIndexMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return *slot_; }
    pointer operator->() const { return slot_; }
    const_iterator& operator++() {
      ++slot_;
      skip_free();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator&, const const_iterator&) = default;

  private:
    friend class OffsetIndexMap;
    const_iterator(const value_type* slot, const value_type* end) : slot_(slot), end_(end) { skip_free(); }
    void skip_free() {
      while (slot_ != end_ && slot_->second == kFree) ++slot_;
    }
    const value_type* slot_ = nullptr;
    const value_type* end_ = nullptr;
  };
  using iterator = const_iterator;

  OffsetIndexMap() = default;
  OffsetIndexMap(std::initializer_list<std::pair<std::uint32_t, std::size_t>> entries);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }

  [[nodiscard]] const_iterator begin() const { return {slots_.data(), slots_.data() + slots_.size()}; }
  [[nodiscard]] const_iterator end() const {
    const value_type* e = slots_.data() + slots_.size();
    return {e, e};
  }

  [[nodiscard]] const_iterator find(std::uint32_t offset) const {
    const value_type* slot = lookup(offset);
    return slot == nullptr ? end() : const_iterator(slot, slots_.data() + slots_.size());
  }
  [[nodiscard]] bool contains(std::uint32_t offset) const { return lookup(offset) != nullptr; }
  [[nodiscard]] std::size_t count(std::uint32_t offset) const { return contains(offset) ? 1 : 0; }
  // The index of `offset`; throws std::out_of_range when it has none.
  [[nodiscard]] std::uint32_t at(std::uint32_t offset) const;

  // Adds the entry when `offset` has none; an existing entry keeps its index. True when added.
  bool try_emplace(std::uint32_t offset, std::size_t index);
  // Sets the index of `offset`, adding the entry when it has none.
  void insert_or_assign(std::uint32_t offset, std::size_t index);

  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  // Trims the table to the smallest size that holds the entries.
  void shrink_to_fit();

  friend bool operator==(const OffsetIndexMap& a, const OffsetIndexMap& b);

private:
  static constexpr std::uint32_t kFree = UINT32_MAX;

  [[nodiscard]] const value_type* lookup(std::uint32_t offset) const;
  // The slot of `offset`, or the free slot where it belongs. The table must have a free slot.
  [[nodiscard]] value_type& slot_for(std::uint32_t offset);
  void grow_for(std::size_t count);
  void rebuild(std::size_t slot_count);

  std::vector<value_type> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  unsigned shift_ = 32;            // 32 - log2(slot count / 8)
};

}  // namespace quillmere::script
