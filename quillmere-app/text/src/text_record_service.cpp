/*
 * Offers one object for bitmap text, the message window, its reveal and the history overlay. The
 * text state lives in the runtime passed to the calls; this object adds the attached services and
 * forwards to free functions, bundling the services as a CpuTextContext for draws into a bitmap
 * and as a MessageRoad for message display. Many members share a name with the function they call,
 * so the app:: prefix is what reaches the free function instead of the member. Services must be
 * attached before the calls that need them.
 */
#include "quillmere-app/text/src/text_record_service.hpp"

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/text/cpu_glyphs.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/font_slots.hpp"
#include "quillmere-app/text/src/graph_message_display.hpp"
#include "quillmere-app/text/src/message_caret.hpp"
#include "quillmere-app/text/src/message_display.hpp"
#include "quillmere-app/text/src/message_overlays.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/ruby_registry.hpp"
#include "quillmere-app/text/src/scenario_message_window.hpp"
#include "quillmere-app/text/src/text_style.hpp"
#include "quillmere-app/text/src/window_capture.hpp"
#include "quillmere-app/text/src/window_release.hpp"
#include "quillmere-app/text/src/window_text_bake.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

// The graph is held through a weak pointer, so it can be gone by the time of a call. The returned
// pointer shares ownership: the service stays alive as long as the caller keeps it.
std::shared_ptr<GraphService> TextRecordMessages::graph() const {
  std::shared_ptr<GraphService> graph = graph_.lock();
  if (!graph) throw vm::VmPanic("the text records have no graph service attached");
  return graph;
}

// This accessor and the two after it raise a VmPanic when their service is not attached, so
// callers can use the reference without a test.
ScenarioService& TextRecordMessages::scenario() const {
  if (!scenario_) throw vm::VmPanic("the message window has no scenario service attached");
  return *scenario_;
}

RasterService& TextRecordMessages::raster() const {
  if (!raster_) throw vm::VmPanic("the text records have no raster service attached");
  return *raster_;
}

EffectsService& TextRecordMessages::effects() const {
  if (!effects_) throw vm::VmPanic("the text records have no effects service attached");
  return *effects_;
}

// Both services are looked up before the release starts, so a missing one throws with the window
// untouched.
bool TextRecordMessages::release_window(RuntimeState& runtime, std::int32_t window) {
  return app::release_window(runtime, *graph(), raster(), window);
}

bool TextRecordMessages::render_window_to_bitmap(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap) {
  const std::shared_ptr<GraphService> graph_service = graph();
  // This object travels with the services, so the bake can call the record methods too. The named
  // pointer above keeps the graph service alive until the bake returns.
  return app::render_window_to_bitmap(runtime, {*graph_service, raster(), effects(), *this}, window, bitmap);
}

bool TextRecordMessages::has_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) {
  return runtime.messages.text_records.contains(handle);
}

// The first call does nothing in this class, which keeps no caches per number; dropping the
// bitmap's text is the work of the second.
void TextRecordMessages::forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) {
  clear_bitmap_text_caches(runtime, bitmap);
  forget_bitmap_text(runtime, bitmap);
}

void TextRecordMessages::remove_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) {
  (void)app::remove_bitmap_text_record(runtime, *graph(), handle);
}

std::vector<BitmapText> TextRecordMessages::bitmap_text_layers(RuntimeState& runtime, std::int32_t bitmap) {
  return app::bitmap_text_layers(runtime.messages, bitmap);
}

// Can come back empty, so the caller must test the result before using it as the child number in
// add_text_child.
std::optional<std::int32_t> TextRecordMessages::take_text_child_handle(RuntimeState& runtime) {
  return take_fresh_text_key(runtime.messages);
}

void TextRecordMessages::add_text_child(RuntimeState& runtime, std::int32_t parent, std::int32_t child,
                                        BitmapText layer) {
  app::add_text_child(runtime.messages, parent, child, std::move(layer));
}

// Erases just this one map entry, and nothing happens when the handle has none.
// remove_bitmap_text_record is the other way to remove a record, and it works with the graph
// service as well.
void TextRecordMessages::remove_text_layer_entry(RuntimeState& runtime, std::int32_t handle) {
  runtime.messages.text_records.erase(handle);
}

void TextRecordMessages::unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset) {
  app::unanchor_bitmap_text(runtime, bitmap, offset);
}

void TextRecordMessages::transfer_bitmap_text(RuntimeState& runtime, std::int32_t source, std::int32_t destination,
                                              std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
  app::transfer_bitmap_text(runtime, *graph(), source, destination, x, y, width, height);
}

// The frame build lays the records out afresh every frame and the glyph images are cached by font and
// size, not by number: no text layout or glyph record is kept per number, so there is nothing to drop,
// and the records themselves (the number's text content) stay.
void TextRecordMessages::clear_bitmap_text_caches(RuntimeState&, std::int32_t) {}

void TextRecordMessages::copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source,
                                                  std::int32_t destination) {
  app::copy_bitmap_text_records(runtime, source, destination);
}

