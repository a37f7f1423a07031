#pragma once
// VM-effect objects: the current background in class BackRpl (Graph90_47) and sprites in mode 4
// (Graph90_5B) show their primary bitmap warped through an auxiliary (vector) bitmap by wave records the
// script keeps in VM memory. The picture is stored as "runtime:vm-effect:{object}"; the effects read the
// wave cells and do the warp. The two source bitmaps are recorded with their registry revisions so that
// a stale picture can be told. Engine thread only.

#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The failure texts of `render_vm_effect_object`.
inline constexpr std::string_view kVmMissingPrimaryBitmap = "missing VM primary bitmap";
inline constexpr std::string_view kVmMissingVectorBitmap = "missing VM vector bitmap";
inline constexpr std::string_view kVmAuxiliaryFormat = "VM auxiliary bitmap must have format 6";
inline constexpr std::string_view kVmVectorSize = "VM vector bitmap dimensions do not match the drawable";
inline constexpr std::string_view kVmWaveSlot = "VM wave slot is absent or too short";
inline constexpr std::string_view kVmMissingPrimaryPixels = "missing VM primary pixels";
inline constexpr std::string_view kVmMissingVectorPixels = "missing VM vector pixels";

// Whether the object is a BackRpl background or a mode-4 sprite.
[[nodiscard]] bool is_vm_effect_object(const GraphState& graph, ObjectHandle object);

// Records (insert or replace) the two bitmaps with their current registry revisions (0 without a slot).
void record_vm_effect_sources(GraphState& graph, ObjectHandle object, std::int32_t primary, std::int32_t auxiliary);
// True unless both recorded bitmaps still have registry slots with the recorded revisions.
[[nodiscard]] bool vm_effect_sources_changed(const GraphState& graph, const VmEffectSources& sources);

// Renders the object's warped picture and points its layer at it. Answers whether it rendered: an object
// that is no VM-effect object succeeds without rendering. An unchanged picture under an unchanged layer
// stores nothing (the picture keeps its revision). A failure stores nothing and answers one of the texts
// above; the object keeps its previous picture.
[[nodiscard]] std::expected<bool, std::string> render_vm_effect_object(RuntimeState& runtime,
                                                                       GraphNeighbours& neighbours,
                                                                       ObjectHandle object);

// The wave parameter (0x100) of a VM-effect object: a level above 256 takes the object's transparency;
// the wave cells are checked first, then the parameter and the transparency are set and the picture
// rendered. 0 on success and for an object that is no VM-effect object (nothing changed), 1 on failure
// (without a display object, a failed wave check or a failed render).
std::int32_t set_vm_effect_wave_parameter(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                          std::int32_t level, std::int32_t offset);

}  // namespace quillmere::app
