#pragma once
// The landscape back end: what the Graph91 landscape handler asks (layout, the cell read-out, the part
// copies) and what the interpreter's landscape calls ask with the arrays it read from VM memory, both over
// landscape_layout.hpp and landscape_parts.hpp. The sheets are read through the graph neighbours it is
// given (weakly held: they hold this service in turn). Engine thread only.

#include <memory>
#include <optional>

#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class EngineLandscapes final : public LandscapeOperations, public LandscapeBridgeService {
public:
  void attach_graph_neighbours(const GraphNeighbours& neighbours);

  // The landscape handler's operations.
  void layout_landscape_cells(RuntimeState& runtime, ObjectHandle landscape) override;
  bool shows_column_cell(RuntimeState& runtime, ObjectHandle landscape, std::int32_t line,
                         std::int32_t column) override;
  std::expected<bool, std::string> landscape_output_bitmap(RuntimeState& runtime, std::int32_t destination,
                                                           ObjectHandle landscape, std::int32_t line,
                                                           std::int32_t column) override;
  std::expected<void, std::string> landscape_source_part(RuntimeState& runtime, ObjectHandle landscape,
                                                         std::int32_t destination_part,
                                                         std::int32_t source_part) override;

  // The interpreter's.
  std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> hit_test_landscape(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t mode) override;
  std::expected<void, std::string> configure_landscape_parts(RuntimeState& runtime, std::int32_t landscape,
                                                             std::int32_t sheet,
                                                             std::span<const std::array<std::int32_t, 5>> parts,
                                                             std::int32_t part_spacing,
                                                             std::span<const std::array<std::int32_t, 34>> pillars) override;
  std::expected<void, std::string> configure_landscape_map(RuntimeState& runtime, std::int32_t landscape,
                                                           std::int32_t width, std::int32_t height,
                                                           std::span<const std::int32_t> values) override;
  std::expected<void, std::string> configure_landscape_guides(
      RuntimeState& runtime, std::int32_t landscape, std::int32_t sheet,
      std::span<const std::array<std::int32_t, 5>> guides) override;
  std::expected<void, std::string> set_landscape_cell_guides(
      RuntimeState& runtime, std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> cells,
      std::int32_t layer, std::int32_t guide, std::int32_t value) override;
  std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(RuntimeState& runtime,
                                                                             std::int32_t landscape, std::int32_t line,
                                                                             std::int32_t column) override;

private:
  std::optional<WeakGraphNeighbours> neighbours_;
};

}  // namespace quillmere::app
