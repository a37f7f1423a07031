/*
 * Declares the concrete class behind the GraphBridgeService interface, so that callers can reach
 * graph operations through the abstract type. The object carries one reference and no other state:
 * the runtime comes in with each call, and what an operation changes lives there or with the
 * neighbours. Outcomes are told by return type, with bool, optional or expected where an operation
 * can be refused, and expected carries either an integer code or a text.
 */
#pragma once
// The graph service's face toward the interpreter's VM bridge: each operation forwards to the bitmap,
// object and object-control operations (bridge_bitmaps.hpp, bridge_objects.hpp,
// object_control_calls.hpp), the icon-input and movie calls (icon_input.hpp, movie_calls.hpp) and the
// movie and selection operations (graph_bridge_ext.hpp) with the graph's neighbours. Engine thread only.

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// Being final, the class is not meant to be extended; new operations start in GraphBridgeService.
// Each operation is marked override, so a signature that drifts from the interface stops the build
// instead of quietly adding an unrelated overload.
class GraphVmBridge final : public GraphBridgeService {
public:
  // Binds the reference without copying, so the neighbours must exist before the bridge and
  // outlive it. Explicit keeps a GraphNeighbours from turning into a bridge by implicit
  // conversion.
  explicit GraphVmBridge(GraphNeighbours& neighbours) : neighbours_(neighbours) {}

  // The name matches a free function in the same namespace, which is why the definitions qualify
  // their calls with app::.
  std::optional<std::vector<std::uint8_t>> bitmap_native_bytes(RuntimeState& runtime, std::int32_t bitmap,
                                                               std::uint32_t capacity) override;
  std::optional<std::uint32_t> read_bitmap_pixel(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x,
                                                 std::int32_t y) override;
  std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(RuntimeState& runtime,
                                                                                 std::int32_t bitmap,
                                                                                 std::int32_t selector,
                                                                                 std::int32_t parameter) override;
  bool register_bg_resource_data(RuntimeState& runtime, std::string_view archive, std::string_view resource,
                                 std::span<const std::uint8_t> bytes) override;
  // Archive, resource and bytes are views into the caller's memory and need to stay valid for the
  // whole call.
  std::expected<std::int32_t, std::string> decode_bitmap_buffer(RuntimeState& runtime, std::int32_t bitmap,
                                                                std::string_view archive, std::string_view resource,
                                                                std::span<const std::uint8_t> bytes,
                                                                bool cache) override;
  bool set_bitmap_aux_pair(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x, std::int32_t y) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(RuntimeState& runtime,
                                                                          std::int32_t bitmap) override;
  std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(RuntimeState& runtime,
                                                                             std::int32_t object,
                                                                             std::int32_t property,
                                                                             std::int32_t index) override;
  bool upload_map_tiles(RuntimeState& runtime, std::int32_t map, std::int32_t width, std::int32_t height,
                        std::span<const std::uint16_t> tiles) override;
  std::optional<std::int32_t> configure_caret_frames(RuntimeState& runtime, std::int32_t value, std::int32_t count,
                                                     std::span<const std::int32_t> bitmaps) override;
  vm::BitmapMoviePosition bitmap_movie_position(RuntimeState& runtime, std::int32_t bitmap) override;
  // Each point is a group of four integers, passed as a view; the caller keeps ownership of the
  // array.
  vm::NativeCallResult start_spline_object_control(RuntimeState& runtime, vm::NativeCall& call,
                                                   std::span<const std::array<std::int32_t, 4>> points) override;
  std::array<std::int32_t, 6> icon_input_state(RuntimeState& runtime, std::int32_t processor) override;
  IconInputEvent pop_icon_input_event(RuntimeState& runtime, std::int32_t processor) override;
  std::expected<vm::OpenedMovie, std::int32_t> load_movie_resource(RuntimeState& runtime, std::string_view archive,
                                                                  std::string_view resource) override;
  std::expected<std::int32_t, std::int32_t> attach_movie_resource(RuntimeState& runtime, std::int32_t source) override;
  std::pair<std::int32_t, std::int32_t> start_bitmap_movie(RuntimeState& runtime, std::int32_t bitmap) override;
  std::optional<std::int32_t> movie_position(RuntimeState& runtime, std::int32_t bitmap) override;
  // The colours are an optional reference parameter: an empty one is a legal argument, and a
  // present one holds exactly sixteen integers.
  bool set_item_selection_colours(RuntimeState& runtime, std::int32_t window,
                                  const std::optional<std::array<std::int32_t, 16>>& colours) override;

private:
  // Not owned. As a reference it cannot be rebound, which also removes copy assignment from the
  // class; changes made to the neighbours elsewhere are seen by the next call.
  GraphNeighbours& neighbours_;
};

}  // namespace quillmere::app
