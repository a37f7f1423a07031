#pragma once
// The bitmap registry over the image store. Scripts name pictures by bitmap number; the registry maps a
// number to the key of its picture in the runtime's `ImageStore`, and the frame build uploads textures by
// those keys and their name revisions. Beside the registry each number has a size, a format code, a
// reference point and a record in the window map.
//
// Keys: a bitmap created or rewritten at run time is stored under "runtime:bitmap:{n}", a movie frame
// bitmap under "runtime:movie:{n}", a loaded picture keeps "{archive}:{resource}" — so several numbers
// loaded from one resource share one key, and writing through one (`store_bitmap_image`) changes what all
// of them show, while the operations that make a number anew give it its own runtime key first.
//
// Size limit: no picture is allocated from a script's size without `check_bitmap_size` (each side at most
// 16384, at most 2^26 pixels); the refusal is the calling call's failure. Pixel loops index a picture by
// its own width and height, never by the size table, which `store_bitmap_image` leaves as it was.
//
// Slot revisions come from one process-wide atomic counter shared by every runtime, so that a revision
// remembered by any consumer never matches a later slot. Everything else is engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

using BitmapNumber = std::int32_t;

// The largest side and pixel count of a picture allocated from a script's size.
inline constexpr std::uint32_t kMaxBitmapSide = kMaxLogicalSide;
inline constexpr std::uint64_t kMaxBitmapPixels = std::uint64_t{1} << 26;
// A number without a format-table entry counts as this format (an ordinary RGBA bitmap).
inline constexpr std::int32_t kDefaultBitmapFormat = 2;

// The statuses of `create_bitmap_slot`.
inline constexpr std::int32_t kSlotCreated = 0;
inline constexpr std::int32_t kSlotInvalidDestination = 1;  // destination above 0x3FFF or a negative side
inline constexpr std::int32_t kSlotSourceMissing = 2;       // the source is unknown or shows no picture
inline constexpr std::int32_t kSlotZeroSize = 3;

// The process-wide slot revision counter: starts at 1, one fetch-and-add per slot written. Any thread.
[[nodiscard]] std::uint64_t next_slot_revision();

// "runtime:bitmap:{n}" and "runtime:movie:{n}", the number in signed decimal.
[[nodiscard]] std::string runtime_bitmap_key(BitmapNumber number);
[[nodiscard]] std::string movie_bitmap_key(BitmapNumber number);

// Refuses a side above kMaxBitmapSide, a negative side or more than kMaxBitmapPixels pixels with
// "bitmap size {w}x{h} exceeds the engine limit".
[[nodiscard]] std::expected<void, std::string> check_bitmap_size(std::int64_t width, std::int64_t height);

// The bytes of one effect-map cell a bitmap of the format carries beside its pixel (format 4 a
// displacement, format 6 a vector and phase); 0 for the other formats.
[[nodiscard]] std::uint64_t effect_map_cell_bytes(std::int32_t format);
// Whether a new width x height picture of the format for the number fits the session's image budget,
// with the effect-map cells of its format, given back the number's own run-time picture and effect
// maps it replaces. A refusal names the budget; nothing is changed by asking.
[[nodiscard]] std::expected<void, std::string> admit_bitmap(const GraphState& graph, BitmapNumber number,
                                                            std::uint64_t width, std::uint64_t height,
                                                            std::int32_t format = kDefaultBitmapFormat);

// A window-map record's side as a blank picture's: raised to at least 1 (NaN counts as 1), saturating.
[[nodiscard]] std::uint32_t record_side(float side);

