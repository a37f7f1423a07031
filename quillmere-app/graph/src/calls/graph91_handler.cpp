/*
 * Routes native calls of group 0x91 by their number. graph91_route sorts a number into a route,
 * and dispatch_graph91_with acts on it: it runs an arm from the table, forwards to one of three
 * sub-handlers, panics for the interpreter's numbers or answers not handled. Both read the same
 * arm table, so a number is owned exactly when its slot holds an arm. The remaining functions are
 * argument helpers for the arms; they take values off the end of the call, so an arm has to pop
 * its parameters last to first.
 */
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/backml.hpp"
#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"
#include "quillmere-app/graph/src/calls/graph91_input_movies.hpp"
#include "quillmere-app/graph/src/calls/graph91_bitmaps.hpp"
#include "quillmere-app/graph/src/calls/graph91_objects.hpp"
#include "quillmere-app/graph/src/calls/graph91_settings.hpp"
#include "quillmere-app/graph/src/calls/graph91_window_text.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

namespace {

// The registration list: one line per owned number.
constexpr GraphArmEntry kGraph91Arms[] = {
    // Settings.
    {0x00, graph91_set_force_present},  // Graph91_00_SetForcePresentEnabled
    {0x06, graph91_set_global_display_offset},  // Graph91_06_SetGlobalDisplayOffset
    {0x0A, graph91_set_graph_value_override},  // not in the catalogue
    {0x0B, graph91_set_script_bitmap_context_binding},  // Graph91_0B_SetScriptBitmapContextBindingEnabled
    {0x0C, graph91_set_glyph_coverage_mode},  // Graph91_0C_SetGlyphCoverageMode
    {0x0D, graph91_set_font_pitch_detection},  // Graph91_0D_SetFontPitchDetectionEnabled
    {0x0E, graph91_register_named_font_transform},  // Graph91_0E_RegisterNamedFontTransform
    {0x0F, graph91_configure_native_font},  // Graph91_0F_ConfigureNativeFont
    // Bitmaps: displacement maps and CPU processing.
    {0x10, graph91_generate_displacement_map},  // Graph91_10_GenerateAffineDisplacementMap
    {0x11, graph91_generate_displacement_map},  // Graph91_11_GenerateRandomDisplacementMap
    {0x12, graph91_generate_displacement_map},  // Graph91_12_GenerateRippleDisplacementMap
    {0x13, graph91_generate_displacement_map},  // Graph91_13_GeneratePerspectiveBendMap
    {0x14, graph91_generate_displacement_map},  // Graph91_14_GenerateCurvatureDisplacementMap
    {0x15, graph91_generate_displacement_map},  // Graph91_15_GenerateRadialLensDisplacementMap
    {0x16, graph91_generate_displacement_map},  // Graph91_16_GenerateSineDisplacementMap
    {0x17, graph91_generate_displacement_map},  // Graph91_17_GenerateRadialWarpDisplacementMap
    {0x18, graph91_composite_bitmap_rect},  // Graph91_18_CompositeBitmapRectAlpha
    {0x19, graph91_composite_bitmap_rect},  // Graph91_19_CompositeBitmapRectConverted
    {0x1A, graph91_replace_bitmap_rgb},  // Graph91_1A_ReplaceBitmapRgbPreserveAlpha
    {0x1B, graph91_run_bitmap_kernel},  // Graph91_1B_ConcentrateBitmap
    {0x1C, graph91_run_bitmap_kernel},  // Graph91_1C_ScaleTrueColorBitmap
    {0x1D, graph91_run_bitmap_kernel},  // Graph91_1D_ProcessBitmap
    {0x1E, graph91_run_bitmap_kernel},  // Graph91_1E_ApplyGrayscaleMask
    {0x1F, graph91_clone_bitmap},  // Graph91_1F_CloneBitmap
    // Objects (38 and 3D are the interpreter's).
    {0x31, graph91_set_object_suppressed},  // Graph91_31_SetObjectSuppressed
    {0x33, graph91_set_object_fixed_position},  // Graph91_33_SetObjectFixedPosition
    {0x36, graph91_set_object_secondary_vector},  // Graph91_36_SetObjectSecondaryVector
    {0x37, graph91_set_object_primary_vector},  // Graph91_37_SetObjectPrimaryVector
    {0x3E, graph91_attach_child_object},  // Graph91_3E_AttachChildObject
    {0x3F, graph91_detach_child_object},  // Graph91_3F_DetachChildObject
    // The multi-layer background.
    {0x40, graph91_backml_call}, {0x41, graph91_backml_call}, {0x42, graph91_backml_call},
    {0x43, graph91_backml_call}, {0x44, graph91_backml_call}, {0x45, graph91_backml_call},
    {0x46, graph91_backml_call}, {0x47, graph91_backml_call}, {0x48, graph91_backml_call},
    {0x49, graph91_backml_call}, {0x4A, graph91_backml_call},
};

// Indexed by call number. A slot without an arm is null, which is how graph91_route tells owned
// numbers from the rest.
constexpr GraphArmsByNumber kGraph91ArmTable = graph_arms_by_number(kGraph91Arms);

// Both ends are included.
bool graph91_number_in(std::uint16_t number, std::uint16_t first, std::uint16_t last) { return number >= first && number <= last; }

// Numbers lying between these ranges, such as 0x62, 0x6A, 0x72 and 0x77, match no other test
// either and end as NotHandled.
bool effector_landscape_number(std::uint16_t n) {
  return n == 0x55 || n == 0x60 || n == 0x61 || graph91_number_in(n, 0x64, 0x69) || n == 0x70 || n == 0x71 ||
         graph91_number_in(n, 0x73, 0x76) || graph91_number_in(n, 0x78, 0x7F);
}

// 0x8F lies between the two ranges and belongs to neither.
bool window_text_number(std::uint16_t n) { return graph91_number_in(n, 0x88, 0x8E) || graph91_number_in(n, 0x90, 0x9F); }

// The range takes in 0xF7 although the input-movie table lists arms only up to 0xF6; the
// sub-handler's answer decides what becomes of it.
bool input_movie_number(std::uint16_t n) {
  return n == 0xB8 || n == 0xBA || n == 0xBB || n == 0xBF || n == 0xDB || graph91_number_in(n, 0xF0, 0xF7);
}

// What the interpreter's pointer bridge serves, by the name of its bridge.
std::string_view interpreter_bridge_name(std::uint16_t number) {
  // The default stands for 0x3D: the one caller gets here on the InterpreterBridge route, which
  // holds just 0x03, 0x38 and 0x3D. A further bridge number needs its own case, or the panic text
  // would name the wrong bridge.
  switch (number) {
    case 0x03: return "binary-cache";
    case 0x38: return "object-property";
    default: return "composite-position";
  }
}

// The pointer is tested before the call, so dispatch_graph91_with can be given a set with some
// sub-handlers left null.
vm::NativeCallResult forward_graph91(GraphArm sub_handler, GraphCallContext& context, vm::NativeCall& call) {
  return sub_handler != nullptr ? sub_handler(context, call) : vm::NativeCallResult::not_handled();
}

// The order must follow the fields of Graph91SubHandlers. All three have the same type, so two
// swapped entries would still compile and send calls to the wrong handler.
constexpr Graph91SubHandlers kGraph91SubHandlers{dispatch_graph91_effectors_landscapes, dispatch_graph91_text,
                                                 dispatch_graph91_input_movies};

}  // namespace

