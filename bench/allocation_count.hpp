#pragma once
// The heap allocations the benchmark program has made so far. The program replaces the global
// operator new (allocation_count.cpp) to count them, so that a loop can tell whether it allocates.

#include <cstdint>

namespace quillmere::bench {

[[nodiscard]] std::uint64_t allocation_count();

}  // namespace quillmere::bench