// --- Lookups ---
[[nodiscard]] std::int32_t bitmap_format_code(const GraphState& graph, BitmapNumber number);
// The key of the number's slot; none without a slot.
[[nodiscard]] std::optional<std::string> bitmap_resource_key(const GraphState& graph, BitmapNumber number);
// The slot's key and the source rectangle (the whole stored picture); none without a slot or when the
// store holds no picture under the key.
struct BitmapImageEntry {
  std::string key;
  float x = 0, y = 0, width = 0, height = 0;
};
[[nodiscard]] std::optional<BitmapImageEntry> bitmap_image_entry(const GraphState& graph, BitmapNumber number);
// The number whose slot stands for `number`: itself when it has a slot, else its alias (followed once,
// whatever that names), else itself.
[[nodiscard]] BitmapNumber bitmap_slot_number(const GraphState& graph, BitmapNumber number);
[[nodiscard]] std::optional<BitmapSize> bitmap_size(const GraphState& graph, BitmapNumber number);
// Whether the bitmap info query finds the number: a size-table entry, a window-map record, a stored
// picture, or the number is the current bitmap.
[[nodiscard]] bool bitmap_info_valid(const GraphState& graph, BitmapNumber number);
// Whether the bitmap still has the slot revision the reference saw: false once it is released or made
// anew.
[[nodiscard]] bool bitmap_reference_current(const GraphState& graph, const BitmapReference& reference);
// False when the handle has a background effect one of whose input bitmaps is gone or was made anew; a
// handle without an effect has all its inputs.
[[nodiscard]] bool effect_inputs_present(const GraphState& graph, ObjectHandle handle);
// A copy of the number's picture, in this order: the stored picture; the CPU capture of the scene when
// the number is the current bitmap, or when no current bitmap is set and the size table holds the number
// with exactly the screen size; a fresh transparent picture of the size-table size, else of the
// window-map record's size (each side raised to at least 1); none otherwise, for a zero side, or for a
// blank larger than `check_bitmap_size` allows.
[[nodiscard]] std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                           BitmapNumber number);
// The size of the picture `bitmap_image` gives the number, without making it; none when it gives none.
[[nodiscard]] std::optional<BitmapSize> bitmap_image_size(const RuntimeState& runtime, BitmapNumber number);

// A bitmap's picture for one call to read: the stored picture in place (valid while the store is not
// changed), or the picture `bitmap_image` makes for a number without one, its bytes held by `charge`.
struct BitmapView {
  const image::RgbaImage* stored = nullptr;
  std::optional<image::RgbaImage> made;
  image::ImageCharge charge;
  [[nodiscard]] const image::RgbaImage& picture() const { return made ? *made : *stored; }
};
// The number's picture to read (none when `bitmap_image` gives none), a made one admitted to the image
// budget first; the error is the budget's refusal.
[[nodiscard]] std::expected<std::optional<BitmapView>, std::string> view_bitmap_image(RuntimeState& runtime,
                                                                                    GraphNeighbours& neighbours,
                                                                                    BitmapNumber number);
// `bitmap_image` as a private copy for a call to change: its bytes are admitted to the image budget
// first and held by `charge` while the copy lives; the error is the budget's refusal.
[[nodiscard]] std::expected<std::optional<image::RgbaImage>, std::string> copy_bitmap_image(
    RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number, image::ImageCharge& charge);

// The picture stored under the number's slot, for a call that changes its pixels in place (every number
// sharing the key sees the change, as with `store_bitmap_image`); null when the number shows no stored
// picture. Valid while the store is not changed; the call reports its change with
// `note_stored_bitmap_changed`.
[[nodiscard]] image::RgbaImage* stored_bitmap_picture(GraphState& graph, BitmapNumber number);
// The number's stored picture was changed in place: its key takes a fresh name revision, and its bytes
// count as pixels put, as they do when `store_bitmap_image` puts a new picture of the size.
void note_stored_bitmap_changed(GraphState& graph, BitmapNumber number);

// --- Making and filling numbers ---
// Makes the number an empty (transparent) bitmap of the size and format, dropping everything the number
// had: the icon-input items showing it, its text state, the anchors to it, its effect maps and movie
// record, its slot, reference point and "runtime:bitmap:{n}" picture. The size and the image budget are
// checked first; a refused size or a picture past the budget changes nothing.
[[nodiscard]] std::expected<void, std::string> reset_bitmap_slot(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                 BitmapNumber number, std::uint32_t width,
                                                                 std::uint32_t height, std::int32_t format);
