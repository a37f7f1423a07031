/*
 * Supplies in-memory implementations of the runtime's service interfaces, so that a test can drive
 * the runtime and then check which calls it made, in what order and with what numbers. Many
 * methods append a line to a CallLog held by shared pointer, and handing one log to several
 * services gives a single ordered list across them. Answers come from public fields the test sets
 * before the call, or are fixed in the method. Some methods also change state, such as the movie
 * records or the text layers, so that later queries agree with earlier commands. Arguments too
 * large for a log line are copied into vectors and can be inspected after the call. The free
 * functions at the end drive the real audio mixer's command queue and build an environment from a
 * table.
 */
#pragma once
// Recording stand-ins for the runtime's seams: each remembers what it was asked and answers what the
// test set. `Recording` (runtime/tests/recording_runtime.hpp) fills a whole `RuntimeServices` with them
// and keeps typed handles.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::app::testing {

// A game folder whose program files live in a map, counting every read.
class CountingGameFolder : public GameFolderService {
public:
  bool policy_installed = false;
  // The answer to game detection, whatever archive set is passed: detect_game_id does not look at
  // its pointer, so a null set works too. A test that needs another game replaces this before the
  // runtime asks.
  GameIdentity identity{std::string(kFallbackGameId), "fallback"};
  vm::RuntimeProfile profile;
  // The lookup compares the joined key exactly, with no folding of case and no path clean-up. A
  // test has to store the bytes under the very spelling the runtime will ask for.
  std::map<std::string, std::vector<std::uint8_t>> files;  // "archive:file" -> bytes
  // A failed read is listed as well, because the key is pushed before the lookup. Repeated reads
  // of one file appear once per read, which lets a test prove that something was cached.
  std::vector<std::string> reads;                          // "archive:file" per read
  int profile_reads = 0;

  bool file_policy_installed() override { return policy_installed; }
  GameIdentity detect_game_id(const archive::ArchiveSet*) override { return identity; }
  vm::RuntimeProfile load_title_program(const archive::ArchiveSet*, std::span<const std::uint8_t>) override {
    // The program bytes handed in are ignored and the preset profile is returned. The counter is
    // what tells a test whether the title program was loaded once, again or not at all.
    ++profile_reads;
    return profile;
  }
  std::expected<std::vector<std::uint8_t>, std::string> read_program_file(const archive::ArchiveSet*,
                                                                          std::string_view archive,
                                                                          std::string_view file) override {
    // Archive "data" and file "main" give the key "data:main", the same form that `files` and
    // `reads` use. The copies are needed because the two views cannot be joined directly.
    const std::string key = std::string(archive) + ":" + std::string(file);
    reads.push_back(key);
    const auto it = files.find(key);
    // A missing file is an ordinary failure carrying the key in its message, not an exception.
    // With no entry for "data:main" the caller gets "resource not found in archive data:main", so
    // a test can match the full text.
    if (it == files.end()) return std::unexpected("resource not found in archive " + key);
    // Returns a copy, so the map keeps its bytes and the same file can be read again with the same
    // result.
    return it->second;
  }
};

// Every dispatcher and service call, as "service.method" with its numbers.
struct CallLog {
  // Lines stay in call order and nothing here removes them. A test that cares about one phase can
  // clear the vector itself before that phase begins.
  std::vector<std::string> calls;
  void add(std::string entry) { calls.push_back(std::move(entry)); }
};

