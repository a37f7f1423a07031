#pragma once
// The records of the running selection windows: the choices a script waits on while the player picks an
// item (text items in a grid) or an icon (bitmaps placed freely). The input area starts, polls and
// finishes them (quillmere-app/input/src/native_selection.hpp, selection_input.hpp); the engine-state
// reader reads them. Coordinates are the window's base screen pixels, before its anchoring offset.
// Engine thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-image/src/image_error.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"

namespace quillmere::app {

// Inclusive edges.
struct SelectionRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  friend bool operator==(const SelectionRect&, const SelectionRect&) = default;
};

// Where one icon of an icon selection catches the pointer.
struct IconHitEntry {
  std::optional<std::vector<std::uint8_t>> mask_pixels;  // RGBA; none: masks off or no hit image
  std::uint32_t mask_width = 0, mask_height = 0;
  std::uint32_t mask_mode = 2;  // the hit bitmap's format: 0/1 any colour byte, 2 alpha, 3 red; others never
  SelectionRect rect;
  std::int32_t item_id = 0;  // the window's order key + 0x8000, the same for all icons of a window
};

// The two bracket images of an extended item selection (none where the bitmap is -1 or has no image).
struct BracketImages {
  std::optional<image::RgbaImage> first;
  std::optional<image::RgbaImage> second;
};

struct SelectionWindow {
  std::uint8_t confirming = 0;     // 0 selecting, 1 confirming (the blink before a blink selection ends)
  std::uint64_t blink_count = 0;   // redraws of the confirm phase
  std::vector<SelectionRect> item_rects;  // one per item line or icon
  std::vector<IconHitEntry> icon_hits;    // icon selections only
  vm::SelectionRequest request;
  std::optional<BracketImages> brackets;  // none: not loaded
  std::int32_t hit_x = 0, hit_y = 0;      // the point inside the chosen icon, relative to its corner
  std::uint64_t blink_phase = 0;          // 0 highlight style A, 1 style B
  std::uint64_t next_redraw_ms = 0;       // runtime clock
  std::int32_t pointer_valid = 0;         // the pointer as the last poll saw it
  float pointer_x = 0, pointer_y = 0;
  std::uint32_t order_key = 0;            // the window's order key at the start
  std::int32_t current = -1;              // -1: none
  std::int32_t last_hover = -1;
  std::uint8_t focused = 0;
  std::uint8_t holds_pointer_scope = 0;
  std::uint8_t holds_keyboard_scope = 0;
  std::uint8_t modal = 0;
  std::uint8_t open = 0;   // counts for the topmost test
  std::uint8_t drawn = 0;  // a poll drew the current option
};

// The cancel bits of the polls: the right button (0x2) and composite code 194 (0x200).
inline constexpr std::uint32_t kSelectionCancelBits = 0x202;

struct SelectionState {
  std::map<std::uint64_t, SelectionWindow> windows;  // by selection id
  std::uint64_t last_id = 0;                         // the id counter; the next id follows it, never 0
  std::map<std::pair<std::int32_t, std::uint64_t>, std::int32_t> layers;  // (window, layer) -> object handle
  std::vector<std::pair<std::uint32_t, std::int32_t>> modal;  // (order key, window), descending keys
  std::uint32_t cancel_bits = kSelectionCancelBits;
  std::uint8_t interaction_state = 0;  // 0, 1 or 2; the selection drawing resets it
};

}  // namespace quillmere::app
