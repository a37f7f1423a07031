#pragma once
// `RuntimeState`: everything the game's native calls change. It is the innermost of the runtime's
// three records (`EngineRuntime` holds a `VmHost`, which holds this) and is built fresh by
// `build_runtime` (runtime/src/vm_host.hpp) at boot and on every restart from a selected bootstrap.
//
// The parts are grouped by the subsystem that owns them, each in a struct named after its owner. Only
// what the runtime's construction names is here yet; each owner's work extends its struct in place.
// Engine thread only.

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/flash_controls.hpp"
#include "quillmere-app/state/src/effect_layer_records.hpp"
#include "quillmere-app/state/src/graph_records.hpp"
#include "quillmere-app/state/src/input_records.hpp"
#include "quillmere-app/state/src/missing_resources.hpp"
#include "quillmere-app/state/src/particle_records.hpp"
#include "quillmere-app/state/src/host_request_store.hpp"
#include "quillmere-app/state/src/ruby_registry.hpp"
#include "quillmere-app/state/src/translation_state.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_switches.hpp"
#include "quillmere-app/state/src/selection_records.hpp"
#include "quillmere-app/state/src/sound_records.hpp"
#include "quillmere-app/state/src/sprite_effect_records.hpp"
#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

// --- Game identity (game folder) ---
struct GameState {
  std::string game_id;
  std::filesystem::path resource_root;  // the game folder
  std::shared_ptr<archive::ArchiveSet> archives;  // shared with the session; null when the game has none
  // The game's static runtime profile record and the byte carried over restarts (the boot leaves the
  // built-in default and 0; a restart stores what it is given).
  vm::RuntimeProfileRef runtime_profile = vm::default_runtime_profile();
  std::uint8_t carried_byte = 0;
  // Set by the boot of a hosted session: the runtime's host mode (capability faults, notices and
  // message-box warnings reach the host only then).
  bool hosted = false;
  // The encoding of the game's text (Shift_JIS unless the configuration selects another): the text calls
  // and the frame's centred edit line read it; the boot sets it.
  script::TextEncoding text_encoding = script::TextEncoding::ShiftJis;
  // The resources the loaders (scripts' sounds, scenario pictures and sounds) looked for and did not find.
  MissingResourceRing missing_resources;
};

// Notices that may be dropped (refused sounds and host features) join the ring only below this many.
inline constexpr std::size_t kDroppableNoticeLimit = 1024;

// The runtime's events for the host, oldest first, without a fixed capacity: the session's publishing
// moves them out after every command.
using HostEventRing = std::deque<HostEvent>;
void push_host_event(HostEventRing& ring, HostEvent event);
// The oldest event, removed; none when the ring is empty.
[[nodiscard]] std::optional<HostEvent> pop_host_event(HostEventRing& ring);

// --- Message windows ---
// The line of text on screen, for the host's current-line export.
struct CurrentLine {
  std::optional<std::string> speaker;
  std::string text;
};
// What the last bitmap text render left for the script to read back: the pen position after its text,
// one line height per line it drew, and the text fragments queued while text was drawn (drained by the
// script, at most 16 a call).
struct TextRenderOutput {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::vector<std::int32_t> line_heights;
  std::vector<vm::TextFragment> fragments;
};
struct MessageState {
  RubyRegistry ruby_registry;  // read and filled by the text markup
  CurrentLine current_line;
  bool text_style_flag = false;  // message text style compatibility flag (profile kind 8)

