#pragma once
// The Graph91 settings calls: runtime-wide display and text settings kept in `GraphCallState::graph91`
// (forced present, script bitmap context binding, glyph coverage, font pitch detection, the two accepted
// graph value overrides, named font transforms, native fonts), the global display offset and the redraw
// request of the graph state, and the default message layout's text size.
//
// None fails on a short or non-integer argument list (the values read 0 or the call does nothing); 0E and
// 0F fail with the engine family's messages before they change anything.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

namespace quillmere::app {

// The two keys the graph value override call (0A) stores.
inline constexpr std::uint32_t kGraphValueOverrideKeys[] = {0x80111600u, 0x01220000u};

[[nodiscard]] vm::NativeCallResult graph91_set_force_present(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_global_display_offset(GraphCallContext& context, vm::NativeCall& call);
// Int 1 when stored, Int 0 otherwise.
[[nodiscard]] vm::NativeCallResult graph91_set_graph_value_override(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_script_bitmap_context_binding(GraphCallContext& context,
                                                                             vm::NativeCall& call);
// Int 1 when stored (a missing or non-integer mode stores 0), Int 0 for a mode other than 0 and 1.
[[nodiscard]] vm::NativeCallResult graph91_set_glyph_coverage_mode(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_set_font_pitch_detection(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph91_register_named_font_transform(GraphCallContext& context,
                                                                         vm::NativeCall& call);
// Checks font slot, size (4..200) and width percent (25..200) when at least three values came; stores
// only when all six did.
[[nodiscard]] vm::NativeCallResult graph91_configure_native_font(GraphCallContext& context, vm::NativeCall& call);

// The key of a face's transform: the name's bytes with A..Z folded to a..z, every other byte (Shift_JIS
// included) unchanged.
[[nodiscard]] std::string named_font_transform_key(std::string_view face);
// Registers the transform of a face after its checks: spacing within -1.0..1.0, scales within 1.0..2.0
// (scale y alone when scale x is 0 and anything else is set), and offsets no larger than the scale allows
// (65536 - 2^32 / scale: 0 at 1.0, 32768 at 2.0). All four numbers 0 store the zero record. A later
// registration of the key replaces the record. Also the interpreter's back end (with its spacing).
[[nodiscard]] std::expected<void, std::string> register_named_font_transform(GraphCallState& calls,
                                                                             std::string_view face,
                                                                             const NamedFontTransform& transform);

}  // namespace quillmere::app
