#pragma once
// The runtime's message service: what the graph asks of the text records kept per handle and bitmap
// number (bitmap_text.hpp), the reveal's frame step, completion and state (message_reveal.hpp, measured
// with the font service given), the message road of the Graph message calls and the interpreter's
// acknowledgement (message_display.hpp, graph_message_display.hpp) and the redisplay after a translation
// (message_targets.hpp). The graph service it needs for the
// object nodes is attached after the graph is made (the graph holds this service), and held weakly so
// the two do not keep each other alive. Engine thread only.
//
// The interpreter's message wait asks under its own names: `message_reveal_running` is whether the
// message awaits acknowledgement, `finish_message_reveal` acknowledges it and `end_message_display`
// completes it (acknowledged, translation unit dropped, captured, no longer present, caret removed).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/text/src/text_draw_calls.hpp"
#include "quillmere-app/text/src/message_targets.hpp"

namespace quillmere::app {

class TextRecordMessages final : public MessageService {
public:
  explicit TextRecordMessages(std::shared_ptr<FontService> fonts) : fonts_(std::move(fonts)) {}
  // The graph service whose object nodes the records own; set once the graph exists.
  void attach_graph(std::weak_ptr<GraphService> graph) { graph_ = std::move(graph); }
  // The raster service the baked window text and the window captures are drawn with.
  void attach_raster(std::shared_ptr<RasterService> raster) {
    raster_ = raster;
    text_drawer_.attach_raster(std::move(raster));
  }
  // The scenario player the message window asks about; set once with the services.
  void attach_scenario(std::shared_ptr<ScenarioService> scenario) { scenario_ = std::move(scenario); }
  // The effects service whose perspective corners and playback offset the window captures read.
  void attach_effects(std::shared_ptr<EffectsService> effects) { effects_ = std::move(effects); }
  // What the redisplay needs of the CPU text drawing.
  void set_redisplay_hooks(MessageRedisplayHooks hooks) { hooks_ = std::move(hooks); }

  // The text records.
  bool has_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) override;
  void forget_bitmap(RuntimeState& runtime, std::int32_t bitmap) override;
  void remove_bitmap_text_record(RuntimeState& runtime, std::int32_t handle) override;
  void unanchor_bitmap_text(RuntimeState& runtime, std::int32_t bitmap, FramePoint offset) override;
  void transfer_bitmap_text(RuntimeState& runtime, std::int32_t source, std::int32_t destination, std::int32_t x,
                            std::int32_t y, std::int32_t width, std::int32_t height) override;
  void clear_bitmap_text_caches(RuntimeState& runtime, std::int32_t bitmap) override;
  void copy_bitmap_text_records(RuntimeState& runtime, std::int32_t source, std::int32_t destination) override;
  void copy_bitmap_text(RuntimeState& runtime, std::int32_t destination, std::int32_t source, std::int32_t dx,
                        std::int32_t dy, std::int32_t opacity) override;

  // The message reveal.
  bool message_reveal_running(RuntimeState& runtime) override;
  void finish_message_reveal(RuntimeState& runtime) override;
  void step_message_reveal(RuntimeState& runtime, std::uint64_t admitted_ms) override;
  bool message_still_revealing(RuntimeState& runtime) override;
  // The ruby records of the text calls.
  bool split_ruby_pair(RuntimeState& runtime, std::string_view records) override;
  void advance_message_reveal(RuntimeState& runtime) override;

  // The message road and the interpreter's message wait.
  void submit_message_text(RuntimeState& runtime, std::string text, std::int32_t window) override;
  vm::MessageProcedureParams message_procedure_params(RuntimeState& runtime, std::uint8_t flag,
                                                      std::int32_t window) override;
  void display_message_text(RuntimeState& runtime, std::int32_t object, std::string_view text) override;
  void redisplay_translated_message(RuntimeState& runtime, const TranslationRedisplay& request) override;
  void end_message_display(RuntimeState& runtime) override;
  vm::AutoAdvanceSettings auto_advance_settings(RuntimeState& runtime) override;
  std::int32_t text_spacing(RuntimeState& runtime) override;
  void set_ruby_entry(RuntimeState& runtime, std::optional<std::string_view> base,
                      std::optional<std::string_view> reading) override;
  void set_ruby_options(RuntimeState& runtime, std::optional<std::string_view> font_name,
                        const std::array<std::int32_t, 6>& values) override;
  std::int32_t count_ruby_matches(RuntimeState& runtime, std::string_view text) override;