  // Text settings and text records (quillmere-app/text/src/text_style.hpp, bitmap_text.hpp), by i32 key.
  TextState default_style = kDefaultMessageTextState;  // the default message `TextState`
  std::map<std::int32_t, MessageWindow> windows;       // by window handle
  std::map<std::int32_t, BitmapText> text_records;     // every live record
  std::map<std::int32_t, std::vector<BitmapText>> text_lists;       // text on a bitmap's or window's pixels
  std::map<std::int32_t, std::vector<std::int32_t>> dependent_text_keys;  // duplicated for a bitmap
  std::map<std::int32_t, std::string> source_texts;    // the stored source text, by window handle
  std::map<std::int32_t, WindowStyledText> styled_texts;  // by window handle
  MessageReveal reveal;                                 // the message being shown
  std::map<std::int32_t, ParkedMessage> parked_messages;  // by window handle
  MessageTextState text_state;          // per-window plain text, the caption label, the latest message
  std::uint8_t message_present = 0;     // 1 while a message is shown or deferred, 0 once acknowledged
  // The message control's playback modes: auto advances a complete message by itself, skip clicks
  // through; at most one of them is set.
  std::uint8_t auto_mode = 0;
  std::uint8_t skip_mode = 0;
  std::optional<std::int32_t> current_message_window;  // the window the message calls show in
  std::int32_t next_text_key = kFirstFreshTextKey;     // counts down; stays at the i32 minimum
  bool text_list_cap_warned = false;                   // the list cap warns once per runtime
  TextLayoutGlobals layout_globals;
  std::int32_t link_colour = kNoLinkColour;  // 0xRRGGBB; kNoLinkColour: none
  std::vector<LinkAnchor> link_anchors;
  TextShadowSettings text_shadow;
  std::int32_t message_text_colour = 0;  // the current message text colour
  TextRenderOutput render_output;         // read back through the VM
  // The item grid: each window's item records (keys of the last grid drawing, in item order) and its
  // item colour table (item i takes colour i, 0xRRGGBB).
  std::map<std::int32_t, std::vector<std::int32_t>> item_record_keys;
  std::map<std::int32_t, std::array<std::uint32_t, 16>> item_colour_tables;
  // What the Graph92 text style calls set for later text drawing: the picture (resource key) drawn for a
  // character code kFirstGlyphImageCode..kLastGlyphImageCode, the font override and the render override.
  std::map<std::uint32_t, std::string> glyph_images;
  std::optional<FontOverride> font_override;
  std::int32_t text_render_override = 0;
};

// --- The user calls' settings with the font and text defaults ---
struct StockFace {
  std::int32_t index = 0;
  std::int32_t companion = -1;  // unset
  friend bool operator==(const StockFace&, const StockFace&) = default;
};
struct UserCallSettings {
  std::array<std::optional<std::string>, 8> entries{};
  std::map<std::string, StockFace> stock_faces;
  std::array<std::int32_t, 5> numbers{256, 16, 100, 60, 1};
  bool text_drawing_flag = false;  // read by the user text calls and the text frame items (kind 7)
};
[[nodiscard]] UserCallSettings new_user_call_settings();

// --- Display (logical size and the display modes offered to the game) ---
struct DisplayMode {
  std::uint32_t enabled = 1;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};
inline constexpr std::int32_t kMaxLogicalSide = 16384;
struct DisplayState {
  std::int32_t logical_width = 800;
  std::int32_t logical_height = 600;
  std::array<DisplayMode, 16> modes{};
  std::uint32_t mode_count = 0;
  // The size the off-screen renderer was made with (0 before one exists); the cursor motion's tolerance
  // for a pointer moved by the player scales with it.
  std::uint32_t render_target_width = 0;
  std::uint32_t render_target_height = 0;
  // The logical size as everything reads it: clamped to 1..16384.
  [[nodiscard]] std::int32_t width() const;
  [[nodiscard]] std::int32_t height() const;
  // The logical size as the graph's screen captures and screen tests read it: a side below 1 is unset
  // and counts as 1280 (width) or 720 (height); at most 16384.
  [[nodiscard]] BitmapSize screen_size() const;
  [[nodiscard]] std::span<const DisplayMode> mode_list() const;
  void set_modes(std::span<const DisplayMode> list);  // at most 16 kept
};

// --- Sound (records in sound_records.hpp) ---
// Resizes the sound-effect banks and fades to `count` channels: new bank entries 128, new fades inactive,
// entries past the count dropped (the loaded records stay). A count above kMaxSeChannels is refused with
// one warning and the error text; the channels are left as they were.
inline constexpr std::uint64_t kMaxSeChannels = 1u << 16;
std::expected<void, std::string> set_se_channel_count(SoundState& sound, std::uint64_t count);
// Checks that every sound-effect list holds the channel count; a shorter one is a broken invariant
// and throws VmPanic naming it.
void check_se_channel_lists(const SoundState& sound);