// The tests run in order and the first match wins. The bridge numbers come first, so an arm
// registered for 0x03, 0x38 or 0x3D would not be reached.
Graph91Route graph91_route(std::uint16_t number) {
  if (number == 0x03 || number == 0x38 || number == 0x3D) return Graph91Route::InterpreterBridge;
  // The size test has to come before the index: the number has 16 bits and may lie past the end of
  // the table.
  if (number < kGraph91ArmTable.size() && kGraph91ArmTable[number] != nullptr) return Graph91Route::Own;
  if (effector_landscape_number(number)) return Graph91Route::EffectorsLandscapes;
  if (window_text_number(number)) return Graph91Route::WindowText;
  if (input_movie_number(number)) return Graph91Route::InputMovies;
  return Graph91Route::NotHandled;
}

const Graph91SubHandlers& graph91_sub_handlers() { return kGraph91SubHandlers; }

vm::NativeCallResult dispatch_graph91(GraphCallContext& context, vm::NativeCall& call) {
  return dispatch_graph91_with(kGraph91SubHandlers, context, call);
}

vm::NativeCallResult dispatch_graph91_with(const Graph91SubHandlers& sub_handlers, GraphCallContext& context,
                                           vm::NativeCall& call) {
  // Numbers have meaning only within their group; without this test, call 0x10 of another group
  // would run a Graph91 bitmap arm.
  if (call.group != 0x91) return vm::NativeCallResult::not_handled();
  switch (graph91_route(call.number)) {
    // Needs no bounds or null test, as Own is returned only for a number inside the table with an
    // arm in its slot.
    case Graph91Route::Own: return kGraph91ArmTable[call.number](context, call);
    case Graph91Route::InterpreterBridge:
      // Answering not handled here would let the dispatcher carry on and hide the broken
      // invariant. For 0x38 the text reads "0x91:38 is handled by the VM object-property pointer
      // bridge".
      throw vm::VmPanic(fmt::format("internal error: entered unreachable code: 0x91:{:02X} is handled by the VM {} "
                                    "pointer bridge",
                                    call.number, interpreter_bridge_name(call.number)));
    case Graph91Route::EffectorsLandscapes: return forward_graph91(sub_handlers.effectors_landscapes, context, call);
    case Graph91Route::WindowText: return forward_graph91(sub_handlers.window_text, context, call);
    case Graph91Route::InputMovies: return forward_graph91(sub_handlers.input_movies, context, call);
    case Graph91Route::NotHandled: break;
  }
  return vm::NativeCallResult::not_handled();
}

// Left-out values close up, so positions can shift: Int 5, Str, Int 7 gives {5, 7}, and index 1 is
// then the third argument.
std::vector<std::int32_t> graph91_int_values(std::span<const vm::VmValue> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const vm::VmValue& value : values)
    if (value.is_int() || value.is_ptr() || value.is_func()) out.push_back(call_arg_as_int(value));
  return out;
}

// For arguments ending in 1, 2, 3 and a count of 3, the pop gives 3, 2, 1 and the reversal 1, 2,
// 3. Values that are not integers are taken off the call as well, though they are missing from the
// result.
std::vector<std::int32_t> pop_graph91_int_args(vm::NativeCall& call, std::size_t count) {
  CallArgs popped = pop_call_args(call.args, count);
  // Popped last first; the list is in call order.
  std::reverse(popped.begin(), popped.end());
  return graph91_int_values(popped);
}

// The caller cannot tell a passed 0 from a missing argument.
std::int32_t pop_graph91_int(vm::NativeCall& call) { return pop_call_int_arg(call.args).value_or(0); }

vm::NativeCallResult graph91_error_text(std::string_view message) {
  return vm::NativeCallResult::failed(std::string(message));
}

}  // namespace quillmere::app
