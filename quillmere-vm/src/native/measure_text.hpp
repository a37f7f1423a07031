#pragma once
// Measuring a text for a script (the text-measure graph call): the width the text takes at a font size
// and scale, written into VM memory. Half-width characters advance half the size, all others the full
// size, each plus the runtime's spacing. Engine thread only.

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Status results (nothing is written): the font slot is not registered, the size is outside 4..200, the
// scale is outside 25..200.
inline constexpr std::uint32_t kMeasureNoFont = 0x80000003;
inline constexpr std::uint32_t kMeasureBadSize = 0x80000001;
inline constexpr std::uint32_t kMeasureBadScale = 0x80000002;

// Pops (top first) two unused values, the scale in percent, the font size, the font slot, the text and
// the output address; writes the width as a dword at the address and answers Int 0, or answers a status.
[[nodiscard]] std::expected<VmValue, VmError> measure_text(VmThread& thread, RuntimeHost& runtime);

// The advance of one character: 0 for zero-width characters, else spacing plus the half or full advance.
[[nodiscard]] std::int32_t character_advance(char32_t c, std::int32_t spacing, std::int32_t half, std::int32_t full);

}  // namespace quillmere::vm