// --- Input ---
// The script's key bits mapped to the virtual-key codes that hold them.
using InputClassDescriptors = std::map<std::uint32_t, std::vector<std::int32_t>>;
[[nodiscard]] InputClassDescriptors default_input_class_descriptors();
struct WheelKeySettings {
  std::int32_t positive = 14;  // primary code pressed for a positive wheel step
  std::int32_t negative = 15;
  bool second_mapping = true;  // also queue an input-code event with the second codes
  std::int32_t second_positive = 14;
  std::int32_t second_negative = 15;
  friend bool operator==(const WheelKeySettings&, const WheelKeySettings&) = default;
};
inline constexpr std::uint32_t kDefaultSelectionReleaseMask = 0x202;
// One control of the title screen's control map (also used by the message-control buttons and the
// scripted clicks).
struct TitleControl {
  std::int32_t id = 0;
  std::int32_t owner = 0;  // owner object handle
  std::int32_t payload = 0;
  float x = 0, y = 0, width = 0, height = 0;
  std::uint8_t enabled = 1;
  std::uint8_t title = 0;  // 1: a control of the title itself, 0: of a title child program
  // A control mirrored from an icon-input item: its bitmaps, and 1 in `mirrored`.
  std::int32_t normal_bitmap = -1;
  std::int32_t hover_bitmap = -1;
  std::uint8_t mirrored = 0;
  friend bool operator==(const TitleControl&, const TitleControl&) = default;
};
// The kind of a delivered object event; (0, 0) answers a poll that delivered nothing.
inline constexpr std::int32_t kObjectEventKind = 0x10000006;
// A control or object handed to the script: its id (or handle) and its code.
struct TitleControlHit {
  std::int32_t id = 0;
  std::int32_t code = 0;
  friend bool operator==(const TitleControlHit&, const TitleControlHit&) = default;
};
// The script-visible input event waiting for the game: an event code and its value.
inline constexpr std::int32_t kInputEventPress = 0x10000002;
inline constexpr std::int32_t kInputEventRelease = 0x10000006;
struct InputEventSlot {
  std::optional<std::int32_t> code;
  std::optional<std::int32_t> value;
  friend bool operator==(const InputEventSlot&, const InputEventSlot&) = default;
};
// The cursor's idle hiding: after the timeout without pointer input the cursor is hidden once, until
// input wakes it (the input routing re-arms the countdown).
struct CursorIdleState {
  std::uint64_t timeout_ms = 0;    // 0: idle hiding off
  std::uint64_t remaining_ms = 0;  // counted down by the frame tick
  std::uint8_t awake = 1;          // the countdown may still hide the cursor
  std::uint8_t shown = 1;
  // A graph object that is the cursor, hidden by disabling it; while bound it follows the pointer, placed
  // at the rounded pointer plus the offsets (pixels, the sums wrapping at 32 bits).
  std::optional<std::int32_t> object;
  std::int32_t x_offset = 0, y_offset = 0;
  std::uint8_t system_cursor_visible = 1;
  std::uint8_t system_cursor_state = 2;  // reported with the visibility, cleared together with it
};
// A scripted cursor motion (Sys80_1F and the selection poll): the pointer is moved from the start point to
// the target in `steps` steps spread over `duration_ms`. Pixels; times in milliseconds.
inline constexpr std::uint8_t kCursorMotionIdle = 2;  // `state`: no motion in progress
struct CursorMotionRecord {
  std::int32_t start_x = 0, start_y = 0;
  std::int32_t target_x = 0, target_y = 0;
  std::int32_t current_x = 0, current_y = 0;  // the last point the motion put the pointer on
  std::uint32_t duration_ms = 0;
  std::uint32_t steps = 0;  // at least 1 once configured
  std::uint32_t steps_done = 0;
  std::uint32_t elapsed_ms = 0;
  std::uint32_t next_due_ms = 0;  // when the next step is due, on `elapsed_ms`
  std::int32_t interpolation = 0;  // 1: cosine ease; anything else linear
  std::uint8_t state = kCursorMotionIdle;  // 1: cancelled by a pointer moved away, 0: not; 2: idle
  friend bool operator==(const CursorMotionRecord&, const CursorMotionRecord&) = default;
};
// A graph input event for the scripts.
struct GraphEvent {
  std::int32_t kind = 0;
  std::int32_t handle = 0;
  std::int32_t value = 0;
  friend bool operator==(const GraphEvent&, const GraphEvent&) = default;
};
inline constexpr std::int32_t kKnobEventKind = 0x1001;
// Whether an active cooperating-procedure record has `object` as its bound object.
struct InputState;
[[nodiscard]] bool cooperating_procedure_bound(const InputState& input, std::int32_t object);

