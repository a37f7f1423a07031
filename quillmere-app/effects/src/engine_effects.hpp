#pragma once
// The runtime's effects service: the graph, the text and the frame loop reach the effects through it.
// Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class EngineEffects final : public EffectsService {
public:
  // The effect maps (effect_maps.hpp, effect_map_generators.hpp) in `GraphState`: every answer raises
  // the store's revision first. The seam's names for the maps' operations: `create_distance_map` makes a
  // displacement map (format 4), `forget_bitmap` drops both maps of a number, `clone_bitmap_maps` copies
  // both kinds.
  void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) override;
  void create_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                         std::uint32_t height) override;
  void create_distance_map(RuntimeState& runtime, std::int32_t bitmap, std::uint32_t width,
                           std::uint32_t height) override;
  void clear_vector_map(RuntimeState& runtime, std::int32_t bitmap) override;
  void copy_vector_map_block(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t dx,
                             std::int32_t dy) override;
  void clone_bitmap_maps(RuntimeState& runtime, std::int32_t destination, std::int32_t source) override;
  // The popped values come last first; the generators take them in call order.
  void generate_vector_map_pattern(RuntimeState& runtime, std::uint16_t number,
                                   std::span<const vm::VmValue> popped) override;
  void fill_radial_vector_map(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode, std::int32_t centre_x,
                              std::int32_t centre_y, std::int32_t period) override;
  void fill_vector_map_coordinates(RuntimeState& runtime, std::int32_t bitmap, std::int32_t mode) override;
  // The wave weights of VM wave slot `slot` (`GraphState::vm_wave_slots`), and the warp of a picture
  // through a vector map by them.
  std::optional<std::vector<std::uint16_t>> read_vector_map_cells(RuntimeState& runtime, std::int32_t count,
                                                                  std::int32_t slot, std::int32_t phase,
                                                                  std::int32_t amplitude) override;
  std::optional<image::RgbaImage> apply_vector_map(RuntimeState& runtime, std::int32_t auxiliary_bitmap,
                                                   const image::RgbaImage& source, std::span<const std::uint16_t> cells,
                                                   const VectorMapWarp& warp) override;

  // The graph's neighbours (with the message service) that the bitmap transforms read and write
  // through; given once the service set is built. Held without ownership: several of them hold this
  // service, so owning them would keep the set alive forever.
  void attach_graph_neighbours(const GraphNeighbours& neighbours);

  // The bitmap transforms (bitmap_transforms.hpp); without attached neighbours a transform is refused
  // naming what is missing.
  image::RgbaImage outline_alpha_mask(const image::RgbaImage& image, std::int32_t width) override;
  std::expected<void, std::string> bitmap_transform_call(RuntimeState& runtime, std::uint8_t group,
                                                         std::uint16_t number,
                                                         std::span<const std::int32_t> arguments) override;

  // The effectors (effectors.hpp); a configuration without attached neighbours is refused naming what is
  // missing. `forget_object` drops the handle's effector state, sprite filter and projection records,
  // particle screen, filter record, map-filter binding and landscape layout (answering its layer handles).
  std::expected<void, std::string> create_effector(RuntimeState& runtime, std::uint16_t number,
                                                   std::span<const std::int32_t> arguments) override;
  void update_effector(RuntimeState& runtime, std::int32_t handle) override;
  std::vector<std::int32_t> forget_object(RuntimeState& runtime, std::int32_t handle) override;

  // The composition pass (composition_pass.hpp), the filter configurations and the map objects'
  // pictures (map_objects.hpp; `setup_map_filter` is the seam's name of `render_map_object`). Without
  // attached neighbours the pass and the map pictures draw nothing and say so, and a filter configuration
  // is refused naming what is missing.
  void render_map_filters(RuntimeState& runtime) override;
  std::expected<void, std::string> map_filter_call(RuntimeState& runtime, std::uint16_t number,
                                                   std::span<const std::int32_t> arguments) override;
  void setup_map_filter(RuntimeState& runtime, std::int32_t map) override;

  // Particle screens (quillmere-app/effects/src/particles/), each answer working on the lent store: the
  // base of a screen's layer priorities is its priority; the frame tables are its layers' depth limits
  // and priority offsets.
  std::optional<std::uint32_t> particle_screen_base(RuntimeState& runtime, std::int32_t handle) override;
  void set_particle_frame_tables(RuntimeState& runtime, std::int32_t handle, std::vector<std::uint32_t> first,
                                 std::vector<std::uint32_t> second) override;
  // Draws the screen into its layer images and runtime layers.
  void update_particle_screen(RuntimeState& runtime, std::int32_t handle) override;
  // The frame's particle scheduling: ticks, emission and the automatic redraws that fell due.
  void update_particle_screens(RuntimeState& runtime) override;

  // The UserB0 calls (native_user_b0.hpp); without attached neighbours a call it serves is refused
  // naming what is missing.
  vm::NativeCallResult user_b0_dispatch(RuntimeState& runtime, vm::NativeCall& call) override;
  // The UserC0 dispatcher (native_user_c0.hpp): particle and rain screens and the spline registry.
  vm::NativeCallResult user_c0_dispatch(RuntimeState& runtime, vm::NativeCall& call) override;
  // The timed playback of the user calls: the screen shake with the cursor follow (screen_shake.hpp),
  // then the rain timing. The offset every drawn position takes is the shake's.
  FramePoint playback_display_offset(RuntimeState& runtime) override;
  void tick_user_playback(RuntimeState& runtime, std::int64_t elapsed_ms) override;

  // A mode-5 sprite's corners from its record, as the frame's draw list draws them; none for any other
  // object (a mode-6 sprite's picture is already projected).
  std::optional<SpritePerspectiveQuad> sprite_perspective_quad(RuntimeState& runtime, std::int32_t handle) override;
  // Sprite masks (sprite_masks.hpp), background effects (background_effects.hpp) and the multi-layer
  // background (backml.hpp), their records in `GraphState`; without attached neighbours a configuration is
  // refused naming what is missing and a render does nothing. `forget_sprite_mode_records` drops the
  // sprite's mask record.
  std::expected<void, std::string> sprite_mask_call(RuntimeState& runtime,
                                                    std::span<const std::int32_t> arguments) override;
  void build_sprite_mask(RuntimeState& runtime, std::int32_t handle) override;
  // Also drops the sprite's projection records (chains, mode-6 record and its frame record).
  void forget_sprite_mode_records(RuntimeState& runtime, std::int32_t sprite) override;
  void render_background_effect(RuntimeState& runtime, std::int32_t handle) override;
  std::expected<void, std::string> background_effect_call(RuntimeState& runtime, std::uint16_t number,
                                                          std::span<const std::int32_t> arguments,
                                                          std::span<const std::int32_t> frames) override;
  void render_backml_layers(RuntimeState& runtime) override;
  // The Flash controls (flash/flash_controls.hpp) in `RuntimeState::flash_controls`.
  std::int32_t create_flash_control(RuntimeState& runtime, const FlashControlRequest& request) override;
  std::int32_t start_flash_control(RuntimeState& runtime, std::int32_t bitmap) override;
  FlashCapture capture_flash_control(RuntimeState& runtime, std::int32_t bitmap) override;
  void tick_flash_controls(RuntimeState& runtime, std::int64_t elapsed_ms) override;
  // Effect movies (quillmere-app/effects/src/movies/bitmap_movies.cpp).
  std::expected<void, MovieLoadRefusal> load_effect_movie(RuntimeState& runtime, std::int32_t handle,
                                                          std::string_view archive, std::string_view entry,
                                                          MovieBytes bytes) override;
  void reset_effect_movie_decoder(BitmapMovieRecord& record) override;
  void advance_effect_movies(RuntimeState& runtime, std::int64_t elapsed_ms) override;
  // The sprite masks, background effects and map objects with a grid are answered from their records.
  std::vector<std::int32_t> frame_record_handles(RuntimeState& runtime, FrameRecords records) override;
  void update_sprite_perspective_targets(RuntimeState& runtime, std::span<const std::int32_t> targets) override;
  // The sprite-filter pass (sprite_filters.hpp); without attached neighbours it does nothing and says so.
  void apply_sprite_filter(RuntimeState& runtime) override;
  // The perspective blit (quad_blit.hpp): the sixteen values as Graph90 0xC8 packs them, the mode
  // and the blend value its two sampling values.
  bool perspective_blit(RuntimeState& runtime, image::RgbaImage& destination, std::uint32_t destination_format,
                        const image::RgbaImage& source, std::uint32_t source_format,
                        std::span<const std::int32_t, 16> parameters, std::int32_t first_sampling,
                        std::int32_t second_sampling) override;
  // Projected sources (projected_sources.hpp); without attached neighbours none is made and it says so.
  ProjectedSource render_projected_source(RuntimeState& runtime, std::int32_t sprite, std::int32_t primary,
                                          std::int32_t secondary, std::int32_t transition, std::uint32_t scale,
                                          bool mode5) override;
  void projected_source_call(RuntimeState& runtime, std::int32_t sprite,
                             std::array<std::int32_t, 4> rectangle) override;
  void forget_projected_source(RuntimeState& runtime, std::int32_t sprite) override;
  // Mode-6 sprites (mode6_sprites.hpp); without attached neighbours nothing is drawn, which is said.
  void forget_sprite_perspective(RuntimeState& runtime, std::int32_t sprite) override;
  bool update_sprite_perspective(RuntimeState& runtime, std::span<const std::int32_t> arguments) override;
  PerspectiveParams read_perspective_params(RuntimeState& runtime, std::span<const std::int32_t> arguments) override;

private:
  // The attached neighbours as owning pointers for one call; none before they are attached or once a
  // neighbour is gone.
  [[nodiscard]] std::optional<GraphNeighbours> graph_neighbours();

  struct WeakNeighbours;
  std::shared_ptr<const WeakNeighbours> neighbours_;
};

}  // namespace quillmere::app
