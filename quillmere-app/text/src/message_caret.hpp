#pragma once
// The caret of a message that waits at its end: the interpreter's message wait ticks it on every pass
// once the text is revealed. The caret steps through the script's caret frames (bitmap numbers, -1 an
// empty frame) one frame per caret frame delay and stands after the last character of the default
// message record, measured with the CPU font's advances: on the next line when it would cross the
// window's text region, at the left end of a right-to-left line. The position is kept relative to the
// window's origin, where the frame draws the caret as the window's child. Engine thread only.

#include <cstdint>

#include "quillmere-app/text/src/line_breaking.hpp"

namespace quillmere::app {

class GraphService;
struct RuntimeState;

// Right-to-left lines keep at least this much room, in pixels, between the text and the caret.
inline constexpr float kMinRtlCaretGap = 4.0f;

// Captures the shown message for the host, then shows, advances or removes the caret at `now_ms` (the
// waiting thread's clock). Without caret frames, or without a message record attached to a window, no
// caret is shown. Answers the time since the last frame change while the current frame stays, else
// `now_ms`.
std::uint32_t tick_native_message_caret(RuntimeState& runtime, GraphService& graph, CharAdvanceFn advance,
                                        std::uint32_t now_ms);

}  // namespace quillmere::app