// Bit of `InputState::title_pointer_flags`: the pointer is inside the screen.
inline constexpr std::uint8_t kTitlePointerInside = 1;

// A cooperating procedure's record: while it is active, its bound object may not be released.
struct CooperatingProcedureRecord {
  bool active = false;
  std::int32_t bound_object = 0;
};

struct InputState {
  InputClassDescriptors input_class_descriptors = default_input_class_descriptors();
  // The cooperating-procedure records by object handle. The engine family's input and procedure code
  // keeps them; none of the calls this engine serves makes one, so a release never finds one bound.
  std::map<std::int32_t, CooperatingProcedureRecord> cooperating_procedure_records;
  WheelKeySettings wheel;
  std::uint32_t selection_release_key_mask = kDefaultSelectionReleaseMask;
  std::vector<std::uint32_t> extra_event_classes;
  // The input classes that advance a message: a configuration word of the runtime, answered as it stands
  // (no call of this engine changes it). Motions and motion controls add their own classes to it.
  std::uint32_t message_input_classes = 0;
  bool input_trace = false;  // input-gate trace events (the host's option bit 2), kept over restarts
  // The host's auto-advance switch: a displayed message then advances by itself after the game's delay.
  bool host_auto_advance = false;
  // Input codes (1 left, 2 right, 4 middle, 5 and 6 the extra buttons, virtual keys below 256, 14 and
  // 15 the wheel): input routing writes them, the event-bits queries drain them. A code pressed and
  // released in one tick stays held until the next tick starts, so a script sees a short press.
  std::set<std::int32_t> held_codes;
  std::set<std::int32_t> pressed_this_frame;  // since the current tick started
  std::set<std::int32_t> deferred_releases;   // released in the tick they were pressed in
  std::set<std::int32_t> latched_codes;       // counted presses not yet released
  std::set<std::int32_t> reported_codes;      // latched codes whose first-down flag was reported
  std::map<std::int32_t, std::uint32_t> press_counts;  // presses not yet drained by a query
  std::map<std::int32_t, std::int32_t> press_totals;   // presses ever counted, never drained
  std::map<std::int32_t, std::uint64_t> repeat_deadlines;  // runtime ms + 500 of each counted press
  std::array<std::uint8_t, 256> toggle_bits{};  // per key, flipped on each new hold
  std::uint32_t input_serial = 0;  // input-code events and window-close interceptions (wrapping)
  std::optional<LastClick> last_click;
  std::deque<InputMessage> input_messages;  // oldest first, at most kInputMessageRingLimit
  std::uint32_t input_message_serial = 0;   // serial of the last pushed message (wrapping)
  std::optional<FramePoint> pointer_position;  // last known pointer, logical screen pixels
  // Icon-input routes: the action-map states of modes 4 to 7 (a processor of such a mode takes presses only
  // while its state is 1), the item the last press or release activated (group << 16 | item, item) and
  // the route lines written to the host ring in this run (none past kInputRouteLineLimit).
  std::array<std::optional<std::int32_t>, 4> action_map_states{};
  std::pair<std::int32_t, std::int32_t> last_activated_item{0, 0};
  std::int32_t input_route_lines = 0;
  // What input routing keeps of the pointer buttons and the keys' repeat switches.
  std::array<IntPoint, 5> button_press_points{};   // last press of buttons 1, 2, 4, 5, 6 (truncated pixels)
  std::optional<FramePoint> left_press_position;  // point of the last left press
  std::uint8_t left_button_down = 0;              // between a left press and its release
  std::uint8_t left_press_taken = 0;              // the last left press began a knob drag
  std::uint8_t right_press_taken = 0;             // the last right press was taken by a knob
  std::array<std::int32_t, 256> key_repeat_flags{};  // non-zero: every key-down of that key is a fresh press
  std::uint8_t knob_drag_began = 0;      // a knob drag began in this frame
  std::uint8_t knob_release_pending = 0;  // the dragged knob was let go; the frame ends the drag
  // Which layer owns the keyboard and the pointer: a query's scope must be the greatest registered.
  InputScopeTable keyboard_scopes;
  InputScopeTable pointer_scopes;
  CursorIdleState cursor;
  CursorMotionRecord cursor_motion;
  // The legacy title screen: its UI, a child window program opened from it, the departure and the
  // controls on screen.
  std::uint8_t title_ui_active = 0;  // a title image was loaded before the departure
  std::uint8_t title_departed = 0;   // set by the first departure, never cleared
  std::uint8_t title_child_window_open = 0;
  std::uint8_t title_depart_on_main = 0;  // the control delivered last starts the game
  std::uint8_t title_program_preload = 0;  // the title's successor program loads while the title shows
  std::uint8_t title_alternate_hover = 0;  // 1: the hovered control shows the alternate title image
  std::uint8_t title_pointer_flags = 0;    // kTitlePointerInside: the title's hover is asked only then
  TitleControlHit title_last_control;     // the control or object delivered to the script last
  std::optional<std::string> title_last_child_program;  // lower case
  std::map<std::int32_t, TitleControl> title_controls;  // by control id
  // Knob input: a dragged knob's value changed and no 0x1001 event was queued for it yet.
  bool knob_change_pending = false;
  // The records the graph input polls hand to scripts: kind 0x1001 is a knob event.
  std::deque<GraphEvent> graph_event_queue;
  std::uint8_t title_images_seen = 0;  // set by the first title image load

