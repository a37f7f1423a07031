#pragma once
// The Graph92 text object calls: a message window (0xB0000000..0xB000000F) treated as a text object.
// 88, 8A and 8C store one value each under their own property number in the window's display object (8A
// first drops the window's cached text layout); 89 and 8D compose a bitmap into the window's surface or
// into a bitmap, 89 then making the window just below the destination's handle the current message
// window; 8E forgets the window's text (and the running message reveal when the window shows it); 95
// answers the font height of the window's current line. Arguments are taken the last first; a missing one
// reads as 0. A refusal changes nothing. Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The display-object property numbers the value calls write.
inline constexpr std::uint32_t kTextObjectValueProperty = 0x88;
inline constexpr std::uint32_t kTextObjectAuxiliaryProperty = 0x8A;
inline constexpr std::uint32_t kTextObjectUpdateFlagProperty = 0x8C;

// 88, 8A and 8C (object, value): the object must be an existing window.
[[nodiscard]] vm::NativeCallResult graph92_set_text_object_value(GraphCallContext& context, vm::NativeCall& call);
// 89 (object, x, y, resource, mode, level): checks the source, effect mode, level and destination, then
// composes `resource` into `object` as the bitmap blit does; when that changed the picture the object's
// bitmap node is refreshed. Then the window whose handle is `object` minus 1, when it exists, becomes the
// current message window (so a destination that is no window handle leaves it alone). Whether anything
// was drawn is not the script's business: it answers none either way.
[[nodiscard]] vm::NativeCallResult graph92_composite_resource_into_text_object(GraphCallContext& context,
                                                                               vm::NativeCall& call);
// 8D (object, x, y, resource, mode, level): with all six arguments the checks and the compose of 89, nothing
// after; with fewer it does nothing.
[[nodiscard]] vm::NativeCallResult graph92_apply_effect_resource(GraphCallContext& context, vm::NativeCall& call);
// 8E (object): the window's text is forgotten; when it is the current message window the message reveal is
// emptied too.
[[nodiscard]] vm::NativeCallResult graph92_reset_text_object(GraphCallContext& context, vm::NativeCall& call);
// 95 (window): the font height of the window's current line, 0 when the window has no text settings.
[[nodiscard]] vm::NativeCallResult graph92_get_window_current_line_font_height(GraphCallContext& context,
                                                                               vm::NativeCall& call);

}  // namespace quillmere::app
