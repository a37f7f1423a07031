#include "quillmere-app/state/src/runtime_services.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

void NotBuiltNotice::warn_once(StandInName subsystem, std::string_view what) {
  const std::string key = fmt::format("{}: {}", subsystem.name(), what);
  if (!warned_.insert(key).second) return;
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app",
                ({"subsystem", std::string(subsystem.name())}, {"page", std::string(subsystem.entry().page)}),
                "{} is not built yet: {}", subsystem.name(), what);
}

std::optional<std::filesystem::path> path_inside_folder(std::string_view script_path) {
  std::string generic(script_path);
  for (char& c : generic)
    if (c == '\\') c = '/';
  std::filesystem::path path(generic);
  if (path.empty() || path.has_root_name() || path.has_root_directory() || !path.has_filename()) return std::nullopt;
  for (const auto& part : path) {
    const std::string piece = part.string();
    if (piece == ".." || (piece.size() >= 2 && piece[1] == ':')) return std::nullopt;  // "C:" is a drive
  }
  return path;
}

std::optional<std::string> MessageService::font_slot_face(RuntimeState& runtime, std::int32_t slot) {
  return stock_font_slot_face(runtime, slot);
}

std::optional<std::string> stock_font_slot_face(const RuntimeState& runtime, std::int32_t slot) {
  if (slot < 0 || slot > 3) return std::nullopt;
  for (const auto& [face, stock] : runtime.user_calls.stock_faces)
    if (stock.index == (slot & 1)) return face;
  return std::nullopt;
}

// --- The not-built stand-ins ---