  // Clicks: input routing records them; the frame's click settling releases, ages and expires them.
  std::optional<FramePoint> pending_click;  // the last click, for the scenario player and the game's waits
  std::optional<FramePoint> object_click;   // the last click, for object hit events
  InputEventSlot input_event_slot;
  std::uint8_t input_slot_consumed = 0;  // a script took the slot's event
  std::uint8_t injected_click = 0;       // the current click was injected by a scripted click
  // Knobs: a change the routing recorded this frame, and one no end-of-drag event has reported yet.
  std::uint8_t knob_input_this_frame = 0;
  ObjectHandle pending_knob_change = 0;  // knob handle, 0: none
  // The running selection windows, their layers and the modal list (selection_records.hpp).
  SelectionState selections;
};

// Scripts, message displays, object motions and input regions register a scope on both sides at once.
inline void acquire_input_scopes(InputState& input, std::uint32_t scope) {
  acquire_input_scope(input.keyboard_scopes, scope);
  acquire_input_scope(input.pointer_scopes, scope);
}
inline void release_input_scopes(InputState& input, std::uint32_t scope) {
  release_input_scope(input.keyboard_scopes, scope);
  release_input_scope(input.pointer_scopes, scope);
}
// The pointer for the owner test: an unknown pointer is off the screen, where no region or item is under it.
[[nodiscard]] inline FramePoint pointer_or_off_screen(const InputState& input) {
  return input.pointer_position.value_or(FramePoint{-1.0f, -1.0f});
}
// A keyboard scope registered above `scope` takes the keyboard from it.
[[nodiscard]] inline bool keyboard_scope_covered(const InputState& input, std::uint32_t scope) {
  return !input.keyboard_scopes.empty() && input.keyboard_scopes.rbegin()->first > scope;
}

