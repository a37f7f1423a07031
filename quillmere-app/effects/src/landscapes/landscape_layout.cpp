/*
 * Lays a landscape's cells out as pillar positions, visible rows and 32-bit draw keys, makes one
 * screen-sized draw layer for each distinct key, and answers hit tests and cell queries from the
 * result. `configure_landscape_map` checks and stores the map and then runs
 * `layout_landscape_cells`, which replaces the entries and layer handles in the landscape's
 * `LandscapeLayout` and writes the priorities back to the cells. Entries run row by row in the
 * order of the cells, so one index serves both. Pillars must be configured before a map, and a
 * query sees the state of the last layout.
 */
#include "quillmere-app/effects/src/landscapes/landscape_layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/runtime_layers.hpp"
#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kInvalidMapSizeMessage = "無効なマップサイズ [ {} , {} ] が指定されました";
constexpr std::string_view kInvalidMapValuesMessage = "無効なマップ情報が指定されました";
constexpr std::string_view kMissingDestinationMessage = "指定された出力先ビットマップ [ {} ] は存在しません";
constexpr std::int32_t kLastBitmapNumber = 0x3FFF;
// Bits 5..12 of the landscape's order key make room for the row number in each record's key.
constexpr std::uint32_t kRowBitsOfOrderKey = 0x1FE0;
// The row number starts at bit 5, in the gap that `kRowBitsOfOrderKey` clears. Row 255 gives 255 *
// 32 = 0x1FE0 and just fills the gap; row 256 would carry into bit 13.
constexpr std::uint32_t kRowKeyStep = 32;
// The descriptor entry that selects which of the others names the part a pillar shows.
constexpr std::size_t kShownEntry = 33;
constexpr std::size_t kPillarWords = 34;

// The composition step gets the layer key back out of this name, and a new layout erases old
// pictures by it, so the format must stay the same in all those places.
std::string layer_image_name(ObjectHandle landscape, std::uint32_t key) {
  return fmt::format("runtime:landscape:{}:{}", landscape, key);
}

