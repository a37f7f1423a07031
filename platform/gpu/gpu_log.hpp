#pragma once
// The log target of the GPU layer's own events.

#include <string_view>

namespace quillmere::platform::gpu {

// Its warnings are many and say little to a host (driver chatter), so the host's log bridge drops them
// by the target's first four bytes and keeps only the errors.
inline constexpr std::string_view kGpuLogTarget = "gles::device";

}  // namespace quillmere::platform::gpu
