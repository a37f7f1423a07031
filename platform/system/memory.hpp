#pragma once
// What the device tells about its memory. Any thread.

#include <cstdint>
#include <optional>

namespace quillmere::platform::system {

// The device's physical memory in bytes, when the system reports it.
[[nodiscard]] std::optional<std::uint64_t> physical_memory_bytes();

}  // namespace quillmere::platform::system
