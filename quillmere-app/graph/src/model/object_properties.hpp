#pragma once
// Graph90_38_SetObjectProperty: one call sets a numbered property of a display object, and the number's
// meaning depends on what the object is. The first rule that matches takes the property: the multi-layer
// background's selected layer, an effector, a sprite by its mode, a background class, then any object.
// Most properties are kept in the display object's parameter map for the renderers and effects to read;
// a few act at once. A success that changes the object's order key moves it in the draw order at once.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The arguments in call order: object, property, value, extra. Fewer than four do nothing. Fails with
// "無効なオブジェクトハンドルが指定されました" for an unknown object, the argument error (the property, the
// value and the extra in decimal and hexadecimal) for a refused value, and the unsupported-property text
// for a number no rule takes. What a rule changed before its failing check stays; the draw order does not
// move on a failure.
[[nodiscard]] std::expected<void, std::string> set_object_property(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                   std::span<const std::int32_t> arguments);

// The explicit value when the flag is set, else the "target-width" property, else none.
[[nodiscard]] std::optional<std::int32_t> lookup_target_width_param(
    bool explicit_value, std::int32_t value, const std::map<std::string, std::int32_t, std::less<>>& properties);

// Keeps (value, extra) under the property number (the display object is made when missing).
void store_object_parameter(GraphState& graph, ObjectHandle object, std::uint32_t property, std::int32_t value,
                            std::int32_t extra);

}  // namespace quillmere::app
