/*
 * Keeps, for each byte value, a linked list of the recent input positions holding that byte. Each
 * update unlinks the position that falls out of the window, then appends the new one just before
 * its list's sentinel, which keeps the lists in age order.
 */
#include "quillmere-vm/src/data/lz_window.hpp"

#include <fmt/format.h>

#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

LzWindowIndex make_lz_window_index() {
  LzWindowIndex index{std::vector<std::uint32_t>(kLzWindowNodes), std::vector<std::uint32_t>(kLzWindowNodes),
                      std::vector<std::uint32_t>(kLzWindowNodes)};
  for (std::uint32_t b = 0; b < 256; ++b) index.prev[b] = index.next[b] = b;
  return index;
}

void lz_window_update(std::span<const std::uint8_t> input, std::uint64_t p, LzWindowIndex& index) {
  if (p >= input.size())
    throw VmPanic(fmt::format("LZ window position {} past an input of {} bytes", p, input.size()));
  if (index.prev.size() < kLzWindowNodes || index.next.size() < kLzWindowNodes || index.position.size() < kLzWindowNodes)
    throw VmPanic("LZ window index has fewer than 2305 nodes");
  auto& prev = index.prev;
  auto& next = index.next;
  if (p > kLzWindowPositions - 1) {
    // The oldest position leaves: it is the first node of its byte's list.
    const std::uint8_t o = input[p - kLzWindowPositions];
    const std::uint32_t h = next[o];
    next[o] = next[h];
    prev[next[h]] = o;
  }
  const std::uint8_t b = input[p];
  // Position 2049 maps to node 256, which position 0 held, so the unlinking above must happen
  // before these links are overwritten.
  const auto v = static_cast<std::uint32_t>(256 + p % kLzWindowPositions);
  const std::uint32_t t = prev[b];
  prev[v] = t;
  next[v] = b;
  index.position[v] = static_cast<std::uint32_t>(p);
  next[t] = v;
  prev[b] = v;
}

std::vector<std::uint32_t> lz_window_positions(const LzWindowIndex& index, std::uint8_t b) {
  std::vector<std::uint32_t> out;
  // The size bound ends the walk even if damaged links never lead back to the sentinel.
  for (std::uint32_t n = index.next[b]; n != b && out.size() <= kLzWindowPositions; n = index.next[n])
    out.push_back(index.position[n]);
  return out;
}

}  // namespace quillmere::vm
