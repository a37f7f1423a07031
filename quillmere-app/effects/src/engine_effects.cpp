/*
 * Carries the effects service's calls through to the free functions that do the work, lending each
 * the neighbouring services it needs for the length of one call. `attach_graph_neighbours` stores
 * those services as weak references, and `graph_neighbours` locks them afresh for each pass that
 * needs them. Without them a pass returns an error, a warning in the log or a neutral result, or
 * just does nothing. The records the effects keep live in the `RuntimeState` handed in, so the
 * forget methods erase from there. What else is done here is mostly translation: argument order,
 * signedness, and one list or point type into another.
 */
#include "quillmere-app/effects/src/engine_effects.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/backml.hpp"
#include "quillmere-app/effects/src/background_effects.hpp"
#include "quillmere-app/effects/src/bitmap_transforms.hpp"
#include "quillmere-app/effects/src/composition_pass.hpp"
#include "quillmere-app/effects/src/effect_map_generators.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/effectors.hpp"
#include "quillmere-app/effects/src/native_user_b0.hpp"
#include "quillmere-app/effects/src/sprite_masks.hpp"
#include "quillmere-app/effects/src/quad_blit.hpp"
#include "quillmere-app/effects/src/projected_sources.hpp"
#include "quillmere-app/effects/src/sprite_filters.hpp"
#include "quillmere-app/effects/src/mode6_sprites.hpp"
#include "quillmere-app/effects/src/flash/flash_controls.hpp"
#include "quillmere-app/effects/src/rain/rain_screens.hpp"
#include "quillmere-app/effects/src/screen_shake.hpp"
#include "quillmere-app/effects/src/map_objects.hpp"
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/sprite_mode56.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

// Weak references, so that holding this record does not keep any of the other services alive. The
// members are filled by position in `attach_graph_neighbours`, so their order here and the order
// there must change together. There is no entry for the effects service, because
// `graph_neighbours` supplies this object itself.
struct EngineEffects::WeakNeighbours {
  std::weak_ptr<MessageService> messages;
  std::weak_ptr<InputService> input;
  std::weak_ptr<SoundService> sound;
  std::weak_ptr<RasterService> raster;
  std::weak_ptr<ScenarioService> scenario;
  std::weak_ptr<MovieService> movies;
  std::weak_ptr<GameFolderService> game_folder;
  std::weak_ptr<FontService> fonts;
};

// Each call builds a whole new record and replaces the old one, so services attached earlier do
// not linger beside the new ones.
void EngineEffects::attach_graph_neighbours(const GraphNeighbours& neighbours) {
  neighbours_ = std::make_shared<const WeakNeighbours>(
      WeakNeighbours{neighbours.messages, neighbours.input, neighbours.sound, neighbours.raster, neighbours.scenario,
                     neighbours.movies, neighbours.game_folder, neighbours.fonts});
}

namespace {

// A pass of the effects that runs before the service set was wired (or after it went) draws nothing and
// says why each time.
void without_neighbours(std::string_view what) {
  // Callers that return void write `return without_neighbours(...)`, which logs and leaves in one
  // statement; those with a result log first and then return their neutral value.
  QM_WARN("quillmere_app", "{} did nothing: the effects have no graph neighbours attached", what);
}

}  // namespace

// Gives owning pointers to the neighbours for as long as the caller keeps the result. It is empty
// before the first attach and again once the message service has gone. The other pointers may each
// be null in a result that is present, so a pass that cannot do without one has to test it, as
// `user_b0_dispatch` does for input and fonts.
std::optional<GraphNeighbours> EngineEffects::graph_neighbours() {
  if (!neighbours_) return std::nullopt;
  const WeakNeighbours& n = *neighbours_;
  // Filled by position; the null after sound stands in the place of the effects service, which is
  // set just below. That pointer uses the aliasing constructor on an empty `shared_ptr`, so it
  // points at this object but owns nothing: dropping it never deletes the service, and keeping it
  // past the call would not keep the service alive.
  GraphNeighbours owned{n.messages.lock(), n.input.lock(),  n.sound.lock(),         nullptr,        n.raster.lock(),
                        n.scenario.lock(), n.movies.lock(), n.game_folder.lock(), n.fonts.lock()};
  // This service answers for the effects; the caller holds it for the length of the call.
  owned.effects = std::shared_ptr<EffectsService>(std::shared_ptr<EffectsService>(), this);
  // The message service stands for the whole set: if it cannot be locked, the set counts as
  // detached even when others are still alive.
  if (!owned.messages) return std::nullopt;
  return owned;
}