// Like the other services built on a log, it shares ownership of the log, so the test may keep its
// own pointer and read the lines after the service is gone. The pointer must not be null, since
// the methods dereference it without a check.
class RecordingSystem : public SystemCallService {
public:
  explicit RecordingSystem(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  vm::NativeCallResult dispatch_sys80(RuntimeState&, GameFileState&, vm::NativeCall& call) override {
    log_->add("sys80 " + std::to_string(call.number));
    // The call counts as handled, with the integer 80 as its result whatever its number was. A
    // test can recognise that value where the script's result ends up and so knows which
    // dispatcher answered.
    return vm::NativeCallResult::done(vm::VmValue::Int(80));
  }
  void show_message_box(RuntimeState&, std::optional<std::string_view> title, std::string_view text) override {
    // A missing title is written as "-", while an empty title leaves two spaces in a row, so the
    // two cases can be told apart in the log: "message_box - text" against "message_box  text".
    log_->add("message_box " + std::string(title.value_or("-")) + " " + std::string(text));
  }
  // The game's native close mode: 0 intercepts the close into native event code 2.
  std::int32_t close_mode = 1;
  // Filled by apply_wm_close_policy when close_mode is 0, one entry per intercepted close. It
  // stays empty with the default mode of 1.
  std::vector<std::int32_t> native_events;
  bool apply_wm_close_policy(RuntimeState&, std::string_view platform) override {
    log_->add("apply_wm_close_policy " + std::string(platform));
    // Any non-zero mode lets the close go ahead and answers true without an event. With 0 the
    // event code is recorded first and false tells the caller that the close was taken over. The
    // log line is written before this choice, so both outcomes show up there.
    if (close_mode != 0) return true;
    native_events.push_back(2);
    return false;
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Two kinds of method live here. Commands and several queries write a log line, and a number of
// those queries give a fixed answer. The window and layer questions instead read tables the test
// fills and leave the log alone, so asking them does not disturb an expected call list.
class RecordingGraph : public GraphService {
public:
  explicit RecordingGraph(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  vm::NativeCallResult dispatch_graph_call(RuntimeState&, vm::NativeCall& call, bool&) override {
    log_->add("graph " + std::to_string(call.group) + " " + std::to_string(call.number));
    // The call is logged with group and number and then declined, so the caller goes on as it does
    // for a call that no graph handler knows. A test can use this to follow the path of unhandled
    // calls.
    return vm::NativeCallResult::not_handled();
  }
  bool graph_control_active(RuntimeState&, std::uint16_t id, std::uint8_t) override {
    log_->add("graph_control_active " + std::to_string(id));
    return true;
  }
  void stop_screen_shake(RuntimeState&) override { log_->add("stop_screen_shake"); }
  void forward_object_callback(RuntimeState&, std::uint64_t object, std::int32_t value) override {
    log_->add("forward_object_callback " + std::to_string(object) + " " + std::to_string(value));
  }
  bool poll_native_object_control(RuntimeState&, std::uint16_t, std::uint8_t, std::uint64_t control,
                                  std::uint64_t) override {
    log_->add("poll_native_object_control " + std::to_string(control));
    return true;
  }
  void cancel_native_graph_control(RuntimeState&, std::uint16_t, std::uint8_t, std::uint64_t control,
                                   std::uint64_t) override {
    log_->add("cancel_native_graph_control " + std::to_string(control));
  }
  std::pair<std::int32_t, std::int32_t> native_object_control_results(RuntimeState&, std::uint16_t, std::uint8_t,
                                                                      std::uint64_t control, std::uint64_t) override {
    log_->add("native_object_control_results " + std::to_string(control));
    // The two numbers differ on purpose of the check they allow: a caller that swaps the first and
    // second result is seen at once. They do not depend on the control that was asked about.
    return {3, 4};
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> object_position_if_known(RuntimeState&,
                                                                                std::int32_t object) override {
    log_->add("object_position_if_known " + std::to_string(object));
    // The position is derived from the handle, so a test can trace which object was asked without
    // setting up a table: object 12 answers (12, -12). The opposite signs also show a mix-up of x
    // and y. An answer is given for unknown objects too.
    return std::pair{object, -object};
  }
  vm::GraphControlState graph_control_state(RuntimeState&, std::uint16_t, std::uint8_t, std::uint64_t) override {
    log_->add("graph_control_state");
    // A fixed state, independent of the ids and the control passed. The log line carries no
    // numbers either, so a test that must tell two controls apart needs an override of this
    // method.
    return {true, 9};
  }
  void refresh_all_quad_backgrounds(RuntimeState&) override { log_->add("refresh_all_quad_backgrounds"); }
  void set_object_enabled(RuntimeState&, std::int32_t handle, bool enabled) override {
    log_->add("set_object_enabled " + std::to_string(handle) + (enabled ? " on" : " off"));
  }

  // What the message windows ask: a table of windows; a layer is visible when it is shown, has text and,
  // bound to a window, its window is in `shown_windows`; unbound layers follow `unbound_layers_visible`.
  std::map<std::int32_t, TextWindowGeometry> text_windows;
  // Separate from `text_windows`: a window may have a geometry and still count as hidden, or be
  // shown without a geometry. A test that wants a window both measured and visible must enter its
  // handle in both tables.
  std::set<std::int32_t> shown_windows;
  bool unbound_layers_visible = true;
  std::optional<TextWindowGeometry> text_window(RuntimeState&, std::int32_t handle) override {
    const auto it = text_windows.find(handle);
    return it == text_windows.end() ? std::nullopt : std::optional<TextWindowGeometry>(it->second);
  }
  bool text_layer_visible(RuntimeState&, const TextLayerRecord& layer) override {
    // Only the exact value 1 counts as shown, so a layer with 2 there is hidden like one with 0.
    // These two conditions come before the window test, which means that a layer without text
    // stays hidden even when its window is shown.
    if (layer.shown != 1 || !layer.has_text) return false;
    // Placement 1 marks a layer bound to a window. For example, a shown layer with text, placement
    // 1 and window 7 is visible when 7 is in `shown_windows`; with placement 0 the window number
    // is not read and the common flag decides.
    return layer.placement == 1 ? shown_windows.contains(layer.window) : unbound_layers_visible;
  }
  void refresh_bitmap_node(RuntimeState&, std::int32_t bitmap) override {
    log_->add("refresh_bitmap_node " + std::to_string(bitmap));
  }
  void attach_sprite_node(RuntimeState&, std::int32_t handle, std::int32_t parent_tag, std::int32_t parent) override {
    log_->add(fmt::format("attach_sprite_node {} {} {}", handle, parent_tag, parent));
  }
  void remove_object_node(RuntimeState&, std::int32_t handle) override {
    log_->add("remove_object_node " + std::to_string(handle));
  }
  void release_items_using_bitmap(RuntimeState&, std::int32_t bitmap) override {
    log_->add("release_items_using_bitmap " + std::to_string(bitmap));
  }
  void unbind_bitmap_from_objects(RuntimeState&, std::int32_t bitmap) override {
    log_->add("unbind_bitmap_from_objects " + std::to_string(bitmap));
  }
  void render_vm_effect_object(RuntimeState&, std::int32_t handle) override {
    log_->add("render_vm_effect_object " + std::to_string(handle));
  }
  void unregister_object_motion(RuntimeState&, std::uint64_t motion) override {
    log_->add("unregister_object_motion " + std::to_string(motion));
  }
  void set_object_alpha_tracked(RuntimeState&, std::int32_t handle, std::int32_t transparency) override {
    log_->add(fmt::format("set_object_alpha_tracked {} {}", handle, transparency));
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingFonts : public FontService {
public:
  explicit RecordingFonts(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  bool font_slot_registered(RuntimeState&, std::int32_t slot) override {
    log_->add("font_slot_registered " + std::to_string(slot));
    // Slot 2 is the one registered slot, whatever `faces` holds. Giving slot 5 a face makes
    // find_font_slot answer it, but this question still says no for 5, so tests must not expect
    // the two to agree.
    return slot == 2;
  }
  std::map<std::int32_t, std::string> faces;  // by font slot
  std::optional<std::string> find_font_slot(RuntimeState&, std::int32_t slot) override {
    // Looks up the table and leaves the log untouched, unlike the registration question above it.
    // A slot without an entry answers none, which is different from an entry holding an empty
    // name.
    if (auto it = faces.find(slot); it != faces.end()) return it->second;
    return std::nullopt;
  }
  // Every byte found in the map is replaced by its target.
  std::map<char, char> substitutions;
  // The text without anything between '<' and '>' (the tags).
  std::string markup_plain_text(std::string_view text) override {
    std::string out;
    bool in_tag = false;
    for (const char c : text) {
      // Neither bracket reaches the output, so "a<b>c" gives "ac". A ">" outside a tag is dropped
      // as well, and a "<" that is never closed swallows the rest of the text. There is no escape
      // for a literal bracket.
      if (c == '<') in_tag = true;
      else if (c == '>') in_tag = false;
      else if (!in_tag) out += c;
    }
    return out;
  }
  std::string apply_character_substitution(RuntimeState&, std::string_view text) override {
    std::string out(text);
    // Works in place with one lookup per byte, so replacements do not chain: with a to b and b to
    // c, "ab" becomes "bc" and not "cc". Because single bytes are replaced, keys should be ASCII;
    // a multi-byte UTF-8 character would be changed piecemeal. The length stays the same.
    for (char& c : out)
      if (auto it = substitutions.find(c); it != substitutions.end()) c = it->second;
    return out;
  }
  // A line feed after every `break_every` bytes (0: none), as the Standard line breaks would insert them.
  std::size_t break_every = 0;
  std::string insert_standard_line_breaks(RuntimeState&, std::string_view text, std::span<const RubySpan>,
                                          const TextState& style) override {
    log_->add(fmt::format("insert_standard_line_breaks {}", style.width));
    // The text comes back unchanged with the default of 0, and this return also keeps the modulo
    // below from dividing by zero. Keep the check ahead of the loop.
    if (break_every == 0) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The test on i keeps a line feed from opening the text, and since the feed goes in front of
      // a byte, none is left at the end. With 2, "abcde" becomes "ab", "cd" and "e" on three
      // lines, while "abcd" gives two lines. Bytes are counted, not characters, and line feeds
      // already in the text count too.
      if (i > 0 && i % break_every == 0) out += '\n';
      out += text[i];
    }
    return out;
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Holds a small model of the message area beside its log. Text layers, their children and the
// flags of the running reveal are kept in public members, so commands such as add_text_child and
// remove_bitmap_text_record have effects that a test can look at afterwards, as well as the log
// lines.
class RecordingMessages : public MessageService {
public:
  explicit RecordingMessages(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void end_message_display(RuntimeState&) override { log_->add("end_message_display"); }
  bool message_reveal_running(RuntimeState&) override {
    log_->add("message_reveal_running");
    // Answers true regardless of `revealing`. That flag belongs to message_still_revealing, so a
    // test that sets it to false still sees this question answered with yes.
    return true;
  }
  void finish_message_reveal(RuntimeState&) override { log_->add("finish_message_reveal"); }
  void update_message_window(RuntimeState&, std::uint32_t tick) override {
    log_->add("update_message_window " + std::to_string(tick));
  }
  vm::AutoAdvanceSettings auto_advance_settings(RuntimeState&) override {
    log_->add("auto_advance_settings");
    // Fixed settings, with the two flags different from each other so that a swapped pair shows up
    // in a test. 700 is a number a test can look for where the caller passes it on.
    return {true, false, 700};
  }
  std::int32_t text_spacing(RuntimeState&) override {
    log_->add("text_spacing");
    return 5;
  }

  // Answers has_bitmap_text_record and is filled by the test alone. Removing a record erases from
  // `text_layer_entries` but not from this set, so a test that expects the record to be gone must
  // erase the handle here itself.
  std::set<std::int32_t> bitmap_text_handles;
  bool split_ruby_pair(RuntimeState&, std::string_view records) override {
    log_->add("split_ruby_pair " + std::string(records));
    return true;
  }
  void set_ruby_entry(RuntimeState&, std::optional<std::string_view> base,
                      std::optional<std::string_view> reading) override {
    // A missing base or reading is written as "(none)", which keeps it apart from an empty string.
    // The distinction matters because the call takes optionals, and leaving one out is not the
    // same request as passing "".
    log_->add(fmt::format("set_ruby_entry {} {}", base ? std::string(*base) : "(none)",
                          reading ? std::string(*reading) : "(none)"));
  }
  void set_ruby_options(RuntimeState&, std::optional<std::string_view> font_name,
                        const std::array<std::int32_t, 6>& values) override {
    log_->add(fmt::format("set_ruby_options {} [{}]", font_name ? std::string(*font_name) : "(none)",
                          fmt::join(values, ",")));
  }
  std::int32_t ruby_match_count = 0;  // the answer of every count
  std::int32_t count_ruby_matches(RuntimeState&, std::string_view text) override {
    log_->add("count_ruby_matches " + std::string(text));
    return ruby_match_count;
  }
  bool has_bitmap_text_record(RuntimeState&, std::int32_t handle) override {
    log_->add("has_bitmap_text_record " + std::to_string(handle));
    return bitmap_text_handles.contains(handle);
  }

  std::vector<std::uint64_t> reveal_steps;  // the admitted time of every frame (not in the call log)
  void step_message_reveal(RuntimeState&, std::uint64_t ms) override { reveal_steps.push_back(ms); }
  // The message, as the frame's questions see it; completing the reveal ends `revealing`.
  bool revealing = false;
  bool shown = false;
  bool ui_active = false;
  bool message_still_revealing(RuntimeState&) override { return revealing; }
  void advance_message_reveal(RuntimeState&) override {
    log_->add("advance_message_reveal");
    // Completing the reveal is the one command here that clears the flag. finish_message_reveal
    // and step_message_reveal leave it set, so a test in which time alone should end the reveal
    // has to clear it itself.
    revealing = false;
  }
  void submit_message_text(RuntimeState&, std::string text, std::int32_t window) override {
    log_->add("submit_message_text " + std::to_string(window) + " " + text);
  }
  vm::MessageProcedureParams procedure_params;  // answered with the caller flag filled in
  vm::MessageProcedureParams message_procedure_params(RuntimeState&, std::uint8_t flag, std::int32_t window) override {
    log_->add("message_procedure_params " + std::to_string(flag) + " " + std::to_string(window));
    // Works on a copy, so the caller's flag goes into the answer and the preset in
    // `procedure_params` keeps its own value for the next call.
    vm::MessageProcedureParams params = procedure_params;
    params.caller_flag = flag;
    return params;
  }
  void display_message_text(RuntimeState&, std::int32_t object, std::string_view text) override {
    log_->add("display_message_text " + std::to_string(object) + " " + std::string(text));
  }
  void redisplay_translated_message(RuntimeState&, const TranslationRedisplay& request) override {
    // The log names just the parts that are present, in the fixed order unit, options, reshow. A
    // request with a unit and the reshow flag gives "redisplay_translated_message unit reshow".
    // The request_changed flag and the contents of the parts are not logged.
    log_->add(std::string("redisplay_translated_message") + (request.unit ? " unit" : "") +
              (request.options ? " options" : "") + (request.reshow_last_message ? " reshow" : ""));
  }
  bool message_shown(RuntimeState&) override { return shown; }
  bool message_ui_active(RuntimeState&) override { return ui_active; }
  std::set<std::int32_t> enabled_controls;  // message control ids that answer enabled
  bool message_control_enabled(RuntimeState&, std::int32_t control) override {
    return enabled_controls.contains(control);
  }
  std::map<std::int32_t, std::string> control_skins;  // message control id -> the picture it shows
  std::optional<std::string> message_control_skin(RuntimeState&, std::int32_t id) override {
    const auto it = control_skins.find(id);
    return it == control_skins.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  void set_history_overlay_text(RuntimeState&, std::string_view title, std::string_view text) override {
    log_->add("history_overlay " + std::string(title) + "|" + std::string(text));
  }
  void show_history_overlay(RuntimeState&) override { log_->add("show_history_overlay"); }
  void clear_history_overlay(RuntimeState&) override { log_->add("clear_history_overlay"); }
  void setup_message_window_skin(RuntimeState&, const ScenarioMessage& message) override {
    log_->add("setup_message_window_skin " + message.speaker.value_or("-") + "|" + message.text);
  }
  void forget_bitmap(RuntimeState&, std::int32_t bitmap) override {
    // The prefix is needed because the sound and effects services have a method of the same name.
    // In a shared log it shows which service was told about the bitmap, and in what order they
    // were told.
    log_->add("messages.forget_bitmap " + std::to_string(bitmap));
  }
  void remove_bitmap_text_record(RuntimeState&, std::int32_t handle) override {
    log_->add("remove_bitmap_text_record " + std::to_string(handle));
    text_layer_entries.erase(handle);
    // Removes the record's direct children with it, one level deep: children of those children
    // stay in the map. The list in `text_children` is dropped last, since the loop is still
    // reading it. A handle with no children just loses its own entry, and an unknown handle
    // changes nothing.
    if (const auto children = text_children.find(handle); children != text_children.end()) {
      for (std::int32_t child : children->second) text_layer_entries.erase(child);
      text_children.erase(children);
    }
  }
  void unanchor_bitmap_text(RuntimeState&, std::int32_t bitmap, FramePoint offset) override {
    log_->add("unanchor_bitmap_text " + std::to_string(bitmap) + " " + std::to_string(offset.x) + " " +
              std::to_string(offset.y));
  }
  void transfer_bitmap_text(RuntimeState&, std::int32_t source, std::int32_t destination, std::int32_t x,
                            std::int32_t y, std::int32_t width, std::int32_t height) override {
    log_->add("transfer_bitmap_text " + std::to_string(source) + " " + std::to_string(destination) + " " +
              std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
              std::to_string(height));
  }
  void clear_bitmap_text_caches(RuntimeState&, std::int32_t bitmap) override {
    log_->add("clear_bitmap_text_caches " + std::to_string(bitmap));
  }
  void copy_bitmap_text_records(RuntimeState&, std::int32_t source, std::int32_t destination) override {
    log_->add("copy_bitmap_text_records " + std::to_string(source) + " " + std::to_string(destination));
  }
  void copy_bitmap_text(RuntimeState&, std::int32_t destination, std::int32_t source, std::int32_t dx, std::int32_t dy,
                        std::int32_t opacity) override {
    // Mind the order: here the destination comes before the source, while transfer_bitmap_text and
    // copy_bitmap_text_records take and log the source first. Copying 3 onto 8 logs
    // "copy_bitmap_text 8 3" followed by the offsets and the opacity.
    log_->add(fmt::format("copy_bitmap_text {} {} {} {} {}", destination, source, dx, dy, opacity));
  }
  std::map<std::int32_t, std::string> slot_faces;  // registered faces by slot; others the stock faces
  std::optional<std::string> font_slot_face(RuntimeState& runtime, std::int32_t slot) override {
    log_->add("font_slot_face " + std::to_string(slot));
    const auto it = slot_faces.find(slot);
    // A face the test registered wins over the stock one. Slots that are not in the table go on to
    // the real stock lookup with the caller's runtime, so the answer for them can still be none.
    return it != slot_faces.end() ? std::optional(it->second) : stock_font_slot_face(runtime, slot);
  }
  // Text layers by bitmap number; children take handles from `next_child` down, skipping handles in
  // `text_layer_entries`, and none below `child_stop`.
  std::map<std::int32_t, std::vector<BitmapText>> bitmap_layers;
  std::vector<BitmapText> bitmap_text_layers(RuntimeState&, std::int32_t bitmap) override {
    const auto it = bitmap_layers.find(bitmap);
    return it == bitmap_layers.end() ? std::vector<BitmapText>{} : it->second;
  }
  // Held in 64 bits so that counting down past the smallest 32-bit handle does not wrap. After
  // INT32_MIN is tried the value becomes -2147483649, which is below `child_stop`, and the search
  // ends instead of starting again at the positive numbers.
  std::int64_t next_child = -2;
  // The lowest handle that may still be given, inclusive. A test can raise it to run out quickly:
  // with -3 here and no entries present, -2 and -3 are given and the third request answers none.
  std::int64_t child_stop = INT32_MIN;
  std::map<std::int32_t, BitmapText> text_layer_entries;           // by handle
  std::map<std::int32_t, std::vector<std::int32_t>> text_children;  // by parent
  std::optional<std::int32_t> take_text_child_handle(RuntimeState&) override {
    while (next_child >= child_stop) {
      // The counter moves on before the check, so a handle in use is passed over for good and a
      // given one is not offered again, even if no entry is ever made for it. With entries at -2
      // and -3, the first call answers -4 and the next begins at -5.
      const auto handle = static_cast<std::int32_t>(next_child--);
      if (!text_layer_entries.contains(handle)) return handle;
    }
    return std::nullopt;
  }
  void add_text_child(RuntimeState&, std::int32_t parent, std::int32_t child, BitmapText layer) override {
    log_->add("add_text_child " + std::to_string(parent) + " " + std::to_string(child));
    // An existing layer under the same handle is replaced, but the handle is appended to the
    // parent's list without looking for an earlier mention. take_text_child_handle checks this
    // map, so adding the child is what marks its handle as used.
    text_layer_entries.insert_or_assign(child, std::move(layer));
    text_children[parent].push_back(child);
  }
  void remove_text_layer_entry(RuntimeState&, std::int32_t handle) override {
    log_->add("remove_text_layer_entry " + std::to_string(handle));
    // The handle stays in its parent's list in `text_children`. Removing the parent later erases
    // it once more, which does nothing for a key that is no longer there.
    text_layer_entries.erase(handle);
  }
  // The window map's record goes; the rest of the window stays (a test that needs it gone overrides).
  bool release_window(RuntimeState& runtime, std::int32_t window) override {
    log_->add("release_window " + std::to_string(window));
    // Works on the runtime's real window map, so code that looks up the window afterwards finds it
    // gone. The answer says whether a record was there: releasing the same window twice gives true
    // and then false.
    return runtime.graph.windows.erase(window) > 0;
  }
  bool rendered_windows = true;  // what render_window_to_bitmap answers
  bool render_window_to_bitmap(RuntimeState&, std::int32_t window, std::int32_t bitmap) override {
    log_->add("render_window_to_bitmap " + std::to_string(window) + " " + std::to_string(bitmap));
    return rendered_windows;
  }
  // The text calls: each logs its arguments and answers what the test set.
  std::expected<std::int32_t, std::string> text_native_answer = 1;
  std::expected<std::int32_t, std::string> draw_text_native(RuntimeState&,
                                                            std::span<const vm::VmValue> arguments) override {
    log_->add("draw_text_native " + std::to_string(arguments.size()));
    return text_native_answer;
  }
  std::vector<CpuTextDraw> text_draws;  // every draw_text_into_bitmap, in order
  // Empty by default, so a draw answers none until the test sets a result. The draw is recorded in
  // either case, which lets a test examine the request even when the caller is told that nothing
  // was drawn.
  std::optional<CpuTextResult> text_draw_answer;
  std::optional<CpuTextResult> draw_text_into_bitmap(RuntimeState&, const CpuTextDraw& draw) override {
    log_->add(fmt::format("draw_text_into_bitmap {} {}", draw.bitmap, draw.text));
    text_draws.push_back(draw);
    return text_draw_answer;
  }
  std::int32_t baked_records = 0;  // what render_bitmap_text answers
  std::int32_t render_bitmap_text(RuntimeState&, std::int32_t window, std::int32_t bitmap, std::int32_t x,
                                  std::int32_t y, std::int32_t mode, std::int32_t opacity) override {
    log_->add(fmt::format("render_bitmap_text {} {} {} {} {} {}", window, bitmap, x, y, mode, opacity));
    return baked_records;
  }
  void set_window_text_outline(RuntimeState& runtime, std::int32_t window, std::uint64_t text_length,
                               std::int32_t colour, const std::array<std::int32_t, 5>& style) override {
    log_->add(fmt::format("set_window_text_outline {} {} {} [{}]", window, text_length, colour, fmt::join(style, ",")));
    // Besides logging, this stores the colour in the runtime's message state, where code under
    // test may read it after the call. It is stored whichever window was named, and the five style
    // values go no further than the log.
    runtime.messages.message_text_colour = colour;
  }
  void reset_bitmap_text(RuntimeState&, std::int32_t window) override {
    log_->add("reset_bitmap_text " + std::to_string(window));
  }
  void reset_message_reveal(RuntimeState&) override { log_->add("reset_message_reveal"); }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingInput : public InputService {
public:
  explicit RecordingInput(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // One message with four different numbers, so that a field read from the wrong place is noticed.
  // window_message_log hands out a span over this vector, so the test must not resize it while a
  // caller still holds that span.
  std::vector<vm::WindowMessage> messages{{1, 2, 3, 4}};
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t scope) override {
    log_->add("input_event_bits " + std::to_string(scope));
    return 0x40;
  }
  void unregister_exact_input_scope(RuntimeState&, std::uint32_t scope) override {
    log_->add("unregister_exact_input_scope " + std::to_string(scope));
  }
  std::span<const vm::WindowMessage> window_message_log(RuntimeState&) override {
    log_->add("window_message_log");
    return messages;
  }
  vm::ObjectEvent poll_object_event(RuntimeState&, std::int32_t filter) override {
    // The number is left out when the filter is 0, so an unfiltered poll logs "poll_object_event"
    // and a poll for 5 logs "poll_object_event 5". The answer is the same fixed event in both
    // cases, and repeated polls do not use it up.
    log_->add(filter == 0 ? std::string("poll_object_event") : "poll_object_event " + std::to_string(filter));
    return {true, 7};
  }
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(RuntimeState&, std::uint64_t object,
                                                                     std::span<const vm::ProcedureCallback>,
                                                                     bool released) override {
    log_->add("release_selection_hit_item " + std::to_string(object) + (released ? " released" : ""));
    return std::vector<vm::VmValue>{vm::VmValue::Int(1)};
  }
  std::vector<RuntimeInputRecord> routed;
  void route_runtime_input(RuntimeState&, const RuntimeInputRecord& record) override { routed.push_back(record); }
  void reset_held_input(RuntimeState&) override { log_->add("reset_held_input"); }
  // Active codes and their answers; anything else is not active.
  std::map<std::int32_t, std::int32_t> active_codes;
  std::int32_t input_code_active(RuntimeState&, std::int32_t code) override {
    log_->add("input_code_active " + std::to_string(code));
    const auto it = active_codes.find(code);
    return it == active_codes.end() ? 0 : it->second;
  }
  std::uint32_t event_bits = 0;
  std::uint32_t scope_event_bits(RuntimeState&, std::uint32_t scope, std::uint32_t item_scope, bool mark) override {
    // The suffix is the sole trace of `mark`. Answering does not clear `event_bits`, so a test
    // that expects a marked read to consume the bits has to reset the field itself.
    log_->add("scope_event_bits " + std::to_string(scope) + " " + std::to_string(item_scope) + (mark ? " mark" : ""));
    return event_bits;
  }
  std::map<std::uint32_t, std::uint64_t> class_presses;  // by class mask; others answer 0
  std::uint64_t input_class_triggered(RuntimeState&, std::uint32_t class_mask) override {
    log_->add("input_class_triggered " + std::to_string(class_mask));
    const auto it = class_presses.find(class_mask);
    return it == class_presses.end() ? 0 : it->second;
  }
  std::uint32_t message_classes = 0;
  std::uint32_t message_input_classes(RuntimeState&) override { return message_classes; }
  bool live_items = false;
  bool collect_live_input_items(RuntimeState&, std::uint32_t scope, FramePoint) override {
    log_->add("collect_live_input_items " + std::to_string(scope));
    return live_items;
  }
  void reset_input_configuration(RuntimeState&) override { log_->add("reset_input_configuration"); }
  std::vector<CursorMotion> motions;
  void configure_cursor_motion(RuntimeState&, const CursorMotion& motion) override { motions.push_back(motion); }
  void note_program_load_for_title(RuntimeState&, std::string_view file) override {
    log_->add("note_program_load_for_title " + std::string(file));
  }
  void depart_title_ui(RuntimeState&, std::string_view label) override {
    log_->add("depart_title_ui " + std::string(label));
  }
  void consume_user_control_event(RuntimeState&, std::int32_t filter) override {
    log_->add("consume_user_control_event " + std::to_string(filter));
  }
  void title_image_loaded(RuntimeState&) override { log_->add("title_image_loaded"); }
  std::set<ObjectHandle> hidden_entries;  // layer handles the visibility filter hides
  bool draw_item_visible(RuntimeState&, ObjectHandle handle, const ObjectImageCacheEntry& entry) override {
    // The entry's own flag must be exactly 1, and the handle must not be in the hidden set. The
    // set can therefore hide an entry that is flagged visible, but it cannot show one that is not.
    return entry.visible == 1 && !hidden_entries.contains(handle);
  }
  std::vector<std::uint32_t> cursor_steps;  // the admitted time of every frame (not in the call log)
  void step_cursor_motion(RuntimeState&, std::uint32_t ms) override { cursor_steps.push_back(ms); }
  void set_cursor_idle_timeout(RuntimeState&, std::int32_t ms) override {
    log_->add("set_cursor_idle_timeout " + std::to_string(ms));
  }
  std::optional<std::int32_t> title_hit;  // the control key every title hit test answers
  std::optional<std::int32_t> hit_test_title_controls(RuntimeState&, FramePoint) override { return title_hit; }
  void end_knob_drag(RuntimeState&, std::int32_t knob) override { log_->add("end_knob_drag " + std::to_string(knob)); }
  std::optional<std::string> next_sweepable_image_name(RuntimeState&, const std::set<std::string, std::less<>>&,
                                                       std::string_view) override {
    // Answers that there is nothing left to sweep, whatever names are passed, so a caller that
    // repeats this question until it gets none stops on the first round.
    return std::nullopt;
  }
  std::set<std::int32_t> cooperating_objects;  // bound objects of active cooperating procedures
  bool cooperating_procedure_bound(RuntimeState&, std::int32_t object) override {
    return cooperating_objects.contains(object);
  }
  void knob_base_moved(RuntimeState&, std::int32_t object, float x, float y) override {
    log_->add(fmt::format("knob_base_moved {} {} {}", object, x, y));
  }
  // Knobs and pointer targets: answers set by the test; objects without an entry measure 1 x 1, have no
  // screen rectangle and are not under the pointer.
  std::map<ObjectHandle, ObjectExtent> object_sizes;
  ObjectExtent find_knob(RuntimeState&, ObjectHandle object) override {
    const auto it = object_sizes.find(object);
    return it == object_sizes.end() ? ObjectExtent{} : it->second;
  }
  bool knob_value_at(KnobObject& knob, std::int32_t x, std::int32_t y, float, float) override {
    // Stores the pointer position in the caller's knob and reports success, so later code sees the
    // knob as moved there. No range is applied and the two float arguments are ignored; a test
    // that checks value limits needs another implementation.
    knob.logical_x = x;
    knob.logical_y = y;
    return true;
  }
  void knob_scroll_to(RuntimeState&, ObjectHandle knob) override { log_->add(fmt::format("knob_scroll_to {}", knob)); }
  std::map<ObjectHandle, FloatRect> screen_rects;
  std::optional<FloatRect> knob_under_pointer(RuntimeState&, ObjectHandle object) override {
    const auto it = screen_rects.find(object);
    return it == screen_rects.end() ? std::nullopt : std::optional(it->second);
  }
  std::set<ObjectHandle> objects_under_pointer;
  std::pair<bool, std::int32_t> resolve_pointer_target(RuntimeState&, ObjectHandle object,
                                                       const PointerState&) override {
    // A hit comes with the number 1 and a miss with 0, so both halves of the pair agree. The
    // pointer state is not read: membership in the set decides, wherever the pointer is.
    const bool hit = objects_under_pointer.contains(object);
    return {hit, hit ? 1 : 0};
  }
  std::vector<KeyedHit> selection_hits;
  std::vector<KeyedHit> selection_hits_at_pointer(RuntimeState&, const PointerState&) override {
    return selection_hits;
  }
  std::int32_t configuration_flag = 1;
  std::int32_t input_configuration_flag(RuntimeState&) override { return configuration_flag; }
  void configure_icon_input_processor(RuntimeState&, std::int32_t processor, IconInputLayout layout) override {
    // Of the layout just the number of items is logged. Two layouts with the same count look alike
    // in the log, so a test about the items themselves must check them in some other way.
    log_->add(fmt::format("configure_icon_input_processor {} items={}", processor, layout.items.size()));
  }
  void configure_surface_controls(RuntimeState&, std::int32_t window, const IconInputLayout& layout) override {
    log_->add(fmt::format("configure_surface_controls {} items={}", window, layout.items.size()));
  }
  void update_icon_input_visual_state(RuntimeState&, std::int32_t processor) override {
    log_->add(fmt::format("update_icon_input_visual_state {}", processor));
  }
  bool icon_processor_select(RuntimeState&, std::int32_t processor, std::int32_t group, std::int32_t item) override {
    log_->add(fmt::format("icon_processor_select {} {} {}", processor, group, item));
    // The selection is refused whatever group and item are named, as is a move of the selection
    // further down. A caller's path after an accepted selection is therefore not reached with this
    // service.
    return false;
  }
  void icon_processor_refresh_group(RuntimeState&, std::int32_t processor, std::int32_t group) override {
    log_->add(fmt::format("icon_processor_refresh_group {} {}", processor, group));
  }
  bool icon_processor_move_selection(RuntimeState&, std::int32_t processor, std::int32_t group, std::int32_t item,
                                     std::int32_t argument, const std::optional<IconItemHit>&) override {
    log_->add(fmt::format("icon_processor_move_selection {} {} {} {}", processor, group, item, argument));
    return false;
  }
  void update_icon_input_frame(RuntimeState&) override { log_->add("update_icon_input_frame"); }
  void run_icon_input_commands(RuntimeState&) override { log_->add("run_icon_input_commands"); }
  void run_input_chain(RuntimeState&) override { log_->add("run_input_chain"); }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingSound : public SoundService {
public:
  explicit RecordingSound(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  vm::NativeCallResult dispatch_sound_group(RuntimeState&, GameFileState&, vm::NativeCall& call) override {
    log_->add("sound " + std::to_string(call.number));
    // Sound calls fail rather than go unhandled, with a message a test can search for. This gives
    // tests an error to follow from a service up to whoever issued the native call.
    return vm::NativeCallResult::failed("sound refused");
  }
  std::map<std::uint32_t, MusicChannelState> music;  // by channel; the others idle
  MusicChannelState music_channel_state(RuntimeState&, std::uint32_t channel) override {
    if (auto it = music.find(channel); it != music.end()) return it->second;
    return {};
  }
  bool register_se_memory(RuntimeState&, std::uint32_t channel, std::span<const std::uint8_t> bytes, double gain,
                          double rate) override {
    // The size stands for the sound data, so the bytes themselves cannot be compared through the
    // log. The call then reports success, whatever the channel, even with an empty span.
    log_->add(fmt::format("register_se_memory {} {} {} {}", channel, bytes.size(), gain, rate));
    return true;
  }
  AudioCommandResult next_result;
  // Lets a test script a sequence, for example a failure followed by success. With two entries,
  // the first command gets the first, the second gets the second, and the third and later ones get
  // `next_result`.
  std::deque<AudioCommandResult> results;  // taken first, one per command; then next_result
  AudioCommandResult run_audio_command(AudioOutput&, AudioCommand&, std::string_view platform) override {
    log_->add("run_audio_command " + std::string(platform));
    if (results.empty()) return next_result;
    // The result has to be moved out before pop_front, which destroys the front element. The empty
    // check above must come first too, because front on an empty deque is undefined.
    AudioCommandResult result = std::move(results.front());
    results.pop_front();
    return result;
  }
  bool frame_due = false;
  bool advance_frame_deadline(RuntimeState&) override { return frame_due; }
  void forget_bitmap(RuntimeState&, std::int32_t bitmap) override {
    log_->add("sound.forget_bitmap " + std::to_string(bitmap));
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Covers the widest set of calls: particles, masks, maps, movies, projection and the per-frame
// ticks. The calls that can fail take their outcome from an optional error field: unset means
// success, and a set text is returned as the error for as long as it stays there. Picture results
// are simple, predictable changes of the input, so a test can compute the expected bytes.
class RecordingEffects : public EffectsService {
public:
  explicit RecordingEffects(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  vm::NativeCallResult user_b0_dispatch(RuntimeState&, vm::NativeCall& call) override {
    log_->add("user " + std::to_string(call.group) + " " + std::to_string(call.number));
    return vm::NativeCallResult::not_handled();
  }
  vm::NativeCallResult user_c0_dispatch(RuntimeState&, vm::NativeCall& call) override {
    log_->add("user_c0 " + std::to_string(call.group) + " " + std::to_string(call.number));
    return vm::NativeCallResult::not_handled();
  }
  std::map<std::int32_t, std::uint32_t> particle_bases;  // by screen handle
  std::optional<std::uint32_t> particle_screen_base(RuntimeState&, std::int32_t handle) override {
    if (auto it = particle_bases.find(handle); it != particle_bases.end()) return it->second;
    return std::nullopt;
  }
  std::map<std::int32_t, std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>> frame_tables;
  void set_particle_frame_tables(RuntimeState&, std::int32_t handle, std::vector<std::uint32_t> first,
                                 std::vector<std::uint32_t> second) override {
    log_->add("set_particle_frame_tables " + std::to_string(handle));
    // A later call for the same handle replaces both tables together; the log line alone carries
    // the handle and no contents. Both vectors are moved in, so the caller's arguments are not
    // copied a second time.
    frame_tables.insert_or_assign(handle, std::make_pair(std::move(first), std::move(second)));
  }
  void update_particle_screen(RuntimeState&, std::int32_t handle) override {
    log_->add("update_particle_screen " + std::to_string(handle));
  }
  FramePoint playback_offset;
  FramePoint playback_display_offset(RuntimeState&) override { return playback_offset; }
  std::map<std::int32_t, SpritePerspectiveQuad> perspective_quads;  // by sprite handle
  std::optional<SpritePerspectiveQuad> sprite_perspective_quad(RuntimeState&, std::int32_t handle) override {
    const auto it = perspective_quads.find(handle);
    return it == perspective_quads.end() ? std::nullopt : std::optional<SpritePerspectiveQuad>(it->second);
  }
  std::optional<std::string> sprite_mask_error;  // the answer of every mask call
  std::expected<void, std::string> sprite_mask_call(RuntimeState&, std::span<const std::int32_t> arguments) override {
    std::string line = "sprite_mask_call";
    for (std::int32_t a : arguments) line += " " + std::to_string(a);
    log_->add(line);
    // The line is logged before this, so a refused call still shows up with its arguments. The
    // text is copied out and stays set, which means the next mask call fails too until the test
    // clears it.
    if (sprite_mask_error) return std::unexpected(*sprite_mask_error);
    return {};
  }
  void build_sprite_mask(RuntimeState&, std::int32_t handle) override {
    log_->add("build_sprite_mask " + std::to_string(handle));
  }
  void forget_sprite_mode_records(RuntimeState&, std::int32_t sprite) override {
    log_->add("forget_sprite_mode_records " + std::to_string(sprite));
  }
  void render_background_effect(RuntimeState&, std::int32_t handle) override {
    log_->add("render_background_effect " + std::to_string(handle));
  }
  std::optional<std::string> background_effect_error;  // the answer of every background effect call
  // The frame table follows the arguments when the call has one.
  std::expected<void, std::string> background_effect_call(RuntimeState&, std::uint16_t number,
                                                          std::span<const std::int32_t> arguments,
                                                          std::span<const std::int32_t> frames) override {
    // The number is written in hex with at least two digits: 10 gives "0x0A" and 300 gives
    // "0x12C". Expected lines in a test must use that form, unlike the mask and transform calls,
    // which log in decimal.
    std::string line = fmt::format("background_effect_call 0x{:02X} [{}]", number, fmt::join(arguments, ","));
    // An empty frame table adds nothing, so a call without a table and a call with an empty one
    // log the same line.
    if (!frames.empty()) line += fmt::format(" frames [{}]", fmt::join(frames, ","));
    log_->add(std::move(line));
    if (background_effect_error) return std::unexpected(*background_effect_error);
    return {};
  }
  void render_backml_layers(RuntimeState&) override { log_->add("render_backml_layers"); }
  void update_effector(RuntimeState&, std::int32_t handle) override {
    log_->add("update_effector " + std::to_string(handle));
  }
  std::optional<std::string> effector_error;  // the answer of every effector configuration
  std::expected<void, std::string> create_effector(RuntimeState&, std::uint16_t number,
                                                   std::span<const std::int32_t> arguments) override {
    log_->add(fmt::format("create_effector 0x{:02X} [{}]", number, fmt::join(arguments, ",")));
    if (effector_error) return std::unexpected(*effector_error);
    return {};
  }
  // Flash controls answer the statuses set here; a capture gives `flash_capture`.
  std::int32_t flash_create_status = 0;
  std::int32_t flash_start_status = 0;
  FlashCapture flash_capture;
  std::int32_t create_flash_control(RuntimeState&, const FlashControlRequest& request) override {
    log_->add(fmt::format("create_flash_control {} {}x{} {} {} {}", request.bitmap, request.width, request.height,
                          request.path, request.parameter, request.swf.size()));
    return flash_create_status;
  }
  std::int32_t start_flash_control(RuntimeState&, std::int32_t bitmap) override {
    log_->add("start_flash_control " + std::to_string(bitmap));
    return flash_start_status;
  }
  FlashCapture capture_flash_control(RuntimeState&, std::int32_t bitmap) override {
    log_->add("capture_flash_control " + std::to_string(bitmap));
    return flash_capture;
  }

  std::map<std::int32_t, std::vector<std::int32_t>> landscape_cells;  // derived handles by object
  std::vector<std::int32_t> forget_object(RuntimeState&, std::int32_t handle) override {
    log_->add("effects.forget_object " + std::to_string(handle));
    const auto it = landscape_cells.find(handle);
    if (it == landscape_cells.end()) return {};
    // The cells are moved out before the entry is erased, because erasing ends the life of the
    // vector that the iterator refers to. The handles are given out once: a second call for the
    // same object answers an empty list.
    auto cells = std::move(it->second);
    landscape_cells.erase(it);
    return cells;
  }
  void forget_bitmap(RuntimeState&, std::int32_t bitmap) override {
    log_->add("effects.forget_bitmap " + std::to_string(bitmap));
  }
  void create_vector_map(RuntimeState&, std::int32_t bitmap, std::uint32_t width, std::uint32_t height) override {
    log_->add("create_vector_map " + std::to_string(bitmap) + " " + std::to_string(width) + "x" +
              std::to_string(height));
  }
  void create_distance_map(RuntimeState&, std::int32_t bitmap, std::uint32_t width, std::uint32_t height) override {
    log_->add("create_distance_map " + std::to_string(bitmap) + " " + std::to_string(width) + "x" +
              std::to_string(height));
  }
  void clear_vector_map(RuntimeState&, std::int32_t bitmap) override {
    log_->add("clear_vector_map " + std::to_string(bitmap));
  }
  void copy_vector_map_block(RuntimeState&, std::int32_t destination, std::int32_t source, std::int32_t dx,
                             std::int32_t dy) override {
    log_->add("copy_vector_map_block " + std::to_string(destination) + " " + std::to_string(source) + " " +
              std::to_string(dx) + " " + std::to_string(dy));
  }
  // Logs the number and the popped values' integer readings, in the order they came (the last first).
  void generate_vector_map_pattern(RuntimeState&, std::uint16_t number, std::span<const vm::VmValue> popped) override {
    std::vector<std::int32_t> values;
    // A value that is not an integer is logged as 0, since as_int is asked for integers alone. A 0
    // in the log can therefore mean either a real zero or a value of another kind.
    for (const vm::VmValue& value : popped) values.push_back(value.is_int() ? value.as_int() : 0);
    log_->add(fmt::format("generate_vector_map_pattern 0x{:02X} [{}]", number, fmt::join(values, ",")));
  }
  // A movie load answers `movie_load_error` when set; otherwise it makes a record in `movies` (when
  // linked) with `movie_duration_ms` and, with `movie_decoder`, a decoder the fake never touches. The
  // bytes of every load are kept.
  std::optional<MovieLoadRefusal> movie_load_error;
  std::int32_t movie_duration_ms = 1500;
  bool movie_decoder = true;
  // Not owned, and null until a test links it, usually to the records of the movie service. The
  // map must outlive the loads made through this service. While it is null a load succeeds but
  // leaves no record behind.
  std::map<std::int32_t, BitmapMovieRecord>* movies = nullptr;
  std::vector<MovieBytes> loaded_movies;
  std::expected<void, MovieLoadRefusal> load_effect_movie(RuntimeState&, std::int32_t handle,
                                                          std::string_view archive, std::string_view entry,
                                                          MovieBytes bytes) override {
    log_->add("load_effect_movie " + std::to_string(handle) + " " + std::string(archive) + ":" + std::string(entry));
    // Kept before the refusal check, so the bytes of a refused load are here as well. The entries
    // match the order of the load lines in the log.
    loaded_movies.push_back(std::move(bytes));
    if (movie_load_error) return std::unexpected(*movie_load_error);
    if (movies) {
      BitmapMovieRecord record;
      static std::byte decoder_marker;  // owned by nobody: only its presence counts
      // The aliasing constructor with an empty owner gives a pointer that is not null, yet counts
      // no references and deletes nothing. Tests for presence succeed, but the address is that of
      // a single byte and not of a decoder, so nothing may call through it. With the switch off
      // the record is made without a decoder and counts as closed.
      if (movie_decoder)
        record.decoder = std::shared_ptr<EffectMovieDecoder>(std::shared_ptr<void>{},
                                                             reinterpret_cast<EffectMovieDecoder*>(&decoder_marker));
      record.duration_ms = movie_duration_ms;
      // Loading again under the same handle replaces the whole record, so a position, a volume or
      // a pause set through the earlier one is lost, just as a fresh load starts with the
      // defaults.
      movies->insert_or_assign(handle, std::move(record));
    }
    return {};
  }
  int decoder_resets = 0;
  void reset_effect_movie_decoder(BitmapMovieRecord&) override { ++decoder_resets; }
  void clone_bitmap_maps(RuntimeState&, std::int32_t destination, std::int32_t source) override {
    log_->add("clone_bitmap_maps " + std::to_string(destination) + " " + std::to_string(source));
  }
  std::optional<std::string> transform_error;  // the answer of every transform call
  std::expected<void, std::string> bitmap_transform_call(RuntimeState&, std::uint8_t group, std::uint16_t number,
                                                         std::span<const std::int32_t> arguments) override {
    std::string line = "bitmap_transform_call " + std::to_string(group) + " " + std::to_string(number);
    for (std::int32_t a : arguments) line += " " + std::to_string(a);
    log_->add(line);
    if (transform_error) return std::unexpected(*transform_error);
    return {};
  }
  void apply_sprite_filter(RuntimeState&) override { log_->add("apply_sprite_filter"); }
  void render_map_filters(RuntimeState&) override { log_->add("render_map_filters"); }
  std::optional<std::string> map_filter_error;  // the answer of every filter configuration
  std::expected<void, std::string> map_filter_call(RuntimeState&, std::uint16_t number,
                                                   std::span<const std::int32_t> arguments) override {
    std::string line = "map_filter_call " + std::to_string(number);
    for (std::int32_t a : arguments) line += " " + std::to_string(a);
    log_->add(line);
    if (map_filter_error) return std::unexpected(*map_filter_error);
    return {};
  }
  void setup_map_filter(RuntimeState&, std::int32_t map) override { log_->add("setup_map_filter " + std::to_string(map)); }
  // The perspective blit: logs what it was given (the source picture copied) and, when `perspective_fill`
  // is set, fills the destination with that colour and answers changed.
  struct PerspectiveBlit {
    image::RgbaImage source;
    std::uint32_t destination_format = 0, source_format = 0;
    std::array<std::int32_t, 16> parameters{};
    std::int32_t first_sampling = 0, second_sampling = 0;
  };
  std::vector<PerspectiveBlit> perspective_blits;
  // Both the picture and the answer depend on this. Unset, the destination is left as it was and
  // the blit reports no change; set, the whole destination takes the colour, whatever the sixteen
  // parameters ask for.
  std::optional<std::array<std::uint8_t, 4>> perspective_fill;
  bool perspective_blit(RuntimeState&, image::RgbaImage& destination, std::uint32_t destination_format,
                        const image::RgbaImage& source, std::uint32_t source_format,
                        std::span<const std::int32_t, 16> parameters, std::int32_t first_sampling,
                        std::int32_t second_sampling) override {
    // The source is copied before the destination is written, so the record shows the picture as
    // it was passed even if a caller gives one picture for both. The parameters start as zeros
    // here and are filled by the copy on the next line, which fits because the span has exactly 16
    // elements.
    PerspectiveBlit blit{source, destination_format, source_format, {}, first_sampling, second_sampling};
    std::copy(parameters.begin(), parameters.end(), blit.parameters.begin());
    perspective_blits.push_back(std::move(blit));
    if (!perspective_fill) return false;
    // Goes byte by byte with four bytes to a pixel, so the four parts of the colour repeat in
    // order. With a fill of {1, 2, 3, 4}, byte 6 is the third byte of the second pixel and becomes
    // 3.
    for (std::size_t i = 0; i < destination.pixels.size(); ++i) destination.pixels[i] = (*perspective_fill)[i % 4];
    return true;
  }

  // Projection: every render answers `projected`; the mode-6 calls answer the settings below.
  ProjectedSource projected{ProjectedSource::Kind::NotNeeded, {}, 0, 0, 0};
  ProjectedSource render_projected_source(RuntimeState&, std::int32_t sprite, std::int32_t primary,
                                          std::int32_t secondary, std::int32_t transition, std::uint32_t scale,
                                          bool mode5) override {
    log_->add(fmt::format("render_projected_source {} {} {} {} 0x{:X} {}", sprite, primary, secondary, transition,
                          scale, mode5 ? 1 : 0));
    return projected;
  }
  void projected_source_call(RuntimeState&, std::int32_t sprite, std::array<std::int32_t, 4> r) override {
    log_->add(fmt::format("projected_source_call {} {} {} {} {}", sprite, r[0], r[1], r[2], r[3]));
  }
  void forget_projected_source(RuntimeState&, std::int32_t sprite) override {
    log_->add("forget_projected_source " + std::to_string(sprite));
  }
  void forget_sprite_perspective(RuntimeState&, std::int32_t sprite) override {
    log_->add("forget_sprite_perspective " + std::to_string(sprite));
  }
  bool perspective_drawn = true;
  bool update_sprite_perspective(RuntimeState&, std::span<const std::int32_t> arguments) override {
    log_->add(fmt::format("update_sprite_perspective [{}]", fmt::join(arguments, ",")));
    return perspective_drawn;
  }
  PerspectiveParams perspective;
  PerspectiveParams read_perspective_params(RuntimeState&, std::span<const std::int32_t>) override {
    return perspective;
  }
  // VM waves: cells for every read while `wave_cells` is set; the warp answers `warped` (none: the source
  // with every byte inverted, so that it differs from it).
  std::optional<std::vector<std::uint16_t>> wave_cells = std::vector<std::uint16_t>{1, 2, 3};
  std::optional<std::vector<std::uint16_t>> read_vector_map_cells(RuntimeState&, std::int32_t count, std::int32_t slot,
                                                                  std::int32_t phase, std::int32_t amplitude) override {
    log_->add(fmt::format("read_vector_map_cells {} {} {} {}", count, slot, phase, amplitude));
    return wave_cells;
  }
  void fill_radial_vector_map(RuntimeState&, std::int32_t bitmap, std::int32_t mode, std::int32_t centre_x,
                              std::int32_t centre_y, std::int32_t period) override {
    log_->add(fmt::format("fill_radial_vector_map {} {} {} {} {}", bitmap, mode, centre_x, centre_y, period));
  }
  void fill_vector_map_coordinates(RuntimeState&, std::int32_t bitmap, std::int32_t mode) override {
    log_->add(fmt::format("fill_vector_map_coordinates {} {}", bitmap, mode));
  }
  // The halo: the source's pixels with every byte inverted, on the source's size.
  image::RgbaImage outline_alpha_mask(const image::RgbaImage& picture, std::int32_t width) override {
    log_->add(fmt::format("outline_alpha_mask {}x{} {}", picture.width, picture.height, width));
    image::RgbaImage out = picture;
    // Alpha is inverted along with the colours, so an opaque pixel {10, 20, 30, 255} becomes {245,
    // 235, 225, 0}. The input picture is left alone because the loop works on a copy, and the
    // width shows up in the log but has no influence on the result.
    for (std::uint8_t& b : out.pixels) b = static_cast<std::uint8_t>(255 - b);
    return out;
  }
  bool vector_pixels = true;
  std::vector<VectorMapWarp> warps;
  std::optional<image::RgbaImage> apply_vector_map(RuntimeState&, std::int32_t auxiliary,
                                                   const image::RgbaImage& source, std::span<const std::uint16_t>,
                                                   const VectorMapWarp& warp) override {
    log_->add("apply_vector_map " + std::to_string(auxiliary));
    // Recorded ahead of the `vector_pixels` check, so a warp that answers none is listed as well.
    // The cells passed to the warp are neither recorded nor used.
    warps.push_back(warp);
    if (!vector_pixels) return std::nullopt;
    image::RgbaImage out = source;
    for (std::uint8_t& b : out.pixels) b = static_cast<std::uint8_t>(255 - b);
    return out;
  }
  // The frame update's records: the handles the test lists under each kind.
  std::map<FrameRecords, std::vector<std::int32_t>> frame_records;
  std::vector<std::int32_t> frame_record_handles(RuntimeState&, FrameRecords records) override {
    const auto it = frame_records.find(records);
    return it == frame_records.end() ? std::vector<std::int32_t>{} : it->second;
  }
  void update_sprite_perspective_targets(RuntimeState&, std::span<const std::int32_t> targets) override {
    log_->add(fmt::format("update_sprite_perspective_targets {}", fmt::join(targets, ",")));
  }
  void tick_flash_controls(RuntimeState&, std::int64_t ms) override { log_->add(fmt::format("tick_flash_controls {}", ms)); }
  void tick_user_playback(RuntimeState&, std::int64_t ms) override { log_->add(fmt::format("tick_user_playback {}", ms)); }
  void update_particle_screens(RuntimeState&) override { log_->add("update_particle_screens"); }
  void advance_effect_movies(RuntimeState&, std::int64_t ms) override {
    log_->add(fmt::format("advance_effect_movies {}", ms));
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Bitmap movie records in a map; the effects fake fills it when linked to `records`.
class RecordingMovies : public MovieService {
public:
  explicit RecordingMovies(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::map<std::int32_t, BitmapMovieRecord> records;  // by object handle
  std::vector<std::int32_t> active;                   // in the order they were added
  BitmapMovieRecord* bitmap_movie_record(RuntimeState&, std::int32_t handle) override {
    const auto it = records.find(handle);
    // Points straight into the map, so the caller's writes change the stored record. The pointer
    // stays valid while other handles are added or removed, as std::map does not move its
    // elements, and ends when this record is erased, for instance by release_bitmap_movie.
    return it == records.end() ? nullptr : &it->second;
  }
  void add_active_movie(RuntimeState&, std::int32_t handle) override {
    log_->add("add_active_movie " + std::to_string(handle));
    // A handle added twice is listed twice; nothing here looks for duplicates. Removal erases all
    // copies at once, so two additions and one removal leave the handle inactive.
    active.push_back(handle);
  }
  // A record without a decoder counts as closed. `first_frames` and `sizes` answer the frame and size
  // queries; `seek_failure` replaces the answer of every seek of an open movie.
  std::map<std::int32_t, bool> looping;
  std::map<std::int32_t, image::RgbaImage> first_frames;
  std::map<std::int32_t, BitmapSize> sizes;
  std::optional<std::int32_t> seek_failure;
  void remove_active_movie(RuntimeState&, std::int32_t handle) override {
    log_->add("remove_active_movie " + std::to_string(handle));
    std::erase(active, handle);
  }
  void stop_all_bitmap_movies(RuntimeState&) override {
    log_->add("stop_all_bitmap_movies");
    // Records without a decoder are passed over, so a closed movie keeps its playing value. The
    // list of active movies is not touched either: stopping here does not take handles out of it.
    for (auto& [handle, record] : records)
      if (record.decoder) record.playing = 0;
  }
  std::int32_t release_bitmap_movie(RuntimeState&, std::int32_t bitmap) override {
    log_->add("release_bitmap_movie " + std::to_string(bitmap));
    const auto it = records.find(bitmap);
    // Answers 1 both for a missing record and for one without a decoder, and in the second case
    // the record stays in the map. Only an open movie is erased and answers 0, so releasing it a
    // second time gives 1.
    if (it == records.end() || !it->second.decoder) return 1;
    records.erase(it);
    return 0;
  }
  std::int32_t set_bitmap_movie_loop_and_volume(RuntimeState&, std::int32_t bitmap, bool loop,
                                                std::int32_t volume) override {
    // The cast makes one comparison cover both ends of 0..128: -1 turns into 4294967295 and is
    // refused like 129. This check precedes the lookup, so a bad volume answers 3 even for a
    // bitmap that has no movie.
    if (static_cast<std::uint32_t>(volume) > 128) return 3;
    const auto it = records.find(bitmap);
    if (it == records.end()) return 4;
    // A record that exists but is closed answers 1, and a missing one has already answered 4. Both
    // leave the volume and the loop flag untouched, since the writes follow after the checks.
    if (!it->second.decoder) return 1;
    it->second.volume = volume;
    looping[bitmap] = loop;
    return 0;
  }
  std::int32_t seek_bitmap_movie(RuntimeState&, std::int32_t bitmap, std::int32_t position_ms) override {
    const auto it = records.find(bitmap);
    if (it == records.end()) return 4;
    if (!it->second.decoder) return 1;
    // Comes after the checks for a missing and a closed movie, so those keep their own answers of
    // 4 and 1. A forced failure leaves the position and the start counter as they were and writes
    // no log line.
    if (seek_failure) return *seek_failure;
    BitmapMovieRecord& record = it->second;
    // Limits the position to the movie's length, with a negative length read as 0. With a duration
    // of 1500, a seek to 2000 lands on 1500 and a seek to -5 on 0. Raising both sides to at least
    // 0 first means the result cannot be negative.
    record.position_ms = std::min(std::max(record.duration_ms, 0), std::max(position_ms, 0));
    ++record.start_counter;
    // Logs the position after limiting, not the one asked for, so a seek to 2000 in a movie of
    // 1500 shows 1500. Seeks that fail leave no line.
    log_->add("seek_bitmap_movie " + std::to_string(bitmap) + " " + std::to_string(record.position_ms));
    return 0;
  }
  std::optional<image::RgbaImage> bitmap_movie_first_frame(RuntimeState&, std::int32_t bitmap) override {
    const auto it = first_frames.find(bitmap);
    if (it == first_frames.end()) return std::nullopt;
    return it->second;
  }
  std::optional<BitmapSize> bitmap_movie_size(RuntimeState&, std::int32_t bitmap) override {
    const auto it = sizes.find(bitmap);
    if (it == sizes.end()) return std::nullopt;
    return it->second;
  }
  std::int32_t bitmap_movie_status(RuntimeState&, std::int32_t bitmap, bool paused) override {
    log_->add(fmt::format("bitmap_movie_status {} {}", bitmap, paused));
    const auto it = records.find(bitmap);
    if (it == records.end() || !it->second.decoder) return 1;
    // The pause state is written as part of the status question, so asking with `paused` false
    // resumes a paused record. The log shows the flag as true or false, also for a movie that is
    // missing or closed.
    it->second.paused = paused ? 1 : 0;
    return 0;
  }

private:
  std::shared_ptr<CallLog> log_;
};

// A renderer that builds no frames.
class RecordingRenderer : public RendererService {
public:
  std::unique_ptr<PendingRendererCreation> create_offscreen_renderer(std::uint32_t, std::uint32_t, std::uint32_t,
                                                                     render::GlyphFontRef) override {
    // A null pointer, so callers must test it before waiting on the creation. Frame building, by
    // contrast, succeeds with an empty list of items.
    return nullptr;
  }
  std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(OffscreenRenderer&, RuntimeState&,
                                                                                UploadedTextures&) override {
    return std::vector<render::FrameItem>{};
  }
};

// Unlike the other services it makes its own log and has no constructor argument. Its lines start
// with "raster." so they can be picked out of a shared log. Drawing calls keep copies of their
// settings and do not touch the destination, so a test checks what was asked for and not the
// pixels.
class RecordingRaster : public RasterService {
public:
  std::optional<std::string> raster_error;
  bool missing_glyph = false;
  // The exchange hands out the error and clears it in one step, so an error the test sets is
  // reported once and the next take answers none. The two other take methods empty their fields in
  // the same way.
  std::optional<std::string> take_cpu_raster_error() override { return std::exchange(raster_error, std::nullopt); }
  bool take_missing_glyph_flag() override { return std::exchange(missing_glyph, false); }
  std::vector<char32_t> missing_glyphs;
  std::vector<char32_t> take_missing_glyphs() override { return std::exchange(missing_glyphs, {}); }
  // Public so that a test can assign the common log. Until that is done the lines go to a log of
  // this object's own, and their order relative to the other services cannot be seen.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();  // shared with the other fakes by the test
  void forget_object(RuntimeState&, std::int32_t handle) override {
    log->add("raster.forget_object " + std::to_string(handle));
  }
  // Zeroed rasters, each recorded with its size; none while `refuse_rasters` is set.
  bool refuse_rasters = false;
  std::optional<image::RgbaImage> new_rgba_raster(std::uint32_t width, std::uint32_t height) override {
    log->add(fmt::format("raster.new_rgba_raster {}x{}", width, height));
    // The request is logged before it is refused, so a test can see the size that was asked for
    // when the caller has to cope without a raster.
    if (refuse_rasters) return std::nullopt;
    // The width is widened to std::size_t before multiplying, so the byte count is not worked out
    // in 32 bits, where 65536 x 65536 x 4 would wrap to 0. A 2 x 3 raster gets 24 zero bytes.
    return image::RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  }
  // The scene capture: a picture of the screen size in one opaque colour.
  std::array<std::uint8_t, 4> scene_colour{10, 20, 30, 255};
  image::RgbaImage render_scene_cpu(RuntimeState& runtime, std::optional<std::uint32_t> priority_limit,
                                    bool include_text) override {
    // The limit is logged as a number or as "all", followed by " no text" when text is left out: a
    // limit of 5 without text gives "raster.render_scene_cpu 5 no text". The parentheses are
    // needed because + binds tighter than the conditional operator.
    log->add("raster.render_scene_cpu " + (priority_limit ? std::to_string(*priority_limit) : std::string("all")) +
             (include_text ? "" : " no text"));
    // The size comes from the runtime's display at the time of the call, so a test that changes
    // the screen size gets a picture to match. The limit and the text switch do not alter the
    // pixels.
    const BitmapSize size = runtime.display.screen_size();
    image::RgbaImage picture{size.width, size.height, {}};
    picture.pixels.resize(std::size_t{size.width} * size.height * 4);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = scene_colour[i % 4];
    return picture;
  }
  // The CPU drawing of pictures: each call is logged in order ("raster.draw_bitmap_transformed NAME" with
  // the entry's source name; "raster.transform_blit_kernel WxH" with the source's size) and recorded with
  // a copy of its arguments and the source's size, so callers can compare the calls and their order. The
  // destination is left as it was.
  struct TransformedDraw {
    std::uint32_t source_width = 0, source_height = 0;
    DrawItem item;
  };
  struct KernelBlit {
    std::uint32_t source_width = 0, source_height = 0;
    std::uint32_t blend_kind = 0;
    BlitClip clip;
    bool ignore_source_alpha = false;
    FloatRect dest_rect, source_rect;
    float opacity = 0;
  };
  std::vector<TransformedDraw> transformed_draws;
  std::vector<KernelBlit> kernel_blits;
  void draw_bitmap_transformed(image::RgbaImage&, const image::RgbaImage& source, const DrawItem& item) override {
    log->add("raster.draw_bitmap_transformed " + item.source_name);
    transformed_draws.push_back({source.width, source.height, item});
  }
  void transform_blit_kernel(image::RgbaImage&, const image::RgbaImage& source, std::uint32_t blend_kind,
                             const BlitClip& clip, bool ignore_source_alpha, FloatRect dest_rect, FloatRect source_rect,
                             float opacity) override {
    log->add(fmt::format("raster.transform_blit_kernel {}x{}", source.width, source.height));
    kernel_blits.push_back(
        {source.width, source.height, blend_kind, clip, ignore_source_alpha, dest_rect, source_rect, opacity});
  }
  // The text renderers: each draw answers `glyphs` and is recorded with its text (a copy) and settings;
  // `renderable` picks the path, decoding marks the text with "decoded:".
  bool renderable = true;
  GlyphRun glyphs{{}, 7};
  struct GlyphRunCall {
    std::string text;
    GlyphRunText settings;
  };
  struct StyledCellsCall {
    std::string text;
    StyledCellsText settings;
  };
  struct DirectCellsCall {
    std::string text;
    DirectCellsText settings;
  };
  std::vector<GlyphRunCall> glyph_runs;
  std::vector<StyledCellsCall> styled_cells;
  std::vector<DirectCellsCall> direct_cells;
  bool cpu_text_renderable(std::string_view text, script::TextEncoding) override {
    log->add("raster.cpu_text_renderable " + std::string(text));
    // One answer for all texts; the text itself only goes to the log. Setting `renderable` to
    // false sends a caller down the path for text that cannot be drawn directly, and the
    // "decoded:" mark then shows that the text went through decoding.
    return renderable;
  }
  std::string decode_game_text(std::string_view text, script::TextEncoding) override {
    return "decoded:" + std::string(text);
  }
  // The text blocks: each draw is recorded with a copy of its record and settings.
  struct TextBlockCall {
    std::uint32_t destination_format = 0;
    BitmapText block;
    TextBlockLayout layout;
    BlockShadow shadow;
    ClipRect clip;
  };
  std::vector<TextBlockCall> text_blocks;
  void draw_text_block_cpu(image::RgbaImage&, std::uint32_t destination_format, const BitmapText& block,
                           const TextBlockLayout& layout, const BlockShadow& shadow, const ClipRect& clip) override {
    log->add("raster.draw_text_block_cpu " + block.source_text);
    // The record, layout, shadow and clip are stored by value, so a caller may reuse or change its
    // own objects afterwards without altering what was recorded.
    text_blocks.push_back({destination_format, block, layout, shadow, clip});
  }
  GlyphRun draw_glyph_run_cpu(const GlyphRunText& text) override {
    log->add("raster.draw_glyph_run_cpu");
    glyph_runs.push_back({std::string(text.text), text});
    // The recorded settings lose their text, and the string stored beside them is the one to read.
    // That string is the record's own copy, so it holds after the caller's text is gone. The two
    // cell renderers below follow the same rule.
    glyph_runs.back().settings.text = {};
    return glyphs;
  }
  GlyphRun draw_styled_text_cells(const StyledCellsText& text) override {
    log->add("raster.draw_styled_text_cells");
    styled_cells.push_back({std::string(text.text), text});
    styled_cells.back().settings.text = {};
    return glyphs;
  }
  GlyphRun draw_direct_text_cells(const DirectCellsText& text) override {
    log->add("raster.draw_direct_text_cells");
    direct_cells.push_back({std::string(text.text), text});
    direct_cells.back().settings.text = {};
    return glyphs;
  }
  // The frame update's arithmetic: the motions the test lists, linear easing, a curve's first point.
  std::vector<std::pair<std::uint64_t, std::int32_t>> active_motions;
  std::vector<std::pair<std::uint64_t, std::int32_t>> collect_active_motions(const RuntimeState&) override {
    log->add("raster.collect_active_motions");
    return active_motions;
  }
  std::int32_t ease_progress(std::int32_t, std::int32_t progress) override {
    // Linear for any easing kind, since the first argument is ignored. The input is limited to
    // 0..16777216 and divided by 256, so the full range gives 65536, half of it, 8388608, gives
    // 32768, and a negative progress gives 0.
    return std::clamp(progress, 0, 1 << 24) >> 8;
  }
  float sample_animation_curve(const AnimationCurve& curve, float) override {
    // The sampling time is ignored. The check for an empty curve is needed because front on an
    // empty container is undefined; such a curve answers 0.
    return curve.points.empty() ? 0.0f : curve.points.front();
  }
};

// The session's real audio output, parked in the process slot where nothing pulls it unless the test
// does: the mixer-wide pauses and resumes the runtime sends wait in its command queue.
inline std::unique_ptr<AudioOutput> unpulled_audio_output() { return audio::create_audio_output(); }
inline std::size_t queued_mixer_commands(const AudioOutput& output) { return output.mixer().queued_commands(); }
// Fills the mixer's command queue so that it refuses the next command with kMixerQueueFull.
inline void jam_mixer(AudioOutput& output) {
  // Runs until the mixer refuses a pause, so it relies on nothing draining the queue meanwhile.
  // The pauses that were accepted stay queued and take effect at the next pull, which a test has
  // to allow for.
  while (output.mixer().pause_all()) {
  }
}
// Lets the newest output's mixer apply what waits in its queue, as the host's next pull does.
inline void pull_audio_once() {
  // The mixed samples are thrown away when the function returns. The pull matters for what it does
  // to the mixer, not for its sound.
  float frame[2];
  audio::mix_audio_into_host_buffer(frame, 2);
}

// A scenario player that is present and playing when the test says so; each VM frame answers the next of
// `runs` (then nothing) and every applier is logged.
class RecordingScenario : public ScenarioService {
public:
  explicit RecordingScenario(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Independent of `playback`: neither flag follows from the other, and starting playback through
  // this service sets neither. The test arranges both to describe the state it wants.
  bool present = false;
  bool playback = false;
  std::deque<ScenarioRun> runs;
  bool scenario_player_present(RuntimeState&) override { return present; }
  bool scenario_playback_active(RuntimeState&) override { return playback; }
  ScenarioRun run_scenario_vm(RuntimeState&, bool latched) override {
    log_->add(std::string("run_scenario_vm ") + (latched ? "latched" : "-"));
    // Once the scripted runs are used up, or if none were given, a default run is answered. The
    // frame is logged before this, so the number of lines counts the VM frames and not the
    // scripted runs.
    if (runs.empty()) return {};
    ScenarioRun run = std::move(runs.front());
    runs.pop_front();
    return run;
  }
  void queue_scenario_audio(RuntimeState&, std::string_view name) override {
    log_->add("queue_scenario_audio " + std::string(name));
  }
  void show_scenario_sprite(RuntimeState&, const ScenarioSprite& sprite) override {
    log_->add("show_scenario_sprite " + sprite.name);
  }
  void transform_scenario_slot(RuntimeState&, const ScenarioSlotTransform& t) override {
    // Only the slot is logged, not the transform's values. Hiding a slot further down logs its
    // number too, or "all" when no slot is named.
    log_->add("transform_scenario_slot " + std::to_string(t.slot));
  }
  void hide_scenario_slot(RuntimeState&, const ScenarioSlotHide& h) override {
    log_->add("hide_scenario_slot " + (h.slot ? std::to_string(*h.slot) : std::string("all")));
  }
  void clear_scenario_sprites(RuntimeState&) override { log_->add("clear_scenario_sprites"); }
  void append_scenario_script(RuntimeState&, std::string_view file) override {
    log_->add("append_scenario_script " + std::string(file));
  }
  void start_scenario_playback(RuntimeState&, std::string_view archive, std::string_view file,
                               std::span<const std::uint8_t> bytes) override {
    log_->add("start_scenario_playback " + std::string(archive) + ":" + std::string(file) + " " +
              std::to_string(bytes.size()));
  }
  void start_deferred_scenario_playback(RuntimeState&) override { log_->add("start_deferred_scenario_playback"); }
  bool awaits_input = false;
  bool scenario_awaits_input(RuntimeState&) override { return awaits_input; }
  void forget_scene_sprite(RuntimeState&, std::int32_t handle) override {
    log_->add("forget_scene_sprite " + std::to_string(handle));
  }

private:
  std::shared_ptr<CallLog> log_;
};

// Every frame step, by name, in the order the frame calls them.
class RecordingFrameSteps : public FrameStepService {
public:
  // The step names are shorter than the method names, and several differ from what the other
  // services log for like-named calls: "map_filters" here, "render_map_filters" from the effects.
  // In a shared log this tells whether the frame called the step or some code called the service
  // directly.
  explicit RecordingFrameSteps(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void clear_display_frame_flags(RuntimeState&) override { log_->add("clear_display_frame_flags"); }
  void step_volume_fades(RuntimeState&, std::uint64_t ms) override { log_->add("fades " + std::to_string(ms)); }
  void advance_playback_clocks(RuntimeState&, std::uint64_t ms) override {
    log_->add("playback_clocks " + std::to_string(ms));
  }
  void step_cursor_motion(RuntimeState&, std::uint32_t ms) override { log_->add("cursor_motion " + std::to_string(ms)); }
  void update_graph_frame(RuntimeState&, std::uint64_t ms) override { log_->add("graph_frame " + std::to_string(ms)); }
  void advance_message_reveal(RuntimeState&, std::uint64_t ms) override {
    log_->add("message_reveal " + std::to_string(ms));
  }
  bool inject_scenario_mode_clicks(RuntimeState&) override {
    log_->add("scenario_mode_clicks");
    // The step is recorded, but it reports false in each frame, so the frame takes the path that
    // follows a negative answer.
    return false;
  }
  // The bool is not logged, so a test cannot learn from this line which value the frame passed.
  void scenario_controls_and_playback(RuntimeState&, bool) override { log_->add("scenario_frame"); }
  void run_scripted_clicks(RuntimeState&) override { log_->add("scripted_clicks"); }
  void settle_clicks(RuntimeState&) override { log_->add("settle_clicks"); }
  void synchronise_object_tree(RuntimeState&) override { log_->add("object_tree"); }
  void update_aux_masked_sprites(RuntimeState&) override { log_->add("aux_masks"); }
  void apply_sprite_filter(RuntimeState&) override { log_->add("sprite_filter"); }
  void render_map_filters(RuntimeState&) override { log_->add("map_filters"); }
  void sweep_archive_images(RuntimeState&) override { log_->add("archive_sweep"); }
  void trace_render_tree(RuntimeState&) override { log_->add("render_tree"); }

private:
  std::shared_ptr<CallLog> log_;
};

// An environment made of a table; names not in it are unset.
inline vm::EnvLookup table_env(std::map<std::string, std::string> values) {
  // The table is moved into the returned function, which then owns it, so the lookup keeps working
  // after the caller's map is gone. Later changes to that map are not seen.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    // Builds a std::string from the name, so the pointer must not be null. The comparison is
    // exact, and a variable stored with an empty value is found and answered as "", which is
    // different from one that is unset.
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace quillmere::app::testing