// The destination comes before the source here, the reverse of copy_bitmap_text_records above.
// Both are plain integers, so swapped arguments would still compile.
void TextRecordMessages::copy_bitmap_text(RuntimeState& runtime, std::int32_t destination, std::int32_t source,
                                          std::int32_t dx, std::int32_t dy, std::int32_t opacity) {
  app::copy_bitmap_text(runtime, *graph(), destination, source, dx, dy, opacity);
}

// --- The message reveal ---

void TextRecordMessages::advance_message_reveal(RuntimeState& runtime) { app::finish_message_reveal(runtime, *fonts_); }

// Takes a time step, unlike advance_message_reveal above, which calls app::finish_message_reveal
// and takes none. Both need fonts_ to be set.
void TextRecordMessages::step_message_reveal(RuntimeState& runtime, std::uint64_t admitted_ms) {
  app::step_message_reveal(runtime, *fonts_, admitted_ms);
}

// Looks only at the reveal state; message_reveal_running below asks instead whether a message
// awaits acknowledgement.
bool TextRecordMessages::message_still_revealing(RuntimeState& runtime) {
  return message_reveal_pending(runtime.messages.reveal);
}

// Writes the pairs into the runtime's ruby registry, the same one that set_ruby_entry fills and
// count_ruby_matches searches.
bool TextRecordMessages::split_ruby_pair(RuntimeState& runtime, std::string_view records) {
  return register_ruby_records(runtime.messages.ruby_registry, records);
}

std::optional<std::string> TextRecordMessages::font_slot_face(RuntimeState& runtime, std::int32_t slot) {
  return app::font_slot_face(runtime, slot);
}

std::expected<std::int32_t, std::string> TextRecordMessages::draw_text_native(RuntimeState& runtime,
                                                                               std::span<const vm::VmValue> arguments) {
  CpuTextContext context{runtime, *graph(), text_drawer_, fonts_.get()};
  return app::draw_text_native(context, arguments);
}

std::optional<CpuTextResult> TextRecordMessages::draw_text_into_bitmap(RuntimeState& runtime, const CpuTextDraw& draw) {
  CpuTextContext context{runtime, *graph(), text_drawer_, fonts_.get()};
  return app::draw_text_into_bitmap(context, draw);
}

std::int32_t TextRecordMessages::render_bitmap_text(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap,
                                                    std::int32_t x, std::int32_t y, std::int32_t mode,
                                                    std::int32_t opacity) {
  CpuTextContext context{runtime, *graph(), text_drawer_, fonts_.get()};
  return app::render_bitmap_text(context, window, bitmap, x, y, mode, opacity);
}

void TextRecordMessages::set_window_text_outline(RuntimeState& runtime, std::int32_t window, std::uint64_t text_length,
                                                 std::int32_t colour, const std::array<std::int32_t, 5>& style) {
  // The five values are taken by position, so callers must fill the array in exactly this order.
  const auto [mode, x_percent, y_percent, rgb, concentration] = style;
  app::set_window_text_outline(runtime, *graph(), window, text_length, colour,
                               {mode, x_percent, y_percent, rgb, concentration});
}

void TextRecordMessages::reset_bitmap_text(RuntimeState& runtime, std::int32_t window) {
  app::reset_bitmap_text(runtime, *graph(), window);
}

void TextRecordMessages::reset_message_reveal(RuntimeState& runtime) { app::reset_message_reveal(runtime); }

// --- The message road and the interpreter's message wait ---

namespace {

// Messages are composed with the CPU font's advances.
constexpr auto kMessageRoadAdvance = [](char32_t c, float size) { return cpu_char_advance(c, size); };

}  // namespace

bool TextRecordMessages::message_reveal_running(RuntimeState& runtime) {
  return message_awaits_acknowledgement(runtime);
}

// Acknowledges the waiting message and drops the result. The free function
// app::finish_message_reveal is not called here but from advance_message_reveal.
void TextRecordMessages::finish_message_reveal(RuntimeState& runtime) {
  const std::shared_ptr<GraphService> graph = this->graph();
  (void)acknowledge_message(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance});
}

void TextRecordMessages::end_message_display(RuntimeState& runtime) {
  // The local pointer keeps the graph service alive until the display call returns; the other
  // message calls below do the same.
  const std::shared_ptr<GraphService> graph = this->graph();
  complete_message_display(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance});
}

void TextRecordMessages::submit_message_text(RuntimeState& runtime, std::string text, std::int32_t window) {
  const std::shared_ptr<GraphService> graph = this->graph();
  app::submit_message_text(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance}, std::move(text), window);
}

vm::MessageProcedureParams TextRecordMessages::message_procedure_params(RuntimeState& runtime, std::uint8_t flag,
                                                                        std::int32_t window) {
  return app::message_procedure_params(runtime, flag, window);
}

void TextRecordMessages::display_message_text(RuntimeState& runtime, std::int32_t object, std::string_view text) {
  const std::shared_ptr<GraphService> graph = this->graph();
  app::display_message_text(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance}, object, text);
}