// --- The user calls' text entry and modeless dialogs (effects area) ---
// The game's one text-entry control. While it is active and visible the frame draws its text, and an
// armed input request makes the next host step ask the host for the text (the request is used up).
struct EditControl {
  std::uint8_t active = 0;
  std::uint8_t visible = 0;
  std::uint8_t focus = 0;
  std::uint8_t hide_on_enter = 0;
  std::uint8_t printable_input = 0;
  std::uint8_t input_requested = 0;  // taken by the next host step
  std::uint8_t centred = 0;          // 1: the frame centres its line in the width
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // pixels
  std::int32_t font_id = 0;
  std::int32_t font_size = 0;   // pixels of the frame's line
  std::int32_t font_scale = 0;  // percent, 25..200 once set
  std::int32_t color = 0;       // 0x00BBGGRR
  std::uint64_t max_chars = 0;  // characters the host's answer keeps
  std::string text;             // UTF-8 whose Shift_JIS encoding stays below 256 bytes
};
inline constexpr std::size_t kModelessDialogValues = 9;
// A modeless dialog drawn by the engine: five value controls and four option controls.
struct ModelessDialog {
  std::deque<std::uint64_t> events;  // control index in the low 32 bits, value in the high 32 bits
  std::array<std::int32_t, kModelessDialogValues> values{};
  std::uint8_t visible = 0;  // 1: shown and taking clicks
};
// One entry of the user-call log: the call number and the texts of its arguments.
struct UserCallLogEntry {
  std::uint16_t number = 0;
  std::vector<std::string> args;
  friend bool operator==(const UserCallLogEntry&, const UserCallLogEntry&) = default;
};
inline constexpr std::size_t kUserCallLogCapacity = 32;  // the oldest entry goes first
// The last bitmap the game asked to draw into its main window (x, y in pixels).
struct WindowBitmapRequest {
  std::int32_t flag = 0, x = 0, y = 0, bitmap = 0;
  friend bool operator==(const WindowBitmapRequest&, const WindowBitmapRequest&) = default;
};
// A desktop wallpaper the game asked for; recorded only, the desktop is never touched.
struct WallpaperRequest {
  std::string path;
  std::int32_t style = 0, tile = 0;
  friend bool operator==(const WallpaperRequest&, const WallpaperRequest&) = default;
};
struct UserDialogState {
  EditControl edit_control;
  std::deque<UserCallLogEntry> user_call_log;  // oldest first, at most kUserCallLogCapacity
  std::optional<std::string> message_title;    // the title of the next message boxes; none: the engine's
  // Set by a message box that now waits for the player; the scheduler pass that finds it ends and
  // clears it (the box itself is FrameLoopState::pending_blocking_message).
  std::uint8_t message_box_pending = 0;
  std::uint8_t message_box_suppressed = 0;  // 1: message boxes are logged and never wait
  WindowBitmapRequest window_bitmap_request;
  std::optional<WallpaperRequest> wallpaper_request;
  // Face names a font query accepts: those the game-font discovery read at boot (the set font slots'
  // faces are asked of the font service when a query runs).
  std::set<std::string> known_font_faces;
  std::map<std::int32_t, ModelessDialog> modeless_dialogs;  // by dialog id
  std::int32_t next_modeless_handle = 0;                    // where the next handle search starts
};
// What the UserB0 calls keep in their four maps; the effects work owns the contents. A restart from a
// selected bootstrap carries a clone of them into the new runtime state.
class UserCallMaps {
public:
  virtual ~UserCallMaps() = default;
  [[nodiscard]] virtual std::unique_ptr<UserCallMaps> clone() const = 0;
};
struct UserCallCarryOver {
  std::uint64_t user_call_value = 0;
  std::unique_ptr<UserCallMaps> maps;  // none until a UserB0 call fills them
};

// --- System calls and host capabilities ---
struct LastNativeCall {
  std::uint16_t number = 0;
  std::uint8_t group = 0;
};
// A restart the game scheduled: while one is present, a root program that ends does not end the session.
struct BootstrapSelection {
  std::string archive;
  std::optional<std::string> root;
  std::string file;
};
struct CapabilityState {
  bool report_flag = false;                          // record refused host capabilities
  std::optional<std::string> last_capability_denial;
  std::optional<LastNativeCall> last_native_call;    // read by the step's failure text
  // A title the script just set (the current one is HostChannel::window_title); the host step takes
  // it and tells the host.
  std::optional<std::string> pending_window_title;
  bool close_key_pressed = false;  // taken by the host step: a close request
  // The program the next tick restarts the engine from (the last selection wins).
  std::optional<BootstrapSelection> pending_bootstrap;
  // A restart scheduled outside a host; while present, a root program that ends does not end the run.
  std::optional<ProcessRestartRequest> scheduled_restart;
  std::map<std::pair<std::uint16_t, std::uint8_t>, std::uint64_t> call_coverage;  // with the switch on
  // "Uninstaller for {product} is executing.", once a script named its product (nothing reads it yet).
  std::optional<std::string> uninstaller_message;
};