namespace {

class NotBuiltFonts final : public FontService, public BareStandIn {
public:
  bool font_slot_registered(RuntimeState&, std::int32_t) override {
    notice_.warn_once("the font store", "font_slot_registered answered false");
    return false;
  }
  std::optional<std::string> find_font_slot(RuntimeState&, std::int32_t) override {
    notice_.warn_once("the font store", "find_font_slot found no face");
    return std::nullopt;
  }
  // The stand-in set has no translation patch; the library's set applies the runtime's map
  // (quillmere-app/text/src/text_font_service.hpp).
  std::string apply_character_substitution(RuntimeState&, std::string_view text) override { return std::string(text); }
  std::string markup_plain_text(std::string_view text) override {
    notice_.warn_once("the text markup", "markup_plain_text kept the tags");
    return std::string(text);
  }
  std::string insert_standard_line_breaks(RuntimeState&, std::string_view text, std::span<const RubySpan>,
                                          const TextState&) override {
    notice_.warn_once("the CPU font", "insert_standard_line_breaks inserted no line break");
    return std::string(text);
  }

private:
  NotBuiltNotice notice_;
};

class NotBuiltMessages final : public MessageService, public BareStandIn {
public:
  void end_message_display(RuntimeState&) override { notice_.warn_once(kName, "end_message_display did nothing"); }
  bool message_reveal_running(RuntimeState&) override { return false; }
  void finish_message_reveal(RuntimeState&) override {}
  void update_message_window(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "update_message_window did nothing");
  }
  vm::AutoAdvanceSettings auto_advance_settings(RuntimeState&) override { return {}; }
  std::int32_t text_spacing(RuntimeState&) override { return 0; }
  bool has_bitmap_text_record(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "has_bitmap_text_record found no bitmap text");
    return false;
  }
  void step_message_reveal(RuntimeState&, std::uint64_t) override {
    notice_.warn_once(kName, "step_message_reveal revealed nothing");
  }
  // Without message windows no message is revealing, shown or holding the message UI.
  bool message_still_revealing(RuntimeState&) override { return false; }
  void advance_message_reveal(RuntimeState&) override {
    notice_.warn_once(kName, "advance_message_reveal completed no reveal");
  }
  bool split_ruby_pair(RuntimeState&, std::string_view) override {
    notice_.warn_once(kName, "split_ruby_pair registered no ruby");
    return false;
  }
  void set_ruby_entry(RuntimeState&, std::optional<std::string_view>, std::optional<std::string_view>) override {
    notice_.warn_once(kName, "set_ruby_entry registered no ruby");
  }
  void set_ruby_options(RuntimeState&, std::optional<std::string_view>, const std::array<std::int32_t, 6>&) override {
    notice_.warn_once(kName, "set_ruby_options kept no ruby style");
  }
  std::int32_t count_ruby_matches(RuntimeState&, std::string_view) override {
    notice_.warn_once(kName, "count_ruby_matches found no ruby");
    return 0;
  }
  void submit_message_text(RuntimeState&, std::string, std::int32_t) override {
    notice_.warn_once(kName, "submit_message_text showed no message");
  }
  vm::MessageProcedureParams message_procedure_params(RuntimeState&, std::uint8_t flag, std::int32_t) override {
    notice_.warn_once(kName, "message_procedure_params gave the default message settings");
    vm::MessageProcedureParams params;
    params.caller_flag = flag;
    return params;
  }
  void display_message_text(RuntimeState&, std::int32_t, std::string_view) override {
    notice_.warn_once(kName, "display_message_text displayed no text");
  }
  void redisplay_translated_message(RuntimeState&, const TranslationRedisplay& request) override {
    if (request.unit || request.options || request.reshow_last_message)
      notice_.warn_once(kName, "redisplay_translated_message (a changed translation shows when the text is next drawn)");
  }
  bool message_shown(RuntimeState&) override { return false; }
  bool message_ui_active(RuntimeState&) override {
    notice_.warn_once(kName, "message_ui_active answered false");
    return false;
  }
  bool message_control_enabled(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "message_control_enabled answered false");
    return false;
  }
  std::optional<std::string> message_control_skin(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "message_control_skin named no button picture");
    return std::nullopt;
  }
  std::optional<TextLayerRecord> text_layer(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "text_layer found no text layer");
    return std::nullopt;
  }
  void set_history_overlay_text(RuntimeState&, std::string_view, std::string_view) override {
    notice_.warn_once(kName, "set_history_overlay_text showed no overlay");
  }
  void show_history_overlay(RuntimeState&) override {
    notice_.warn_once(kName, "show_history_overlay showed no history");
  }
  void clear_history_overlay(RuntimeState&) override {
    notice_.warn_once(kName, "clear_history_overlay cleared nothing");
  }
  void setup_message_window_skin(RuntimeState&, const ScenarioMessage&) override {
    notice_.warn_once(kName, "setup_message_window_skin showed no message");
  }
  // Without message windows no number has text to forget, drop, unanchor or carry over.
  void forget_bitmap(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "forget_bitmap found no bitmap text to drop");
  }
  void remove_bitmap_text_record(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "remove_bitmap_text_record found no text record");
  }
  void unanchor_bitmap_text(RuntimeState&, std::int32_t, FramePoint) override {
    notice_.warn_once(kName, "unanchor_bitmap_text found no anchored text");
  }
  void transfer_bitmap_text(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                            std::int32_t) override {
    notice_.warn_once(kName, "transfer_bitmap_text carried no text");
  }
  void clear_bitmap_text_caches(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "clear_bitmap_text_caches found no text cache");
  }
  void copy_bitmap_text_records(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kName, "copy_bitmap_text_records copied no text");
  }
  void copy_bitmap_text(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    notice_.warn_once(kName, "copy_bitmap_text carried no text");
  }
  // No font slot is registered here; the standard bank still answers with its stock faces.
  std::optional<std::string> font_slot_face(RuntimeState& runtime, std::int32_t slot) override {
    notice_.warn_once(kName, "font_slot_face knows the stock faces of slots 0-3 only");
    return stock_font_slot_face(runtime, slot);
  }
  // Without bitmap text no bitmap has text layers, so a dual-bitmap sprite makes no text children.
  std::vector<BitmapText> bitmap_text_layers(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "bitmap_text_layers found no text layers");
    return {};
  }
  std::optional<std::int32_t> take_text_child_handle(RuntimeState&) override {
    notice_.warn_once(kName, "take_text_child_handle gave no child handle");
    return std::nullopt;
  }
  void add_text_child(RuntimeState&, std::int32_t, std::int32_t, BitmapText) override {
    notice_.warn_once(kName, "add_text_child kept no text child");
  }
  // The script goes on as if the window were gone, but it stays in the graph: a later creation takes
  // the next free slot.
  bool release_window(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "release_window released nothing; the window stays in place");
    return true;
  }
  bool render_window_to_bitmap(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kName, "render_window_to_bitmap drew nothing; the bitmap keeps its picture");
    return false;
  }
  void remove_text_layer_entry(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "remove_text_layer_entry found no text layer");
  }
  // Nothing is drawn: a text call counts one line, the bitmap keeps its picture.
  std::expected<std::int32_t, std::string> draw_text_native(RuntimeState&, std::span<const vm::VmValue>) override {
    notice_.warn_once(kName, "draw_text_native drew no text; the bitmap keeps its picture");
    return 1;
  }
  std::optional<CpuTextResult> draw_text_into_bitmap(RuntimeState&, const CpuTextDraw&) override {
    notice_.warn_once(kName, "draw_text_into_bitmap drew no text; the bitmap keeps its picture");
    return std::nullopt;
  }
  std::int32_t render_bitmap_text(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                  std::int32_t) override {
    notice_.warn_once(kName, "render_bitmap_text baked no window text; the bitmap keeps its picture");
    return 0;
  }
  void set_window_text_outline(RuntimeState& runtime, std::int32_t, std::uint64_t, std::int32_t colour,
                               const std::array<std::int32_t, 5>&) override {
    notice_.warn_once(kName, "set_window_text_outline kept the text colour only; no window outline");
    runtime.messages.message_text_colour = colour;
  }
  void reset_bitmap_text(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "reset_bitmap_text found no window text to reset");
  }
  void reset_message_reveal(RuntimeState&) override {
    notice_.warn_once(kName, "reset_message_reveal found no message reveal to reset");
  }

