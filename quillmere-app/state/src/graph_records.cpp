#include "quillmere-app/state/src/graph_records.hpp"

#include "platform/log/log.hpp"

namespace quillmere::app {

ObjectTable new_object_table() {
  ObjectTable table;
  ObjectNode root;
  root.kind = GraphObjectKind::Root;
  root.serial = 0;
  table.nodes.emplace(kRootHandle, std::move(root));
  table.draw_order.push_back(kRootHandle);
  table.next_serial = 1;
  return table;
}

void put_named_image(ImageStore& store, std::string name, image::RgbaImage image) {
  ++store.revisions[name];
  store.images.insert_or_assign(std::move(name), std::move(image));
}

void push_debug_log_line(GraphCallState& graph_calls, std::string line) {
  if (!graph_calls.debug_ring_enabled) return;
  QM_LOG(platform::log::Level::Info, "graph_tree", "{}", line);
  graph_calls.debug_ring.push_back(std::move(line));
  while (graph_calls.debug_ring.size() > kDebugRingCapacity) graph_calls.debug_ring.pop_front();
}

void push_debug_log_str(GraphCallState& graph_calls, std::string_view line) {
  if (!graph_calls.debug_ring_enabled) return;
  push_debug_log_line(graph_calls, std::string(line));
}

}  // namespace quillmere::app