// --- Program cache ---
// Programs loaded at run time, by "{archive}:{file}". Entries are never removed; at most kProgramCacheCap
// are kept (runtime/src/program_loading.hpp).
inline constexpr std::size_t kProgramCacheCap = 4096;
struct ProgramCache {
  std::unordered_map<std::string, script::TpProgram> programs;
  bool warned_full = false;
};

// "{archive}:{file}".
[[nodiscard]] std::string program_cache_key(std::string_view archive, std::string_view file);

// Whether the key of (archive, file) is cached. Changes nothing.
[[nodiscard]] bool program_cache_contains(const RuntimeState& runtime, std::string_view archive,
                                          std::string_view file);

// --- Data services ---
struct DataServiceState {
  bool exit_requested = false;  // the game is to end (the media prompt); the host step ends the session
};

// --- Frame loop ---
// Frame-time statistics the game can switch on and read (how many frames kept within their budget).
struct FrameTimeStats {
  std::optional<std::chrono::steady_clock::time_point> frame_start;
  std::int64_t budget_ns = 0;
  std::int64_t total_ns = 0;
  std::int64_t carried_ns = 0;
  std::uint32_t enabled = 0;     // 0: off
  std::uint32_t frame_rate = 0;  // 0 means 60
  std::uint32_t frames = 0;
  std::uint32_t frames_under_budget = 0;
};
// Closes or carries one frame's time: without `frame_end` the time since the frame start is carried;
// with it the frame (carried time included) is counted. Nothing happens while the statistics are off.
void record_frame_time(FrameTimeStats& stats, bool frame_end,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// A native message box that blocks the game until the player acknowledges it (the input routing clears
// it); while one waits, frames run no game code.
struct BlockingMessage {
  std::string text;
  std::string title{};
};
struct FrameLoopState {
  // Milliseconds. The sound clock (wrapping) takes every frame's whole time; the engine and graph
  // clocks (saturating) take only the admitted time: a frame longer than the clock jump threshold
  // counts as a pause.
  std::uint32_t sound_clock = 0;
  std::uint64_t engine_clock = 0;
  std::uint64_t graph_clock = 0;
  std::uint32_t time_base_ms = 0;
  bool time_base_monotonic = false;  // the time base is the monotonic clock (kept over restarts)
  std::int32_t last_present_ms = 0;  // time base plus tick clock at the last rendered frame
  FrameTimeStats frame_time;
  std::optional<BlockingMessage> pending_blocking_message;
};

// --- Scenario player: its program and sprites, the playback modes and what the message-control buttons changed ---
struct ScenarioProgram;  // quillmere-app/scenario/src/scenario_vm.hpp

// A scenario start requested before the title screen was left; a newer one replaces it.
struct ParkedScenarioStart {
  std::string archive;
  std::string entry;
  std::vector<std::uint8_t> script;
};

struct ScenarioPlaybackState {
  // Set by every load of the game's "main" program, whether the scenario player runs or not.
  bool main_program_loaded = false;
  std::optional<ParkedScenarioStart> parked_bootstrap;
  // The playing program; none until playback starts. Only the scenario player reads inside it.
  std::shared_ptr<ScenarioProgram> program;
  std::set<std::string, std::less<>> loaded_scripts;  // every script started or read for a transfer
  std::set<ObjectHandle> scene_sprites;  // the shown scenario sprites but the modal one
  std::uint32_t sprite_counter = 0;      // pictures shown, saturating; gives the default slot
  std::uint32_t auto_counter = 0;   // frames waited in auto mode
  std::uint8_t press_injected = 0;  // a scenario-mode press was injected in the previous frame
  std::uint8_t latched_input = 0;   // a click held for the scenario VM until it consumes it
  std::int32_t last_control_id = 0;  // the message-control button hit last
  std::int32_t last_control_payload = 0;
  std::optional<std::string> last_scenario_sound;  // the voice replay's sound (kept by the scenario audio)
  // 1 once scenario playback has started (never cleared): a parked playback is then dropped, not
  // started, and the message window counts as active only while the scenario VM waits for input.
  std::uint8_t playback_started = 0;
};

// --- Scripted clicks (the QUILLMERE_AUTO_ switches): what they did so far ---
struct ScriptedClickState {
  std::uint8_t title_click_done = 0;  // the title click fires once per runtime
  std::uint32_t title_hover_counter = 0;
  std::optional<std::int32_t> pending_title_payload;  // handed to the object-event poll
  std::uint8_t user_click_done = 0;
  std::uint32_t user_delay_counter = 0;
  std::uint32_t user_hover_counter = 0;
  std::uint8_t release_pending = 0;  // an injected press waits for its release; the object-event poll clears it
  std::uint8_t click_age = 0;        // frames a pending click has waited, saturating
};

// --- Generic objects ---
// Objects that several subsystems make (global movies, sound loads, ...) take their handles from one
// counter of the runtime, so two of them never share a handle.
inline constexpr ObjectHandle kFirstGenericObjectHandle = 10000;
struct GenericObjectHandles {
  ObjectHandle next = kFirstGenericObjectHandle;  // the handle the next generic object takes
  std::set<ObjectHandle> created;  // handles the deferred sound loads gave out
};

struct RuntimeState {
  GameState game;
  HostRequestStore host_requests;  // the events for the host and the requests it has to answer
  HostChannel host_channel;
  RuntimeSwitches switches;
  ScriptedClickConfig scripted_clicks;
  ScriptedClickState scripted_click_state;
  ScenarioPlaybackState scenario;
  PlatformStore platform_store;
  GraphState graph;
  // The filters' settings, the landscapes' layouts and the composition pass's cache.
  EffectLayerState effect_layers;
  GraphCallState graph_calls;
  MessageState messages;
  UserCallSettings user_calls = new_user_call_settings();
  DisplayState display;
  SoundState sound;
  InputState input;
  UserDialogState user_dialogs;
  // The splines of UserC0_C0..C3, by handle. They stay here, outside the particle store, so that the
  // spline calls work in place and never on a store lent out to a particle call.
  SplineRegistry splines;
  std::uint32_t next_spline_id = 0;  // a new spline is 0x80000000 + this (wrapping); then it grows by 1
  // The particle store. Whoever works on it takes it out for the work and puts it back
  // (effects/src/particles/particle_store.hpp), so the slot is empty meanwhile.
  ParticleSystem particles;
  SpriteEffectRecords sprite_effects;  // sprite filters, projection sources and mode-6 records
  FlashControlRegistry flash_controls;  // the Flash controls by bitmap number (flash_controls.hpp)
  // The C runtime's rand() word, state x 214013 + 2531011 per step: the Sys80 random calls (through
  // `vm::RuntimeHost::random_state_word`) and the particle draws advance this one sequence. A restart
  // carries it into the new runtime state: the game's sequence goes on across it.
  std::uint32_t random_state = 1;
  UserCallCarryOver user_b0;
  TranslationState translation;  // translations and the open questions to the host
  CapabilityState capabilities;
  DataServiceState data;
  ProgramCache program_cache;
  FrameLoopState frame;
  SystemCallState system;
  GenericObjectHandles generic_objects;
  // Work of the costly native calls besides the pixels put into the image store (glyphs drawn, pictures
  // and movie frames decoded, sounds started), in bytes at each kind's rate; the VM takes it after every
  // native call and charges it to the pass (RuntimeHost::take_native_work). Engine thread only.
  std::uint64_t native_work_bytes = 0;
};

// The work of the costly native calls at each kind's rate (native_work_rates.hpp); the VM charges one step
// for every 64 bytes of it.
inline void note_native_work(RuntimeState& runtime, std::uint64_t bytes) {
  runtime.native_work_bytes = bytes > UINT64_MAX - runtime.native_work_bytes ? UINT64_MAX : runtime.native_work_bytes + bytes;
}
// `count` items of work at `rate` bytes each.
inline void note_native_work(RuntimeState& runtime, std::uint64_t count, std::uint64_t rate) {
  note_native_work(runtime, rate != 0 && count > UINT64_MAX / rate ? UINT64_MAX : count * rate);
}

// The counter's value for a new generic object; the counter advances by one and is never rewound.
// Running out of handles is a broken invariant (throws VmPanic) rather than a handle given out twice.
[[nodiscard]] ObjectHandle next_generic_object_handle(RuntimeState& runtime);

// The eight display modes of a fresh runtime.
[[nodiscard]] std::span<const DisplayMode> default_display_modes();


}  // namespace quillmere::app