private:
  static constexpr std::string_view kName = "message windows";
  NotBuiltNotice notice_;
};

class NotBuiltInput final : public InputService, public BareStandIn {
public:
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "input_event_bits answered 0");
    return 0;
  }
  void unregister_exact_input_scope(RuntimeState&, std::uint32_t) override {}
  std::span<const vm::WindowMessage> window_message_log(RuntimeState&) override {
    notice_.warn_once(kName, "window_message_log answered empty");
    return {};
  }
  vm::ObjectEvent poll_object_event(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "poll_object_event answered no hit");
    return {};
  }
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(RuntimeState&, std::uint64_t,
                                                                     std::span<const vm::ProcedureCallback>,
                                                                     bool) override {
    notice_.warn_once(kName, "release_selection_hit_item answered still selecting");
    return std::nullopt;
  }
  void route_runtime_input(RuntimeState&, const RuntimeInputRecord&) override {
    notice_.warn_once(kName, "host input reaches no script");
  }
  // Nothing is ever held while no input is routed.
  void reset_held_input(RuntimeState&) override {}
  std::int32_t input_code_active(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "input_code_active answered not active");
    return 0;
  }
  std::uint32_t scope_event_bits(RuntimeState&, std::uint32_t, std::uint32_t, bool) override {
    notice_.warn_once(kName, "scope_event_bits answered 0");
    return 0;
  }
  std::uint64_t input_class_triggered(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "input_class_triggered answered no press");
    return 0;
  }
  std::uint32_t message_input_classes(RuntimeState& runtime) override { return runtime.input.message_input_classes; }
  bool collect_live_input_items(RuntimeState&, std::uint32_t, FramePoint) override {
    notice_.warn_once(kName, "collect_live_input_items answered no item");
    return false;
  }
  void reset_input_configuration(RuntimeState&) override {
    notice_.warn_once(kName, "reset_input_configuration cleared nothing");
  }
  void configure_cursor_motion(RuntimeState&, const CursorMotion&) override {
    notice_.warn_once(kName, "configure_cursor_motion moved no cursor");
  }
  void note_program_load_for_title(RuntimeState&, std::string_view) override {
    notice_.warn_once("the legacy title screen", "note_program_load_for_title did nothing");
  }
  void depart_title_ui(RuntimeState&, std::string_view) override {
    notice_.warn_once(kName, "depart_title_ui left the title layers and controls in place");
  }
  void consume_user_control_event(RuntimeState&, std::int32_t) override {
    notice_.warn_once("the legacy title screen", "consume_user_control_event took no click");
  }
  void title_image_loaded(RuntimeState&) override {
    notice_.warn_once("the legacy title screen", "a title image was loaded, but no title screen is raised");
  }
  // Without the title rules an entry shows exactly when it is marked visible.
  bool draw_item_visible(RuntimeState&, ObjectHandle, const ObjectImageCacheEntry& entry) override {
    return entry.visible == 1;
  }
  void step_cursor_motion(RuntimeState&, std::uint32_t) override {
    notice_.warn_once(kName, "step_cursor_motion moved no cursor");
  }
  void set_cursor_idle_timeout(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "set_cursor_idle_timeout hides no cursor");
  }
  std::optional<std::int32_t> hit_test_title_controls(RuntimeState&, FramePoint) override {
    notice_.warn_once("the legacy title screen", "hit_test_title_controls found no control");
    return std::nullopt;
  }
  void end_knob_drag(RuntimeState&, std::int32_t) override {
    notice_.warn_once("knobs", "end_knob_drag kept no drag state");
  }
  // Without the filter nothing is swept: every picture stays in the image store.
  std::optional<std::string> next_sweepable_image_name(RuntimeState&, const std::set<std::string, std::less<>>&,
                                                       std::string_view) override {
    notice_.warn_once("the image sweep", "next_sweepable_image_name yields no name; no picture is swept");
    return std::nullopt;
  }
  bool cooperating_procedure_bound(RuntimeState& runtime, std::int32_t object) override {
    return app::cooperating_procedure_bound(runtime.input, object);
  }
  void knob_base_moved(RuntimeState&, std::int32_t, float, float) override {
    notice_.warn_once("knobs", "knob_base_moved moved no knob base");
  }
  ObjectExtent find_knob(RuntimeState&, ObjectHandle) override {
    notice_.warn_once("knobs", "find_knob measured no object; every size reads 1 x 1");
    return {};
  }
  bool knob_value_at(KnobObject&, std::int32_t, std::int32_t, float, float) override {
    notice_.warn_once("knobs", "knob_value_at stored no knob value");
    return false;
  }
  void knob_scroll_to(RuntimeState&, ObjectHandle) override {
    notice_.warn_once("knobs", "knob_scroll_to placed no knob target");
  }
  std::optional<FloatRect> knob_under_pointer(RuntimeState&, ObjectHandle) override {
    notice_.warn_once("knobs", "knob_under_pointer found no screen rectangle");
    return std::nullopt;
  }
  std::pair<bool, std::int32_t> resolve_pointer_target(RuntimeState&, ObjectHandle, const PointerState&) override {
    notice_.warn_once(kName, "resolve_pointer_target answered no hit");
    return {false, 0};
  }
  std::vector<KeyedHit> selection_hits_at_pointer(RuntimeState&, const PointerState&) override {
    notice_.warn_once("the selection windows", "selection_hits_at_pointer answered no item");
    return {};
  }
  // The flag is the system call's own record; it needs no routing.
  std::int32_t input_configuration_flag(RuntimeState& runtime) override { return runtime.system.input.enabled; }
  void configure_icon_input_processor(RuntimeState&, std::int32_t, IconInputLayout) override {
    notice_.warn_once(kIconName, "configure_icon_input_processor configured nothing");
  }
  void configure_surface_controls(RuntimeState&, std::int32_t, const IconInputLayout&) override {
    notice_.warn_once(kIconName, "configure_surface_controls made no control layers");
  }
  void update_icon_input_visual_state(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kIconName, "update_icon_input_visual_state changed no control layer");
  }
  bool icon_processor_select(RuntimeState&, std::int32_t, std::int32_t, std::int32_t) override {
    notice_.warn_once(kIconName, "icon_processor_select selected nothing");
    return false;
  }
  void icon_processor_refresh_group(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kIconName, "icon_processor_refresh_group refreshed nothing");
  }
  bool icon_processor_move_selection(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                     const std::optional<IconItemHit>&) override {
    notice_.warn_once(kIconName, "icon_processor_move_selection recorded no state");
    return false;
  }
  void update_icon_input_frame(RuntimeState&) override {
    notice_.warn_once(kIconName, "update_icon_input_frame updated no processor");
  }
  void run_icon_input_commands(RuntimeState&) override {
    notice_.warn_once(kIconName, "run_icon_input_commands ran no processor command");
  }
  void run_input_chain(RuntimeState&) override { notice_.warn_once(kName, "run_input_chain ran no input chain"); }

