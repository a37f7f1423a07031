#pragma once
// Knobs and groups: virtual graph objects with a node and a display object but no picture of their own.
// A knob (0xF0000000..0xF000001F) turns its target into a slider moved along two tracks by a logical
// value; a group (0xF1000000..0xF1000007) holds member objects at member-local offsets and passes its
// enable state and transparency on to them. Dragging, the wheel and the placement of a knob's target are
// input routing's (`InputService`); the axis arithmetic they share is here, in 64 bits and clamped when
// it is stored, so no range or step count can wrap.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr ObjectHandle kFirstKnobHandle = static_cast<ObjectHandle>(0xF0000000u);
inline constexpr ObjectHandle kFirstGroupHandle = static_cast<ObjectHandle>(0xF1000000u);
inline constexpr std::int32_t kKnobSlots = 32;
inline constexpr std::int32_t kGroupSlots = 8;

inline constexpr std::string_view kTargetHasOwnerMessage = "指定されたオブジェクトにはオーナーが存在します";
inline constexpr std::string_view kNoMoreKnobsMessage = "これ以上、ノブオブジェクトを生成する事は出来ません";
inline constexpr std::string_view kInvalidTargetMessage = "無効なターゲットハンドルが指定されました";
inline constexpr std::string_view kVirtualTargetMessage = "仮想オブジェクトはターゲットに指定できません";
inline constexpr std::string_view kNoMoreGroupsMessage = "これ以上、グループオブジェクトを生成する事は出来ません";
inline constexpr std::string_view kInvalidKnobMessage = "無効なノブハンドルが指定されました";
inline constexpr std::string_view kInvalidGroupMessage = "無効なグループハンドルが指定されました";
inline constexpr std::string_view kGroupItselfMessage = "自分自身をグループに登録することはできません";
inline constexpr std::string_view kNotGroupMemberMessage = "指定されたオブジェクトはグループに登録されていません";

// --- Axis arithmetic, pixels ---
// A target side as the knob counts it: rounded half away from zero, at least 1, saturating (NaN 1).
[[nodiscard]] std::int32_t knob_axis_size(float side);
// The largest logical value the axis accepts: 0 when the range does not exceed the size; else the
// travel (range - size) in pixels without steps, 0 with one step, and the last step index with more.
[[nodiscard]] std::int32_t knob_axis_limit(std::int32_t range, std::int32_t size, std::int32_t steps);
// The width of one logical step in 16.16 pixels: travel * 65536 / (steps - 1), at least 1; 0 for an axis
// without steps, with one step or without travel.
[[nodiscard]] std::uint64_t knob_axis_step(std::int32_t range, std::int32_t size, std::int32_t steps);
// The target's offset from its base for a logical value: the value itself without steps; 0 with one step
// or no travel; with steps, step width (travel * 65536 / (steps - 1), at least 1, plus 1 so the last step
// reaches the end) times the value, >> 16. Clamped to the i32 range.
[[nodiscard]] std::int32_t knob_axis_offset(std::int32_t range, std::int32_t size, std::int32_t steps,
                                            std::int32_t logical);

// --- Handles ---
// The first handle of the family that is not a key of the map; none when every slot is taken.
[[nodiscard]] std::optional<ObjectHandle> first_free_knob_handle(const std::map<ObjectHandle, KnobObject>& knobs);
[[nodiscard]] std::optional<ObjectHandle> first_free_group_handle(const std::map<ObjectHandle, GroupObject>& groups);

// --- Creation ---
// Builds the knob under `handle` for `target` (nothing and none without a handle): base at the target's
// position (display object, window record, else its layer origin), range the target's size, disabled and
// not drawn, with its node, order key and display object (taking the target's priority, blend mode and
// transparency), and the target placed at its base.
std::optional<ObjectHandle> create_knob_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                               std::optional<ObjectHandle> handle, ObjectHandle target);
// The knob creation as the script call does it: refuses a target with an owner, a 33rd knob, an unknown
// target and a knob or group as target, in that order; registers the new knob as a pointer target.
[[nodiscard]] std::expected<ObjectHandle, std::string> create_knob_for_script(RuntimeState& runtime,
                                                                              GraphNeighbours& neighbours,
                                                                              ObjectHandle target);
// An empty, disabled group under `handle` (replacing one stored there), with its node, order key and
// display object; counted as a change of the object set. None without a handle.
std::optional<ObjectHandle> create_group_object(RuntimeState& runtime, std::optional<ObjectHandle> handle);

// --- Members and the watch list ---
// The group that owns the object; none for an object without an owner or whose owner is no group.
[[nodiscard]] std::optional<ObjectHandle> owner_group_of(const GraphState& graph, ObjectHandle object);
// Adds `member` at member-local offset (x, y): owner and node parent become the group, and the member
// moves to the group's drawn position plus the offset (its node position the offset).
[[nodiscard]] std::expected<void, std::string> add_group_member(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                ObjectHandle group, ObjectHandle member,
                                                                std::int32_t x, std::int32_t y);
// Takes the member out of the group's member map and returns its offset; none when it is not there.
std::optional<IntPoint> remove_group_member(GraphState& graph, ObjectHandle group, ObjectHandle member);
// Removes the group; each member (ascending) loses its owner entry when that names the group, and its
// node parent. The members survive. False when there was no such group.
bool release_group_object(GraphState& graph, ObjectHandle group);
// Removes the watch-list entry at `position`, keeping the order of the others; false past the end.
bool remove_watched_knob_at(std::deque<ObjectHandle>& watch_list, std::size_t position);

}  // namespace quillmere::app
