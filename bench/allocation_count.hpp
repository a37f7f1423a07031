#pragma once
// The heap allocations the benchmark program has made so far, and the bytes they asked for. The program
// replaces the global operator new (allocation_count.cpp) to count them, so that a loop can tell whether
// it allocates and a benchmark can report what a call allocates.

#include <cstdint>

namespace quillmere::bench {

[[nodiscard]] std::uint64_t allocation_count();
[[nodiscard]] std::uint64_t allocated_bytes() noexcept;

}  // namespace quillmere::bench