// Keeps two outcomes apart: `not_handled` means the call is not one of those served here, `failed`
// means it is but cannot run now.
vm::NativeCallResult EngineEffects::user_b0_dispatch(RuntimeState& runtime, vm::NativeCall& call) {
  // Tested before the neighbours, so a call of another group is passed over as not handled even
  // when nothing is attached, instead of being reported as a failure.
  if (call.group != 0xB0 || !user_b0_serves(call.number)) return vm::NativeCallResult::not_handled();
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours || !neighbours->input || !neighbours->fonts)
    return vm::NativeCallResult::failed(
        fmt::format("UserB0_{:02X}: the UserB0 calls have no graph neighbours attached", call.number));
  // The `app::` prefix is needed here and in the methods below that share a name with their free
  // function: inside the class the plain name finds the member first and hides the namespace
  // function.
  return app::user_b0_dispatch(runtime, *neighbours, call);
}

image::RgbaImage EngineEffects::outline_alpha_mask(const image::RgbaImage& image, std::int32_t width) {
  return app::outline_alpha_mask(image, width);
}

// The group goes along with the number because the free function serves more than one group's
// calls; both are printed as two hex digits in the error, so group 0x91, number 5 reads "91:05".
std::expected<void, std::string> EngineEffects::bitmap_transform_call(RuntimeState& runtime, std::uint8_t group,
                                                                      std::uint16_t number,
                                                                      std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("{:02X}:{:02X}: the bitmap transforms have no graph neighbours attached",
                                       group, number));
  return app::bitmap_transform_call(runtime, *neighbours, group, number, arguments);
}

// A refusal for want of neighbours comes before the runtime is touched, so an effector already set
// up under the handle stays as it was.
std::expected<void, std::string> EngineEffects::create_effector(RuntimeState& runtime, std::uint16_t number,
                                                                std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("91:{:02X}: the effectors have no graph neighbours attached", number));
  return app::create_effector(runtime, *neighbours, number, arguments);
}

// Needs the runtime alone, so it works whether or not neighbours are attached.
void EngineEffects::update_effector(RuntimeState& runtime, std::int32_t handle) {
  app::update_effector(runtime, handle);
}

// Drops the per-object records held under this handle. Erasing a key that is absent does nothing,
// so it can be called for an object of whatever kind. The result lists the landscape layers whose
// nodes were removed here, and is empty for an object without a landscape layout; the caller still
// has to drop what else it holds for those handles.
std::vector<std::int32_t> EngineEffects::forget_object(RuntimeState& runtime, std::int32_t handle) {
  runtime.graph.effector_states.erase(handle);
  forget_sprite_filter(runtime, handle);
  forget_sprite_projection(runtime, handle);
  // A particle screen whose object the graph destroyed goes with it (while a particle call has the store
  // lent out, the call keeps the store itself).
  runtime.particles.screens.erase(handle);
  runtime.graph.map_filter_bindings.erase(handle);
  runtime.effect_layers.filters.erase(handle);
  // A landscape's draw layers go with it: their nodes here, their pictures and records by the caller.
  // These are every per-object record the effects keep, so nothing is passed on.
  std::vector<std::int32_t> layers;
  if (const auto layout = runtime.effect_layers.landscape_layouts.find(handle);
      layout != runtime.effect_layers.landscape_layouts.end()) {
    // The layers are walked before the layout is erased, since their handles are known only from
    // this record and the erase destroys it. Each layer's image is named from the landscape's
    // handle and the layer's key, not from the layer's own handle, so both must be at hand here.
    for (const auto& [key, layer] : layout->second.layer_handles) {
      remove_object_node(runtime.graph, layer);
      (void)erase_named_image(runtime.graph.images, fmt::format("runtime:landscape:{}:{}", handle, key));
      layers.push_back(layer);
    }
    runtime.effect_layers.landscape_layouts.erase(layout);
  }
  return layers;
}

