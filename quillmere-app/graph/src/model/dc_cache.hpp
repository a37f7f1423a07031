#pragma once
// The drawing-surface cache (`DcCache` in the graph state): raw image file bytes kept under a byte budget,
// so that a bitmap loaded again is not read from its archive a second time. The runtime has a cache only
// after the script set a budget. Stamps are the runtime's graph clock in milliseconds (the clock the
// frame tick advances); a lookup renews an entry's stamp, and room is made by dropping the entries with
// the smallest stamps. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The largest budget a script may ask for, and the largest cache it gets.
inline constexpr std::uint32_t kDcCacheLimitMax = 0x20000000;
inline constexpr std::uint32_t kDcCacheCapacityMax = 0x2000000;

// Sets the budget: a limit above kDcCacheLimitMax is refused with the script's text and changes nothing;
// otherwise the old cache goes with its entries and a limit of 0 leaves the runtime without one, any
// other an empty cache of the limit clamped to kDcCacheCapacityMax bytes.
[[nodiscard]] std::expected<void, std::string> initialize_dc_cache(GraphState& graph, std::uint32_t byte_limit);

// The stamp the callers pass: the graph clock's milliseconds, wrapping at 32 bits.
[[nodiscard]] std::uint32_t dc_cache_stamp(const RuntimeState& runtime);

// Admits a copy of the payload at the front, first dropping the entries with the smallest stamps
// (unsigned; among equal stamps the one nearest the front) until it fits. Refused (false, nothing
// changed) when the payload is empty or longer than half the capacity.
bool dc_cache_insert(DcCache& cache, std::string_view archive, std::optional<std::string_view> resource,
                     std::span<const std::uint8_t> payload, std::uint32_t stamp);

// A copy of the payload of the first entry whose archive and resource names equal the given ones (byte
// for byte; an entry without a resource name never matches), which moves to the front with the stamp.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> dc_cache_get(DcCache& cache, std::string_view archive,
                                                                    std::string_view resource, std::uint32_t stamp);

}  // namespace quillmere::app
