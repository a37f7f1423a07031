#pragma once
// Instruction offset -> index in an instruction list.
//
// A loaded program has an entry for every instruction, often millions. A decoder's sweep enters them in
// ascending offset order with the indices 0, 1, 2, ...: such a run is kept as one bit per code byte
// (set where an instruction starts) and, per 64 bytes, the index of the first instruction there, so an
// index is a bit count away; that is under half a byte per instruction where a hashed entry takes eight
// or more. Every other entry (fragments decoded later, hand-built maps) goes to a flat open-addressing
// table of (offset, index) pairs of 32 bits each; an index of UINT32_MAX marks a free slot, which no
// instruction list can reach. An offset is in one of the two parts, never both. Iteration visits the
// run in offset order, then the table in an unspecified order.

#include <bit>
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

  // Yields entries by value: the run stores no pairs. A reference from `*` or `->` stays valid while
  // the iterator it came from is alive and not advanced.
  class const_iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = OffsetIndexMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return entry_; }
    pointer operator->() const { return &entry_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.map_ == b.map_ && a.position_ == b.position_;
    }

  private:
    friend class OffsetIndexMap;
    // `position` counts the run's bits first, then the table's slots.
    const_iterator(const OffsetIndexMap* map, std::size_t position, value_type entry)
        : map_(map), position_(position), entry_(entry) {}
    const OffsetIndexMap* map_ = nullptr;
    std::size_t position_ = 0;
    value_type entry_{0, 0};
  };
  using iterator = const_iterator;

  OffsetIndexMap() = default;
  OffsetIndexMap(std::initializer_list<std::pair<std::uint32_t, std::size_t>> entries);

  [[nodiscard]] std::size_t size() const { return run_size_ + size_; }
  [[nodiscard]] bool empty() const { return size() == 0; }

  [[nodiscard]] const_iterator begin() const;
  [[nodiscard]] const_iterator end() const { return {this, run_bits_.size() * 64 + slots_.size(), {0, 0}}; }

  [[nodiscard]] const_iterator find(std::uint32_t offset) const;
  [[nodiscard]] bool contains(std::uint32_t offset) const { return lookup(offset) != kFree; }
  [[nodiscard]] std::size_t count(std::uint32_t offset) const { return contains(offset) ? 1 : 0; }
  // The index of `offset`; throws std::out_of_range when it has none.
  [[nodiscard]] std::uint32_t at(std::uint32_t offset) const;

  // Adds the entry when `offset` has none; an existing entry keeps its index. True when added.
  bool try_emplace(std::uint32_t offset, std::size_t index);
  // Sets the index of `offset`, adding the entry when it has none.
  void insert_or_assign(std::uint32_t offset, std::size_t index);

  // Room for `count` entries in the table without growing (entries of a run need none).
  void reserve(std::size_t count);
  // Trims the table to the smallest size that holds the entries.
  void shrink_to_fit();

  friend bool operator==(const OffsetIndexMap& a, const OffsetIndexMap& b);

private:
  static constexpr std::uint32_t kFree = UINT32_MAX;

  // Entries more than this many bytes past the run's last offset start no longer in the run, which
  // so spends at most 12 bytes per 64 bytes of the offsets it spans, whatever the gaps.
  static constexpr std::uint32_t kMaxRunGap = 4096;

  // The index of `offset`, or kFree.
  [[nodiscard]] std::uint32_t lookup(std::uint32_t offset) const {
    const std::uint32_t in_run = run_index(offset);
    return in_run != kFree || size_ == 0 ? in_run : table_lookup(offset);
  }
  [[nodiscard]] std::uint32_t run_index(std::uint32_t offset) const {
    const std::uint32_t word = (offset - run_base_) >> 6;
    if (offset < run_base_ || word >= run_bits_.size()) return kFree;
    const std::uint64_t bits = run_bits_[word];
    const std::uint64_t bit = std::uint64_t{1} << ((offset - run_base_) & 63);
    if ((bits & bit) == 0) return kFree;
    return run_first_[word] + static_cast<std::uint32_t>(std::popcount(bits & (bit - 1)));
  }
  [[nodiscard]] std::uint32_t table_lookup(std::uint32_t offset) const;
  // Whether the entry extends the run; it then has been added.
  bool extend_run(std::uint32_t offset, std::uint32_t index);
  // Moves the run's entries into the table, so that one of them can take another index.
  void spill_run();
  // The first entry at or after iteration position `position`, with its position.
  [[nodiscard]] const_iterator entry_from(std::size_t position) const;
  // The slot of `offset`, or the free slot where it belongs. The table must have a free slot.
  [[nodiscard]] value_type& slot_for(std::uint32_t offset);
  void grow_for(std::size_t count);
  void rebuild(std::size_t slot_count);

  std::uint32_t run_base_ = 0;            // offset of bit 0 of run_bits_[0], a multiple of 64
  std::uint32_t run_size_ = 0;            // the run holds the indices 0 .. run_size_ - 1
  std::uint32_t run_last_ = 0;            // the run's highest offset (when it has entries)
  std::vector<std::uint64_t> run_bits_;   // bit b of word w: offset run_base_ + 64 w + b is in the run
  std::vector<std::uint32_t> run_first_;  // per word: the index of its lowest offset (entries before it)

  std::vector<value_type> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;           // entries in the table
  unsigned shift_ = 32;            // 32 - log2(slot count / 8)
};

}  // namespace quillmere::script
