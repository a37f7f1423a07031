/*
 * Rebuilds the object tree's nodes, flags, positions, priorities and parent links from the graph's
 * separate stores. `sync_object_tree` runs four passes over one `GraphState`, and a later pass
 * overwrites what an earlier one set for the same handle. Each pass first copies what it needs
 * into a local vector, then calls the node functions, so no iterator into a store is held while
 * they change the graph.
 */
#include "quillmere-app/runtime/src/object_tree_sync.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

ObjectNode* ensure_family_node(GraphState& graph, ObjectHandle handle) {
  return ensure_object_node(graph, handle, object_kind_of_handle(handle));
}

template <typename Map>
void append_tree_keys(std::vector<ObjectHandle>& handles, const Map& map) {
  for (const auto& entry : map) handles.push_back(entry.first);
}

void sync_known_handles(GraphState& graph) {
  std::vector<ObjectHandle> handles;
  // The sum is an upper bound: a handle present in several maps is counted once per map until the
  // duplicates are erased.
  handles.reserve(graph.enabled_flags.size() + graph.draw_enabled_flags.size() + graph.display_objects.size() +
                  graph.layer_sets.size());
  append_tree_keys(handles, graph.enabled_flags);
  append_tree_keys(handles, graph.draw_enabled_flags);
  append_tree_keys(handles, graph.display_objects);
  append_tree_keys(handles, graph.layer_sets);
  // `std::unique` drops only neighbouring duplicates, so the sort must come first; it also fixes
  // the ascending order in which missing nodes are created.
  std::sort(handles.begin(), handles.end());
  handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
  for (ObjectHandle handle : handles) {
    if (ensure_family_node(graph, handle) == nullptr) continue;
    const auto flag = graph.enabled_flags.find(handle);
    // A handle known only from `display_objects`, for example, has no flag entry and gets 1. For
    // sprites and windows this value is provisional, since their own passes set it again from
    // `visible` or `shown`.
    set_node_enabled(graph, handle, flag == graph.enabled_flags.end() ? 1 : flag->second);
  }
}

struct SpriteTreeTuple {
  std::optional<ObjectHandle> parent;
  ObjectHandle sprite = 0;
  std::uint8_t visible = 0;
  std::int32_t priority = 0;
};

void sync_sprites(GraphState& graph) {
  std::vector<SpriteTreeTuple> sprites;
  sprites.reserve(graph.sprites.size());
  // The sum saturates: a base of 2147483647 with an offset of 1 stays 2147483647 instead of
  // wrapping to the lowest priority.
  for (const auto& [handle, sprite] : graph.sprites)
    sprites.push_back({sprite.parent, handle, sprite.visible, saturating_add_i32(sprite.base_priority, sprite.priority_offset)});
  for (const SpriteTreeTuple& sprite : sprites) {
    if (ensure_object_node(graph, sprite.sprite, GraphObjectKind::Sprite) == nullptr) continue;
    set_node_enabled(graph, sprite.sprite, sprite.visible);
    set_node_priority(graph, sprite.sprite, sprite.priority);
    if (!sprite.parent) {
      set_object_parent(graph, sprite.sprite, kRootHandle);
    } else if (*sprite.parent != sprite.sprite) {
      // The parent may have no node yet, because sprites are visited in map order and a parent can
      // come later or be of another kind.
      ensure_family_node(graph, *sprite.parent);
      set_object_parent(graph, sprite.sprite, *sprite.parent);
    }
  }
}

struct WindowTreeTuple {
  std::optional<ObjectHandle> anchor;
  ObjectHandle window = 0;
  float x = 0, y = 0;  // the anchor offset of an anchored window, else its own position
  std::uint8_t shown = 0;
  std::int32_t priority = 0;
};

void sync_windows(GraphState& graph) {
  std::vector<WindowTreeTuple> windows;
  for (const auto& [handle, window] : graph.windows) {
    // The map also holds the records of bitmap numbers, which are no objects of the tree.
    if (window.is_window != 1) continue;
    // With any other `anchor_kind` the stored anchor is ignored, and position and parent both fall
    // back to the window's own.
    const bool anchored = window.anchor_kind == 1;
    windows.push_back({anchored ? std::optional(window.anchor) : std::nullopt, handle,
                       anchored ? window.anchor_offset_x : window.x, anchored ? window.anchor_offset_y : window.y,
                       window.shown, window.priority});
  }
  for (const WindowTreeTuple& window : windows) {
    if (ensure_object_node(graph, window.window, GraphObjectKind::Window) == nullptr) continue;
    set_node_position(graph, window.window, window.x, window.y);
    set_node_enabled(graph, window.window, window.shown);
    set_node_priority(graph, window.window, window.priority);
    if (window.anchor) {
      ensure_family_node(graph, *window.anchor);
      set_object_parent(graph, window.window, *window.anchor);
    } else {
      set_object_parent(graph, window.window, kRootHandle);
    }
  }
}

void sync_master_links(GraphState& graph) {
  const std::vector<std::pair<ObjectHandle, ObjectHandle>> links(graph.attachment_parents.begin(),
                                                                  graph.attachment_parents.end());
  // Runs last so that a master link wins over the parent from the sprite and window passes: a
  // sprite with parent 5 and master 9 is first put under 5, then moved under 9. If that move is
  // refused, it stays under 5.
  for (const auto& [slave, master] : links) {
    ensure_family_node(graph, slave);
    ensure_family_node(graph, master);
    set_object_parent(graph, slave, master);
  }
}

}  // namespace

void sync_object_tree(RuntimeState& runtime) {
  GraphState& graph = runtime.graph;
  sync_known_handles(graph);
  sync_sprites(graph);
  sync_windows(graph);
  sync_master_links(graph);
}

}  // namespace quillmere::app