private:
  static constexpr std::string_view kName = "input routing";
  static constexpr std::string_view kIconName = "icon input";
  NotBuiltNotice notice_;
};

class NotBuiltEffects final : public EffectsService, public BareStandIn {
public:
  // Every user call reaches both handlers; the UserC0 handler names the UserC0 calls once and the UserB0
  // handler every other, so that each declined call warns once.
  vm::NativeCallResult user_b0_dispatch(RuntimeState&, vm::NativeCall& call) override {
    if (call.group != 0xC0) notice_.warn_once("the UserB0 handler", declined_call(call));
    return vm::NativeCallResult::not_handled();
  }
  vm::NativeCallResult user_c0_dispatch(RuntimeState&, vm::NativeCall& call) override {
    if (call.group == 0xC0) notice_.warn_once("the UserC0 handler", declined_call(call));
    return vm::NativeCallResult::not_handled();
  }
  // Without particle screens no handle names one.
  std::optional<std::uint32_t> particle_screen_base(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "particle_screen_base found no particle screen");
    return std::nullopt;
  }
  void set_particle_frame_tables(RuntimeState&, std::int32_t, std::vector<std::uint32_t>,
                                 std::vector<std::uint32_t>) override {
    notice_.warn_once(kName, "set_particle_frame_tables kept nothing");
  }
  void update_particle_screen(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "update_particle_screen drew nothing");
  }
  // The frame build asks this for every drawn layer; without the timed playback nothing ever moves the
  // offset, so (0, 0) is the true answer and there is nothing to warn about.
  FramePoint playback_display_offset(RuntimeState&) override { return {}; }
  // A window capture then draws a turned mode-5 sprite without its corners: said once.
  std::optional<SpritePerspectiveQuad> sprite_perspective_quad(RuntimeState&, std::int32_t) override {
    notice_.warn_once("sprite projection", "sprite_perspective_quad gave no perspective corners");
    return std::nullopt;
  }
  // The sprite keeps the settings the handler applied; only its masked picture is missing, said once.
  std::expected<void, std::string> sprite_mask_call(RuntimeState&, std::span<const std::int32_t>) override {
    notice_.warn_once("sprite masks", "sprite_mask_call built no mask");
    return {};
  }
  void build_sprite_mask(RuntimeState&, std::int32_t) override {
    notice_.warn_once("sprite masks", "build_sprite_mask built no mask");
  }
  void forget_sprite_mode_records(RuntimeState&, std::int32_t) override {
    notice_.warn_once("effect records", "forget_sprite_mode_records found no sprite record to drop");
  }
  void render_background_effect(RuntimeState&, std::int32_t) override {
    notice_.warn_once("background effects", "render_background_effect rendered no effect");
  }
  // The background keeps its class and settings; only its effect picture is missing, said once per call.
  std::expected<void, std::string> background_effect_call(RuntimeState&, std::uint16_t number,
                                                          std::span<const std::int32_t>,
                                                          std::span<const std::int32_t>) override {
    notice_.warn_once("background effects", fmt::format("background_effect_call 0x{:02X} built no effect", number));
    return {};
  }
  void render_backml_layers(RuntimeState&) override {
    notice_.warn_once("the multi-layer background", "render_backml_layers composed no layer");
  }
  void update_effector(RuntimeState&, std::int32_t) override {
    notice_.warn_once("effectors", "update_effector rendered no effector");
  }
  // The effector keeps its creation values; only its configuration is missing, said once per call.
  std::expected<void, std::string> create_effector(RuntimeState&, std::uint16_t number,
                                                   std::span<const std::int32_t>) override {
    notice_.warn_once("effectors", fmt::format("create_effector 0x{:02X} configured no effector", number));
    return {};
  }
  // Without the SWF player no control is ever made, so every start and capture finds none (1).
  std::int32_t create_flash_control(RuntimeState&, const FlashControlRequest&) override {
    notice_.warn_once(kFlash, "create_flash_control made no control; every create is refused");
    return 2;
  }
  std::int32_t start_flash_control(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kFlash, "start_flash_control started no player; no control exists to start");
    return 1;
  }
  FlashCapture capture_flash_control(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kFlash, "capture_flash_control found no control");
    return {};
  }
  std::vector<std::int32_t> forget_object(RuntimeState&, std::int32_t) override {
    notice_.warn_once("effect records", "forget_object found no effect record to drop");
    return {};
  }
  void forget_bitmap(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "forget_bitmap found no effect map to drop");
  }
  void create_vector_map(RuntimeState&, std::int32_t, std::uint32_t, std::uint32_t) override {
    notice_.warn_once(kEffectMaps, "create_vector_map made no vector map");
  }
  void create_distance_map(RuntimeState&, std::int32_t, std::uint32_t, std::uint32_t) override {
    notice_.warn_once(kEffectMaps, "create_distance_map made no distance map");
  }
  void clear_vector_map(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "clear_vector_map cleared no cells");
  }
  void copy_vector_map_block(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "copy_vector_map_block copied no cells");
  }
  // The generators are the effect map store's work: the map keeps its cells, said once per call number.
  void generate_vector_map_pattern(RuntimeState&, std::uint16_t number, std::span<const vm::VmValue>) override {
    notice_.warn_once(kEffectMaps, fmt::format("generate_vector_map_pattern 0x91:0x{:02X} filled no map", number));
  }
  // Without the movie decoder no movie plays: the opening call answers that it failed.
  std::expected<void, MovieLoadRefusal> load_effect_movie(RuntimeState&, std::int32_t, std::string_view,
                                                          std::string_view, MovieBytes) override {
    notice_.warn_once(kMovies, "load_effect_movie loaded no movie; every movie open fails");
    return std::unexpected(MovieLoadRefusal{2, "effect movies are not built yet"});
  }
  void reset_effect_movie_decoder(BitmapMovieRecord&) override {
    notice_.warn_once(kMovies, "reset_effect_movie_decoder reset no decoder");
  }
  void clone_bitmap_maps(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "clone_bitmap_maps copied no effect map");
  }
  void fill_radial_vector_map(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                              std::int32_t) override {
    notice_.warn_once(kEffectMaps, "fill_radial_vector_map filled no vector map");
  }
  void fill_vector_map_coordinates(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "fill_vector_map_coordinates filled no vector map");
  }
  // The halo's canvas without the halo: the size is right, every pixel clear.
  image::RgbaImage outline_alpha_mask(const image::RgbaImage& picture, std::int32_t) override {
    notice_.warn_once("the bitmap synthesis kernels", "outline_alpha_mask drew no halo");
    return image::make_rgba_image(picture.width + kHaloPadding, picture.height + kHaloPadding);
  }
  // The kernels are the effects' work: the call leaves its bitmaps as they were, said once per call.
  std::expected<void, std::string> bitmap_transform_call(RuntimeState&, std::uint8_t group, std::uint16_t number,
                                                         std::span<const std::int32_t>) override {
    notice_.warn_once("the bitmap synthesis kernels",
                      fmt::format("{:02X}:{:02X} changed no bitmap", group, number));
    return {};
  }
  void apply_sprite_filter(RuntimeState&) override {
    notice_.warn_once("sprite filters", "apply_sprite_filter refreshed no filter layer");
  }
  void render_map_filters(RuntimeState&) override {
    notice_.warn_once("map filters", "render_map_filters refreshed no filter layer");
  }
  // The filter keeps its display settings but tints nothing; said once.
  std::expected<void, std::string> map_filter_call(RuntimeState&, std::uint16_t number,
                                                   std::span<const std::int32_t>) override {
    notice_.warn_once("map filters", fmt::format("map_filter_call 0x{:02X} built no filter", number));
    return {};
  }
  void setup_map_filter(RuntimeState&, std::int32_t) override {
    notice_.warn_once("map filters", "setup_map_filter drew no map");
  }
  bool perspective_blit(RuntimeState&, image::RgbaImage&, std::uint32_t, const image::RgbaImage&, std::uint32_t,
                        std::span<const std::int32_t, 16>, std::int32_t, std::int32_t) override {
    notice_.warn_once("the perspective blit", "perspective_blit changed no bitmap");
    return false;
  }
  // The frame build draws the bitmaps of a mode-5 sprite through its entry's scale and rotation; the
  // reduced, cross-faded and waved source is the effects' work.
  ProjectedSource render_projected_source(RuntimeState&, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                          std::uint32_t, bool mode5) override {
    notice_.warn_once(kProjection, "render_projected_source prepared no source; mode-5 sprites show their bitmaps");
    return {mode5 ? ProjectedSource::Kind::NotNeeded : ProjectedSource::Kind::Unsupported, {}, 0, 0, 0};
  }
  void projected_source_call(RuntimeState&, std::int32_t, std::array<std::int32_t, 4>) override {
    notice_.warn_once(kProjection, "projected_source_call refreshed no source copy");
  }
  void forget_projected_source(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kProjection, "forget_projected_source found no source record");
  }
  void forget_sprite_perspective(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kProjection, "forget_sprite_perspective found no perspective record");
  }
  bool update_sprite_perspective(RuntimeState&, std::span<const std::int32_t>) override {
    notice_.warn_once(kProjection, "update_sprite_perspective drew no mode-6 sprite");
    return false;
  }
  PerspectiveParams read_perspective_params(RuntimeState&, std::span<const std::int32_t>) override {
    notice_.warn_once(kProjection, "read_perspective_params found no perspective");
    return {};
  }
  // The wave cells are the effect map store's reading of the VM wave slots: without it no wave record is ever
  // found, so every VM-effect render fails its wave check.
  std::optional<std::vector<std::uint16_t>> read_vector_map_cells(RuntimeState&, std::int32_t, std::int32_t,
                                                                  std::int32_t, std::int32_t) override {
    notice_.warn_once(kEffectMaps, "read_vector_map_cells found no VM wave slot");
    return std::nullopt;
  }
  std::optional<image::RgbaImage> apply_vector_map(RuntimeState&, std::int32_t, const image::RgbaImage&,
                                                   std::span<const std::uint16_t>, const VectorMapWarp&) override {
    notice_.warn_once(kEffectMaps, "apply_vector_map warped no picture");
    return std::nullopt;
  }
  // The map-filter, sprite-mask and background-effect records are made by calls that are not built
  // either, so no record exists to refresh: the empty list is the true answer.
  std::vector<std::int32_t> frame_record_handles(RuntimeState&, FrameRecords) override { return {}; }
  void update_sprite_perspective_targets(RuntimeState&, std::span<const std::int32_t>) override {
    notice_.warn_once(kProjection, "update_sprite_perspective_targets re-derived no sprite");
  }
  void tick_flash_controls(RuntimeState&, std::int64_t) override {
    notice_.warn_once("Flash controls", "tick_flash_controls ticked no SWF player");
  }
  void tick_user_playback(RuntimeState&, std::int64_t) override {
    notice_.warn_once("the timed playback", "tick_user_playback advanced no playback");
  }
  void update_particle_screens(RuntimeState&) override {
    notice_.warn_once(kName, "update_particle_screens simulated no particle screen");
  }
  void advance_effect_movies(RuntimeState&, std::int64_t) override {
    notice_.warn_once(kMovies, "advance_effect_movies advanced no movie");
  }

