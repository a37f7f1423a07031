#pragma once
// The bytes the benchmark program has asked of operator new so far (counted by its replacement in
// system_chain_bench.cpp), for benchmarks that report what a call allocates.

#include <cstdint>

namespace quillmere::bench {

[[nodiscard]] std::uint64_t allocated_bytes() noexcept;

}  // namespace quillmere::bench