// Installs a picture made at run time as the number (key "runtime:bitmap:{n}", new slot revision, size,
// format and a fresh bitmap record), without the clean-up of `reset_bitmap_slot`.
void register_runtime_bitmap(GraphState& graph, BitmapNumber number, image::RgbaImage image, std::int32_t format);
// The picture under the number's own key "runtime:bitmap:{n}" when its slot shows that key, the picture
// `register_runtime_bitmap` would replace, for a call to change where it lies; null when the number shows
// another key (a loaded picture other numbers may show too, a movie frame) or nothing stored.
[[nodiscard]] image::RgbaImage* own_runtime_bitmap_picture(GraphState& graph, BitmapNumber number);
// `register_runtime_bitmap` of the number's own picture after a call changed it in place
// (`own_runtime_bitmap_picture`): the key's fresh name revision and the bytes counted as pixels put, a
// new slot revision, the size and format entries and a fresh bitmap record, as the put of the changed
// picture would leave them, without a second picture. Nothing when the number has no own picture.
void register_runtime_bitmap_in_place(GraphState& graph, BitmapNumber number, std::int32_t format);
// A movie frame for the number: stored under the number's own key when the slot exists with exactly the
// frame's size; otherwise the number switches to "runtime:movie:{n}" with format 2 and the frame's size.
void register_bitmap_image(GraphState& graph, image::RgbaImage frame, BitmapNumber number);
// The stored pixels a movie frame of `size` for the number would replace (see register_bitmap_image),
// for the frame to be written over them (rewrite_named_image): only when the number keeps its key, its
// slot existing with exactly that size, and the picture there has that size too; empty otherwise, with
// nothing changed.
[[nodiscard]] std::span<std::uint8_t> rewrite_bitmap_image(GraphState& graph, BitmapNumber number, BitmapSize size);
// New pixels for an existing bitmap: under the slot's key (every number sharing it sees them), leaving
// slot, size and format as they were; an unknown non-negative number is registered; an unknown negative
// number drops the picture and answers false.
bool store_bitmap_image(GraphState& graph, BitmapNumber number, image::RgbaImage image);
// A detached copy of the rectangle (x, y, width, height) of `source` as bitmap `destination`, with the
// source's format, effect maps and text inside the rectangle. Answers kSlotCreated or the refusal
// status; a size beyond `check_bitmap_size` is the error. Every check comes before the first change.
[[nodiscard]] std::expected<std::int32_t, std::string> create_bitmap_slot(RuntimeState& runtime,
                                                                          GraphNeighbours& neighbours,
                                                                          BitmapNumber destination,
                                                                          BitmapNumber source, std::int32_t x,
                                                                          std::int32_t y, std::int32_t width,
                                                                          std::int32_t height);
// 1 when `a` is unknown to the info query, 2 when `b` is; 0 when the formats are equal or are 1 and 2;
// 3 otherwise.
[[nodiscard]] std::int32_t bitmap_formats_compatible(const GraphState& graph, BitmapNumber a, BitmapNumber b);

// --- Clean-up of a number ---
// Releases the icon-input items drawn onto the number: removes the items, then for every object they
// owned (ascending) its cached image entry, its node and its bitmap text record.
void release_items_using_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number);
// Detaches everything anchored to the number, keeping it where it is on the screen: window-map records
// anchored to it become free at their on-screen place, cached image entries it owns lose the owner and
// take the number's position into theirs, and so do text records anchored to it.
void unbind_bitmap_from_objects(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number);
// Removes the number's reference point.
void remove_bitmap_aux_record(GraphState& graph, BitmapNumber number);
// Removes the object's auxiliary entry, its object-position record.
void remove_object_aux_entry(GraphState& graph, ObjectHandle handle);

}  // namespace quillmere::app
