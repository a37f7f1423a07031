/*
 * Passes the landscape calls of the graph handler and the interpreter on to the free functions
 * that do the work, and hands their results and errors back unchanged. The landscape's data stays
 * in the `RuntimeState` given with each call; the object itself keeps only the weak graph
 * neighbours. The two calls that read a sheet, for parts and for guides, lock those neighbours
 * first and fail with a message when that yields nothing, so the neighbours have to be attached
 * before either is used.
 */
#include "quillmere-app/effects/src/landscapes/engine_landscapes.hpp"

#include "quillmere-app/effects/src/landscapes/landscape_layout.hpp"
#include "quillmere-app/effects/src/landscapes/landscape_parts.hpp"

namespace quillmere::app {
namespace {

// Reading a sheet needs the graph neighbours; without them the call says what is missing.
constexpr std::string_view kNoNeighboursMessage = "the landscape back end has no graph neighbours attached";

}  // namespace

// A later call replaces the neighbours attached before. What is stored is the weak form, so this
// object does not keep them alive.
void EngineLandscapes::attach_graph_neighbours(const GraphNeighbours& neighbours) { neighbours_.emplace(neighbours); }

void EngineLandscapes::layout_landscape_cells(RuntimeState& runtime, ObjectHandle landscape) {
  // The `app::` is needed: inside the class the plain name finds this member, which would then
  // call itself without end. The other forwarders whose names match a free function use it for the
  // same name lookup.
  app::layout_landscape_cells(runtime, landscape);
}

bool EngineLandscapes::shows_column_cell(RuntimeState& runtime, ObjectHandle landscape, std::int32_t line,
                                         std::int32_t column) {
  return landscape_cell_drawn(runtime, landscape, line, column);
}

std::expected<bool, std::string> EngineLandscapes::landscape_output_bitmap(RuntimeState& runtime,
                                                                           std::int32_t destination,
                                                                           ObjectHandle landscape, std::int32_t line,
                                                                           std::int32_t column) {
  // False is not an error here: it means that the cell has no picture to give, as with a cell
  // without a pillar, and that the destination was left as it was.
  return copy_landscape_cell_image(runtime, destination, landscape, line, column);
}

std::expected<void, std::string> EngineLandscapes::landscape_source_part(RuntimeState& runtime, ObjectHandle landscape,
                                                                         std::int32_t destination_part,
                                                                         std::int32_t source_part) {
  return copy_landscape_part(runtime, landscape, destination_part, source_part);
}

std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> EngineLandscapes::hit_test_landscape(
    RuntimeState& runtime, std::int32_t landscape, std::int32_t mode) {
  return app::hit_test_landscape(runtime, landscape, mode);
}

std::expected<void, std::string> EngineLandscapes::configure_landscape_parts(
    RuntimeState& runtime, std::int32_t landscape, std::int32_t sheet, std::span<const std::array<std::int32_t, 5>> parts,
    std::int32_t part_spacing, std::span<const std::array<std::int32_t, 34>> pillars) {
  // Empty both when nothing was attached and when the lock yields nothing. The locked neighbours
  // stay in this local until the return, so they last for the whole sheet read.
  std::optional<GraphNeighbours> neighbours = neighbours_ ? neighbours_->lock() : std::nullopt;
  if (!neighbours) return std::unexpected(std::string(kNoNeighboursMessage));
  return app::configure_landscape_parts(runtime, *neighbours, landscape, sheet, parts, part_spacing, pillars);
}

std::expected<void, std::string> EngineLandscapes::configure_landscape_map(RuntimeState& runtime,
                                                                           std::int32_t landscape, std::int32_t width,
                                                                           std::int32_t height,
                                                                           std::span<const std::int32_t> values) {
  return app::configure_landscape_map(runtime, landscape, width, height, values);
}

std::expected<void, std::string> EngineLandscapes::configure_landscape_guides(
    RuntimeState& runtime, std::int32_t landscape, std::int32_t sheet,
    std::span<const std::array<std::int32_t, 5>> guides) {
  std::optional<GraphNeighbours> neighbours = neighbours_ ? neighbours_->lock() : std::nullopt;
  if (!neighbours) return std::unexpected(std::string(kNoNeighboursMessage));
  return app::configure_landscape_guides(runtime, *neighbours, landscape, sheet, guides);
}

std::expected<void, std::string> EngineLandscapes::set_landscape_cell_guides(
    RuntimeState& runtime, std::int32_t landscape, std::span<const std::pair<std::int32_t, std::int32_t>> cells,
    std::int32_t layer, std::int32_t guide, std::int32_t value) {
  return app::set_landscape_cell_guides(runtime, landscape, cells, layer, guide, value);
}

std::expected<std::optional<std::int32_t>, std::string> EngineLandscapes::landscape_cell_value(
    RuntimeState& runtime, std::int32_t landscape, std::int32_t line, std::int32_t column) {
  // An empty optional inside a successful result stands for a cell without a pillar, while an
  // error stands for a failed lookup.
  return app::landscape_cell_value(runtime, landscape, line, column);
}

}  // namespace quillmere::app
