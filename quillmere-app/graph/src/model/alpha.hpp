#pragma once
// Object transparency (0 opaque .. 256 transparent) and the alpha multiplier (256 = 1). A change reaches
// the object's slaves and a knob's target, and is routed by what each target is: the multi-layer
// background takes it as the blend parameter of its selected layer; every other object stores it as its
// transparency and has its derived pictures rebuilt (BackF picture, background effect, effector).
//
// Sprites of modes 1, 5 and 6 take an alpha change as their transition value, their transparency or
// both, by their selector.
// Engine thread only.

#include <cstdint>
#include <map>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The handles an alpha change applies to: the handle, then depth first each slave with everything below
// it, then a knob's target with everything below it; each once, so a loop of masters ends.
[[nodiscard]] std::vector<ObjectHandle> object_alpha_targets(const GraphState& graph, ObjectHandle handle);

// The value as given to every target (nothing for handle -1; the handle gets a node of its family).
void set_object_alpha(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle, std::int32_t value);
// The same with the value clamped to 0..256 first, except that a multi-layer background takes it as given;
// for values that come from an interpolation (motions, animations, display settings).
void set_object_alpha_tracked(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                              std::int32_t value);
// The multiplier as given for the handle's subtree (nothing for handle -1), then each BackF picture and
// background effect among them is rebuilt.
void set_object_alpha_multiplier(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle handle,
                                 std::int32_t value);
// The handle's transparency; a handle without a display object gets a default one (and answers 0).
[[nodiscard]] std::int32_t display_object_transparency(std::map<ObjectHandle, DisplayObject>& objects,
                                                       ObjectHandle handle);

// What the alpha events report before and after a change.
struct AlphaSnapshot {
  std::int32_t value = 0;         // the transparency (or, for the multiplier event, the multiplier)
  std::int32_t effective = 0;     // the effective transparency, 0..256
  float opacity = 1.0f;
  friend bool operator==(const AlphaSnapshot&, const AlphaSnapshot&) = default;
};
// (transparency, effective transparency, opacity); (0, 0, 1) without a display object.
[[nodiscard]] AlphaSnapshot object_alpha_snapshot(const std::map<ObjectHandle, DisplayObject>& objects,
                                                  ObjectHandle handle);

}  // namespace quillmere::app
