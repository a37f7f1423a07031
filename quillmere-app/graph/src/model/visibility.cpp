#include "quillmere-app/graph/src/model/visibility.hpp"

#include <set>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"

namespace quillmere::app {

void set_object_draw_enabled(GraphState& graph, ObjectHandle handle, std::uint8_t enabled) {
  if (handle == kNoObject) return;
  ensure_object_node_by_handle(graph, handle);
  graph.draw_enabled_flags.insert_or_assign(handle, enabled);
  display_object_entry(graph, handle).draw_enabled = enabled;
  if (const auto window = graph.windows.find(handle); window != graph.windows.end() && window->second.is_window == 1)
    window->second.shown = enabled;
}

std::vector<ObjectHandle> slave_objects(const GraphState& graph, ObjectHandle handle) {
  std::vector<ObjectHandle> slaves;
  for (const auto& [slave, owner] : graph.owners)
    if (owner == handle) slaves.push_back(slave);
  return slaves;
}

void set_subtree_draw_enabled(RuntimeState& runtime, ObjectHandle handle, std::uint8_t enabled) {
  if (handle == kNoObject) return;
  GraphState& graph = runtime.graph;
  std::vector<ObjectHandle> stack{handle};
  std::set<ObjectHandle> visited;
  while (!stack.empty()) {
    const ObjectHandle at = stack.back();
    stack.pop_back();
    if (!visited.insert(at).second) continue;
    set_object_draw_enabled(graph, at, enabled);
    const auto knob = graph.knobs.find(at);
    if (knob != graph.knobs.end()) knob->second.enabled = enabled;
    if (enabled == 0 && at == graph.active_knob) {
      graph.active_knob = 0;
      runtime.input.knob_change_pending = false;
      if (at != 0) runtime.input.graph_event_queue.push_back({kKnobEventKind, at, 0});
    }
    if (knob != graph.knobs.end()) stack.push_back(knob->second.target);
    const std::vector<ObjectHandle> slaves = slave_objects(graph, at);
    stack.insert(stack.end(), slaves.rbegin(), slaves.rend());
  }
}

}  // namespace quillmere::app
