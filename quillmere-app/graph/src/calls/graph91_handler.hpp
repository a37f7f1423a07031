#pragma once
// The Graph91 handler: the second door of the graph calls, tried when the Graph90 handler answered not
// handled. It answers not handled for every call whose group byte is not 0x91 and for every Graph91 number
// it neither owns nor passes on, and the dispatcher then serves the call from its own tables (for Graph91,
// the stub).
//
// Owned: the settings calls 00, 06, 0A..0F (graph91_settings), the bitmap calls 10..1F (graph91_bitmaps),
// the object calls 31, 33, 36, 37, 3E, 3F (graph91_objects) and the
// multi-layer background calls 40..4A (backml). Passed on unchanged, the sub-handler's answer (not handled
// included) being the handler's: 55, 60, 61, 64..69, 70, 71, 73..76, 78..7F to the effector and landscape
// handler; 88..8E and 90..9F to the window text handler; B8, BA, BB, BF, DB and F0..F7 to the icon-input,
// knob, movie and Flash handler. 03, 38 and 3D are the interpreter's own (their arguments are VM memory):
// one arriving here is a broken invariant and panics.
//
// Argument conventions shared by the Graph91 arms: one-by-one pops take the last parameter first and read a
// missing or non-integer value as 0; list pops (`pop_graph91_int_args`) keep only the integer values.
// Engine thread only.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// Where a Graph91 number goes.
enum class Graph91Route : std::uint8_t {
  NotHandled,
  Own,                  // an arm of this handler
  InterpreterBridge,    // 03, 38, 3D: served by the interpreter before any handler
  EffectorsLandscapes,  // 55, 60, 61, 64..69, 70, 71, 73..76, 78..7F
  WindowText,           // 88..8E, 90..9F
  InputMovies,          // B8, BA, BB, BF, DB, F0..F7
};
[[nodiscard]] Graph91Route graph91_route(std::uint16_t number);

// The second-line handlers of the forwarded ranges; a null one answers not handled.
struct Graph91SubHandlers {
  GraphArm effectors_landscapes = nullptr;
  GraphArm window_text = nullptr;
  GraphArm input_movies = nullptr;
};
// The runtime's sub-handlers.
[[nodiscard]] const Graph91SubHandlers& graph91_sub_handlers();

[[nodiscard]] vm::NativeCallResult dispatch_graph91(GraphCallContext& context, vm::NativeCall& call);
// The same with the given sub-handlers.
[[nodiscard]] vm::NativeCallResult dispatch_graph91_with(const Graph91SubHandlers& sub_handlers,
                                                         GraphCallContext& context, vm::NativeCall& call);


// --- Arguments ---
// The integer view of a list pop: Int its value, Ptr its address, Func its offset; Str, Program and None
// are left out.
[[nodiscard]] std::vector<std::int32_t> graph91_int_values(std::span<const vm::VmValue> values);
// Pops up to `count` arguments from the end of the call and gives the integer ones in call order; shorter
// than `count` when the call carried fewer values or some were not integers.
[[nodiscard]] std::vector<std::int32_t> pop_graph91_int_args(vm::NativeCall& call, std::size_t count);
// The next argument, last first, as an integer; a missing or non-integer one reads 0.
[[nodiscard]] std::int32_t pop_graph91_int(vm::NativeCall& call);

// A failed answer carrying a copy of the message.
[[nodiscard]] vm::NativeCallResult graph91_error_text(std::string_view message);

}  // namespace quillmere::app
