#pragma once
// The runtime's graph service: every graph call through the dispatcher, the graph controls the
// interpreter and the frame loop ask for, and the operations of the interpreter's VM bridge
// (vm_bridge.hpp). The native object controls answer through
// quillmere-app/raster/src/animation/motion_controls.hpp; the screen shake and the object callbacks are not
// built yet: each warns once naming what is missing and answers as if nothing of it existed.
// Engine thread only.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/calls/vm_bridge.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

class GraphCalls final : public GraphService {
public:
  // The dispatcher starts with the Graph90, Graph91 and Graph92 handlers as its pre-handlers, in that order
  // (the Graph92 one offered only the Graph92 numbers below 0x20).
  explicit GraphCalls(GraphNeighbours neighbours);

  // A first-line handler joins the dispatcher (after those already there).
  void add_pre_handler(GraphPreHandler handler) { dispatcher_.add_pre_handler(handler); }
  // The landscape back end every call's context carries from now on (none: the calls that need it fail).
  void attach_landscapes(std::shared_ptr<LandscapeOperations> landscapes) { landscapes_ = std::move(landscapes); }

  vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call, bool& unhandled_call) override;
  vm::NativeCallResult dispatch_hosted_graph_call(vm::RuntimeHost& host, RuntimeState& runtime, vm::NativeCall& call,
                                                  bool& unhandled_call) override;
  bool graph_control_active(RuntimeState& runtime, std::uint16_t id, std::uint8_t group) override;
  void stop_screen_shake(RuntimeState& runtime) override;
  void forward_object_callback(RuntimeState& runtime, std::uint64_t object, std::int32_t value) override;
  bool poll_native_object_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                  std::uint64_t object) override;
  void cancel_native_graph_control(RuntimeState& runtime, std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                   std::uint64_t object) override;
  std::pair<std::int32_t, std::int32_t> native_object_control_results(RuntimeState& runtime, std::uint16_t id,
                                                                      std::uint8_t group, std::uint64_t control,
                                                                      std::uint64_t object) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> object_position_if_known(RuntimeState& runtime,
                                                                                std::int32_t object) override;
  vm::GraphControlState graph_control_state(RuntimeState& runtime, std::uint16_t id, std::uint8_t group,
                                            std::uint64_t control) override;
  void refresh_all_quad_backgrounds(RuntimeState& runtime) override;
  void set_object_enabled(RuntimeState& runtime, std::int32_t handle, bool enabled) override;
  GraphBridgeService* vm_bridge() override { return &bridge_; }

  // What the message windows read and ask of the graph.
  std::optional<TextWindowGeometry> text_window(RuntimeState& runtime, std::int32_t handle) override;
  bool text_layer_visible(RuntimeState& runtime, const TextLayerRecord& layer) override;
  void refresh_bitmap_node(RuntimeState& runtime, std::int32_t bitmap) override;
  void attach_sprite_node(RuntimeState& runtime, std::int32_t handle, std::int32_t parent_tag,
                          std::int32_t parent) override;
  void remove_object_node(RuntimeState& runtime, std::int32_t handle) override;
  // What a window's release asks (model/bitmap_registry.hpp).
  void release_items_using_bitmap(RuntimeState& runtime, std::int32_t bitmap) override;
  void unbind_bitmap_from_objects(RuntimeState& runtime, std::int32_t bitmap) override;
  // What the per-frame graph update asks.
  void render_vm_effect_object(RuntimeState& runtime, std::int32_t handle) override;
  void unregister_object_motion(RuntimeState& runtime, std::uint64_t motion) override;
  void set_object_alpha_tracked(RuntimeState& runtime, std::int32_t handle, std::int32_t transparency) override;
  // The selection windows' bitmaps: the registry's picture, its blit and the icon batch.
  std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, std::int32_t bitmap) override;
  bool draw_icon_batch(RuntimeState& runtime, std::int32_t window,
                       std::span<const std::array<std::int32_t, 4>> icons) override;
  bool blit_bitmap(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t x,
                   std::int32_t y, std::int32_t mode, std::int32_t parameter) override;

private:
  GraphNeighbours neighbours_;
  GraphDispatcher dispatcher_;
  GraphVmBridge bridge_{neighbours_};
  std::shared_ptr<LandscapeOperations> landscapes_;
};

}  // namespace quillmere::app
