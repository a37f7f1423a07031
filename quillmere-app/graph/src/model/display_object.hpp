#pragma once
// Display objects: the configured state of a graph object besides its node, its creation in the sprite,
// filter and map families, the current (background) object, recorded call arguments, and the
// destruction that removes a handle from every per-object record of the runtime. Records of other
// owners are dropped through their services (`GraphNeighbours`).
// Engine thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The families `create_display_object` serves: base handle, slot count, class number.
struct DisplayFamily {
  ObjectHandle base;
  std::int32_t count;
  std::int32_t target_class;  // "target-class": 1 sprite, 2 filter, 3 map
};
inline constexpr DisplayFamily kSpriteFamily{static_cast<ObjectHandle>(0x80000000u), 512, 1};
inline constexpr DisplayFamily kFilterFamily{static_cast<ObjectHandle>(0x90000000u), 8, 2};
inline constexpr DisplayFamily kMapFamily{static_cast<ObjectHandle>(0xA0000000u), 8, 3};

inline constexpr std::string_view kInvalidObjectHandleMessage = "無効なオブジェクトハンドルが指定されました";

// The handle's record, inserted with the defaults when absent.
DisplayObject& display_object_entry(GraphState& graph, ObjectHandle handle);
// The handle's layer set, empty when new.
std::set<ObjectHandle>& attachment_list_entry(GraphState& graph, ObjectHandle handle);
// The handle's list of 8-byte items kept for the VM's built-in calls, empty when new.
std::vector<std::uint64_t>& vm_handle_list_entry(GraphState& graph, ObjectHandle handle);

// Whether any store knows the handle: a node, a bitmap slot, a cached image, a layer set, an enabled
// flag, a window, a bitmap text record, a knob, a group, an effector, a landscape or a title control.
[[nodiscard]] bool is_known_handle(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle);
// The first free handle of the family, created with its node (enabled, not drawn), layer set, display
// object and order key; 0 when every slot is taken.
[[nodiscard]] ObjectHandle create_display_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                 DisplayFamily family, GraphObjectKind kind, std::int32_t mode);
// Inside the family's range, known, and not recorded with another "target-class".
[[nodiscard]] bool is_object_of_class(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                      DisplayFamily family);
// For an object of the family: drops its motion record and destroys it.
bool release_display_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                            DisplayFamily family);
// A node for the handle when any per-object store knows it; otherwise the script error.
[[nodiscard]] std::expected<void, std::string> require_object_node(RuntimeState& runtime, ObjectHandle handle);
// The current object (0 while none is set) with its node, flags (each 1 when absent) and display object.
ObjectHandle ensure_current_object(GraphState& graph);
// Makes the current object a background of the class (BackN..BackMl) and returns its handle. A class
// switch drops the object's layers with their cached images and gives it a fresh display object with the
// class's background part, the default priority (0 when negative), blend mode 1 for BackF and the draw
// state of the current render controls; the same class again keeps the record. Either way the node takes
// the class as its kind, the priority and the order key.
ObjectHandle set_current_object_class(RuntimeState& runtime, GraphObjectKind background_class);
// Sets "target-object-mode"; modes other than 5 drop the mode-5 record; modes 5 and 6 sort by depth.
void set_display_object_mode(GraphState& graph, ObjectHandle handle, std::int32_t mode);
// Stores a Graph90 call's arguments as "target-90-XX-arg-i" properties and writes the debug line.
void record_graph90_call_args(RuntimeState& runtime, ObjectHandle handle, std::uint8_t function,
                              std::span<const std::int32_t> arguments);
// The stored arguments 0..count-1 of the function; none when any is missing.
[[nodiscard]] std::optional<std::vector<std::int32_t>> collect_call_args(
    const std::map<ObjectHandle, DisplayObject>& objects, ObjectHandle handle, std::uint8_t function,
    std::size_t count);
// The handle's layers in ascending order, with the handle itself when it has a cached image.
[[nodiscard]] std::vector<ObjectHandle> object_layers(const GraphState& graph, ObjectHandle handle);
// Removes the handle from every per-object record (asking the owners of the records the graph does not
// keep), clears it as the current object, and drops the pictures stored under keys derived from it.
// True when anything was removed. The motion record and a bitmap slot stay.
bool destroy_object(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle);

// Whether an image key was derived from the object handle ("runtime:{kind}:{handle}" with a kind that
// names an object, optionally followed by ":..."). Keys of bitmap numbers and loaded images never are.
[[nodiscard]] bool is_image_key_of_object(std::string_view key, ObjectHandle handle);

// The attachment parent map (slave -> master): `to` 0 unlinks `from`; a link that would close a cycle
// is refused.
void link_object_reference(std::map<ObjectHandle, ObjectHandle>& links, ObjectHandle from, ObjectHandle to);
// Removes the handle's own link and every link to it.
void unlink_object_references(std::map<ObjectHandle, ObjectHandle>& links, ObjectHandle handle);

}  // namespace quillmere::app