std::int32_t saturated(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// The pillar a cell stands, when it has one the layout can draw.
const LandscapeColumn* cell_pillar(const LandscapeObject& landscape, const LandscapeLayout& layout, std::int64_t line,
                                   std::int64_t column) {
  // The neighbour look-ups in `covered_rows` run past the map's edges on purpose; a position
  // outside it, like a cell with value -1, counts as having no pillar.
  if (line < 0 || column < 0 || line >= landscape.height || column >= landscape.width) return nullptr;
  const auto index = static_cast<std::size_t>(line * landscape.width + column);
  if (index >= landscape.cells.size()) return nullptr;
  const std::int32_t pillar = landscape.cells[index].column;
  if (pillar < 0 || static_cast<std::size_t>(pillar) >= layout.columns.size()) return nullptr;
  return &layout.columns[static_cast<std::size_t>(pillar)];
}

// How far a pillar standing at (line, column) reaches up over a cell `rows` lines behind it.
std::int64_t cover_over(const LandscapeObject& landscape, const LandscapeLayout& layout, std::int64_t line,
                        std::int64_t column, std::int64_t rows) {
  const LandscapeColumn* pillar = cell_pillar(landscape, layout, line, column);
  // Without a pillar the result is just the negative distance, which `covered_rows` reads as
  // covering nothing. A lift of 40 with a row step of 10 reaches 30 over the next row back and 20
  // over the one behind that.
  return (pillar != nullptr ? pillar->lift : 0) - rows * landscape.row_step;
}

// The rows of the pillar at (line, column) hidden by the two pillars touching it in the next row and the
// one two rows ahead in its column.
std::int64_t covered_rows(const LandscapeObject& landscape, const LandscapeLayout& layout, std::int64_t line,
                          std::int64_t column) {
  // Odd rows are shifted half a cell to the right, so the two pillars in front of an even row's
  // cell are at column - 1 and column, and those of an odd row's cell at column and column + 1.
  const std::int64_t left = (line & 1) == 0 ? column - 1 : column;
  const std::int64_t n = cover_over(landscape, layout, line + 1, left, 1);
  const std::int64_t o = cover_over(landscape, layout, line + 1, left + 1, 1);
  const std::int64_t p = cover_over(landscape, layout, line + 2, column, 2);
  // Each front pillar stands before one half of the cell, so both must reach up and the lower one
  // counts. Reaches of 30 and 50 cover 30 rows; a pillar two rows ahead can only lower that, to 20
  // if it reaches 20, while one reaching 35 or not at all leaves 30.
  std::int64_t covered = n < 1 || o < 1 ? 0 : std::min(n, o);
  if (p >= 1 && p <= covered) covered = p;
  return covered;
}

// The layout's draw record of a cell: where its pillar goes, how many of its rows show, and its key
// (0 when nothing of it shows).
LandscapeLayoutEntry lay_out_cell(const LandscapeObject& landscape, const LandscapeLayout& layout, std::int64_t line,
                                  std::int64_t column, std::uint32_t order_key) {
  LandscapeLayoutEntry entry;
  const LandscapeColumn* pillar = cell_pillar(landscape, layout, line, column);
  if (pillar == nullptr) return entry;
  const std::int64_t cell_x = ((line & 1) != 0 ? landscape.cell_width / 2 : 0) + column * landscape.cell_width;
  const std::int64_t row_y = line * landscape.row_step + landscape.baseline;
  const std::int64_t height = pillar->image.height;
  const std::int64_t visible = std::max<std::int64_t>(0, height - covered_rows(landscape, layout, line, column));
  entry.column = static_cast<std::uint32_t>(landscape.cells[static_cast<std::size_t>(line * landscape.width + column)].column);
  entry.x = saturated(pillar->x_offset + cell_x);
  // The pillar's bottom edge stands on the row's line. `y` uses the full height even when rows are
  // hidden, because the hidden rows are cut from the bottom and the top stays in place.
  entry.y = saturated(row_y - height);
  entry.height = static_cast<std::uint32_t>(visible);
  entry.drawable = visible >= 1;
  if (entry.drawable) {
    // The key wraps as the 32-bit sums do.
    const auto levels = static_cast<std::uint32_t>(pillar->floor_level) + pillar->hit_rows - 1u;
    const std::uint32_t priority = levels * static_cast<std::uint32_t>(landscape.column_priority_factor) +
                                   static_cast<std::uint32_t>(line) * static_cast<std::uint32_t>(landscape.row_priority_factor);
    entry.layer = priority * 0x10000u + static_cast<std::uint32_t>(line) * kRowKeyStep + order_key;
  }
  return entry;
}

// Takes away the draw layers the last layout made; their handles stay in `layout.layer_handles`.
void remove_layer_objects(GraphState& graph, const LandscapeLayout& layout) {
  for (const auto& [key, handle] : layout.layer_handles) {
    remove_object_node(graph, handle);
    graph.display_objects.erase(handle);
    graph.image_cache.erase(handle);
  }
}

// Shows the layer of `key` through `handle`: a placeholder picture at the screen size, the layer's node
// attached to the landscape at the key's priority, drawn for the landscape and never hit (its picture is
// the whole composed screen).
void show_layer(GraphState& graph, ObjectHandle landscape, std::uint32_t key, ObjectHandle handle, BitmapSize screen) {
  std::string name = layer_image_name(landscape, key);
  (void)put_named_image(graph.images, name, image::make_rgba_image(1, 1));
  register_runtime_layer(graph, handle, std::move(name), screen.width, screen.height);
  const auto priority = static_cast<std::int32_t>(key >> 16);
  // `at` throws when the handle has no cache entry, so the layer has to be registered before this
  // line.
  ObjectImageCacheEntry& entry = graph.image_cache.at(handle);
  entry.owner = landscape;
  entry.hit_handle = 0;
  entry.priority = priority;
  (void)ensure_object_node(graph, handle, GraphObjectKind::Generic);
  set_object_parent(graph, handle, landscape);
  set_node_priority(graph, handle, priority);
}

}  // namespace

std::string landscape_invalid_info_error(LandscapeObject& landscape, std::string_view label, std::int32_t index) {
  // Besides building the message this records the failing index in the landscape, so calling it
  // changes state.
  landscape.error_index = index;
  return fmt::format("{} [ {} ] に無効な情報が指定されています", label, index);
}

