/*
 * Decides which title control or drawn object a waiting click belongs to, and takes the title
 * screen down when the game starts. Polling turns the click into one packed event, clears it for
 * later readers and remembers the control that was hit. A later program load reads that memory:
 * the main program after a departing control removes the title's controls, texts and layers and
 * starts the deferred scenario playback, while a child window program resets the controls. All of
 * this meets in the runtime's input state, so the click has to be delivered before the load is
 * noted.
 */
#include "quillmere-app/input/src/title_controls.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/input/src/title_images.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"

namespace quillmere::app {

namespace {

using platform::log::Level;

constexpr std::string_view kTitleControlTarget = "graph_input";
// A layer at or below this opacity is not drawn.
constexpr float kTitleLayerOpacityFloor = 0.001f;
// The reserved text records the message UI keeps over a departure.
constexpr std::int32_t kTitleKeptTextKeys[] = {kMessageOverlayKey, kSpeakerNameKey, kDefaultMessageKey};
// The child window programs the title screen opens.
constexpr std::string_view kTitleChildPrograms[] = {"omake._tp", "syswnd._tp", "usdtwnd._tp", "cnfgwnd._tp"};

// An open child window suspends title mode, and the hit tests then look for controls whose title
// mark is 0.
bool title_mode(const InputState& input) { return input.title_ui_active != 0 && input.title_child_window_open == 0; }

// Right and bottom edges are outside: x 10 with width 20 covers 10 to 29, so adjoining controls
// never share a point, and a width of 0 holds none.
bool control_holds(const TitleControl& control, FramePoint p) {
  return control.x <= p.x && p.x < control.x + control.width && control.y <= p.y && p.y < control.y + control.height;
}

// The codes of the title controls that start the game: the main program's load then leaves the title.
bool title_departing_code(std::int32_t code) { return code == 0 || code == 5 || code == 8; }

template <typename... Args>
void title_debug_line(RuntimeState& runtime, fmt::format_string<Args...> format, Args&&... args) {
  // Tested first so that the text is not formatted while the ring is off.
  if (!runtime.graph_calls.debug_ring_enabled) return;
  push_debug_log_line(runtime.graph_calls, fmt::format(format, std::forward<Args>(args)...));
}

enum class ClickTake : std::uint8_t { Object, Title, User };

// Takes the waiting click away from every later reader.
void consume_title_click(RuntimeState& runtime, ClickTake form) {
  InputState& input = runtime.input;
  ScriptedClickState& automatic = runtime.scripted_click_state;
  input.object_click.reset();
  input.left_press_position.reset();
  input.input_event_slot = {};
  input.left_button_down = 0;
  automatic.release_pending = 0;
  // An object click clears the slot's consumed mark and leaves the scripted click's age alone; the
  // other two restart the age. The pending payload is dropped by the Title form alone, the one
  // whose event may have carried it.
  if (form == ClickTake::Object) {
    input.input_slot_consumed = 0;
  } else {
    automatic.click_age = 0;
    if (form == ClickTake::Title) automatic.pending_title_payload.reset();
  }
}

std::string lower_ascii(std::string_view name) {
  std::string lower(name);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

std::optional<std::int32_t> hit_test_title_control_of(const RuntimeState& runtime, std::int32_t filter,
                                                      FramePoint point) {
  const InputState& input = runtime.input;
  const std::uint8_t layer = title_mode(input) ? 1 : 0;
  // Walks from the end of the map, so the greatest id wins where controls overlap.
  for (auto it = input.title_controls.rbegin(); it != input.title_controls.rend(); ++it) {
    const auto& [id, control] = *it;
    if (control.title != layer || control.enabled != 1 || !control_holds(control, point)) continue;
    // A filter of 0 accepts any control; another value may name the control's id, its owner or its
    // payload.
    if (filter != 0 && filter != id && filter != control.owner && filter != control.payload) continue;
    return id;
  }
  return std::nullopt;
}

std::optional<std::int32_t> hit_test_title_controls(const RuntimeState& runtime, FramePoint point) {
  return hit_test_title_control_of(runtime, 0, point);
}

bool title_layer_hides_controls(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const GraphState& graph = runtime.graph;
  const auto picture = graph.image_cache.find(kTitleLayerHandle);
  const auto layer = graph.sprites.find(kTitleLayerHandle);
  // Either record under the title layer's handle is enough, the cached picture or the sprite, if
  // it is visible and above the opacity floor.
  const bool shown = (picture != graph.image_cache.end() && picture->second.visible == 1 &&
                      picture->second.opacity > kTitleLayerOpacityFloor) ||
                     (layer != graph.sprites.end() && layer->second.visible == 1 &&
                      layer->second.alpha > kTitleLayerOpacityFloor);
  // An active message UI lifts the hiding, so controls can be hit even though the layer is shown.
  return shown && !neighbours.messages->message_ui_active(runtime);
}

std::optional<std::int32_t> topmost_object_at(RuntimeState& runtime, const GraphNeighbours& neighbours,
                                              FramePoint point) {
  if (!title_layer_hides_controls(runtime, neighbours))
    if (const std::optional<std::int32_t> id = hit_test_title_controls(runtime, point)) return id;
  // The draw list is built when no control answered; controls thus take precedence over drawn
  // objects.
  return topmost_hit_at(build_draw_list(runtime, neighbours), point);
}

TitleObjectEvent poll_object_event(RuntimeState& runtime, const GraphNeighbours& neighbours, std::int32_t filter) {
  InputState& input = runtime.input;
  if (!input.object_click) return {};
  const FramePoint click = *input.object_click;
  // While the title UI is active its layer does not hide controls from this first hit test, so the
  // check is skipped.
  const bool hidden = input.title_ui_active == 0 && title_layer_hides_controls(runtime, neighbours);
  std::optional<TitleObjectEvent> delivered;
  if (const std::optional<std::int32_t> id = hidden ? std::nullopt : hit_test_title_control_of(runtime, filter, click)) {
    const TitleControl& control = input.title_controls.at(*id);
    std::int32_t code = control.payload;
    if (control.title == 0) {
      input.title_last_control = {*id, code};
      consume_title_click(runtime, ClickTake::Object);
    } else {
      ScriptedClickState& automatic = runtime.scripted_click_state;
      // Read before the click is consumed, which clears release_pending; the debug line below
      // still needs the old value.
      const bool automatic_pending = automatic.release_pending != 0;
      // A scripted click may bring its own payload, which replaces the control's in both the event
      // and the remembered code.
      if (automatic.pending_title_payload) code = *automatic.pending_title_payload;
      input.title_last_control = {*id, code};
      // Remembered for note_program_load_for_title, which lets the title depart if the main
      // program loads next.
      input.title_depart_on_main = title_departing_code(code) ? 1 : 0;
      consume_title_click(runtime, ClickTake::Title);
      title_debug_line(runtime, "title control event delivered to script source=poll id={} code={}", *id, code);
      if (automatic_pending) title_debug_line(runtime, "auto title click released after mouse event poll");
    }
    // The id goes into the high 16 bits and the code into the low 16: id 3 with code 5 gives
    // 0x00030005. The unsigned casts keep a negative code from spilling into the id's half.
    delivered = TitleObjectEvent{kObjectEventKind, static_cast<std::int32_t>((static_cast<std::uint32_t>(*id) << 16) |
                                                                             (static_cast<std::uint32_t>(code) & 0xFFFF))};
  } else if (const std::optional<std::int32_t> handle = topmost_object_at(runtime, neighbours, click);
             handle && (filter == 0 || *handle == filter)) {
    // A drawn object has no payload, so the low half of its handle serves as the code: handle 0x12
    // gives 0x00120012.
    input.title_last_control = {*handle, *handle & 0xFFFF};
    consume_title_click(runtime, ClickTake::Object);
    delivered = TitleObjectEvent{kObjectEventKind, static_cast<std::int32_t>((static_cast<std::uint32_t>(*handle) << 16) |
                                                                             (static_cast<std::uint32_t>(*handle) & 0xFFFF))};
  }
  // A miss leaves the click waiting, so a later poll with another filter can still take it.
  if (!delivered) {
    if (platform::log::enabled(Level::Trace)) {
      // A processor's filter names the window it works on, where the click was meant to land.
      std::string window = "none";
      if (const auto processor = runtime.graph.icon_inputs.find(filter); processor != runtime.graph.icon_inputs.end())
        if (const auto record = runtime.graph.windows.find(processor->second.window);
            record != runtime.graph.windows.end())
          window = fmt::format("({},{})", record->second.x, record->second.y);
      QM_LOG_FIELDS(Level::Trace, kTitleControlTarget,
                    ({"filter", fmt::format("#{}", filter)}, {"x", fmt::format("{}", click.x)},
                     {"y", fmt::format("{}", click.y)}, {"window", window}),
                    "input click missed object");
    }
    return {};
  }
  title_debug_line(runtime, "poll object event #{} hit=#{} -> 0x{:08X} payload=0x{:08X}", filter,
                   input.title_last_control.id, static_cast<std::uint32_t>(delivered->kind),
                   static_cast<std::uint32_t>(delivered->value));
  return *delivered;
}

void consume_user_control_event(RuntimeState& runtime, std::int32_t filter) {
  InputState& input = runtime.input;
  // The position of the left press stands in when no object click is waiting.
  const std::optional<FramePoint> point = input.object_click ? input.object_click : input.left_press_position;
  if (!point) return;
  const std::optional<std::int32_t> id = hit_test_title_control_of(runtime, filter, *point);
  if (!id) return;
  const TitleControl& control = input.title_controls.at(*id);
  // Title controls are left to poll_object_event; their click must stay in place for it.
  if (control.title != 0) return;
  input.title_last_control = {*id, control.payload};
  consume_title_click(runtime, ClickTake::User);
  title_debug_line(runtime, "user control event consumed source=user2-duration object=#{} hit=#{} payload={} x={} y={}",
                   filter, *id, input.title_last_control.code, point->x, point->y);
}

void note_program_load_for_title(RuntimeState& runtime, GraphService& graph, const GraphNeighbours& neighbours,
                                 std::string_view name) {
  InputState& input = runtime.input;
  if (input.title_ui_active == 0) return;
  using archive::equals_ignoring_ascii_case;
  if (equals_ignoring_ascii_case(name, "scrmain._tp")) {
    // title_last_control is overwritten by object clicks too, while the departing flag is not, so
    // the code is checked again beside the flag. An open child window also keeps the title up.
    if (input.title_child_window_open == 0 && input.title_depart_on_main != 0 && input.title_last_control.id != 0 &&
        title_departing_code(input.title_last_control.code)) {
      depart_title_ui(runtime, graph, neighbours, name);
    } else {
      input.title_program_preload = 1;
      title_debug_line(runtime, "scrmain preload observed while title ui remains active");
    }
    return;
  }
  if (std::ranges::none_of(kTitleChildPrograms,
                           [&](std::string_view child) { return equals_ignoring_ascii_case(name, child); }))
    return;
  // Set even when the same child program loads again, because title mode has to stay off while the
  // child is open.
  input.title_child_window_open = 1;
  std::string lower = lower_ascii(name);
  // A repeated load of the same child, whatever its letter case, keeps the controls registered
  // since the first one.
  if (input.title_last_child_program == lower) return;
  const std::size_t cleared = input.title_controls.size();
  input.title_controls.clear();
  title_debug_line(runtime, "title child controls reset for {} cleared={}", lower, cleared);
  input.title_last_child_program = std::move(lower);
}

void depart_title_ui(RuntimeState& runtime, GraphService& graph, const GraphNeighbours& neighbours,
                     std::string_view name) {
  InputState& input = runtime.input;
  // A second departure tears nothing down again and goes straight to the playback.
  if (input.title_departed != 0) {
    neighbours.scenario->start_deferred_scenario_playback(runtime);
    return;
  }
  input.title_ui_active = 0;
  input.title_departed = 1;
  input.title_child_window_open = 0;
  input.title_depart_on_main = 0;
  input.title_last_child_program.reset();
  // Controls owned by the message UI outlive the title; the rest go, whichever title mark they
  // have.
  std::erase_if(input.title_controls, [](const auto& entry) { return entry.second.owner != kMessageControlOwner; });

  MessageState& messages = runtime.messages;
  std::size_t count = 0;
  // Keys and dependent counts are copied first, so the removals below do not run while the map is
  // being walked.
  std::vector<std::pair<std::int32_t, std::size_t>> bitmaps;
  for (const auto& [bitmap, keys] : messages.dependent_text_keys) bitmaps.emplace_back(bitmap, keys.size());
  for (const auto& [bitmap, dependents] : bitmaps) {
    // Asked before the removal, which is meant to take the record away. A bitmap with 3 dependents
    // adds 3 to the logged count; one with its own record and no dependents adds 1.
    const bool own = messages.text_records.contains(bitmap);
    if (remove_bitmap_text_record(runtime, graph, bitmap)) count += std::max<std::size_t>(dependents, own ? 1 : 0);
    remove_object_aux_entry(runtime.graph, bitmap);
  }
  // Standalone texts have no bitmap entry to lead to them, so they are gathered separately, again
  // before any is removed. The message UI's reserved keys are left out.
  std::vector<std::int32_t> standalone;
  for (const auto& [key, record] : messages.text_records)
    if (record.standalone != 0 && std::ranges::find(kTitleKeptTextKeys, key) == std::end(kTitleKeptTextKeys))
      standalone.push_back(key);
  for (const std::int32_t key : standalone) {
    if (remove_bitmap_text_record(runtime, graph, key)) ++count;
    remove_object_aux_entry(runtime.graph, key);
  }

  (void)reset_title_graph_layers(runtime, neighbours);
  QM_LOG_FIELDS(Level::Info, kTitleControlTarget,
                ({"control", fmt::format("#{}", input.title_last_control.id)}, {"name", std::string(name)},
                 {"count", fmt::format("{}", count)}),
                "title ui departed");
  title_debug_line(runtime, "title ui departed after control #{} loaded {}", input.title_last_control.id, name);
  // Comes last, so playback starts after the title's controls, texts and layers have been dealt
  // with.
  neighbours.scenario->start_deferred_scenario_playback(runtime);
}

}  // namespace quillmere::app
