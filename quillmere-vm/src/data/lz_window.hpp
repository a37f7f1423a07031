#pragma once
// The sliding-window index of the record services' LZ compressor: for every byte value, the positions
// among the last 2049 added at which the input has that byte, oldest first. One circular doubly-linked
// list per byte value over fixed arrays, so adding a position is O(1) and allocates nothing.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quillmere::vm {

inline constexpr std::uint32_t kLzWindowPositions = 2049;
inline constexpr std::uint32_t kLzWindowNodes = 256 + kLzWindowPositions;  // 2305

struct LzWindowIndex {
  // Elements 0..255 are the sentinels of the byte lists; node 256 + (p mod 2049) stands for position p.
  std::vector<std::uint32_t> prev;
  std::vector<std::uint32_t> next;
  std::vector<std::uint32_t> position;  // the input position a node stands for
};

// An index with every list empty (each sentinel linked to itself).
[[nodiscard]] LzWindowIndex make_lz_window_index();

// Adds position `p` (positions are added in increasing order from 0, one call each): when p > 2048 the
// position p - 2049 leaves its list first, then p joins the end of the list of input[p]. A position
// outside the input or an index with fewer than 2305 elements is a caller fault (VmPanic).
void lz_window_update(std::span<const std::uint8_t> input, std::uint64_t p, LzWindowIndex& index);

// The positions in the list of byte `b`, oldest first (for tests and diagnostics).
[[nodiscard]] std::vector<std::uint32_t> lz_window_positions(const LzWindowIndex& index, std::uint8_t b);

}  // namespace quillmere::vm
