#pragma once
// The Graph92 handler: the third door of the graph calls, offered only the Graph92 numbers below 0x20 and
// only after the Graph90 and Graph91 handlers answered not handled. It answers not handled for every other
// call and for 02..0D; the dispatcher then serves the call from its own tables (for these numbers, the
// stub).
//
// Owned: the wave tables of the VM effects (00, 01), a named font's character spacing (0F), the vector-map
// generators (10, 11), colour replacement (13), the alpha bitmaps (18, 19, 1A, 1B) and loading an image
// file into a bitmap (1F); preloading (14, 15) is graph92_preload's, the bitmap text calls (1C..1E)
// graph92_text's. 0E, 12, 16 and 17 are the interpreter's (their arguments are VM memory) and have no arm.
//
// Arguments: one-by-one pops take the last parameter first and read a missing one as 0 or the empty text;
// list pops take the last n values and read each as its integer view (a text reads 0). Engine thread only.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult dispatch_graph92(GraphCallContext& context, vm::NativeCall& call);

// The largest wave table the wave calls build, in 32-bit words; a larger request is refused before
// anything is allocated.
inline constexpr std::uint64_t kMaxWaveTableWords = std::uint64_t{16} << 20;

// The word a wave sample is stored as: the sample truncated toward zero (0 when it is not finite or lies
// outside the i32 range), its low 16 bits repeated in both halves.
[[nodiscard]] std::uint32_t wave_sample_word(double sample);

// --- Arguments ---
// Pops up to `count` values from the end of the call and gives them in call order (shorter when the call
// carried fewer).
[[nodiscard]] std::vector<vm::VmValue> pop_graph92_values(vm::NativeCall& call, std::size_t count);
// The integer view of every value (a text, program or none reads 0).
[[nodiscard]] std::vector<std::int32_t> graph92_int_views(std::span<const vm::VmValue> values);

}  // namespace quillmere::app
