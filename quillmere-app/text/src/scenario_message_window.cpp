/*
 * Builds the scenario message window from cached pictures, click controls and text records, and
 * starts the reveal of a message in it. show_scenario_message puts up the skin, the buttons and
 * the speaker, then prepares the default record, composes the text and begins the animation; the
 * characters appear through later reveal steps. message_ui_active judges from the same layers,
 * records and reveal whether the window is in use, and both button queries depend on its answer.
 */
#include "quillmere-app/text/src/scenario_message_window.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/message_composition.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/message_targets.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kScenarioWindowTarget = "message_display";
// The screen height the skin sits on the bottom of, whatever the logical screen size.
constexpr float kScenarioScreenHeight = 720;
// Skin, name plate and speaker name each have a depth of their own, so their order does not depend
// on when they were put up.
constexpr std::int32_t kSkinDepth = 900;
constexpr std::int32_t kNamePlateDepth = 901;
constexpr FramePoint kNamePlatePosition{0, 466};
// The speaker's name record.
constexpr FramePoint kSpeakerNamePosition{72, 525};
constexpr float kSpeakerNameSize = 24;
constexpr float kSpeakerNameLineHeight = 32;
constexpr std::int32_t kSpeakerNameDepth = 3001;

void scenario_window_debug(RuntimeState& runtime, std::string line) {
  if (runtime.graph_calls.debug_ring_enabled) push_debug_log_line(runtime.graph_calls, std::move(line));
}

// The key has to be the one the image loader stores the picture under, because
// ensure_scenario_image looks it up by this key before and after loading.
std::string scenario_image_key(std::string_view entry) { return fmt::format("{}:{}", kMessageWindowArchive, entry); }

// The picture under the key, loaded from the system archive (and made bitmap 0's, as every picture of
// this window is) when the store does not hold it yet; none when it cannot be had.
const image::RgbaImage* ensure_scenario_image(RuntimeState& runtime, GraphService& graph, std::string_view entry) {
  const std::string key = scenario_image_key(entry);
  auto& images = runtime.graph.images.images;
  // The result of the load is not used; the lookup that follows decides. The pointer returned
  // refers into the image store, so callers read the size from it at once and do not keep it.
  if (!images.contains(key)) (void)load_image_into_bitmap(runtime, graph, BitmapNumber{0}, kMessageWindowArchive, entry);
  const auto found = images.find(key);
  return found == images.end() ? nullptr : &found->second;
}

// A shown picture layer of the message window: the node (a sprite) and its cached picture, replaced whole.
void put_scenario_layer(RuntimeState& runtime, std::int32_t handle, std::string key, std::int32_t hit_handle,
                        float x, float y, float width, float height, FramePoint origin, std::int32_t depth) {
  (void)ensure_object_node(runtime.graph, handle, GraphObjectKind::Sprite);
  ObjectImageCacheEntry entry;
  entry.image_key = std::move(key);
  entry.hit_handle = hit_handle;
  entry.x = x;
  entry.y = y;
  entry.width = width;
  entry.height = height;
  // The origin is where in the picture the layer's piece begins; a layer that shows its picture
  // from the corner passes 0, 0.
  entry.source_x = origin.x;
  entry.source_y = origin.y;
  entry.opacity = 1.0f;
  entry.priority = depth;
  // Since the entry is replaced whole, this also brings back a layer that was hidden, such as the
  // name plate after a line without a speaker.
  entry.visible = 1;
  runtime.graph.image_cache.insert_or_assign(handle, std::move(entry));
}

TitleControl scenario_control(std::int32_t id, std::int32_t owner, std::int32_t item_code, float x, float y, float width,
                              float height) {
  TitleControl control;
  control.id = id;
  control.owner = owner;
  control.payload = item_code;
  control.x = x;
  control.y = y;
  control.width = width;
  control.height = height;
  control.normal_bitmap = -1;
  control.hover_bitmap = -1;
  // message_control_enabled needs a nonzero enabled value, and message_control_skin reacts to the
  // pointer only while title is 0.
  control.enabled = 1;
  control.title = 0;
  return control;
}

void ensure_skin_layer(RuntimeState& runtime, GraphService& graph, ScenarioService& scenario) {
  const image::RgbaImage* skin = ensure_scenario_image(runtime, graph, kMessageWindowSkinEntry);
  // Without the picture no layer is put up, and message_ui_active then finds no visible skin
  // unless an earlier layer is still cached.
  if (skin == nullptr) return;
  const auto width = static_cast<float>(skin->width);
  const auto height = static_cast<float>(skin->height);
  // The skin's lower edge lies on the screen's bottom: a picture 200 high starts at 520.
  const float top = kScenarioScreenHeight - height;
  scenario.forget_scene_sprite(runtime, kMessageSkinLayer);
  std::string key = scenario_image_key(kMessageWindowSkinEntry);
  // The debug line is built before the key is moved into the layer.
  const std::string line = fmt::format("ensure message window layer #{} {} y={}", kMessageSkinLayer, key, top);
  put_scenario_layer(runtime, kMessageSkinLayer, std::move(key), 0, 0, top, width, height, {0, 0}, kSkinDepth);
  // The whole window takes clicks for the scenario player.
  if (scenario.scenario_player_present(runtime))
    runtime.input.title_controls.insert_or_assign(
        kMessageHitRegion,
        scenario_control(kMessageHitRegion, kMessageHitRegion, kMessageHitRegion, 0, top, width, height));
  scenario_window_debug(runtime, line);
}

