#pragma once
// The small helpers of the graph calls that belong nowhere else. The debug ring itself
// (`push_debug_log_line`) sits with the runtime's records (quillmere-app/state/src/graph_records.hpp),
// since the system calls below the graph write it too.
// Engine thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The given position; else the display object's position; else the window record's position rounded
// half away from zero (saturating, NaN 0); else none.
[[nodiscard]] std::optional<IntPoint> position_or_object_position(std::optional<IntPoint> given,
                                                                  const GraphState& graph, ObjectHandle handle);

// The argument at `position` (call order) as an i32: Int and Ptr their value, Func its code offset; Str,
// Program, None and a missing argument none.
[[nodiscard]] std::optional<std::int32_t> call_arg_int_at(const vm::NativeCall& call, std::size_t position);

// Removes every occurrence of the handle, keeping the order of the rest.
void remove_from_handle_queue(std::deque<ObjectHandle>& queue, ObjectHandle handle);

// The colour (RGBA, 0..1, alpha 1) of the first style run holding the character index (runs are
// [start, end) with an optional colour 0xRRGGBB, the top byte unused); none when that run has no colour
// or no run holds it. The CPU text drawing colours its glyphs with it.
[[nodiscard]] std::optional<std::array<float, 4>> styled_run_colour(std::span<const StyleRun> runs,
                                                                    std::uint64_t index);

// Drops the key's movie record: 0, or 3 when there is no record.
std::uint8_t remove_movie_record(MovieTable& movies, std::int32_t bitmap);

}  // namespace quillmere::app
