#pragma once
// The runtime's text records (`BitmapText`, quillmere-app/state/src/text_records.hpp): every text shown
// without being baked into pixels, and the text that bitmaps carry when they are blitted, cut, cloned
// and shown as sprites. These operations create, move, copy and remove records; none fails (equal,
// zero or negative numbers and missing keys change nothing). Object nodes and bitmap nodes are the
// graph's, reached through its service. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/text_records.hpp"

namespace quillmere::app {

struct RuntimeState;
struct MessageState;

// The next fresh key of the text key counter: the first unused one counting down from it. None once the
// keys below the counter are used up to the i32 minimum.
[[nodiscard]] std::optional<std::int32_t> take_fresh_text_key(MessageState& messages);

// An empty, shown, standalone record at depth 3000 with the style's colour, place, size and line height.
[[nodiscard]] BitmapText standalone_text_record(const TextState& style);

// Appends to a text list, keeping the newest kMaxBitmapTextList records; the first overflow warns.
void append_to_text_list(MessageState& messages, std::vector<BitmapText>& list, std::vector<BitmapText> records);

// Stores `text` under `key`: a record with a target window takes the text unchanged; any other gets the
// Standard line breaks of the default message style and its place (36, 520 where that is not above 0),
// size (at least 18), line height and colour. A missing record is made standalone at depth 3000.
void wrap_message_text(RuntimeState& runtime, FontService& fonts, std::int32_t key, std::string text);

// A blit carries the source's text onto the destination (only for distinct numbers, both at least 1):
// the source's list (or its own record) shifted by (dx, dy), alpha scaled by `opacity` / 128 clamped to
// 0..1 (1 keeps it), not standalone and without target, appended to the destination's list (at most
// kMaxBitmapTextList kept, the oldest dropped) and the last one stored under the destination.
void copy_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t destination, std::int32_t source,
                      std::int32_t dx, std::int32_t dy, std::int32_t opacity);

// A bitmap cut from the rectangle (x, y, width, height) of `source` takes the records whose estimated
// box meets the rectangle, moved by (-x, -y); with none, the destination's text is removed.
void transfer_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t source, std::int32_t destination,
                          std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height);

// The source's records become drawn layers of the destination: the first under the destination's
// number, the others under fresh keys, each with an object node (under the parent when the tag is 1).
// False when the source has no text.
bool duplicate_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t destination, std::int32_t source,
                           std::int32_t depth, std::int32_t parent_tag, std::int32_t parent, float dx, float dy);

// The record under `bitmap` and its duplicated layers take `window` as their target.
void set_bitmap_text_target(RuntimeState& runtime, std::int32_t bitmap, std::int32_t window);

// Removes the record under `key` and the layers duplicated for it, with their object nodes; true when
// a record was removed.
bool remove_bitmap_text_record(RuntimeState& runtime, GraphService& graph, std::int32_t key);

// Removes the window's parked message and its parked text record.
void remove_parked_message(RuntimeState& runtime, std::int32_t window);

// Removes the window's styled page; an existing window's text cursor goes back to its region's start
// (the right edge for message variant 1).
void clear_window_styled_text(RuntimeState& runtime, GraphService& graph, std::int32_t window);

// Removes the key's text list and record, then refreshes its bitmap node.
void drop_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t key);

// Everything text-related of a window: parked message, styled page, text list and record; its stored
// source text becomes empty (and is present).
void reset_bitmap_text(RuntimeState& runtime, GraphService& graph, std::int32_t window);

// What the graph asks of the text records.
// Every record targeting `bitmap` loses its target and moves by `offset` (the bitmap's place).
void unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset);
// The destination's text list and record become copies of the source's (removed where it has none).
void copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source, std::int32_t destination);
// A bitmap number made anew: its window text settings and stored source text go.
void forget_bitmap_text(RuntimeState& runtime, std::int32_t bitmap);

// What the dual-bitmap sprites ask of the text records.
// The bitmap's text layers: its text list when it has one (possibly empty), else its own record alone.
[[nodiscard]] std::vector<BitmapText> bitmap_text_layers(const MessageState& messages, std::int32_t bitmap);
// Stores `layer` under `child` as a text child of `parent`: drawn on its own (standalone, no target
// window) whenever its parent is, and listed among `parent`'s dependent keys so that
// `remove_bitmap_text_record` of the parent removes it with its object node.
void add_text_child(MessageState& messages, std::int32_t parent, std::int32_t child, BitmapText layer);

// Whether the text of a record is the message's (the default message record or a parked message).
[[nodiscard]] bool is_message_text_key(std::int32_t key);

// A record as a text layer for the visibility test: bound to its target window, else placed on its
// parent when it is a sprite's text child, kept when standalone, its depth as the layer id.
[[nodiscard]] TextLayerRecord text_layer_of(const BitmapText& record);

}  // namespace quillmere::app
