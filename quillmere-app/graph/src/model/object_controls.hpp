#pragma once
// The graph model as the native object controls reach it (quillmere-app/raster/src/animation): the
// setters a control's poll applies its changes through and the queries of the object-position read.
// Engine thread only; it borrows the runtime and the neighbours for one call.

#include <cstdint>
#include <optional>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/raster/src/animation/motion_controls.hpp"

namespace quillmere::app {

class GraphObjectControls final : public ObjectControlGraph {
public:
  GraphObjectControls(RuntimeState& runtime, GraphNeighbours& neighbours) : runtime_(runtime), neighbours_(neighbours) {}

  // By class, and for an object that is not a background also its own records, so it is drawn there.
  void set_object_position_by_class(ObjectHandle object, std::int32_t x, std::int32_t y) override;
  void set_object_alpha_tracked(ObjectHandle object, std::int32_t alpha) override;
  void set_object_fixed_parameter(ObjectHandle object, std::int32_t parameter) override;
  std::optional<std::uint32_t> object_order_key(ObjectHandle object) override;
  void set_object_position(ObjectHandle object, std::int32_t x, std::int32_t y, std::int32_t z) override;
  void set_node_order_key(ObjectHandle object, std::uint32_t key) override;
  bool is_known_handle(ObjectHandle object) override;
  std::optional<IntPoint> object_effective_position(ObjectHandle object) override;

  // The context of one poll over this graph and the neighbours' input service.
  [[nodiscard]] ControlPollContext poll_context() { return {runtime_, *this, *neighbours_.input}; }

private:
  RuntimeState& runtime_;
  GraphNeighbours& neighbours_;
};

}  // namespace quillmere::app
