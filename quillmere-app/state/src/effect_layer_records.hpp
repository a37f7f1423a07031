#pragma once
// The records the effect composition pass works from beside the graph state: each configured filter's
// settings, each landscape's laid-out column, part and guide pictures, and the pass's memory of the last
// frame it composed. They live in the runtime state (`RuntimeState::effect_layers`), not in the effects
// service, so a restart that builds a new runtime state starts without them. Engine thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// A filter object's settings (Graph90 0x65/0x66). Its strength and priority are its display object's
// transparency and priority, not kept here.
struct FilterRecord {
  bool mask_present = false;
  std::int32_t mask_bitmap = -1;    // -1: none
  std::uint64_t mask_revision = 0;  // the mask's slot revision when configured
  // 0 colour blend, 1 brightness, 2 luma colourisation, 3 XOR; any other leaves the scene as it is.
  std::int32_t mode = 0;
  std::uint32_t colour = 0;     // 0xRRGGBB
  std::int32_t mask_shift = 0;  // only the low five bits are used
  friend bool operator==(const FilterRecord&, const FilterRecord&) = default;
};

// --- Landscapes ---
// A picture with the format code it is blended in (1 opaque, 2 with alpha, 3 grey).
struct LandscapePicture {
  image::RgbaImage image;
  std::int32_t format = 2;
  friend bool operator==(const LandscapePicture&, const LandscapePicture&) = default;
};
// One column (pillar) image built from a column descriptor's stacked parts.
struct LandscapeColumn {
  image::RgbaImage image;
  // One byte a pixel, the column's alpha (format 2) or grey (format 3) as drawn up to its floor level;
  // none when the floor level was not placed.
  std::optional<std::vector<std::uint8_t>> alpha_mask;
  std::int32_t format = 2;
  std::int32_t x_offset = 0;      // (cell width - column width) >> 1
  std::int32_t lift = 0;          // floor height x row step, 0 when the x offset is positive
  std::uint32_t floor_level = 0;  // the level guides stand on
  std::uint32_t hit_rows = 0;     // 0 when the floor level was not placed
  friend bool operator==(const LandscapeColumn&, const LandscapeColumn&) = default;
};
// Where one cell is drawn: its column image's first `height` rows at (x, y) inside the landscape, in the
// draw layer `layer`.
struct LandscapeLayoutEntry {
  bool drawable = false;
  std::uint32_t column = 0;
  std::int32_t x = 0, y = 0;
  std::uint32_t height = 0;
  std::uint32_t layer = 0;
  friend bool operator==(const LandscapeLayoutEntry&, const LandscapeLayoutEntry&) = default;
};
// A landscape laid out: the landscape calls fill it, the composition pass draws from it. Entries are one
// per cell, in cell order; an entry's `layer` is its priority key, and `layer_handles` names the draw
// layer each key of the last layout is shown through (kept so the next layout reuses the handle).
struct LandscapeLayout {
  std::vector<LandscapePicture> parts;
  std::vector<LandscapeColumn> columns;
  std::vector<LandscapePicture> guides;
  std::vector<LandscapeLayoutEntry> entries;
  std::map<std::uint32_t, ObjectHandle> layer_handles;
  friend bool operator==(const LandscapeLayout&, const LandscapeLayout&) = default;
};

// --- The composition pass's cache ---
// What a filter item of the last pass was computed from: its record and level, and the mask picture's
// key with that key's name revision and the slot's revision, when the mask's slot exists.
struct FilterJob {
  ObjectHandle handle = 0;
  FilterRecord record;
  std::int32_t level = 0;
  std::optional<std::string> mask_key;
  std::uint64_t mask_key_revision = 0;
  std::uint64_t mask_slot_revision = 0;
  friend bool operator==(const FilterJob&, const FilterJob&) = default;
};
// Where and how a landscape's display object draws its cells: the landscape's origin with the display
// offset when the object uses it, the object's level 0..256 and its blend mode.
struct LandscapePlacement {
  std::int64_t origin_x = 0, origin_y = 0;
  std::int32_t level = 0;
  std::int32_t blend_mode = 0;
  friend bool operator==(const LandscapePlacement&, const LandscapePlacement&) = default;
};
// Everything a landscape layer's picture is made from besides the canvas beneath it: the landscape's
// settings and layout and its placement (`present` false, the rest empty, when one of them is missing).
struct LandscapeLayerInputs {
  ObjectHandle handle = 0;
  bool present = false;
  LandscapeObject settings;
  LandscapeLayout layout;
  LandscapePlacement placement;
  friend bool operator==(const LandscapeLayerInputs&, const LandscapeLayerInputs&) = default;
};

// The last cacheable pass: the draw items up to the topmost filter or landscape layer, the screen size,
// the name revision of each item's picture (read after the pass published its own), the filter jobs and
// the landscape layers' inputs. `valid` is false after a pass that could not be cached.
struct CompositionCache {
  bool valid = false;
  std::vector<DrawItem> items;
  BitmapSize screen;
  std::vector<std::uint64_t> revisions;  // one per item, of its picture's name
  std::vector<FilterJob> jobs;
  std::vector<LandscapeLayerInputs> landscapes;  // one per landscape layer item, in draw order
  std::uint32_t screen_format = 0;
};

struct EffectLayerState {
  std::map<ObjectHandle, FilterRecord> filters;
  std::map<ObjectHandle, LandscapeLayout> landscape_layouts;
  CompositionCache composition;
};

}  // namespace quillmere::app
