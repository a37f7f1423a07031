#pragma once
// Where a message is revealed and what stays on screen around it. Every message is revealed into the
// default message record (-20000); when a message moves to another window, the text the old window
// showed is copied to a parked record of its own (-21000 and below) with the reveal state it had, so the
// old window keeps showing it. After the host delivers a translation, what is on screen is shown again:
// the text a text-drawing call drew into a bitmap, the message and the items of a selection window.
// Engine thread only.

#include <cstdint>
#include <functional>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-app/state/src/translation_state.hpp"
#include "quillmere-app/text/src/message_display.hpp"

namespace quillmere::app {

class GraphService;
struct RuntimeState;

// The default message record, rebuilt (empty, standalone, the default message style, depth 3000) unless
// the reveal already targets it and it exists; the reveal's target becomes -20000. Answers -20000.
std::int32_t ensure_default_message_record(RuntimeState& runtime);

// Sets the default message record up for a message of `kind` (1: window `window`) in `style`, first
// parking the text another window shows in it. Answers the record's key, -20000.
std::int32_t place_message_target(RuntimeState& runtime, GraphService& graph, std::uint32_t kind, std::int32_t window,
                                  const TextState& style);

// The bitmap redraw a text-drawing call left for a translation: puts back the bitmap's picture from
// before its draw and draws `translated` with the draw's own settings. False when nothing was drawn.
using TranslatedTextRedraw =
    std::function<bool(RuntimeState& runtime, const LastBitmapText& drawn, std::string_view translated)>;

// What the redisplay needs of the text drawing, which the CPU text layout provides; without it the
// drawn-text step warns that it is missing and the other steps run.
struct MessageRedisplayHooks {
  TranslatedTextRedraw redraw_translated_text;
};

// After a translation setting or a translated text changed: the pending drawn text is redrawn with its
// translation (the same source, at most 10 s old, its bitmap untouched since), then the message is shown
// or replayed, then the selection's items are drawn with their translations.
void redisplay_translated_message(RuntimeState& runtime, const MessageRoad& road, const MessageRedisplayHooks& hooks,
                                  const TranslationRedisplay& request);

}  // namespace quillmere::app
