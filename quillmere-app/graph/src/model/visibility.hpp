#pragma once
// Whether an object is drawn, whether the pointer can hit it, how opaque it is and where it appears, all
// answered here from its flags, its node chain, its display object, the windows it is anchored to and
// the owner map of attached objects and group members; and the setters of the enabled and draw-enabled
// flags, which reach an object's slaves (the owner map) and a knob's target.
//
// A handle without flags and without a display object is drawn and hittable. Every walk up or across
// links (parents, attachments, owners, window anchors) stops on a cycle; a drawn-test that meets one
// answers "not drawn".
//
// The per-frame queries (`object_drawn`, `object_hit_eligible`, `object_render_opacity`,
// `object_screen_position`) allocate nothing for chains of up to sixteen handles.
// Engine thread only.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// --- Setters ---
// Nothing for handle -1. Otherwise the node's enabled byte, the enabled flag and the display object's
// mirror; with the debug ring on, the line "object #H enabled=true|false layers=N".
void set_object_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled);
// Nothing for handle -1. Otherwise the node (kind from the handle), the draw-enabled flag, the display
// object's mirror and, for a window, its shown byte.
void set_object_draw_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled);
// The object, then depth first each slave's own subtree and a knob's target, each once. Hiding the knob
// being dragged ends the drag and queues its knob event (0x1001, knob, 0).
void set_subtree_draw_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled);
// Gives the sprite a Sprite node; with a parent, gives the parent a node (none for 0) and links the two
// (0 detaches).
void attach_sprite_node(GraphState& graph, ObjectHandle sprite, std::optional<ObjectHandle> parent);

// --- Tree walks ---
// The handles whose owner is `handle`, ascending.
[[nodiscard]] std::vector<ObjectHandle> slave_objects(const GraphState& graph, ObjectHandle handle);
// `handle`, then depth first each slave's own subtree before the next slave; a handle met again is skipped.
[[nodiscard]] std::vector<ObjectHandle> object_subtree(const GraphState& graph, ObjectHandle handle);
// The same, with a knob's target (and everything below it) after the knob's own slaves: every object a
// draw flag or an alpha change reaches.
[[nodiscard]] std::vector<ObjectHandle> object_subtree_and_knob_targets(const GraphState& graph,
                                                                        ObjectHandle handle);

// --- Tests ---
// False when a flag exists and is not 1; true without a display object; else not suppressed, mask alpha
// at most 255 and a non-zero alpha multiplier.
[[nodiscard]] bool object_hit_eligible(const GraphState& graph, ObjectHandle handle);
// True for none. Otherwise the object's own flags and record decide, and for an object that is not owned
// also its node chain and then its parent (node parent, else attachment parent), up to the top.
[[nodiscard]] bool object_drawn(const GraphState& graph, std::optional<ObjectHandle> handle);
// Not suppressed along its window anchor chain, every window of it shown and enabled, and a render
// opacity above 0.001.
[[nodiscard]] bool object_visibly_drawn(const GraphState& graph, ObjectHandle handle);
// Whether a text layer of the message windows shows: shown, its owner drawn, placed (or kept) and with
// text; then a window-bound layer follows its window; the message's own layers show with the message UI
// (not while a full-screen input window is up); other layers while the title controls are active or a
// scenario plays.
[[nodiscard]] bool text_layer_visible(RuntimeState& runtime, GraphNeighbours& neighbours, const TextLayerRecord& layer);
// Whether a cached image is drawn from a screen work bitmap (format 1) of its object; images derived from
// other images never are.
[[nodiscard]] bool render_source_object(const GraphState& graph, ObjectHandle handle,
                                        const ObjectImageCacheEntry& entry);

// --- Transparency, 0 (opaque) .. 256 (hidden) ---
// 256 when the mask alpha exceeds 255; otherwise from mask alpha r, transparency t and multiplier m by
// blend mode: 1 and 32..36 give 256 - ((256 - r) * m * (256 - t) >> 16), 2..4, 192 and 193 give
// (256 - r) * t * m >> 16, the others t; clamped to 0..256.
[[nodiscard]] std::int32_t effective_transparency(const DisplayObject& object);

// --- Opacity, 0..1 ---
// From mask alpha, transparency, alpha multiplier and blend mode; 1 for the background classes drawn
// by the effects (BackD..BackMsc), and from mask alpha and multiplier alone for a VM-effect object.
[[nodiscard]] float effective_object_opacity(const DisplayObject& object);
// The object's own opacity (1 without a display object) times the opacity of every window along its
// anchor chain.
[[nodiscard]] float object_render_opacity(const GraphState& graph, ObjectHandle handle);

// --- Positions, pixels ---
// Float positions become integers rounded half away from zero, saturating, NaN as 0.
// The display object's position; else the window's position; else none.
[[nodiscard]] std::optional<IntPoint> object_position(const GraphState& graph, ObjectHandle handle);
// The display object's position plus both offsets (wrapping), plus the global display offset rounded when
// the object uses it; else the window's position; else none.
[[nodiscard]] std::optional<IntPoint> object_effective_position(const GraphState& graph, ObjectHandle handle);
// Where the object's layers start: its own cached image's destination, else that of the lowest handle of
// its layer set, else its window's position, else (0, 0).
[[nodiscard]] std::pair<float, float> object_layer_origin(const GraphState& graph, ObjectHandle handle);
// A window's absolute position: the anchor offsets along its chain plus the position of the free window
// that ends it (offsets only when the chain ends in a cycle or a missing record); (0, 0) for an unknown
// handle.
[[nodiscard]] std::pair<float, float> window_anchor_chain(const std::map<ObjectHandle, WindowObject>& windows,
                                                          ObjectHandle handle);

// The two offsets every drawn position takes; the frame build reads them once per frame.
struct DisplayOffsets {
  std::pair<float, float> global{0.0f, 0.0f};    // the script's, for objects that use it
  std::pair<float, float> playback{0.0f, 0.0f};  // the timed playback's, for everything
};
[[nodiscard]] DisplayOffsets display_offsets(RuntimeState& runtime, const GraphNeighbours& neighbours);
struct ScreenPosition {
  float x = 0, y = 0;
  std::int32_t depth = 0;  // the entry's priority plus its depth term, saturating
};
// Where a cached image of the object is drawn: destination plus draw offset, plus (for an object that is
// not owned) the bound window's position and the node ancestors' positions, plus the offsets.
[[nodiscard]] ScreenPosition object_screen_position(const GraphState& graph, const DisplayOffsets& offsets,
                                                    ObjectHandle handle, const ObjectImageCacheEntry& entry);

}  // namespace quillmere::app