void ensure_message_controls(RuntimeState& runtime, GraphService& graph) {
  // The pictures for all button states are loaded up front, because message_control_skin only
  // names a picture and does not load it. Only the normal one is required for the buttons to
  // appear.
  for (const std::string_view entry : kMessageButtonEntries) (void)ensure_scenario_image(runtime, graph, entry);
  if (!runtime.graph.images.images.contains(kMessageButtonNormal)) return;
  // The control's id serves as layer handle, hit handle and depth, and also as the key of its
  // click control, so the ids must differ from each other.
  for (const MessageControlEntry& control : kMessageControls) {
    // Each button shows its own piece of the button pictures, which are laid out like the screen.
    put_scenario_layer(runtime, control.id, std::string(kMessageButtonNormal), control.id, control.x, control.y,
                       control.width, control.height, {control.x, control.y}, control.id);
    runtime.input.title_controls.insert_or_assign(
        control.id, scenario_control(control.id, kMessageControlOwner, control.item_code, control.x, control.y,
                                     control.width, control.height));
  }
  scenario_window_debug(runtime, fmt::format("ensure message controls count={}", kMessageControls.size()));
}

void show_speaker(RuntimeState& runtime, const MessageRoad& road, ScenarioService& scenario, std::string_view speaker) {
  // The name is drawn as a text record of its own, so a missing plate skips only this block.
  if (const image::RgbaImage* plate = ensure_scenario_image(runtime, road.graph, kNamePlateEntry)) {
    scenario.forget_scene_sprite(runtime, kNamePlateLayer);
    std::string key = scenario_image_key(kNamePlateEntry);
    const std::string line = fmt::format("ensure message name layer #{} {} x={} y={}", kNamePlateLayer, key,
                                         kNamePlatePosition.x, kNamePlatePosition.y);
    put_scenario_layer(runtime, kNamePlateLayer, std::move(key), 0, kNamePlatePosition.x, kNamePlatePosition.y,
                       static_cast<float>(plate->width), static_cast<float>(plate->height), {0, 0}, kNamePlateDepth);
    scenario_window_debug(runtime, line);
  }
  // The name shows even when the plate picture is missing.
  auto [name, made] = runtime.messages.text_records.try_emplace(kSpeakerNameKey);
  BitmapText& record = name->second;
  // These two values are set once, when the record is made; the ones below are written for every
  // speaker, which also shows the record again after hide_speaker.
  if (made) {
    record.standalone = 1;
    record.line_height = kSpeakerNameLineHeight;
  }
  // The name is reduced to plain text because it does not go through the markup composition that
  // the message gets.
  record.source_text = road.fonts.markup_plain_text(speaker);
  record.shown = 1;
  record.x = kSpeakerNamePosition.x;
  record.y = kSpeakerNamePosition.y;
  record.font_size = kSpeakerNameSize;
  record.colour = {1.0f, 1.0f, 1.0f, 1.0f};
  record.depth = kSpeakerNameDepth;
}

// Without a speaker the plate hides and the name empties; both stay for the next speaker.
void hide_speaker(RuntimeState& runtime) {
  if (const auto plate = runtime.graph.image_cache.find(kNamePlateLayer); plate != runtime.graph.image_cache.end())
    plate->second.visible = 0;
  if (const auto name = runtime.messages.text_records.find(kSpeakerNameKey);
      name != runtime.messages.text_records.end()) {
    name->second.shown = 0;
    name->second.source_text.clear();
  }
}

// The left and top edges belong to the control, the right and bottom ones do not: x 100 with width
// 50 takes 100 up to but not including 150, so buttons that touch do not both match.
bool inside_control(const TitleControl& control, FramePoint p) {
  return control.x <= p.x && p.x < control.x + control.width && control.y <= p.y && p.y < control.y + control.height;
}

}  // namespace

