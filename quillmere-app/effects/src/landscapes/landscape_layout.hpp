#pragma once
// A landscape's map and its layout: the cells a map configuration makes, the draw records the layout
// builds from the cells and the pillar pictures (stagger, the part of a pillar the pillars in front cover,
// the priority key of each record), the draw layers one per distinct key, the pointer's hit test, and the
// cell read-outs. The pictures themselves (`LandscapeLayout` in `RuntimeState::effect_layers`) come from
// the parts calls (landscape_parts.hpp); the composition pass draws each layer's cells.
//
// Every count and index that arrives from a script (map sizes, map values, lines, columns) is checked
// against the records before anything is read or changed. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::string_view kInvalidLandscapeHandleMessage = "無効なランドスケープハンドルが指定されました";
inline constexpr std::string_view kLandscapeNoPillarsMessage =
    "指定されたランドスケープオブジェクトには柱が設定されていません";
inline constexpr std::string_view kLandscapeNoMapMessage =
    "指定されたランドスケープオブジェクトにはマップが設定されていません";
// The labels of `landscape_invalid_info_error`.
inline constexpr std::string_view kPartNumberLabel = "部品番号";
inline constexpr std::string_view kPillarNumberLabel = "柱番号";
// The largest map side, in cells.
inline constexpr std::int32_t kMaxLandscapeMapSide = 256;

// Records `index` as the landscape's error index and answers "{label} [ {index} ] に無効な情報が指定されています".
[[nodiscard]] std::string landscape_invalid_info_error(LandscapeObject& landscape, std::string_view label,
                                                       std::int32_t index);

// A new map of width x height cells from `values` (row-major pillar indexes, -1 for an empty cell), then
// the layout. Refused, changing nothing: an unknown landscape, one without pillars, a side outside
// 1..=256, a last line whose priority (the object's priority plus (height - 1) x the row factor) passes
// 0xFFFF, a value count other than width x height, or a value that is neither -1 nor a pillar index.
[[nodiscard]] std::expected<void, std::string> configure_landscape_map(RuntimeState& runtime, ObjectHandle landscape,
                                                                       std::int32_t width, std::int32_t height,
                                                                       std::span<const std::int32_t> values);

// Rebuilds the landscape's draw records from its cells and pillar pictures, its draw layers (one
// "runtime:landscape:{handle}:{key}" layer per distinct non-zero key, attached to the landscape at
// priority key >> 16, its handle kept per key across layouts) and every cell's priority word (the high
// word of its record's key, 0 for a cell drawn nowhere). A landscape whose parts were never configured
// is left alone. Each layer's image is a 1 x 1 transparent placeholder registered at the screen size:
// the composition pass replaces it with the layer's picture before it is seen.
void layout_landscape_cells(RuntimeState& runtime, ObjectHandle landscape);

// Whether the last layout draws a visible pillar at the cell; false without a layout or outside it.
[[nodiscard]] bool landscape_cell_drawn(const RuntimeState& runtime, ObjectHandle landscape, std::int32_t line,
                                        std::int32_t column);

// The cell under the runtime's last pointer position as (column, line), the front-most row first; none
// without a pointer or when no drawn pixel lies under it. `mode` 1 tests a pillar's floor mask where it
// has one. Fails for an unknown landscape or one without a map.
[[nodiscard]] std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> hit_test_landscape(
    const RuntimeState& runtime, ObjectHandle landscape, std::int32_t mode);

// The cell's priority word, none for an empty cell; the cell-index error otherwise.
[[nodiscard]] std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(const RuntimeState& runtime,
                                                                                         ObjectHandle landscape,
                                                                                         std::int32_t line,
                                                                                         std::int32_t column);

// Installs a copy of the part the cell's pillar shows (the descriptor entry its entry 33 selects) as the
// destination bitmap: true when copied, false for an empty cell or a pillar that shows no part; the
// cell-index error, or the destination message for a destination outside 0..=0x3FFF.
[[nodiscard]] std::expected<bool, std::string> copy_landscape_cell_image(RuntimeState& runtime,
                                                                         std::int32_t destination,
                                                                         ObjectHandle landscape, std::int32_t line,
                                                                         std::int32_t column);

}  // namespace quillmere::app
