#include "quillmere-app/effects/src/engine_effects.hpp"

#include <fmt/format.h>

#include "quillmere-app/effects/src/bitmap_transforms.hpp"
#include "quillmere-app/effects/src/composition_pass.hpp"
#include "quillmere-app/effects/src/effect_map_generators.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/src/map_objects.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

struct EngineEffects::WeakNeighbours {
  std::weak_ptr<MessageService> messages;
  std::weak_ptr<InputService> input;
  std::weak_ptr<SoundService> sound;
  std::weak_ptr<RasterService> raster;
  std::weak_ptr<ScenarioService> scenario;
  std::weak_ptr<MovieService> movies;
  std::shared_ptr<NotBuiltNotice> notice;
  std::weak_ptr<GameFolderService> game_folder;
  std::weak_ptr<FontService> fonts;
};

EngineEffects::EngineEffects(std::shared_ptr<EffectsService> rest) : rest_(std::move(rest)) {
  if (!rest_) throw vm::VmPanic("the engine effects have no service for what they do not build");
}

void EngineEffects::attach_graph_neighbours(const GraphNeighbours& neighbours) {
  neighbours_ = std::make_shared<const WeakNeighbours>(
      WeakNeighbours{neighbours.messages, neighbours.input, neighbours.sound, neighbours.raster, neighbours.scenario,
                     neighbours.movies, neighbours.notice, neighbours.game_folder, neighbours.fonts});
}

std::optional<GraphNeighbours> EngineEffects::graph_neighbours() {
  if (!neighbours_) return std::nullopt;
  const WeakNeighbours& n = *neighbours_;
  GraphNeighbours owned{n.messages.lock(), n.input.lock(),  n.sound.lock(),       nullptr,          n.raster.lock(),
                        n.scenario.lock(), n.movies.lock(), n.notice,             n.game_folder.lock(), n.fonts.lock()};
  // This service answers for the effects; the caller holds it for the length of the call.
  owned.effects = std::shared_ptr<EffectsService>(std::shared_ptr<EffectsService>(), this);
  if (!owned.messages) return std::nullopt;
  return owned;
}

image::RgbaImage EngineEffects::outline_alpha_mask(const image::RgbaImage& image, std::int32_t width) {
  return app::outline_alpha_mask(image, width);
}

std::expected<void, std::string> EngineEffects::bitmap_transform_call(RuntimeState& runtime, std::uint8_t group,
                                                                      std::uint16_t number,
                                                                      std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("{:02X}:{:02X}: the bitmap transforms have no graph neighbours attached",
                                       group, number));
  return app::bitmap_transform_call(runtime, *neighbours, group, number, arguments);
}

std::expected<void, std::string> EngineEffects::create_effector(RuntimeState& runtime, std::uint16_t number,
                                                                std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("91:{:02X}: the effectors have no graph neighbours attached", number));
  return app::create_effector(runtime, *neighbours, number, arguments);
}

void EngineEffects::update_effector(RuntimeState& runtime, std::int32_t handle) {
  app::update_effector(runtime, handle);
}

std::vector<std::int32_t> EngineEffects::forget_object(RuntimeState& runtime, std::int32_t handle) {
  runtime.graph.effector_states.erase(handle);
  runtime.graph.map_filter_bindings.erase(handle);
  runtime.effect_layers.filters.erase(handle);
  runtime.effect_layers.landscape_layouts.erase(handle);
  return rest_->forget_object(runtime, handle);
}

void EngineEffects::render_map_filters(RuntimeState& runtime) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) {
    rest_->render_map_filters(runtime);
    return;
  }
  app::render_map_filters(runtime, *neighbours);
}

std::expected<void, std::string> EngineEffects::map_filter_call(RuntimeState& runtime, std::uint16_t number,
                                                                std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("90:{:02X}: the filters have no graph neighbours attached", number));
  return app::map_filter_call(runtime, *neighbours, number, arguments);
}

void EngineEffects::setup_map_filter(RuntimeState& runtime, std::int32_t map) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) {
    rest_->setup_map_filter(runtime, map);
    return;
  }
  render_map_object(runtime, *neighbours, map);
}

std::vector<std::int32_t> EngineEffects::frame_record_handles(RuntimeState& runtime, FrameRecords records) {
  if (records != FrameRecords::MapFilters) return rest_->frame_record_handles(runtime, records);
  std::vector<std::int32_t> maps;
  for (const auto& [handle, record] : runtime.graph.filter_map_objects)
    if (record.grid.grid_ready) maps.push_back(handle);
  return maps;
}

void EngineEffects::forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  drop_bitmap_side_records(runtime.graph, bitmap);
}

void EngineEffects::create_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                                      std::uint32_t height) {
  app::create_vector_map(runtime.graph, bitmap, width, height);
}

void EngineEffects::create_distance_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                                        std::uint32_t height) {
  create_displacement_map(runtime.graph, bitmap, width, height);
}

void EngineEffects::clear_vector_map(RuntimeState& runtime, std::int32_t bitmap) {
  app::clear_vector_map(runtime.graph, bitmap);
}

void EngineEffects::copy_vector_map_block(RuntimeState& runtime, std::int32_t destination, std::int32_t source,
                                          std::int32_t dx, std::int32_t dy) {
  (void)app::copy_vector_map_block(runtime.graph, destination, source, dx, dy);
}

void EngineEffects::clone_bitmap_maps(RuntimeState& runtime, std::int32_t destination, std::int32_t source) {
  clone_bitmap_side_records(runtime.graph, destination, source);
}

void EngineEffects::generate_vector_map_pattern(RuntimeState& runtime, std::uint16_t number,
                                                std::span<const vm::VmValue> popped) {
  const std::vector<vm::VmValue> in_call_order(popped.rbegin(), popped.rend());
  app::generate_vector_map_pattern(runtime.graph, number, graph91_int_values(in_call_order));
}

void EngineEffects::fill_radial_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode,
                                           std::int32_t centre_x, std::int32_t centre_y, std::int32_t period) {
  app::fill_radial_vector_map(runtime.graph, bitmap, mode, centre_x, centre_y, period);
}

void EngineEffects::fill_vector_map_coordinates(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode) {
  app::fill_vector_map_coordinates(runtime.graph, bitmap, mode);
}

std::optional<std::vector<std::uint16_t>> EngineEffects::read_vector_map_cells(RuntimeState& runtime,
                                                                               std::int32_t count, std::int32_t slot,
                                                                               std::int32_t phase,
                                                                               std::int32_t amplitude) {
  const std::optional<std::vector<std::int16_t>> weights = app::read_vector_map_cells(
      runtime.graph.vm_wave_slots, slot, count, phase, static_cast<std::uint32_t>(amplitude));
  if (!weights) return std::nullopt;
  return std::vector<std::uint16_t>(weights->begin(), weights->end());
}

std::optional<image::RgbaImage> EngineEffects::apply_vector_map(RuntimeState& runtime, std::int32_t auxiliary_bitmap,
                                                                const image::RgbaImage& source,
                                                                std::span<const std::uint16_t> cells,
                                                                const VectorMapWarp& warp) {
  const std::vector<std::int16_t> weights(cells.begin(), cells.end());
  return app::apply_vector_map(runtime.graph.vector_maps, auxiliary_bitmap, source, weights,
                               {warp.origin_x, warp.origin_y}, {warp.drawable_width, warp.drawable_height}, warp.wrap,
                               warp.warp_mode);
}

}  // namespace quillmere::app
