#pragma once
// The Graph91 window text calls (88..8E, 90..9F): a window's font, line spacing, message variant, layout
// mode and text cursor; extended messages; the ruby and text-substitution entries; the text layout
// globals; and the text drawing calls. The settings are written where the message windows read them
// (`MessageState::windows`, `MessageState::layout_globals`); composing, revealing and drawing the text is
// the message windows' work (`MessageService`). Every other number (8F included), and every group but
// 0x91, is not handled. Each call checks all it is given before it changes anything. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult dispatch_graph91_text(GraphCallContext& context, vm::NativeCall& call);

// A window handle (0xB0000000 | i, i < 16) with a window record.
[[nodiscard]] bool window_exists(const GraphState& graph, ObjectHandle handle);

// Pulls the window's text region in from its right edge so that `reserve` pixels stay free at the
// surface's right side: the right edge becomes width - reserve - 1 when it lies further right and both the
// left edge and that edge lie on the surface (width truncated, saturating; not a number counts as 0). True
// when it moved.
bool narrow_text_region(std::int32_t reserve, WindowObject& window);

}  // namespace quillmere::app