private:
  static constexpr std::string_view kName = "particle screens";
  static constexpr std::string_view kEffectMaps = "the effect map store";
  static constexpr std::string_view kMovies = "effect movies";
  static constexpr std::string_view kProjection = "sprite projection";
  static constexpr std::string_view kFlash = "Flash controls";
  static constexpr std::uint32_t kHaloPadding = 16;  // 8 pixels on every side
  static std::string declined_call(const vm::NativeCall& call) {
    return fmt::format("{} (0x{:02X}:0x{:02X}) was declined", script::catalogue_call_name(call.group, call.number),
                       call.group, call.number);
  }
  NotBuiltNotice notice_;
};

// No movie is ever loaded (the effects stand-in refuses every load), so no object has a movie record.
class NotBuiltMovies final : public MovieService, public BareStandIn {
public:
  BitmapMovieRecord* bitmap_movie_record(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "bitmap_movie_record found no movie record");
    return nullptr;
  }
  void add_active_movie(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "add_active_movie started no movie");
  }
  void remove_active_movie(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "remove_active_movie stopped no movie");
  }
  void stop_all_bitmap_movies(RuntimeState&) override {
    notice_.warn_once(kName, "stop_all_bitmap_movies stopped no movie");
  }
  std::int32_t release_bitmap_movie(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "release_bitmap_movie found no movie record");
    return 1;
  }
  std::int32_t set_bitmap_movie_loop_and_volume(RuntimeState&, std::int32_t, bool, std::int32_t volume) override {
    notice_.warn_once(kName, "set_bitmap_movie_loop_and_volume found no movie record");
    return volume < 0 || volume > 128 ? 3 : 4;
  }
  std::int32_t seek_bitmap_movie(RuntimeState&, std::int32_t, std::int32_t) override {
    notice_.warn_once(kName, "seek_bitmap_movie found no movie record");
    return 4;
  }
  std::optional<image::RgbaImage> bitmap_movie_first_frame(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "bitmap_movie_first_frame decoded no frame");
    return std::nullopt;
  }
  std::optional<BitmapSize> bitmap_movie_size(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "bitmap_movie_size knows no movie");
    return std::nullopt;
  }
  std::int32_t bitmap_movie_status(RuntimeState&, std::int32_t, bool) override {
    notice_.warn_once(kName, "bitmap_movie_status found no movie record");
    return 1;
  }

