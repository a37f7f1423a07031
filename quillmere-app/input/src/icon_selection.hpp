#pragma once
// The selection state of an icon-input processor: one selected item per group (groups sharing an
// exclusion key hold one between them), and the state record the script reads with Graph90_BC, whose
// changes an extended processor also reports through its event queue. Plain operations on the record;
// nothing here touches the screen. Engine thread only.

#include <cstdint>
#include <functional>
#include <optional>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kIconEventRawHit = 0x10000001;
inline constexpr std::int32_t kIconEventHover = 0x10000002;
inline constexpr std::int32_t kIconEventState = 0x10000006;
inline constexpr std::int32_t kIconEventActionPosition = 0x10000007;

// The local position (x, y) of (group, item, state code) for a recorded state.
using IconLocalPosition = std::function<IntPoint(std::int32_t group, std::int32_t item, std::int32_t state)>;

// The event payload of an item: group << 16 | item as u16.
[[nodiscard]] std::int32_t icon_item_payload(std::int32_t group, std::int32_t item);
// Appends an event; past kIconInputEventLimit the oldest goes (one WARN per `warned` flag).
void push_icon_event(IconInputProcessor& processor, IconInputEvent event, bool& warned);

// The pointer-current item follows the hit: on a change the hover fields move (only with hover tracking)
// and the hover event is queued (not for an extended processor's item with flag 0x04). True on a change.
bool update_icon_hover(IconInputProcessor& processor, const std::optional<IconItemHit>& hit, bool& warned);

// A group number names a group: a declared group's index, or (without declared groups) some item's group.
[[nodiscard]] bool icon_group_valid(const IconInputLayout& layout, std::int32_t group);
// 0 <= item < the number of items of the group.
[[nodiscard]] bool icon_item_valid(const IconInputLayout& layout, std::int32_t group, std::int32_t item);

// Selects `item` in `group` (-1 clears); true when the selection changed and the item shows a bitmap.
bool icon_processor_select(IconInputProcessor& processor, std::int32_t group, std::int32_t item);
// Drops the selections of the other groups that share the group's exclusion key.
void icon_processor_clear_excluded(IconInputProcessor& processor, std::int32_t group);
// Brings the group's items' selected bytes in line with its selection and applies its exclusion key.
void icon_processor_refresh_group(IconInputProcessor& processor, std::int32_t group);
// Records (group, item) with state code `argument` as the processor's state (an activation, or with
// (-1, -1) a cancel); false when the pair names no item. The local position comes from the hit when it
// is the same item, else from `position`.
bool icon_processor_move_selection(IconInputProcessor& processor, std::int32_t group, std::int32_t item,
                                   std::int32_t argument, const std::optional<IconItemHit>& hit,
                                   const IconLocalPosition& position, bool& warned);

// Records the processor's state (Graph90_BC reads it); an extended processor queues the state events.
void set_icon_input_state(IconInputProcessor& processor, std::int32_t group, std::int32_t item, std::int32_t state,
                          const IconLocalPosition& position, bool& warned);

[[nodiscard]] bool icon_item_enabled(const std::map<IconItemRef, std::int32_t>& item_states, std::int32_t group,
                                     std::int32_t item);
[[nodiscard]] bool icon_item_is_selected(const std::map<std::int32_t, std::int32_t>& selections, std::int32_t group,
                                         std::int32_t item);

}  // namespace quillmere::app
