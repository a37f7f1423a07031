/*
 * Holds copies of file bytes in one vector that runs from most to least recently used, with a byte
 * total in `used` that insertion and eviction adjust together. Setting a budget replaces the whole
 * cache, and a lookup reorders entries without touching the total.
 */
#include "quillmere-app/graph/src/model/dc_cache.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace quillmere::app {

std::expected<void, std::string> initialize_dc_cache(GraphState& graph, std::uint32_t byte_limit) {
  // The message shows the limit as a signed number, so 0xFFFFFFFF reads as -1.
  if (byte_limit > kDcCacheLimitMax)
    return std::unexpected(
        fmt::format("無効なキャッシュサイズ [ {} ] が指定されました", static_cast<std::int32_t>(byte_limit)));
  graph.dc_cache.reset();
  if (byte_limit != 0) graph.dc_cache = DcCache{{}, std::min(byte_limit, kDcCacheCapacityMax), 0};
  return {};
}

std::uint32_t dc_cache_stamp(const RuntimeState& runtime) { return static_cast<std::uint32_t>(runtime.frame.graph_clock); }

bool dc_cache_insert(DcCache& cache, std::string_view archive, std::optional<std::string_view> resource,
                     std::span<const std::uint8_t> payload, std::uint32_t stamp) {
  // With a capacity of 1000, a payload of 500 bytes is admitted and one of 501 refused. An
  // admitted payload thus always fits once enough entries are evicted, and its size fits the
  // 32-bit cast below.
  if (payload.empty() || payload.size() > cache.capacity / 2) return false;
  const auto size = static_cast<std::uint32_t>(payload.size());
  // used + size may pass 2^32 only in 64 bits: used stays at most the capacity.
  while (std::uint64_t{cache.used} + size > cache.capacity && !cache.entries.empty()) {
    // min_element keeps the first of equal stamps, the one nearest the front.
    const auto oldest = std::ranges::min_element(cache.entries, {}, &DcEntry::stamp);
    // The size must be taken off before the erase, which invalidates `oldest`.
    cache.used -= static_cast<std::uint32_t>(oldest->payload.size());
    cache.entries.erase(oldest);
  }
  DcEntry entry{std::vector<std::uint8_t>(payload.begin(), payload.end()), std::string(archive),
                resource ? std::optional<std::string>(*resource) : std::nullopt, stamp};
  cache.entries.insert(cache.entries.begin(), std::move(entry));
  cache.used += size;
  return true;
}

std::optional<std::vector<std::uint8_t>> dc_cache_get(DcCache& cache, std::string_view archive,
                                                      std::string_view resource, std::uint32_t stamp) {
  const auto found = std::ranges::find_if(cache.entries, [&](const DcEntry& entry) {
    return entry.archive && entry.resource && *entry.archive == archive && *entry.resource == resource;
  });
  if (found == cache.entries.end()) return std::nullopt;
  found->stamp = stamp;
  // Moves the found entry to the front and shifts those before it back by one, their order kept.
  std::rotate(cache.entries.begin(), found, std::next(found));
  return cache.entries.front().payload;
}

}  // namespace quillmere::app