std::expected<void, std::string> EngineEffects::sprite_mask_call(RuntimeState& runtime,
                                                                 std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return std::unexpected(std::string("Graph90:5A: the sprite masks have no graph neighbours attached"));
  return app::sprite_mask_call(runtime, *neighbours, arguments);
}

// Without neighbours this returns with no warning, unlike `apply_sprite_filter`; the mask is just
// not built.
void EngineEffects::build_sprite_mask(RuntimeState& runtime, std::int32_t handle) {
  if (std::optional<GraphNeighbours> neighbours = graph_neighbours())
    app::build_sprite_mask(runtime, *neighbours, handle);
}

// The mask, perspective and projected-source records are every sprite-mode record the effects keep (the
// graph drops its own mode-1 and mode-5 records), so nothing is left to pass on.
void EngineEffects::forget_sprite_mode_records(RuntimeState& runtime, std::int32_t sprite) {
  forget_sprite_mask(runtime.graph, sprite);
  forget_sprite_projection(runtime, sprite);
}

std::expected<void, std::string> EngineEffects::background_effect_call(RuntimeState& runtime, std::uint16_t number,
                                                                       std::span<const std::int32_t> arguments,
                                                                       std::span<const std::int32_t> frames) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(
        fmt::format("Graph90:{:02X}: the background effects have no graph neighbours attached", number));
  return app::background_effect_call(runtime, *neighbours, number, arguments, frames);
}

// Silent without neighbours, as `build_sprite_mask` is.
void EngineEffects::render_background_effect(RuntimeState& runtime, std::int32_t handle) {
  if (std::optional<GraphNeighbours> neighbours = graph_neighbours())
    app::render_background_effect(runtime, *neighbours, handle);
}

void EngineEffects::render_backml_layers(RuntimeState& runtime) {
  if (std::optional<GraphNeighbours> neighbours = graph_neighbours()) app::render_backml_layers(runtime, *neighbours);
}

// Returns a copy of the handles, not a view of the table, so the caller can add or erase records
// while working through the list without upsetting an iterator. The handles come in the table's
// own iteration order.
std::vector<std::int32_t> EngineEffects::frame_record_handles(RuntimeState& runtime, FrameRecords records) {
  // Generic because the tables hold different record types; it needs only `size` and a handle as
  // the first half of each entry.
  const auto keys = [](const auto& table) {
    std::vector<std::int32_t> handles;
    handles.reserve(table.size());
    for (const auto& entry : table) handles.push_back(entry.first);
    return handles;
  };
  switch (records) {
    case FrameRecords::SpriteMasks: return keys(runtime.graph.sprite_masks);
    case FrameRecords::BackgroundEffects: return keys(runtime.graph.background_effects);
    // Only maps whose grid is ready are listed; the others have a record but are left out until
    // `grid_ready` is set.
    case FrameRecords::MapFilters: {
      std::vector<std::int32_t> maps;
      for (const auto& [handle, record] : runtime.graph.filter_map_objects)
        if (record.grid.grid_ready) maps.push_back(handle);
      return maps;
    }
  }
  // Reached only by a value outside the named enumerators, which yields an empty list.
  return {};
}

// The sampling arguments replace the last two of the sixteen parameters, so whatever the caller
// put in slots 14 and 15 is ignored. With `parameters[14]` at 7 and `first_sampling` at 1, the
// transform sees 1. The span is read-only, hence the local copy.
bool EngineEffects::perspective_blit(RuntimeState&, image::RgbaImage& destination, std::uint32_t destination_format,
                                     const image::RgbaImage& source, std::uint32_t source_format,
                                     std::span<const std::int32_t, 16> parameters, std::int32_t first_sampling,
                                     std::int32_t second_sampling) {
  std::array<std::int32_t, 16> values{};
  std::copy(parameters.begin(), parameters.end(), values.begin());
  values[14] = first_sampling;
  values[15] = second_sampling;
  return perspective_transform(destination, destination_format, source, source_format, values);
}

void EngineEffects::apply_sprite_filter(RuntimeState& runtime) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return without_neighbours("apply_sprite_filter");
  app::apply_sprite_filter(runtime, *neighbours);
}