std::expected<void, std::string> configure_landscape_map(RuntimeState& runtime, ObjectHandle handle,
                                                         std::int32_t width, std::int32_t height,
                                                         std::span<const std::int32_t> values) {
  GraphState& graph = runtime.graph;
  // All checks come before the first write, so a refused map leaves the old one in place. A
  // landscape without a display object is checked with priority 0.
  const auto object = graph.display_objects.find(handle);
  const std::int64_t priority = object != graph.display_objects.end() ? object->second.priority : 0;
  const auto found = graph.landscapes.find(handle);
  if (found == graph.landscapes.end()) return std::unexpected(std::string(kInvalidLandscapeHandleMessage));
  LandscapeObject& landscape = found->second;
  if (landscape.columns.empty()) return std::unexpected(std::string(kLandscapeNoPillarsMessage));
  const auto side_ok = [](std::int32_t side) { return side >= 1 && side <= kMaxLandscapeMapSide; };
  // The last row's priority must fit the 16 bits it has in the draw key: with 11 rows and a row
  // factor of 6000, an object priority of 5000 gives 65000 and passes, 6000 gives 66000 and is
  // refused. The sides are tested first, so the size product is only formed from positive numbers.
  if (!side_ok(width) || !side_ok(height) ||
      priority + std::int64_t{height - 1} * landscape.row_priority_factor > 0xFFFF ||
      values.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return std::unexpected(fmt::format(fmt::runtime(kInvalidMapSizeMessage), width, height));
  const std::size_t pillars = landscape.columns.size();
  if (!std::ranges::all_of(values, [&](std::int32_t value) {
        return value == -1 || (value >= 0 && static_cast<std::size_t>(value) < pillars);
      }))
    return std::unexpected(std::string(kInvalidMapValuesMessage));

  landscape.width = width;
  landscape.height = height;
  // Every cell starts afresh, which drops the silhouettes and guides set for the previous map.
  landscape.cells.assign(values.size(), LandscapeCell{});
  for (std::size_t i = 0; i < values.size(); ++i) {
    LandscapeCell& cell = landscape.cells[i];
    cell.column = values[i];
    cell.priority = landscape_cell_priority(landscape, static_cast<std::int32_t>(i / static_cast<std::size_t>(width)),
                                            static_cast<std::int32_t>(i % static_cast<std::size_t>(width)));
  }
  layout_landscape_cells(runtime, handle);
  return {};
}

void layout_landscape_cells(RuntimeState& runtime, ObjectHandle handle) {
  GraphState& graph = runtime.graph;
  const auto found = graph.landscapes.find(handle);
  const auto state = runtime.effect_layers.landscape_layouts.find(handle);
  if (found == graph.landscapes.end() || state == runtime.effect_layers.landscape_layouts.end()) return;
  LandscapeObject& landscape = found->second;
  LandscapeLayout& layout = state->second;
  // The old objects go before the new layers are registered, since kept keys use the same handles
  // again and removing them later would take the new layers away.
  remove_layer_objects(graph, layout);

  const std::uint32_t order_key = object_order_key(graph, handle).value_or(0) & ~kRowBitsOfOrderKey;
  const std::int64_t rows = landscape.height, columns = landscape.width;
  std::vector<LandscapeLayoutEntry> entries;
  // Without a map, or with a cell count that does not match it, the entries stay empty and the
  // landscape ends up with no draw layers.
  if (rows > 0 && columns > 0 && landscape.cells.size() == static_cast<std::size_t>(rows * columns)) {
    entries.reserve(landscape.cells.size());
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t c = 0; c < columns; ++c) entries.push_back(lay_out_cell(landscape, layout, r, c, order_key));
  }

  // Cells with equal keys share one layer. Key 0 is left out because it marks an entry that shows
  // nothing.
  std::set<std::uint32_t> keys;
  for (const LandscapeLayoutEntry& entry : entries)
    if (entry.drawable && entry.layer != 0) keys.insert(entry.layer);
  const BitmapSize screen = runtime.display.screen_size();
  std::map<std::uint32_t, ObjectHandle> handles;
  for (const std::uint32_t key : keys) {
    ObjectHandle layer = 0;
    if (const auto kept = layout.layer_handles.find(key); kept != layout.layer_handles.end()) {
      layer = kept->second;
    } else {
      // New handles count down from the graph's shared counter. The step is taken unsigned, so
      // that it wraps at the lowest value instead of overflowing a signed number.
      layer = graph.next_temporary_layer;
      graph.next_temporary_layer = static_cast<ObjectHandle>(static_cast<std::uint32_t>(layer) - 1u);
    }
    show_layer(graph, handle, key, layer, screen);
    handles.emplace(key, layer);
  }
  // The pictures of keys that no longer occur go with their handles.
  for (const auto& [key, layer] : layout.layer_handles)
    if (!handles.contains(key)) erase_named_image(graph.images, layer_image_name(handle, key));
  layout.layer_handles = std::move(handles);

  // Gives each cell the upper half of its key, 29 for 0x001D0040, and 0 when nothing of it shows;
  // `landscape_cell_value` reports this number. It has to run before the entries are moved away.
  for (std::size_t i = 0; i < landscape.cells.size(); ++i)
    landscape.cells[i].priority =
        i < entries.size() && entries[i].drawable ? static_cast<std::uint16_t>(entries[i].layer >> 16) : 0;
  layout.entries = std::move(entries);
}