  // The caret of a message waiting at its end (message_caret.hpp).
  void update_message_window(RuntimeState& runtime, std::uint32_t tick) override;

  // The rest of the message windows.
  // A message is shown or deferred and not yet acknowledged.
  bool message_shown(RuntimeState& runtime) override;
  // The scenario message window and its control buttons (scenario_message_window.hpp).
  bool message_ui_active(RuntimeState& runtime) override;
  bool message_control_enabled(RuntimeState& runtime, std::int32_t control) override;
  std::optional<std::string> message_control_skin(RuntimeState& runtime, std::int32_t id) override;
  void setup_message_window_skin(RuntimeState& runtime, const ScenarioMessage& message) override;
  // The control buttons' panels (message_overlays.hpp).
  void set_history_overlay_text(RuntimeState& runtime, std::string_view title, std::string_view text) override;
  void show_history_overlay(RuntimeState& runtime) override;
  void clear_history_overlay(RuntimeState& runtime) override;
  // The font slots (font_slots.hpp).
  std::optional<std::string> font_slot_face(RuntimeState& runtime, std::int32_t slot) override;
  // The dual-bitmap sprites' text layers and children, as text records (bitmap_text.hpp).
  std::vector<BitmapText> bitmap_text_layers(RuntimeState& runtime, std::int32_t bitmap) override;
  std::optional<std::int32_t> take_text_child_handle(RuntimeState& runtime) override;
  void add_text_child(RuntimeState& runtime, std::int32_t parent, std::int32_t child, BitmapText layer) override;
  void remove_text_layer_entry(RuntimeState& runtime, std::int32_t handle) override;
  // Window release and capture (window_release.hpp, window_capture.hpp).
  bool release_window(RuntimeState& runtime, std::int32_t window) override;
  bool render_window_to_bitmap(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap) override;
  // Text drawn into bitmaps on the CPU (text_draw_calls.hpp, window_text_bake.hpp).
  std::expected<std::int32_t, std::string> draw_text_native(RuntimeState& runtime,
                                                            std::span<const vm::VmValue> arguments) override;
  std::optional<CpuTextResult> draw_text_into_bitmap(RuntimeState& runtime, const CpuTextDraw& draw) override;
  std::int32_t render_bitmap_text(RuntimeState& runtime, std::int32_t window, std::int32_t bitmap, std::int32_t x,
                                  std::int32_t y, std::int32_t mode, std::int32_t opacity) override;
  // The Graph92 text-object and styled-text calls (text_style.hpp, bitmap_text.hpp, message_reveal.hpp).
  void set_window_text_outline(RuntimeState& runtime, std::int32_t window, std::uint64_t text_length,
                               std::int32_t colour, const std::array<std::int32_t, 5>& style) override;
  void reset_bitmap_text(RuntimeState& runtime, std::int32_t window) override;
  void reset_message_reveal(RuntimeState& runtime) override;

private:
  // The attached graph; a missing one is a broken invariant (throws VmPanic).
  [[nodiscard]] std::shared_ptr<GraphService> graph() const;
  // The attached scenario service; a missing one is a broken invariant (throws VmPanic).
  [[nodiscard]] ScenarioService& scenario() const;

  // The redisplay's drawn-text step over the CPU text drawing (a test may set its own hook instead).
  bool redraw_translated_text(RuntimeState& runtime, const LastBitmapText& drawn, std::string_view translated);

  // The attached raster and effects; a missing one is a broken invariant (throws VmPanic).
  [[nodiscard]] RasterService& raster() const;
  [[nodiscard]] EffectsService& effects() const;

  std::shared_ptr<RasterService> raster_;
  std::shared_ptr<EffectsService> effects_;
  std::shared_ptr<FontService> fonts_;
  std::weak_ptr<GraphService> graph_;
  std::shared_ptr<ScenarioService> scenario_;
  SessionTextDrawer text_drawer_;
  MessageRedisplayHooks hooks_;
};

}  // namespace quillmere::app
