#pragma once
// The Graph90 window calls (0x80..0x89): create, release, configure, capture and clip the script's window
// objects (0xB0000000..0xB000000F). A window handle is valid when it lies in that range and the window
// map holds it; every other handle answers "無効なウィンドウハンドルが指定されました". Each arm runs its checks
// before it changes anything. Releasing a window and drawing one into a bitmap belong to the message
// windows (`MessageService`); the arms check around them. 0x83 and 0x86 take their arguments by
// parameter name and are served before the Graph90 table; 0x89 writes VM memory, so the interpreter
// serves it through `window_valid_region`. Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

inline constexpr std::string_view kWindowNotReadyMessage = "指定されたウィンドウは必要なリソースが確保されていません";

// The pass indexes (first, second, third) of each composition mode 0..5.
inline constexpr std::array<std::array<std::int32_t, 3>, 6> kWindowCompositionOrders{{
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0},
}};

// Graph90_80_CreateWindowObject (width, height): a side below 32 (width) or 20 (height) counts in units of
// 32 pixels. Int: the new handle.
[[nodiscard]] vm::NativeCallResult graph90_create_window(GraphCallContext& context, vm::NativeCall& call);
// Graph90_81_ReleaseWindowObject (window): refused while an icon-input processor works on the window or
// a group owns it.
[[nodiscard]] vm::NativeCallResult graph90_release_window(GraphCallContext& context, vm::NativeCall& call);
// Graph90_82_SetWindowCompositionOrder (window, mode 0..5).
[[nodiscard]] vm::NativeCallResult graph90_set_window_composition_order(GraphCallContext& context,
                                                                        vm::NativeCall& call);
// Graph90_83_RenderWindowToBitmap (destination_bitmap, source_window), by name: the bitmap takes the
// window's size (each side at least 1) and format 2.
[[nodiscard]] vm::NativeCallResult graph90_render_window_to_bitmap(GraphCallContext& context, vm::NativeCall& call);
// Graph90_84_SetWindowDrawEnabled (window, enabled): the window's whole subtree.
[[nodiscard]] vm::NativeCallResult graph90_set_window_draw_enabled(GraphCallContext& context, vm::NativeCall& call);
// Graph90_85_ConfigureWindowObject (window, x, y, blend_mode, transparency, reserved, priority): with
// fewer than seven arguments nothing changes. The reserved value is only checked.
[[nodiscard]] vm::NativeCallResult graph90_configure_window(GraphCallContext& context, vm::NativeCall& call);
// Graph90_86_SetWindowBackgroundBitmap (window, decoration_error_context, frame_error_context,
// source_bitmap), by name: -1 drops the window's picture; the two contexts only name the call's refusal.
[[nodiscard]] vm::NativeCallResult graph90_set_window_background(GraphCallContext& context, vm::NativeCall& call);
// Graph90_87_SetWindowIsolatedComposition (window, enabled).
[[nodiscard]] vm::NativeCallResult graph90_set_window_isolated(GraphCallContext& context, vm::NativeCall& call);
// Graph90_88_SetWindowValidRegion (window, x, y, width, height): the region must lie inside the window;
// with fewer than five arguments nothing changes. The window's text is laid out again in it.
[[nodiscard]] vm::NativeCallResult graph90_set_window_valid_region(GraphCallContext& context, vm::NativeCall& call);

// The back end of Graph90_89_GetWindowValidRegion: the window's valid region (left, top, right,
// bottom, inclusive pixels); none for a handle outside the family or without a window.
[[nodiscard]] std::optional<std::array<std::int32_t, 4>> window_valid_region(const GraphState& graph,
                                                                             std::int32_t window);

}  // namespace quillmere::app
