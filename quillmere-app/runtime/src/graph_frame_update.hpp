#pragma once
// The per-frame graph update: once a frame, before the VM work, everything in the graph state that
// changes with time or is derived from other pictures is advanced, in a fixed order of 17 steps:
//
//   1 stale derived sprites   2 multi-layer backgrounds   3 VM-effect objects (only after a bitmap
//   change)   4 map filters   5 sprite masks   6 background effects   7 Flash controls (only with time
//   passing)   8 timed playback   9 particle screens   10 (frame-animation ticks: no drawing reads
//   them, so no clock is kept)   11 effect movies   12 icon-input processor commands   13 input chain
//   (then the icon-input frame)   14 pointer events   15 event timers and special events   16 layer and
//   object animations   17 motion registration sweep
//
// Steps 14 to 17 and the walks of 1 and 3 are built here (and in pointer_events.hpp,
// graph_animations.hpp); the others are their owners' and go through the runtime's services. A pass that
// calls an owner once per key copies the keys first (the owner may add or drop entries of the same map)
// and walks them in ascending order. Engine thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The owners the update hands its steps to.
struct GraphFrameOwners {
  GraphService& graph;
  EffectsService& effects;
  InputService& input;
  RasterService& raster;
};

void update_graph_frame(RuntimeState& runtime, const GraphFrameOwners& owners, std::int64_t elapsed_ms);

// The walk over the derived-sprite records, from the lowest handle up: the targets of the next record
// one of whose sources changed (its bitmap released, its slot rewritten, or another picture stored under
// its key), or none once the records are exhausted.
class ModeSideRecordWalk {
public:
  explicit ModeSideRecordWalk(const GraphState& graph) : graph_(graph), next_(graph.mode_side_records.begin()) {}
  [[nodiscard]] std::optional<std::vector<ObjectHandle>> next_mode_side_record();

private:
  const GraphState& graph_;
  std::map<ObjectHandle, ModeSideRecord>::const_iterator next_;
};
[[nodiscard]] bool mode_side_record_stale(const GraphState& graph, const ModeSideRecord& record);
// The picture identity a derived-sprite record remembers for a bitmap: the image store's name revision of
// the picture under the bitmap slot's key; none without a slot or a picture.
[[nodiscard]] std::optional<std::uint64_t> bitmap_picture_identity(const GraphState& graph, std::int32_t bitmap);

// Step 17: every motion registration whose motion is no longer active is dropped, in ascending id order.
void sweep_motion_registrations(RuntimeState& runtime, const GraphFrameOwners& owners);

}  // namespace quillmere::app