bool landscape_cell_drawn(const RuntimeState& runtime, ObjectHandle handle, std::int32_t line, std::int32_t column) {
  const auto found = runtime.graph.landscapes.find(handle);
  const auto state = runtime.effect_layers.landscape_layouts.find(handle);
  if (found == runtime.graph.landscapes.end() || state == runtime.effect_layers.landscape_layouts.end()) return false;
  const LandscapeObject& landscape = found->second;
  if (line < 0 || column < 0 || line >= landscape.height || column >= landscape.width) return false;
  const auto index = static_cast<std::size_t>(std::int64_t{line} * landscape.width + column);
  return index < state->second.entries.size() && state->second.entries[index].drawable;
}

std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> hit_test_landscape(
    const RuntimeState& runtime, ObjectHandle handle, std::int32_t mode) {
  using Hit = std::optional<std::pair<std::int32_t, std::int32_t>>;
  const auto found = runtime.graph.landscapes.find(handle);
  if (found == runtime.graph.landscapes.end()) return std::unexpected(std::string(kInvalidLandscapeHandleMessage));
  const LandscapeObject& landscape = found->second;
  if (landscape.width <= 0 || landscape.height <= 0) return std::unexpected(std::string(kLandscapeNoMapMessage));
  const auto state = runtime.effect_layers.landscape_layouts.find(handle);
  const std::optional<FramePoint> pointer = runtime.input.pointer_position;
  if (!pointer || state == runtime.effect_layers.landscape_layouts.end() || landscape.cell_width == 0 ||
      landscape.row_step == 0)
    return Hit{};
  const LandscapeLayout& layout = state->second;
  const auto truncated = [](float value) {
    if (std::isnan(value)) return std::int64_t{0};
    return static_cast<std::int64_t>(std::clamp(std::trunc(value), -2147483648.0f, 2147483520.0f));
  };
  const std::int64_t v = truncated(pointer->x) - landscape.x;
  const std::int64_t w = truncated(pointer->y) - landscape.y;
  const std::int64_t cell_width = landscape.cell_width, row_step = landscape.row_step;
  // Division cuts toward zero, so a pointer slightly left of the landscape still gives column 0
  // with a negative remainder; the pixel bounds further down decide whether it touches a pillar.
  const std::int64_t x = v / cell_width, z = v % cell_width;
  const std::int64_t from_baseline = w - landscape.baseline;
  // The first row whose line lies below the pointer, since pillars rise from their line: 25 pixels
  // under the baseline with a row step of 10 gives 2 + 1 = 3, whose line is at 30. Row 2 ends at
  // 20 and cannot be hit.
  const std::int64_t lowest = std::max<std::int64_t>(0, from_baseline / row_step + (from_baseline >= 0 ? 1 : 0));
  // Looks as many rows further as 32 column steps can span, the most levels a column may have: a
  // column step of 8 and a row step of 10 add 256 / 10 = 25 rows.
  const std::int64_t highest =
      std::min<std::int64_t>(landscape.height - 1, lowest + std::int64_t{landscape.column_step} * 32 / row_step);
  // Goes from the front row to the back, so the first pillar with a set pixel is the one drawn
  // nearest to the viewer.
  for (std::int64_t line = highest; line >= lowest; --line) {
    // In an odd row the left half of a cell's width belongs to the column before. With cells 64
    // wide, 150 gives x 2 and z 22: column 2 in an even row, column 1 in an odd one, which spans
    // 96 to 159.
    const std::int64_t column = (line & 1) != 0 && z < cell_width / 2 ? x - 1 : x;
    if (column < 0 || line < 0 || column >= landscape.width) continue;
    const auto index = static_cast<std::size_t>(line * landscape.width + column);
    if (index >= layout.entries.size() || !layout.entries[index].drawable) continue;
    const LandscapeLayoutEntry& entry = layout.entries[index];
    if (entry.column >= layout.columns.size()) continue;
    const LandscapeColumn& pillar = layout.columns[entry.column];
    const std::int64_t px = v - entry.x, py = w - entry.y;
    if (px < 0 || px >= pillar.image.width || py < 0 || py >= entry.height || py >= pillar.image.height) continue;
    const auto pixel = static_cast<std::size_t>(py * pillar.image.width + px);
    std::uint8_t byte = 0;
    // Mode 1 uses the mask, which holds only the levels up to the floor, so the parts above it are
    // not hit. Without a mask the picture's alpha or grey byte decides, and a picture of another
    // format cannot be hit.
    if (mode == 1 && pillar.alpha_mask && pixel < pillar.alpha_mask->size()) {
      byte = (*pillar.alpha_mask)[pixel];
    } else if (pillar.format == 2 || pillar.format == 3) {
      const std::size_t at = pixel * 4 + (pillar.format == 2 ? 3 : 0);
      if (at < pillar.image.pixels.size()) byte = pillar.image.pixels[at];
    }
    if (byte != 0) return Hit{std::pair{static_cast<std::int32_t>(column), static_cast<std::int32_t>(line)}};
  }
  return Hit{};
}

