#pragma once
// The item grid of a selection: the item texts laid out in rows and columns inside a message window's
// valid region and kept as text records (`BitmapText`) targeting the window. Each drawing replaces the
// window's previous items; the selection windows read the keys back to compute their hit rectangles.
// Engine thread only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/selection_records.hpp"

namespace quillmere::app {

class GraphService;
struct RuntimeState;

// Lays `texts` (UTF-8) out in `columns` columns of equal width, one row a line pitch (font size plus its
// line-spacing percent) apart, centred in their cells when asked (a character of several Shift_JIS bytes
// counting as a full cell of the font size, any other as half of one). Item i takes entry i of the
// window's item colour table when it has one, else `colour` (0xRRGGBB). False, with nothing changed, for
// a handle that is no window handle, a window without a record or a column count below 1.
bool draw_item_selection_grid(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                              std::span<const std::string> texts, std::int32_t columns, bool centred,
                              std::int32_t colour);

// The part of an item's text that the grid keeps in `window` (what the window can ever show of it); the
// whole text when the window has no record. Whatever else draws an item, such as the highlight of the
// current one, takes this too, or a huge item would cost every frame its whole text there.
[[nodiscard]] std::string item_text_window_shows(RuntimeState& runtime, GraphService& graph, std::int32_t window,
                                                 std::string_view text);

// The hit rectangles of the window's item records, in item order: each from its position (truncated)
// to its legacy text width at the window's font size (rounded, at least 1) and one line high; records
// that are gone are skipped.
[[nodiscard]] std::vector<SelectionRect> selection_item_rects(RuntimeState& runtime, GraphService& graph,
                                                              std::int32_t window);

}  // namespace quillmere::app
