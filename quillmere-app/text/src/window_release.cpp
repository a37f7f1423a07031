/*
 * Removes a window by erasing its handle from one table after another. The messages come first,
 * because another window's parked message may have to take over the default record; then follow
 * the graph links and node, the pictures, the text state, the caret and the flags. The window's
 * own record goes last, and whether it was there is the answer.
 */
#include "quillmere-app/text/src/window_release.hpp"

#include <iterator>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/raster/src/animation/motion_tables.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {

namespace {

// The parked message of the existing window parked last (the larger serial; on equal serials the later
// window in key order) moves back into the default message record and becomes the live reveal.
void restore_parked_message(RuntimeState& runtime, std::int32_t released) {
  MessageState& messages = runtime.messages;
  if (runtime.graph.windows.empty()) return;
  // The end iterator stands for nothing chosen yet.
  auto chosen = messages.parked_messages.end();
  for (auto it = messages.parked_messages.begin(); it != messages.parked_messages.end(); ++it) {
    if (!runtime.graph.windows.contains(it->first)) continue;
    // Serials 4, 7 and 7 in key order choose the third.
    if (chosen == messages.parked_messages.end() || it->second.serial >= chosen->second.serial) chosen = it;
  }
  if (chosen == messages.parked_messages.end()) return;
  const std::int32_t window = chosen->first;
  // Moved out before the erase below, which makes the chosen iterator invalid.
  ParkedMessage parked = std::move(chosen->second);
  messages.parked_messages.erase(chosen);
  // Extracting takes the record out from under its parked key, so the message does not stay behind
  // as a second copy.
  auto text = messages.text_records.extract(parked.text_key);
  if (text.empty()) return;  // the parked state goes with nothing to show
  // Replaces the released window's message, which is still stored under the default key at this
  // point.
  messages.text_records.insert_or_assign(kDefaultMessageKey, std::move(text.mapped()));
  messages.reveal = std::move(parked.reveal);
  // Set after the move above, which overwrites the whole reveal, its target included.
  messages.reveal.running = true;
  messages.reveal.target = kDefaultMessageKey;
  messages.current_message_window = window;
  push_debug_log_line(runtime.graph_calls, fmt::format("message text of window #{} restored after window #{} released",
                                                       window, released));
}

// Removes every picture named `name` or `name` followed by ':' and more, then the same names' revisions.
void erase_derived_images(ImageStore& store, const std::string& name) {
  // The test for ':' keeps longer names apart: "a" matches "a" and "a:b" but not "ab".
  const auto derived = [&](std::string_view key) {
    return key.starts_with(name) && (key.size() == name.size() || key[name.size()] == ':');
  };
  std::erase_if(store.images, [&](const auto& entry) { return derived(entry.first); });
  std::erase_if(store.revisions, [&](const auto& entry) { return derived(entry.first); });
}

}  // namespace

bool release_window(RuntimeState& runtime, GraphService& graph, RasterService& raster, std::int32_t window) {
  MessageState& messages = runtime.messages;
  GraphState& model = runtime.graph;

  // Has to come before the restore: the released window still has its record in the graph, so a
  // message left parked for it could be chosen again.
  remove_parked_message(runtime, window);
  if (const auto current = messages.text_records.find(kDefaultMessageKey);
      current != messages.text_records.end() && current->second.target == window)
    restore_parked_message(runtime, window);

  remove_object_tracks(model.motion_tables, window);
  unlink_object_references(model.attachment_parents, window);
  graph.remove_object_node(runtime, window);
  graph.release_items_using_bitmap(runtime, window);
  graph.unbind_bitmap_from_objects(runtime, window);
  model.bitmap_aliases.erase(window);
  model.bitmap_slots.erase(window);
  model.owners.erase(window);

  erase_named_image(model.images, window_backing_key(window));
  erase_derived_images(model.images, runtime_bitmap_key(window));

  messages.windows.erase(window);
  messages.source_texts.erase(window);
  messages.styled_texts.erase(window);
  messages.text_state.entries.erase(window);
  // The shown flag is cleared just when this window was the last one shown; another window's text
  // stays up.
  if (messages.text_state.shown == 1 && messages.text_state.last_key == window) messages.text_state.shown = 0;
  drop_bitmap_text(runtime, graph, window);

  NativeMessageSettings& caret = model.native_message;
  // A caret standing in another window is left as it is.
  if (caret.current_caret.tag != 2 && caret.caret_window == window) caret.current_caret.tag = 2;

  model.layer_sets.erase(window);
  model.enabled_flags.erase(window);
  model.draw_enabled_flags.erase(window);
  model.display_objects.erase(window);
  model.sprite_relations.erase(window);
  model.icon_inputs.erase(window);
  // Its alpha animations and running controls, the others keeping their order.
  raster.forget_object(runtime, window);

  // The erase counts what it removed, so a handle without a window record answers false although
  // the steps above have run.
  return model.windows.erase(window) > 0;
}

}  // namespace quillmere::app
