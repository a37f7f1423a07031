#pragma once
// Recording stand-ins for the runtime's seams: each remembers what it was asked and answers what the
// test set. `recording_services()` fills a whole `RuntimeServices` with them and keeps typed handles.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/runtime_services.hpp"
#include "quillmere-app/runtime/src/stand_in_renderer.hpp"

namespace quillmere::app::testing {

// A game folder whose program files live in a map, counting every read.
class CountingGameFolder : public GameFolderService {
public:
  // Only reported through file_policy_installed(); reads from the map behave the same whether it
  // is set or not.
  bool policy_installed = false;
  GameIdentity identity{std::string(kFallbackGameId), "fallback"};
  vm::RuntimeProfile profile;
  std::map<std::string, std::vector<std::uint8_t>> files;  // "archive:file" -> bytes
  std::vector<std::string> reads;                          // "archive:file" per read
  // Counts load_title_program() calls, which do not appear in `reads`.
  int profile_reads = 0;

  bool file_policy_installed() override { return policy_installed; }
  GameIdentity detect_game_id(const archive::ArchiveSet*) override { return identity; }
  vm::RuntimeProfile load_title_program(const archive::ArchiveSet*, std::span<const std::uint8_t>) override {
    ++profile_reads;
    return profile;
  }
  // Joins the two names into one key, so "sysprg.arc" and "title._tp" look up
  // "sysprg.arc:title._tp". The archive set is ignored and may be null. The match is exact,
  // including letter case.
  std::expected<std::vector<std::uint8_t>, std::string> read_program_file(const archive::ArchiveSet*,
                                                                          std::string_view archive,
                                                                          std::string_view file) override {
    const std::string key = std::string(archive) + ":" + std::string(file);
    // Recorded before the lookup, so a read that fails is counted too.
    reads.push_back(key);
    const auto it = files.find(key);
    if (it == files.end()) return std::unexpected("resource not found in archive " + key);
    // Hands out a copy; the map keeps its bytes for the next read.
    return it->second;
  }
};

// Every dispatcher and service call, as "service.method" with its numbers.
struct CallLog {
  std::vector<std::string> calls;
  void add(std::string entry) { calls.push_back(std::move(entry)); }
};

class RecordingSystem : public SystemCallService {
public:
  explicit RecordingSystem(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Answers any number with done and the value 80. The graph and user dispatchers below answer
  // not_handled and the sound one fails, so the set covers three outcomes of a native call.
  vm::NativeCallResult dispatch_sys80(RuntimeState&, vm::NativeCall& call) override {
    log_->add("sys80 " + std::to_string(call.number));
    return vm::NativeCallResult::done(vm::VmValue::Int(80));
  }
  // An absent title is logged as "-": no title with the text "hi" gives "message_box - hi".
  void show_message_box(RuntimeState&, std::optional<std::string_view> title, std::string_view text) override {
    log_->add("message_box " + std::string(title.value_or("-")) + " " + std::string(text));
  }
  // The game's native close mode: 0 intercepts the close into native event code 2.
  std::int32_t close_mode = 1;
  std::vector<std::int32_t> native_events;
  // With the default mode 1, or any other non-zero mode, this returns true and queues nothing.
  // With mode 0 it appends event code 2 and returns false.
  bool apply_wm_close_policy(RuntimeState&, std::string_view platform) override {
    log_->add("apply_wm_close_policy " + std::string(platform));
    if (close_mode != 0) return true;
    native_events.push_back(2);
    return false;
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingGraph : public GraphService {
public:
  explicit RecordingGraph(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Logs the group before the number, then declines the call.
  vm::NativeCallResult dispatch_graph_call(RuntimeState&, vm::NativeCall& call) override {
    log_->add("graph " + std::to_string(call.group) + " " + std::to_string(call.number));
    return vm::NativeCallResult::not_handled();
  }
  // Only the id reaches the log; the answer is true for any control.
  bool graph_control_active(RuntimeState&, std::uint16_t id, std::uint8_t) override {
    log_->add("graph_control_active " + std::to_string(id));
    return true;
  }
  void stop_screen_shake(RuntimeState&) override { log_->add("stop_screen_shake"); }
  void forward_object_callback(RuntimeState&, std::uint64_t object, std::int32_t value) override {
    log_->add("forward_object_callback " + std::to_string(object) + " " + std::to_string(value));
  }
  // Logs the control number alone, so two objects polled with the same control leave identical
  // entries. It keeps answering true, even after a cancel.
  bool poll_native_object_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t control,
                                  std::uint64_t) override {
    log_->add("poll_native_object_control " + std::to_string(control));
    return true;
  }
  void cancel_native_graph_control(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t control,
                                   std::uint64_t) override {
    log_->add("cancel_native_graph_control " + std::to_string(control));
  }
  // The pair is fixed at 3 and 4, whatever object is asked about.
  std::pair<std::int32_t, std::int32_t> native_object_control_results(RuntimeState&, std::uint16_t, std::uint8_t,
                                                                      std::uint64_t) override {
    log_->add("native_object_control_results");
    return {3, 4};
  }
  vm::GraphControlState graph_control_state(RuntimeState&, std::uint16_t, std::uint8_t, std::int32_t) override {
    log_->add("graph_control_state");
    return {true, 9};
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingFonts : public FontService {
public:
  explicit RecordingFonts(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Slot 2 is the one registered slot; any other number gives false.
  bool font_slot_registered(RuntimeState&, std::int32_t slot) override {
    log_->add("font_slot_registered " + std::to_string(slot));
    return slot == 2;
  }
  // Every byte found in the map is replaced by its target.
  std::map<char, char> substitutions;
  // Makes one pass over a copy, looking each byte up once. With a mapped to b and b to a, "ab"
  // becomes "ba", since a replaced byte is not looked up again. Bytes without an entry stay as
  // they are, and the call is not logged.
  std::string apply_character_substitution(RuntimeState&, std::string_view text) override {
    std::string out(text);
    for (char& c : out)
      if (auto it = substitutions.find(c); it != substitutions.end()) c = it->second;
    return out;
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingMessages : public MessageService {
public:
  explicit RecordingMessages(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void end_message_display(RuntimeState&) override { log_->add("end_message_display"); }
  bool message_reveal_running(RuntimeState&) override {
    log_->add("message_reveal_running");
    return true;
  }
  void finish_message_reveal(RuntimeState&) override { log_->add("finish_message_reveal"); }
  void update_message_window(RuntimeState&, std::uint32_t tick) override {
    log_->add("update_message_window " + std::to_string(tick));
  }
  // The same settings come back on each call; 700 is the last of the three fields.
  vm::AutoAdvanceSettings auto_advance_settings(RuntimeState&) override {
    log_->add("auto_advance_settings");
    return {true, false, 700};
  }
  std::int32_t text_spacing(RuntimeState&) override {
    log_->add("text_spacing");
    return 5;
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingInput : public InputService {
public:
  explicit RecordingInput(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Starts with one message, so a reader of the log has something to find. window_message_log()
  // returns a view of this vector, and changing its size while such a view is in use can leave the
  // view dangling.
  std::vector<vm::WindowMessage> messages{{1, 2, 3, 4}};
  std::int32_t input_event_bits(RuntimeState&, std::uint32_t scope) override {
    log_->add("input_event_bits " + std::to_string(scope));
    return 0x40;
  }
  void unregister_exact_input_scope(RuntimeState&, std::uint32_t scope) override {
    log_->add("unregister_exact_input_scope " + std::to_string(scope));
  }
  std::int32_t configured_input_gate(RuntimeState&) override {
    log_->add("configured_input_gate");
    return 1;
  }
  std::span<const vm::WindowMessage> window_message_log(RuntimeState&) override {
    log_->add("window_message_log");
    return messages;
  }
  // Does not run dry: each poll returns the same event, so a caller that drains events until none
  // is left would not stop.
  vm::ObjectEvent poll_object_event(RuntimeState&) override {
    log_->add("poll_object_event");
    return {true, 7};
  }
  // The entry gains the suffix only when the flag is set: object 5 gives
  // "release_selection_hit_item 5 released", or the same without the last word. The result is a
  // list holding the single integer 1.
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(RuntimeState&, std::uint64_t object,
                                                                     std::span<const vm::ProcedureCallback>,
                                                                     bool released) override {
    log_->add("release_selection_hit_item " + std::to_string(object) + (released ? " released" : ""));
    return std::vector<vm::VmValue>{vm::VmValue::Int(1)};
  }
  // Routed records are kept whole here and not in the call log, so their order relative to logged
  // calls cannot be read back.
  std::vector<RuntimeInputRecord> routed;
  void route_runtime_input(RuntimeState&, const RuntimeInputRecord& record) override { routed.push_back(record); }
  void reset_held_input(RuntimeState&) override { log_->add("reset_held_input"); }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingSound : public SoundService {
public:
  explicit RecordingSound(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // Logs the number and then fails, which lets a test follow a service error through its caller.
  vm::NativeCallResult dispatch_sound_group(RuntimeState&, vm::NativeCall& call) override {
    log_->add("sound " + std::to_string(call.number));
    return vm::NativeCallResult::failed("sound refused");
  }
  // Returned by each run_audio_command() call until the test changes it; it is not used up by one
  // call.
  AudioCommandResult next_result;
  AudioCommandResult run_audio_command(AudioOutput&, AudioCommand&, std::string_view platform) override {
    log_->add("run_audio_command " + std::string(platform));
    return next_result;
  }
  // Reading this through advance_frame_deadline() does not clear it, so a frame stays due until
  // the test resets it.
  bool frame_due = false;
  bool advance_frame_deadline(RuntimeState&) override { return frame_due; }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingEffects : public EffectsService {
public:
  explicit RecordingEffects(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  vm::NativeCallResult dispatch_user_groups(RuntimeState&, vm::NativeCall& call) override {
    log_->add("user " + std::to_string(call.group) + " " + std::to_string(call.number));
    return vm::NativeCallResult::not_handled();
  }

private:
  std::shared_ptr<CallLog> log_;
};

class RecordingRaster : public RasterService {
public:
  std::optional<std::string> raster_error;
  bool missing_glyph = false;
  // Taking the error also empties it: a second call returns nothing unless the test has set a new
  // one. The two methods below clear their fields in the same way.
  std::optional<std::string> take_cpu_raster_error() override { return std::exchange(raster_error, std::nullopt); }
  bool take_missing_glyph_flag() override { return std::exchange(missing_glyph, false); }
  std::vector<char32_t> missing_glyphs;
  std::vector<char32_t> take_missing_glyphs() override { return std::exchange(missing_glyphs, {}); }
};

// The dialog protocol's request list and maps, reduced to what the host step and the suspend logic ask.
class RecordingHostRequests : public HostRequestService {
public:
  explicit RecordingHostRequests(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  std::uint64_t pending = 0;  // VM host requests waiting for the host
  // Holds one request at a time, as an id with its payload.
  std::optional<std::pair<std::uint64_t, std::string>> stored;
  std::uint64_t pending_host_request_count(RuntimeState&) override { return pending; }
  // Resets the count only; a stored dialog payload survives.
  void drop_pending_requests(RuntimeState&) override {
    log_->add("drop_pending_requests");
    pending = 0;
  }
  bool dialog_payload_stored(RuntimeState&) override { return stored.has_value(); }
  // Replaces whatever was stored: after id 1 and then id 2, asking for id 1 finds nothing.
  void store_dialog_request(RuntimeState&, std::uint64_t id, std::string payload) override {
    stored.emplace(id, std::move(payload));
  }
  // Needs the matching id, and returns a copy, so the same payload can be asked for again.
  std::optional<std::string> dialog_request_payload(RuntimeState&, std::uint64_t id) override {
    if (stored && stored->first == id) return stored->second;
    return std::nullopt;
  }

private:
  std::shared_ptr<CallLog> log_;
};

// An audio output whose pause and resume are counted and can be refused.
class RecordingAudioOutput : public AudioOutput {
public:
  int pauses = 0;
  int resumes = 0;
  std::optional<std::string> refusal;  // the mixer's reason while it refuses
  // The refusal is checked before the counter is raised, so `pauses` counts successful calls only.
  // resume() follows the same rule.
  std::expected<void, std::string> pause() override {
    if (refusal) return std::unexpected(*refusal);
    ++pauses;
    return {};
  }
  std::expected<void, std::string> resume() override {
    if (refusal) return std::unexpected(*refusal);
    ++resumes;
    return {};
  }
  SoundPlaybackState playback_state(std::uint64_t) const override { return SoundPlaybackState::Stopped; }
};

class RecordingScenario : public ScenarioService {
public:
  explicit RecordingScenario(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  // A frame without the latch is logged as "run_scenario_frame -", so both cases leave an entry.
  void run_scenario_frame(RuntimeState&, bool latched) override {
    log_->add(std::string("run_scenario_frame ") + (latched ? "latched" : "-"));
  }

private:
  std::shared_ptr<CallLog> log_;
};

struct Recording {
  // Has to come first, since the initialisers below copy this pointer and members are initialised
  // in declaration order.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<CountingGameFolder> game_folder = std::make_shared<CountingGameFolder>();
  std::shared_ptr<RecordingRaster> raster = std::make_shared<RecordingRaster>();
  std::shared_ptr<RecordingSystem> system = std::make_shared<RecordingSystem>(log);
  std::shared_ptr<StandInRendererService> renderer = std::make_shared<StandInRendererService>();
  std::shared_ptr<RecordingFonts> fonts = std::make_shared<RecordingFonts>(log);
  std::shared_ptr<RecordingInput> input = std::make_shared<RecordingInput>(log);
  std::shared_ptr<RecordingSound> sound = std::make_shared<RecordingSound>(log);
  std::shared_ptr<RecordingHostRequests> host_requests = std::make_shared<RecordingHostRequests>(log);
  RuntimeServices services{game_folder,
                           system,
                           std::make_shared<RecordingGraph>(log),
                           renderer,
                           fonts,
                           std::make_shared<RecordingMessages>(log),
                           input,
                           sound,
                           std::make_shared<RecordingEffects>(log),
                           raster,
                           std::make_shared<RecordingScenario>(log),
                           host_requests};
};

// An environment made of a table; names not in it are unset.
inline vm::EnvLookup table_env(std::map<std::string, std::string> values) {
  // The table is moved into the returned function, which therefore owns it and stays usable after
  // the caller's map is gone.
  return [values = std::move(values)](const char* name) -> std::optional<std::string> {
    // The name is turned into a std::string for the lookup, so it must be a non-null,
    // zero-terminated string.
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // A name listed with an empty text counts as set and returns that empty text, unlike a name
    // that is not listed.
    return it->second;
  };
}

}  // namespace quillmere::app::testing
