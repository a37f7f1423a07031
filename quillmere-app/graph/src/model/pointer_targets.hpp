#pragma once
// The records through which pointer input finds its objects, and the queries over them: the pointer
// target list (objects that take pointer hits, from the top of the picture down), icon-input processors
// with their selections and their release, the input regions a processor lays over its window with
// their hit test, the knob test that decides whether a knob's target is the object under the pointer,
// and whether a full-screen input window is up. Laying out processors and regions and routing pointer
// input per frame are input routing's (`InputService`).
//
// Where a test compares with the screen, an unset width counts as 1280 and an unset height as 720.
// Positions are logical screen pixels; float positions become integers truncated toward zero,
// saturating, NaN as 0. Engine thread only; nothing here fails.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// What the region key adds to its window's order key, so that a region's hits lie above knobs.
inline constexpr std::uint32_t kInputRegionKeyBias = 0x8000;
// The most groups a processor's selections answer; group indices are script values.
inline constexpr std::int32_t kMaxIconInputSelections = 4096;

// --- Pointer targets ---
// Lists the handle with its current order key (0 without one), before every entry of an equal or lower
// key. A handle may be listed more than once; later key changes do not move the entry.
void register_pointer_target(GraphState& graph, ObjectHandle handle);

// --- The knob test ---
// The knob's order key and handle when the pointer at (x, y) is over the enabled knob's target and
// nothing above it (a pointer target, an input scope, a selection item or an input region of a higher
// key) covers it, while the input configuration is on; none otherwise.
struct KnobHit {
  std::uint32_t order_key = 0;
  ObjectHandle knob = 0;
  friend bool operator==(const KnobHit&, const KnobHit&) = default;
};
[[nodiscard]] std::optional<KnobHit> object_under_pointer(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                          float x, float y, ObjectHandle knob, ObjectHandle target,
                                                          bool enabled);

// --- Input regions ---
// One entry per area of every region (ascending processor id) whose window is hit-eligible, hits and
// misses alike, each with its region's hit key; empty unless the pointer is valid and on the screen.
[[nodiscard]] std::vector<KeyedHit> hit_test_input_regions(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                           const PointerState& pointer);
// Removes the processor's region, giving back its scope claim (both scope sets) or its pointer-target
// entry (the window's upper one). Nothing without a region.
void unregister_input_region(RuntimeState& runtime, std::int32_t processor);

// --- Icon-input processors ---
// After the processor's record left the map: its region, its item record, and every object made for its
// items (ascending) with its cached image, node and text record.
void release_icon_input_processor(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t processor);
// One value per group (the declared groups, else up to the largest group index of the items, at most
// kMaxIconInputSelections), -1 where no item is selected.
[[nodiscard]] std::vector<std::int32_t> icon_input_selections(const IconInputProcessor& processor);
// The number of objects the icon-input item records drawn onto the number own between them.
[[nodiscard]] std::uint64_t group_member_counter_sum(const std::map<IconInputItemKey, ControlLayerSet>& items,
                                                     std::int32_t bitmap);
// Whether a window covering the whole screen takes icon input: an enabled processor with items is bound
// to it, it is visibly drawn, it is not the current message window, its visible extent is at least the
// configured screen size, and the item records drawn onto it own objects.
[[nodiscard]] bool window_input_active(const RuntimeState& runtime);

// --- Destruction ---
// Drops what the destroyed handle had here: its knob (with its pointer-target and watch-list entries and
// the drag), its group (freeing the members), its window record, its processor (released as above).
// True when anything was removed.
bool forget_pointer_input_records(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle);

}  // namespace quillmere::app