std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(const RuntimeState& runtime,
                                                                           ObjectHandle handle, std::int32_t line,
                                                                           std::int32_t column) {
  const auto index = landscape_cell_index(runtime.graph, handle, line, column);
  if (!index) return std::unexpected(index.error());
  const std::vector<LandscapeCell>& cells = runtime.graph.landscapes.at(handle).cells;
  if (*index >= cells.size()) return std::unexpected(std::string(kLandscapeNoMapMessage));
  const LandscapeCell& cell = cells[*index];
  // A cell without a pillar answers with an empty value, which differs from the 0 of a pillar that
  // is wholly hidden.
  if (cell.column == -1) return std::optional<std::int32_t>();
  return std::optional<std::int32_t>(cell.priority);
}

std::expected<bool, std::string> copy_landscape_cell_image(RuntimeState& runtime, std::int32_t destination,
                                                           ObjectHandle handle, std::int32_t line,
                                                           std::int32_t column) {
  GraphState& graph = runtime.graph;
  const auto index = landscape_cell_index(graph, handle, line, column);
  if (!index) return std::unexpected(index.error());
  const LandscapeObject& landscape = graph.landscapes.at(handle);
  if (*index >= landscape.cells.size()) return std::unexpected(std::string(kLandscapeNoMapMessage));
  const std::int32_t pillar = landscape.cells[*index].column;
  // Comes before the check of the destination, so a bad bitmap number is an error only for a cell
  // that has a pillar.
  if (pillar == -1) return false;
  if (destination < 0 || destination > kLastBitmapNumber)
    return std::unexpected(fmt::format(fmt::runtime(kMissingDestinationMessage), destination));
  if (pillar < 0 || static_cast<std::size_t>(pillar) >= landscape.columns.size()) return false;
  const std::vector<std::int32_t>& descriptor = landscape.columns[static_cast<std::size_t>(pillar)];
  if (descriptor.size() < kPillarWords) return false;
  // The last word holds the floor level, and that level's word names the part: with 3 in word 33,
  // word 3 is used. An empty level there reads as -1 and ends in false below.
  const std::int32_t shown = descriptor[kShownEntry];
  if (shown < 1 || static_cast<std::size_t>(shown) >= descriptor.size()) return false;
  const std::int32_t part = descriptor[static_cast<std::size_t>(shown)];
  const auto state = runtime.effect_layers.landscape_layouts.find(handle);
  if (part < 0 || state == runtime.effect_layers.landscape_layouts.end() ||
      static_cast<std::size_t>(part) >= state->second.parts.size())
    return false;
  const LandscapePicture& picture = state->second.parts[static_cast<std::size_t>(part)];
  register_runtime_bitmap(graph, destination, picture.image, picture.format);
  return true;
}

}  // namespace quillmere::app