ProjectedSource EngineEffects::render_projected_source(RuntimeState& runtime, std::int32_t sprite,
                                                       std::int32_t primary, std::int32_t secondary,
                                                       std::int32_t transition, std::uint32_t scale, bool mode5) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) {
    without_neighbours("render_projected_source");
    // The kind differs by mode so that the caller can tell the cases apart: a mode-5 sprite is
    // told no projected source is needed, another that its source is unsupported. The remaining
    // fields are empty or zero in both.
    return {mode5 ? ProjectedSource::Kind::NotNeeded : ProjectedSource::Kind::Unsupported, {}, 0, 0, 0};
  }
  return app::render_projected_source(runtime, *neighbours, sprite, primary, secondary, transition, scale, mode5);
}

void EngineEffects::projected_source_call(RuntimeState& runtime, std::int32_t sprite,
                                          std::array<std::int32_t, 4> rectangle) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return without_neighbours("projected_source_call");
  app::projected_source_call(runtime, *neighbours, sprite, rectangle);
}

// Erases only the source chain; the sprite's projection records are dropped by
// `forget_sprite_projection`, called from `forget_object` and `forget_sprite_mode_records`.
void EngineEffects::forget_projected_source(RuntimeState& runtime, std::int32_t sprite) {
  runtime.sprite_effects.source_chains.erase(sprite);
}

// Empty when the sprite has no mode-5 record. Otherwise the four corners are copied in the order
// `mode5_item_corners` gives them, which callers see unchanged.
std::optional<SpritePerspectiveQuad> EngineEffects::sprite_perspective_quad(RuntimeState& runtime,
                                                                          std::int32_t handle) {
  const auto record = runtime.graph.mode5_records.find(handle);
  if (record == runtime.graph.mode5_records.end()) return std::nullopt;
  const std::array<DrawPoint, 4> corners = mode5_item_corners(record->second.quad, 0, 0);
  SpritePerspectiveQuad quad;
  for (std::size_t i = 0; i < corners.size(); ++i) quad.corners[i] = {corners[i].x, corners[i].y};
  return quad;
}

// The three tables are keyed by the same sprite handle and are cleared together; an entry left
// behind would be found again by a later sprite given that handle.
void EngineEffects::forget_sprite_perspective(RuntimeState& runtime, std::int32_t sprite) {
  runtime.sprite_effects.mode6.erase(sprite);
  runtime.graph.mode_side_records.erase(sprite);
  runtime.graph.mode6_source_revisions.erase(sprite);
}

// False without neighbours, after a warning; otherwise the free function's own answer.
bool EngineEffects::update_sprite_perspective(RuntimeState& runtime, std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) {
    without_neighbours("update_sprite_perspective");
    return false;
  }
  return app::update_sprite_perspective(runtime, *neighbours, arguments);
}

// Works from the display objects alone, so it needs no neighbours and no fallback result.
PerspectiveParams EngineEffects::read_perspective_params(RuntimeState& runtime,
                                                         std::span<const std::int32_t> arguments) {
  return app::read_perspective_params(runtime.graph.display_objects, arguments);
}

void EngineEffects::update_sprite_perspective_targets(RuntimeState& runtime, std::span<const std::int32_t> targets) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return without_neighbours("update_sprite_perspective_targets");
  app::update_sprite_perspective_targets(runtime, *neighbours, targets);
}


void EngineEffects::render_map_filters(RuntimeState& runtime) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return without_neighbours("render_map_filters");
  app::render_map_filters(runtime, *neighbours);
}

std::expected<void, std::string> EngineEffects::map_filter_call(RuntimeState& runtime, std::uint16_t number,
                                                                std::span<const std::int32_t> arguments) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours)
    return std::unexpected(fmt::format("90:{:02X}: the filters have no graph neighbours attached", number));
  return app::map_filter_call(runtime, *neighbours, number, arguments);
}

// Renders the one map given, at once, where `render_map_filters` is the pass that is given no
// particular map.
void EngineEffects::setup_map_filter(RuntimeState& runtime, std::int32_t map) {
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  if (!neighbours) return without_neighbours("setup_map_filter");
  render_map_object(runtime, *neighbours, map);
}

