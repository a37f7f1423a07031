#pragma once
// The Graph91 sprite relation, effector and landscape calls (55, 60, 61, 64..69, 70, 71, 74..76, 7C, 7D,
// 7F): creation and release of effectors (0x91000000..0x91000007) and landscapes (0xA1000000..0xA1000003),
// their enable gates, the landscape's object settings and its per-cell column and silhouette settings.
// Configuring an effector is the effects' work (`EffectsService::create_effector`); laying out a
// landscape's cells and copying its pictures is the landscape back end's (`LandscapeOperations`); a
// context without one refuses the calls that need it (75, 76, 7C, 7D, 7F) before changing anything. Every
// other number, and every group but 0x91, is not handled; 73, 78..7B and 7E carry VM memory and are the
// interpreter's own, so one arriving here is a broken invariant and panics.
//
// Landscape cells are addressed (line, column) and checked as unsigned against the map before anything is
// read. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// What the landscape calls ask of the landscape back end (cell layout, pictures, parts).
class LandscapeOperations {
public:
  virtual ~LandscapeOperations() = default;
  // Rebuilds the landscape's cell layout and pictures from its record; a landscape without a map gets an
  // empty layout.
  virtual void layout_landscape_cells(RuntimeState& runtime, ObjectHandle landscape) = 0;
  // Whether the built layout shows a visible column at the cell (false without a built layout).
  [[nodiscard]] virtual bool shows_column_cell(RuntimeState& runtime, ObjectHandle landscape, std::int32_t line,
                                               std::int32_t column) = 0;
  // Copies the picture shown at the cell into the destination bitmap: false for an empty cell; the error
  // is the call's script error (a missing destination among others).
  [[nodiscard]] virtual std::expected<bool, std::string> landscape_output_bitmap(RuntimeState& runtime,
                                                                                 std::int32_t destination,
                                                                                 ObjectHandle landscape,
                                                                                 std::int32_t line,
                                                                                 std::int32_t column) = 0;
  // Copies one part's picture over another; the error is the call's script error.
  [[nodiscard]] virtual std::expected<void, std::string> landscape_source_part(RuntimeState& runtime,
                                                                              ObjectHandle landscape,
                                                                              std::int32_t destination_part,
                                                                              std::int32_t source_part) = 0;
};

// The handler; `landscapes` is the context's back end (without one the calls that need it fail).
[[nodiscard]] vm::NativeCallResult dispatch_graph91_effectors_landscapes(GraphCallContext& context,
                                                                         vm::NativeCall& call);

// --- The operations of the arms ---
// 0 linked, 11 the same sprite or a linked one that is no sprite, 13 no relation to clear or one already
// there, 14 the linked sprite already claimed, 255 not a sprite. Linking first takes the sprite out of the
// linked set and marks its secondary bitmap absent, also when it then answers 13 or 14.
[[nodiscard]] std::int32_t set_sprite_relation(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                               ObjectHandle linked);
// The first free landscape handle with its record made from the six creation values (cell width, row
// step, column step, baseline, row and column priority factors); 0 when all four are taken.
[[nodiscard]] ObjectHandle create_landscape(GraphState& graph, const std::array<std::int32_t, 6>& values);
// A new cell's priority word: the baseline plus line x row factor plus column x column factor, held at
// 0..0xFFFF.
[[nodiscard]] std::uint16_t landscape_cell_priority(const LandscapeObject& landscape, std::int32_t line,
                                                    std::int32_t column);
// The index of the cell (line * width + column) in the landscape's cells, or the script error.
[[nodiscard]] std::expected<std::size_t, std::string> landscape_cell_index(const GraphState& graph,
                                                                          ObjectHandle landscape, std::int32_t line,
                                                                          std::int32_t column);

}  // namespace quillmere::app
