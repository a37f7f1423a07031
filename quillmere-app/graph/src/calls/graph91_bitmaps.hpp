#pragma once
// The Graph91 bitmap calls 10..1F: the displacement-map generators (10..17, the pattern is the effect map
// store's `generate_vector_map_pattern`), the rectangle composites (18, 19, the raster area's kernels),
// the colour replacement under a kept alpha (1A), the bitmap kernels (1B concentrate, 1C true-colour
// scale, 1D process, 1E grey-scale mask; graph91_kernel_runs) and the clone (1F).
//
// Each call pops its table's count of arguments; 10..1E refuse a call that carried fewer integer values
// ("{call} takes {n} integer arguments, {m} given"), since their checks would read values that are not
// there; 1F with fewer than two does nothing. The checks run in the engine family's order with its
// messages before anything changes; a call whose bitmaps lack pictures, or have formats the work does
// not take, changes nothing and reports nothing. Every call answers the empty value. Engine thread only.

#include <cstdint>
#include <span>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The arguments each of 10..1F takes; 0 for any other number.
[[nodiscard]] std::size_t graph91_bitmap_arity(std::uint16_t number);

[[nodiscard]] vm::NativeCallResult graph91_generate_displacement_map(GraphCallContext& context,
                                                                     vm::NativeCall& call);  // 10..17
[[nodiscard]] vm::NativeCallResult graph91_composite_bitmap_rect(GraphCallContext& context,
                                                                 vm::NativeCall& call);  // 18, 19
[[nodiscard]] vm::NativeCallResult graph91_replace_bitmap_rgb(GraphCallContext& context, vm::NativeCall& call);  // 1A
[[nodiscard]] vm::NativeCallResult graph91_run_bitmap_kernel(GraphCallContext& context, vm::NativeCall& call);  // 1B..1E
[[nodiscard]] vm::NativeCallResult graph91_clone_bitmap(GraphCallContext& context, vm::NativeCall& call);  // 1F

// The checks of 18..1E on a full argument list in call order (the first failing one's message).
[[nodiscard]] GraphCheck validate_graph91_bitmap_args(const RuntimeState& runtime, std::uint16_t number,
                                                      std::span<const std::int32_t> arguments);

// The back end of 1A: with both numbers of format 2 in the format table (a missing entry does not count)
// and both pictures present, the destination's red, green and blue over the common rows and columns
// become the colour's (0x00RRGGBB) and its alpha the source's; the destination is installed again as a
// format-2 bitmap. Otherwise nothing changes.
void replace_bitmap_rgb(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                        BitmapNumber source, std::uint32_t packed_rgb);

}  // namespace quillmere::app