void show_scenario_message(RuntimeState& runtime, const MessageRoad& road, ScenarioService& scenario,
                           std::optional<std::string> speaker, std::string text) {
  // An empty text leaves everything as it is, including the message shown before and its speaker.
  if (text.empty()) return;
  MessageState& messages = runtime.messages;
  // The style is set first, because both the default record and the markup composition below are
  // built from it.
  messages.default_style = kDefaultMessageTextState;

  ensure_skin_layer(runtime, road.graph, scenario);
  ensure_message_controls(runtime, road.graph);
  // An empty name is treated like no speaker.
  if (speaker && !speaker->empty()) {
    show_speaker(runtime, road, scenario, *speaker);
  } else {
    hide_speaker(runtime);
  }

  const std::int32_t target = ensure_default_message_record(runtime);
  BitmapText& record = messages.text_records.at(target);
  const float default_line = messages.default_style.line_height;
  // The line is at least as high as the font: a default line of 32 with size 40 gives 40. A font
  // size that is not a number falls back to the default line.
  record.line_height = std::isnan(record.font_size) ? default_line : std::max(default_line, record.font_size);
  record.ruby = 1;

  StyledText composed = compose_message_markup(runtime, road.advance, text, messages.default_style);
  MessageReveal& reveal = messages.reveal;
  // The speed must be in place before the animation begins, which multiplies the first step's
  // delay by it. A negative delay becomes 0, and the text then appears whole on the first step.
  reveal.speed = static_cast<std::uint32_t>(std::max(0, runtime.graph.native_message.glyph_delay));
  // Start 0 makes the whole text new, so nothing but opening line feeds is visible beforehand and
  // the full text goes into the backlog.
  begin_text_animation(reveal, std::move(composed), target, 0);
  // The reveal fills the record in from the next frame on.
  wrap_message_text(runtime, road.fonts, target, std::string());

  // composed has been moved from, so the text without markup is read back from the reveal.
  const std::string& plain = reveal.text;
  QM_INFO(kScenarioWindowTarget, "ScenarioMessage target={} text={}", target, plain);
  scenario_window_debug(runtime, fmt::format("scenario message node #{} start {}", target, plain));
}

bool message_ui_active(RuntimeState& runtime, ScenarioService& scenario) {
  const MessageState& messages = runtime.messages;
  const GraphState& graph = runtime.graph;
  // A message in a graph window counts by itself when that window exists and is visibly drawn; the
  // scenario skin is not needed for it.
  if (messages.message_present != 0 && messages.current_message_window) {
    const std::int32_t window = *messages.current_message_window;
    if (window_record(graph, window) != nullptr && object_visibly_drawn(graph, window)) return true;
  }
  const auto skin = graph.image_cache.find(kMessageSkinLayer);
  // From here on the answer concerns the scenario window, which counts only while its skin is
  // visible.
  if (skin == graph.image_cache.end() || skin->second.visible != 1) return false;
  // The panel is tested before the reveal, so it keeps the buttons working even when no message is
  // left behind it.
  if (const auto overlay = messages.text_records.find(kMessageOverlayKey);
      overlay != messages.text_records.end() && overlay->second.shown == 1 && !overlay->second.source_text.empty())
    return true;
  const MessageReveal& reveal = messages.reveal;
  if (!reveal.running || !messages.text_records.contains(reveal.target)) return false;
  if (reveal.text.empty()) return false;
  if (messages.message_present != 0) return true;
  if (message_reveal_pending(reveal)) return true;
  // The text is complete here and its events have fired. During playback the window then stays
  // active only while the player is present and waits for input; without playback it stays active.
  if (runtime.scenario.playback_started == 1)
    return scenario.scenario_player_present(runtime) && scenario.scenario_awaits_input(runtime);
  return true;
}

bool message_control_enabled(RuntimeState& runtime, ScenarioService& scenario, std::int32_t id) {
  if (!message_ui_active(runtime, scenario)) return false;
  // The owner test keeps out other controls in the same map, such as the window's hit region,
  // which is its own owner.
  const auto control = runtime.input.title_controls.find(id);
  return control != runtime.input.title_controls.end() && control->second.owner == kMessageControlOwner &&
         control->second.enabled != 0;
}

std::optional<std::string> message_control_skin(RuntimeState& runtime, ScenarioService& scenario, std::int32_t id) {
  // A control that is in a group gets no picture from here, and neither does one with another
  // owner.
  if (is_group_member(runtime.graph.groups, id)) return std::nullopt;
  const auto found = runtime.input.title_controls.find(id);
  if (found == runtime.input.title_controls.end() || found->second.owner != kMessageControlOwner) return std::nullopt;
  const TitleControl& control = found->second;
  // The disabled picture wins over pointer and modes, so an inactive window shows no button as
  // pressed.
  if (control.enabled == 0 || !message_ui_active(runtime, scenario)) return std::string(kMessageButtonDisabled);
  const InputState& input = runtime.input;
  const bool over = input.pointer_position && control.title == 0 && inside_control(control, *input.pointer_position);
  const MessageState& messages = runtime.messages;
  // Item codes 9 and 10 look pressed for as long as auto or skip mode is on, wherever the pointer
  // is; other buttons need the pointer over them and the left button down.
  if ((over && input.left_button_down != 0) || (control.payload == 9 && messages.auto_mode != 0) ||
      (control.payload == 10 && messages.skip_mode != 0))
    return std::string(kMessageButtonPressed);
  return std::string(over ? kMessageButtonOver : kMessageButtonNormal);
}

}  // namespace quillmere::app
