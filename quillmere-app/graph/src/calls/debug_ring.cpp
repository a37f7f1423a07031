/*
 * Small independent lookups and removals for the graph calls, each working only on what it is
 * handed.
 */
#include "quillmere-app/graph/src/calls/debug_ring.hpp"

#include <algorithm>

#include "quillmere-app/graph/src/model/visibility.hpp"

namespace quillmere::app {

std::optional<IntPoint> position_or_object_position(std::optional<IntPoint> given, const GraphState& graph,
                                                    ObjectHandle handle) {
  return given ? given : object_position(graph, handle);
}

std::optional<std::int32_t> call_arg_int_at(const vm::NativeCall& call, std::size_t position) {
  // The kind decides, not the value: a string of digits gives none.
  if (position >= call.args.size()) return std::nullopt;
  const vm::VmValue& value = call.args[position];
  switch (value.kind()) {
    case vm::VmValueKind::Int:
    case vm::VmValueKind::Ptr:
    case vm::VmValueKind::Func: return static_cast<std::int32_t>(value.int_view());
    default: return std::nullopt;
  }
}

void remove_from_handle_queue(std::deque<ObjectHandle>& queue, ObjectHandle handle) { std::erase(queue, handle); }

std::optional<std::array<float, 4>> styled_run_colour(std::span<const StyleRun> runs, std::uint64_t index) {
  // Ends are exclusive: with runs [0, 3) and [3, 5), index 3 belongs to the second. The first
  // match settles it, so a run without colour hides later overlapping ones.
  const auto run = std::find_if(runs.begin(), runs.end(),
                                [&](const StyleRun& r) { return r.start <= index && index < r.end; });
  if (run == runs.end() || !run->colour) return std::nullopt;
  // 0xFF8000 gives 1.0, about 0.502 and 0.0.
  const std::uint32_t c = *run->colour;
  return std::array<float, 4>{static_cast<float>((c >> 16) & 0xFF) / 255.0f,
                              static_cast<float>((c >> 8) & 0xFF) / 255.0f, static_cast<float>(c & 0xFF) / 255.0f,
                              1.0f};
}

// The erase count is 1 or 0, as a key occurs at most once.
std::uint8_t remove_movie_record(MovieTable& movies, std::int32_t bitmap) { return movies.erase(bitmap) == 1 ? 0 : 3; }

}  // namespace quillmere::app