void EngineEffects::forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  drop_bitmap_side_records(runtime.graph, bitmap);
}

void EngineEffects::create_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                                      std::uint32_t height) {
  app::create_vector_map(runtime.graph, bitmap, width, height);
}

// What this interface calls a distance map is a displacement map in the free functions.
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

// Values popped from the VM stack arrive last argument first, so they are reversed before being
// read as integers: a call with 5, 10, 20 pops as 20, 10, 5 and is handed on as 5, 10, 20.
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

// The free function takes slot before count, the reverse of the order here; both are integers, so
// a swap would compile without complaint. The amplitude is passed as unsigned. An empty result
// means the slot gave no weights.
std::optional<std::vector<std::uint16_t>> EngineEffects::read_vector_map_cells(RuntimeState& runtime,
                                                                               std::int32_t count, std::int32_t slot,
                                                                               std::int32_t phase,
                                                                               std::int32_t amplitude) {
  const std::optional<std::vector<std::int16_t>> weights = app::read_vector_map_cells(
      runtime.graph.vm_wave_slots, slot, count, phase, static_cast<std::uint32_t>(amplitude));
  if (!weights) return std::nullopt;
  // Signed weights travel through this interface as unsigned 16-bit cells with the same bits: a
  // weight of -1 becomes 65535. `apply_vector_map` turns them back.
  return std::vector<std::uint16_t>(weights->begin(), weights->end());
}

std::optional<image::RgbaImage> EngineEffects::apply_vector_map(RuntimeState& runtime, std::int32_t auxiliary_bitmap,
                                                                const image::RgbaImage& source,
                                                                std::span<const std::uint16_t> cells,
                                                                const VectorMapWarp& warp) {
  // Undoes the conversion made in `read_vector_map_cells`: 65535 becomes -1 again, and values up
  // to 32767 are unchanged. Leaving the cells unsigned would turn small negative weights into very
  // large positive ones.
  const std::vector<std::int16_t> weights(cells.begin(), cells.end());
  return app::apply_vector_map(runtime.graph.vector_maps, auxiliary_bitmap, source, weights,
                               {warp.origin_x, warp.origin_y}, {warp.drawable_width, warp.drawable_height}, warp.wrap,
                               warp.warp_mode);
}

// The offset is read from the graph as it stands; `tick_user_playback` is where the shake is
// advanced.
FramePoint EngineEffects::playback_display_offset(RuntimeState& runtime) {
  return {runtime.graph.screen_shake_offset.first, runtime.graph.screen_shake_offset.second};
}

// Moves the screen shake and cursor on first, then the rain. The clamp to zero has to come before
// the cast to unsigned: an elapsed time of -5 would otherwise turn into a number near 2 to the
// 64th, a vast step forward, where now it counts as no time at all.
void EngineEffects::tick_user_playback(RuntimeState& runtime, std::int64_t elapsed_ms) {
  // Time never runs backwards for the shake.
  tick_screen_shake_and_cursor(runtime, static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed_ms, 0)));
  advance_rain_timing(runtime.graph, elapsed_ms);
}

// Unpacks the request into the free function's argument list. This and the other Flash calls touch
// only the runtime's `flash_controls`, so they run without neighbours.
std::int32_t EngineEffects::create_flash_control(RuntimeState& runtime, const FlashControlRequest& request) {
  return app::create_flash_control(runtime.flash_controls, request.bitmap, request.width, request.height, request.path,
                                   request.parameter, request.swf);
}

std::int32_t EngineEffects::start_flash_control(RuntimeState& runtime, std::int32_t bitmap) {
  return app::start_flash_control(runtime.flash_controls, bitmap);
}

FlashCapture EngineEffects::capture_flash_control(RuntimeState& runtime, std::int32_t bitmap) {
  return app::capture_flash_control(runtime.flash_controls, bitmap);
}

// Passes the elapsed time on as given, for the whole store of controls and not for one bitmap.
void EngineEffects::tick_flash_controls(RuntimeState& runtime, std::int64_t elapsed_ms) {
  app::tick_flash_controls(runtime.flash_controls, elapsed_ms);
}

}  // namespace quillmere::app