void TextRecordMessages::redisplay_translated_message(RuntimeState& runtime, const TranslationRedisplay& request) {
  const std::shared_ptr<GraphService> graph = this->graph();
  // Works on a copy, so the default redraw, which is bound to this object, is not stored in
  // hooks_. A redraw hook that was set from outside takes precedence over the default.
  MessageRedisplayHooks hooks = hooks_;
  if (!hooks.redraw_translated_text) {
    hooks.redraw_translated_text = [this](RuntimeState& state, const LastBitmapText& drawn,
                                          std::string_view translated) {
      return redraw_translated_text(state, drawn, translated);
    };
  }
  app::redisplay_translated_message(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance}, hooks, request);
}

bool TextRecordMessages::redraw_translated_text(RuntimeState& runtime, const LastBitmapText& drawn,
                                                std::string_view translated) {
  // Only the draw that left the pending picture can be redrawn: its settings and the picture before it.
  const std::optional<PendingTextRedraw>& pending = runtime.translation.pending_text_redraw;
  // The saved picture fits only if a draw is pending, went to the same bitmap and drew the same
  // source text. For another draw, restoring it would overwrite unrelated content.
  if (!pending || pending->draw.bitmap != drawn.bitmap || pending->draw.text != drawn.source_text) return false;
  // Only the text changes, so the draw's other settings stay. The pending draw itself keeps its
  // source text, which the test above needs the next time. The earlier picture has to be stored
  // before drawing, or the translation would land on top of the source text.
  CpuTextDraw draw = pending->draw;
  draw.text = std::string(translated);
  // The picture is copied, not taken: a later translation of the same text may redraw it again.
  if (!store_bitmap_image(runtime.graph, draw.bitmap, pending->before)) return false;
  const std::shared_ptr<GraphService> graph = this->graph();
  CpuTextContext context{runtime, *graph, text_drawer_, fonts_.get()};
  // Calls render_text_cpu directly because the text is already translated: draw_text_into_bitmap
  // would look for a translation again and could queue this text for the host.
  return render_text_cpu(context, draw).has_value();
}

void TextRecordMessages::update_message_window(RuntimeState& runtime, std::uint32_t tick) {
  const std::shared_ptr<GraphService> graph = this->graph();
  (void)tick_native_message_caret(runtime, *graph, kMessageRoadAdvance, tick);
}

vm::AutoAdvanceSettings TextRecordMessages::auto_advance_settings(RuntimeState& runtime) {
  // The settings come from two places: the auto mode switch from the message state, the enabled
  // flag and delay from the graph's native message settings.
  const NativeMessageSettings& settings = runtime.graph.native_message;
  return {runtime.messages.auto_mode != 0, settings.auto_advance_enabled, settings.auto_advance_delay};
}

// Only the value 1 counts as shown; any other value, nonzero or not, gives false.
bool TextRecordMessages::message_shown(RuntimeState& runtime) { return runtime.messages.message_present == 1; }

std::int32_t TextRecordMessages::text_spacing(RuntimeState& runtime) {
  return runtime.messages.layout_globals.character_spacing;
}

void TextRecordMessages::set_ruby_entry(RuntimeState& runtime, std::optional<std::string_view> base,
                                        std::optional<std::string_view> reading) {
  app::set_ruby_entry(runtime.messages.ruby_registry, base, reading);
}

void TextRecordMessages::set_ruby_options(RuntimeState& runtime, std::optional<std::string_view> font_name,
                                          const std::array<std::int32_t, 6>& values) {
  app::set_ruby_options(runtime.messages.ruby_registry, font_name, values);
}

// The matches are collected in full, but only their number is returned.
std::int32_t TextRecordMessages::count_ruby_matches(RuntimeState& runtime, std::string_view text) {
  return collect_ruby_matches(runtime.messages.ruby_registry, text).count;
}

// --- The scenario message window and its panels ---

bool TextRecordMessages::message_ui_active(RuntimeState& runtime) { return app::message_ui_active(runtime, scenario()); }

bool TextRecordMessages::message_control_enabled(RuntimeState& runtime, std::int32_t control) {
  return app::message_control_enabled(runtime, scenario(), control);
}

std::optional<std::string> TextRecordMessages::message_control_skin(RuntimeState& runtime, std::int32_t id) {
  return app::message_control_skin(runtime, scenario(), id);
}

// Does more than prepare a skin: the speaker and text go to show_scenario_message, which gets the
// message road and the scenario service. Without a scenario service the call throws.
void TextRecordMessages::setup_message_window_skin(RuntimeState& runtime, const ScenarioMessage& message) {
  const std::shared_ptr<GraphService> graph = this->graph();
  show_scenario_message(runtime, MessageRoad{*graph, *fonts_, kMessageRoadAdvance}, scenario(), message.speaker,
                        message.text);
}

// Hands over the title and text through show_message_overlay; show_history_overlay below takes no
// text, so new content has to come through here.
void TextRecordMessages::set_history_overlay_text(RuntimeState& runtime, std::string_view title,
                                                  std::string_view text) {
  show_message_overlay(runtime, title, text);
}

void TextRecordMessages::show_history_overlay(RuntimeState& runtime) { app::show_history_overlay(runtime); }

void TextRecordMessages::clear_history_overlay(RuntimeState& runtime) { clear_message_overlay(runtime); }

}  // namespace quillmere::app