private:
  static constexpr std::string_view kName = "bitmap movies";
  NotBuiltNotice notice_;
};

// No scenario program is ever installed, so nothing asks for playback or its appliers.
class NotBuiltScenario final : public ScenarioService, public BareStandIn {
public:
  bool scenario_player_present(RuntimeState&) override { return false; }
  bool scenario_playback_active(RuntimeState&) override { return false; }
  ScenarioRun run_scenario_vm(RuntimeState&, bool) override {
    notice_.warn_once(kName, "run_scenario_vm ran nothing");
    return {};
  }
  void queue_scenario_audio(RuntimeState&, std::string_view) override {
    notice_.warn_once(kName, "queue_scenario_audio played nothing");
  }
  void show_scenario_sprite(RuntimeState&, const ScenarioSprite&) override {
    notice_.warn_once(kName, "show_scenario_sprite showed nothing");
  }
  void transform_scenario_slot(RuntimeState&, const ScenarioSlotTransform&) override {
    notice_.warn_once(kName, "transform_scenario_slot moved nothing");
  }
  void hide_scenario_slot(RuntimeState&, const ScenarioSlotHide&) override {
    notice_.warn_once(kName, "hide_scenario_slot hid nothing");
  }
  void clear_scenario_sprites(RuntimeState&) override {
    notice_.warn_once(kName, "clear_scenario_sprites cleared nothing");
  }
  void append_scenario_script(RuntimeState&, std::string_view) override {
    notice_.warn_once(kName, "append_scenario_script loaded no script");
  }
  void start_scenario_playback(RuntimeState&, std::string_view, std::string_view,
                               std::span<const std::uint8_t>) override {
    notice_.warn_once(kName, "start_scenario_playback started no playback");
  }
  void start_deferred_scenario_playback(RuntimeState&) override {
    notice_.warn_once(kName, "start_deferred_scenario_playback started no parked playback");
  }
  bool scenario_awaits_input(RuntimeState&) override {
    notice_.warn_once(kName, "scenario_awaits_input answered false");
    return false;
  }
  void forget_scene_sprite(RuntimeState&, std::int32_t) override {
    notice_.warn_once(kName, "forget_scene_sprite kept no scene sprites");
  }

private:
  static constexpr std::string_view kName = "the scenario player";
  NotBuiltNotice notice_;
};

}  // namespace

RuntimeServices not_built_stand_ins() {
  RuntimeServices s;
  s.fonts = std::make_shared<NotBuiltFonts>();
  s.messages = std::make_shared<NotBuiltMessages>();
  s.input = std::make_shared<NotBuiltInput>();
  s.effects = std::make_shared<NotBuiltEffects>();
  s.scenario = std::make_shared<NotBuiltScenario>();
  s.movies = std::make_shared<NotBuiltMovies>();
  return s;
}

}  // namespace quillmere::app
