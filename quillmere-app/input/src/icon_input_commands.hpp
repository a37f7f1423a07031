#pragma once
// The commands graph calls queue on icon-input processors, run once per graph frame: each processor, in
// ascending handle order, drains its queue while it is active and ready (select, move the selection,
// switch groups, write item values, turn the input chain on or off); a processor whose commands changed
// something has its visuals refreshed once afterwards. Engine thread only.

#include <cstdint>

#include "quillmere-app/input/src/icon_hit_test.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kIconCommandActive = 0;
inline constexpr std::int32_t kIconCommandMoveSelection = 0x10000000;
inline constexpr std::int32_t kIconCommandCurrentGroup = 0x10000001;
inline constexpr std::int32_t kIconCommandSelect = 0x10000002;
inline constexpr std::int32_t kIconCommandInputChain = 0x10000003;
inline constexpr std::int32_t kIconCommandItemValue = 0x10000004;
inline constexpr std::int32_t kIconCommandItemState = 0x10000005;
inline constexpr std::int32_t kIconCommandNothing = 0x10000006;
inline constexpr std::int32_t kIconCommandItemPair = 0x10000007;

// Runs the queued commands of every processor (the item under the pointer is found first, for the
// move-selection command).
void run_icon_input_commands(const IconHitContext& context);

}  // namespace quillmere::app
